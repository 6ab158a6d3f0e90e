// Shows the tray icon on the desktop it finds and raises notifications through the notification
// hook from a thread other than the tray's, as the Proxy API's event loop does: one before the
// tray loop runs (never shown) and one cap notification while it runs (shown). Run by
// desktop_session_test.sh, which checks what reached the notification service.
// Exit status: 0 done, 77 no tray facility here, 1 failure.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "launcher/tray.hpp"

using namespace tollvane::launcher;

int main() {
    std::string missing;
    auto tray = load_tray(tray_menu([] {}, [] {}), missing);
    if (!tray) {
        std::fprintf(stderr, "no tray: %s not found\n", missing.c_str());
        return 77;
    }
    Tray* icon = tray.get();
    install_tray_icon(std::move(tray));
    std::thread([] {
        notify("Tollvane \u2014 too early", "raised before the tray loop runs");
    }).join();

    std::thread event_loop([icon] {
        while (!icon->running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        notify("Tollvane \u2014 budget cap reached",
               "Demo agent hit its $0.01 cap and has stopped. Raise the cap to continue.");
        icon->stop();  // queued behind the notification, so the loop shows it first
    });
    icon->run();
    event_loop.join();
    std::puts("tray loop ended");
    std::fflush(stdout);
    _exit(0);  // like the application: GTK is never torn down
}
