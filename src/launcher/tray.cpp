#include "launcher/tray.hpp"

#include <atomic>

namespace tollvane::launcher {
namespace {

// Written once by the main thread after the tray is built; read by the Proxy API's event-loop
// thread. The tray itself is never destroyed (the process ends with it), so a reader that saw the
// pointer may use it for as long as it likes.
std::atomic<Tray*> installed_tray{nullptr};

}  // namespace

std::vector<MenuEntry> tray_menu(std::function<void()> open_dashboard, std::function<void()> quit) {
    return {
        MenuEntry{false, "\U0001F512 Tollvane", false, {}},
        MenuEntry{true, "", false, {}},
        MenuEntry{false, "Open Dashboard", true, std::move(open_dashboard)},
        MenuEntry{true, "", false, {}},
        MenuEntry{false, "Quit", true, std::move(quit)},
    };
}

void install_tray_icon(std::unique_ptr<Tray> tray) {
    installed_tray.store(tray.release(), std::memory_order_release);
}

Tray* tray_icon() {
    return installed_tray.load(std::memory_order_acquire);
}

void notify(const std::string& title, const std::string& message) noexcept {
    if (Tray* tray = tray_icon()) tray->notify(title, message);
}

}  // namespace tollvane::launcher
