// The tray icon and its notifications, behind an interface that each desktop system implements
// (tray_linux.cpp: an AppIndicator icon with libnotify notifications, both loaded at run time so
// that the program runs without them).
//
// Thread rules: load_tray(), Tray::run() and the menu actions belong to the main thread, which
// runs the tray loop. Tray::notify() and Tray::stop() may be called from any thread. notify() (the
// free function) is the Proxy API's notification hook and may be called from any thread at any
// time, before or without a tray.
// Ownership: the tray that install_tray_icon() receives lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tollvane::launcher {

/// One line of the tray menu: a separator, or a labelled entry that may run an action.
struct MenuEntry {
    bool separator = false;
    std::string label;
    bool enabled = false;
    std::function<void()> action;  ///< empty for separators and the title line
};

/// The tray menu, top to bottom: the title line, Open Dashboard, Quit.
std::vector<MenuEntry> tray_menu(std::function<void()> open_dashboard, std::function<void()> quit);

inline constexpr const char* TRAY_NAME = "tollvane";
inline constexpr const char* TRAY_TITLE = "Tollvane";
inline constexpr int TRAY_IMAGE_SIZE = 64;

class Tray {
  public:
    virtual ~Tray() = default;
    /// Shows a desktop notification once the tray loop runs; dropped before that. Never throws.
    virtual void notify(const std::string& title, const std::string& message) noexcept = 0;
    /// Runs the tray loop on the calling thread until stop(): the main thread when the tray shows
    /// an icon; any one thread when it only shows notifications.
    virtual void run() = 0;
    /// Takes the icon away and ends the loop. Never throws.
    virtual void stop() noexcept = 0;
    /// Whether the tray loop runs, so that notifications are shown.
    virtual bool running() const noexcept = 0;
    /// Whether there is an icon. A desktop without a tray to show one (no StatusNotifier host, no
    /// XEmbed panel) still gets the notifications, and the dashboard serves as the program's face.
    virtual bool shows_icon() const noexcept { return true; }
    /// How the icon is shown where a desktop offers more than one way ("StatusNotifier",
    /// "XEmbed"); empty where the system has only one.
    virtual std::string icon_kind() const { return ""; }
};

/// Loads the tray facility of this system and builds the icon (name, title, the 64 px image) with
/// `menu`. Answers null, with `missing` naming what could not be loaded (a library, the display,
/// the image), when the facility is not available here. Where the facility loads but the desktop
/// has nowhere to show an icon, answers a tray without one (shows_icon() false), with `missing`
/// naming what the desktop lacks.
std::unique_ptr<Tray> load_tray(std::vector<MenuEntry> menu, std::string& missing);

/// Makes `tray` the process's tray icon, the one notify() shows notifications through.
void install_tray_icon(std::unique_ptr<Tray> tray);

/// The installed tray icon, or null.
Tray* tray_icon();

/// Shows a notification through the tray icon; does nothing without one. Never fails.
void notify(const std::string& title, const std::string& message) noexcept;

}  // namespace tollvane::launcher
