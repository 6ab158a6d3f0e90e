// The Windows tray under Wine: the records it hands to Shell_NotifyIconW (what a real taskbar
// would show: the tooltip, the balloon's title and text), the icon made from the drawn mark, and a
// tray brought up with its loop, a notification raised from another thread and Quit from the
// loop's own thread.
#include "launcher/tray_windows.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "launcher/tray.hpp"

namespace tollvane::launcher {
namespace {

TEST(WindowsTrayRecords, TooltipAndIconAsTheNotificationAreaReadsThem) {
    HWND window = reinterpret_cast<HWND>(0x1234);
    HICON icon = reinterpret_cast<HICON>(0x5678);
    const NOTIFYICONDATAW d = detail::icon_data(window, icon, TRAY_TITLE);
    EXPECT_EQ(d.cbSize, sizeof(NOTIFYICONDATAW));
    EXPECT_EQ(d.hWnd, window);
    EXPECT_EQ(d.hIcon, icon);
    EXPECT_EQ(d.uID, detail::TRAY_ICON_ID);
    EXPECT_EQ(d.uCallbackMessage, detail::TRAY_CALLBACK);
    EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP));
    EXPECT_EQ(d.uVersion, static_cast<UINT>(NOTIFYICON_VERSION_4));
    EXPECT_STREQ(d.szTip, L"Tollvane");
}

TEST(WindowsTrayRecords, BalloonCarriesTitleAndMessageAsInformation) {
    const NOTIFYICONDATAW d = detail::balloon_data(
        nullptr, "Tollvane \xe2\x80\x94 budget cap reached",
        "Demo agent hit its $0.01 cap and has stopped. Raise the cap to continue.");
    EXPECT_EQ(d.uFlags, static_cast<UINT>(NIF_INFO));
    EXPECT_EQ(d.dwInfoFlags, static_cast<DWORD>(NIIF_INFO));
    EXPECT_STREQ(d.szInfoTitle, L"Tollvane \u2014 budget cap reached");
    EXPECT_STREQ(d.szInfo,
                 L"Demo agent hit its $0.01 cap and has stopped. Raise the cap to continue.");
}

TEST(WindowsTrayRecords, LongTextsAreCutWithinTheRecordAndNeverInsideALetter) {
    const std::string long_title(200, 'x');
    const NOTIFYICONDATAW d = detail::balloon_data(nullptr, long_title, std::string(1000, 'y'));
    EXPECT_EQ(std::wstring(d.szInfoTitle).size(), std::size(d.szInfoTitle) - 1);
    EXPECT_EQ(std::wstring(d.szInfo).size(), std::size(d.szInfo) - 1);
    // U+1F512 (the lock) is a surrogate pair; a cut between its halves drops the pair.
    EXPECT_EQ(detail::fit_utf16("ab\xf0\x9f\x94\x92", 4), L"ab");
    EXPECT_EQ(detail::fit_utf16("ab\xf0\x9f\x94\x92", 5), L"ab\U0001F512");
}

TEST(WindowsTrayIcon, TheMarkBecomesAnIconOfItsSize) {
    for (int size : {16, 20, 24, 32, 64}) {
        HICON icon = detail::icon_from_image(make_tray_image(size));
        ASSERT_NE(icon, nullptr) << size;
        ICONINFO info{};
        ASSERT_TRUE(::GetIconInfo(icon, &info));
        BITMAP bm{};
        ::GetObjectW(info.hbmColor, sizeof bm, &bm);
        EXPECT_EQ(bm.bmWidth, size);
        EXPECT_EQ(bm.bmHeight, size);
        EXPECT_EQ(bm.bmBitsPixel, 32);
        ::DeleteObject(info.hbmColor);
        ::DeleteObject(info.hbmMask);
        ::DestroyIcon(icon);
    }
}

TEST(WindowsTray, ComesUpRunsShowsANotificationFromAnotherThreadAndStops) {
    std::string missing;
    std::atomic<bool> quit_chosen{false};
    auto tray = load_tray(tray_menu([] {}, [&] { quit_chosen = true; }), missing);
    ASSERT_NE(tray, nullptr) << missing;
    EXPECT_FALSE(tray->running());
    tray->notify("dropped", "before the loop runs");  // must do nothing harmful
    Tray* t = tray.get();
    std::thread other([t] {
        while (!t->running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        t->notify("Tollvane \xe2\x80\x94 nearing budget cap", "Demo agent has used 80% of $1.00.");
        t->stop();
    });
    t->run();  // returns once stop() has removed the icon and closed the window
    other.join();
    EXPECT_FALSE(t->running());
}

}  // namespace
}  // namespace tollvane::launcher
