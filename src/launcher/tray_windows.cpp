// The Windows tray: a notification-area icon (Shell_NotifyIconW) owned by a hidden window of the
// main thread, whose message loop is the tray loop. The menu is a popup menu shown on a click on
// the icon; notifications are balloons, handed to the window's thread as messages, since the
// icon belongs to the thread of its window.
// <windows.h> first: the other system headers need its types.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include "launcher/tray_windows.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/system_paths.hpp"
#include "launcher/tray.hpp"

namespace tollvane::launcher {
namespace detail {

std::wstring fit_utf16(const std::string& text, std::size_t capacity) {
    std::wstring wide = path_from_utf8(text).wstring();
    if (capacity == 0) return {};
    if (wide.size() > capacity - 1) {
        wide.resize(capacity - 1);
        // A high surrogate without its pair would show as a broken letter.
        if (!wide.empty() && wide.back() >= 0xD800 && wide.back() <= 0xDBFF) wide.pop_back();
    }
    return wide;
}

HICON icon_from_image(const TrayImage& image) {
    const int size = image.size();
    BITMAPV5HEADER header{};
    header.bV5Size = sizeof header;
    header.bV5Width = size;
    header.bV5Height = -size;  // rows top to bottom
    header.bV5Planes = 1;
    header.bV5BitCount = 32;
    header.bV5Compression = BI_BITFIELDS;
    header.bV5RedMask = 0x00FF0000;
    header.bV5GreenMask = 0x0000FF00;
    header.bV5BlueMask = 0x000000FF;
    header.bV5AlphaMask = 0xFF000000;
    void* bits = nullptr;
    HDC screen = ::GetDC(nullptr);
    HBITMAP colour = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                        DIB_RGB_COLORS, &bits, nullptr, 0);
    ::ReleaseDC(nullptr, screen);
    if (!colour || !bits) return nullptr;
    auto* out = static_cast<std::uint32_t*>(bits);
    // An icon's 32-bit colour bitmap carries straight (not premultiplied) alpha.
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const Rgba c = image.pixel(x, y);
            out[y * size + x] = (std::uint32_t{c.a} << 24) | (std::uint32_t{c.r} << 16) |
                                (std::uint32_t{c.g} << 8) | c.b;
        }
    }
    HBITMAP mask = ::CreateBitmap(size, size, 1, 1, nullptr);
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmColor = colour;
    info.hbmMask = mask;
    HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
    ::DeleteObject(colour);
    if (mask) ::DeleteObject(mask);
    return icon;
}

NOTIFYICONDATAW icon_data(HWND window, HICON icon, const std::string& tip) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = TRAY_CALLBACK;
    data.hIcon = icon;
    const std::wstring text = fit_utf16(tip, std::size(data.szTip));
    std::copy(text.begin(), text.end(), data.szTip);
    data.uVersion = NOTIFYICON_VERSION_4;
    return data;
}

NOTIFYICONDATAW balloon_data(HWND window, const std::string& title, const std::string& message) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = TRAY_ICON_ID;
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    const std::wstring t = fit_utf16(title, std::size(data.szInfoTitle));
    const std::wstring m = fit_utf16(message, std::size(data.szInfo));
    std::copy(t.begin(), t.end(), data.szInfoTitle);
    std::copy(m.begin(), m.end(), data.szInfo);
    return data;
}

}  // namespace detail

namespace {

constexpr UINT SHOW_PENDING = WM_APP + 2;
constexpr UINT STOP = WM_APP + 3;
constexpr const wchar_t* WINDOW_CLASS = L"TollvaneTray";

class WindowsTray final : public Tray {
  public:
    WindowsTray(std::vector<MenuEntry> menu, HICON icon) : menu_(std::move(menu)), icon_(icon) {}

    // Makes the window and adds the icon; false when either cannot be had.
    bool create() {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &WindowsTray::window_proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = WINDOW_CLASS;
        if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            return false;
        // A top-level window that is never shown, not a message-only one: only top-level windows
        // hear that the taskbar was recreated, and of the end of the session.
        window_ = ::CreateWindowExW(0, WINDOW_CLASS, L"Tollvane", WS_OVERLAPPED, 0, 0, 0, 0,
                                    nullptr, nullptr, wc.hInstance, this);
        if (!window_) return false;
        taskbar_created_ = ::RegisterWindowMessageW(L"TaskbarCreated");
        return add_icon();
    }

    void notify(const std::string& title, const std::string& message) noexcept override {
        if (!running_.load()) return;
        try {
            {
                std::lock_guard lock(mutex_);
                pending_.push_back({title, message});
            }
            ::PostMessageW(window_, SHOW_PENDING, 0, 0);
        } catch (...) {
            // A notification is a side channel; the caller is never disturbed.
        }
    }

    void run() override {
        running_.store(true);
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        running_.store(false);
    }

    void stop() noexcept override {
        if (::GetWindowThreadProcessId(window_, nullptr) == ::GetCurrentThreadId()) {
            remove_icon_and_close();
        } else {
            // Waits (briefly) until the icon is gone: the caller may end the process next, and an
            // icon left behind stays in the notification area until the pointer passes over it.
            DWORD_PTR ignored = 0;
            ::SendMessageTimeoutW(window_, STOP, 0, 0, SMTO_ABORTIFHUNG, 2000, &ignored);
        }
    }

    bool running() const noexcept override { return running_.load(); }

  private:
    struct Pending {
        std::string title, message;
    };

    bool add_icon() {
        NOTIFYICONDATAW data = detail::icon_data(window_, icon_, TRAY_TITLE);
        if (!::Shell_NotifyIconW(NIM_ADD, &data)) return false;
        ::Shell_NotifyIconW(NIM_SETVERSION, &data);
        return true;
    }

    void remove_icon_and_close() {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window_;
        data.uID = detail::TRAY_ICON_ID;
        ::Shell_NotifyIconW(NIM_DELETE, &data);
        ::DestroyWindow(window_);
    }

    void show_pending() {
        std::deque<Pending> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(pending_);
        }
        for (const Pending& p : now) {
            NOTIFYICONDATAW data = detail::balloon_data(window_, p.title, p.message);
            ::Shell_NotifyIconW(NIM_MODIFY, &data);  // no notification area: nothing shown
        }
    }

    void show_menu() {
        HMENU menu = ::CreatePopupMenu();
        if (!menu) return;
        for (std::size_t i = 0; i < menu_.size(); ++i) {
            const MenuEntry& e = menu_[i];
            if (e.separator) {
                ::AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
                continue;
            }
            const std::wstring label = path_from_utf8(e.label).wstring();
            ::AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), i + 1,
                          label.c_str());
        }
        POINT at;
        ::GetCursorPos(&at);
        // The menu closes when the user clicks elsewhere only if its window is in front.
        ::SetForegroundWindow(window_);
        const UINT chosen = static_cast<UINT>(
            ::TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN,
                             at.x, at.y, 0, window_, nullptr));
        ::PostMessageW(window_, WM_NULL, 0, 0);
        ::DestroyMenu(menu);
        if (chosen >= 1 && chosen <= menu_.size()) {
            const MenuEntry& e = menu_[chosen - 1];
            if (e.enabled && e.action) {
                try {
                    e.action();
                } catch (...) {
                    // A menu action that fails leaves the tray running.
                }
            }
        }
    }

    LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == detail::TRAY_CALLBACK) {
            // Version 4: the event is in the low word of lparam.
            switch (LOWORD(lparam)) {
                case WM_CONTEXTMENU:
                case NIN_SELECT:
                case NIN_KEYSELECT:
                    show_menu();
                    break;
                default:
                    break;
            }
            return 0;
        }
        if (message == SHOW_PENDING) {
            show_pending();
            return 0;
        }
        if (message == STOP) {
            remove_icon_and_close();
            return 0;
        }
        if (taskbar_created_ && message == taskbar_created_) {
            add_icon();  // Explorer restarted: the old icon went with it
            return 0;
        }
        switch (message) {
            case WM_CLOSE:
                // Asked to close (the installer before it replaces the program, taskkill): as
                // Quit, the loop ends and the launcher ends with its dashboard child.
                remove_icon_and_close();
                return 0;
            case WM_ENDSESSION:
                if (wparam) remove_icon_and_close();
                return 0;
            case WM_DESTROY:
                ::PostQuitMessage(0);
                return 0;
            default:
                return ::DefWindowProcW(window_, message, wparam, lparam);
        }
    }

    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* tray = static_cast<WindowsTray*>(create->lpCreateParams);
            tray->window_ = window;
            ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray));
        }
        auto* tray = reinterpret_cast<WindowsTray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!tray) return ::DefWindowProcW(window, message, wparam, lparam);
        return tray->handle(message, wparam, lparam);
    }

    std::vector<MenuEntry> menu_;
    HICON icon_;
    HWND window_ = nullptr;
    UINT taskbar_created_ = 0;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::deque<Pending> pending_;
};

}  // namespace

std::unique_ptr<Tray> load_tray(std::vector<MenuEntry> menu, std::string& missing) {
    HICON icon = nullptr;
    try {
        // Drawn at the size the notification area shows, rather than scaled down from 64 px.
        const int size = std::max(16, ::GetSystemMetrics(SM_CXSMICON));
        icon = detail::icon_from_image(make_tray_image(size));
    } catch (const std::exception&) {
    }
    if (!icon) {
        missing = "tray image";
        return nullptr;
    }
    auto tray = std::make_unique<WindowsTray>(std::move(menu), icon);
    if (!tray->create()) {
        missing = "notification area (Shell_NotifyIcon)";
        return nullptr;
    }
    return tray;
}

}  // namespace tollvane::launcher
