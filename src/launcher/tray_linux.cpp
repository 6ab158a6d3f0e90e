// The Linux tray. Where the desktop has a StatusNotifier host (KDE, XFCE, most panels, GNOME with
// the AppIndicator extension): an AppIndicator icon (libayatana-appindicator3, or the older
// libappindicator3) with a GTK 3 menu. Where it has none but an XEmbed panel owns the system tray
// selection of the X display: a GtkStatusIcon, which docks there. Where it has neither (GNOME
// without the extension): no icon, only the notifications. Notifications go through libnotify.
// Every library is opened at run time, so the program starts, browser-only, where they or a
// display are missing. The few C functions used are declared here with the plain C types of their
// ABI.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "launcher/process.hpp"
#include "launcher/tray.hpp"
#include "launcher/tray_image.hpp"

namespace tollvane::launcher {
namespace {

using gboolean = int;
using GCallback = void (*)();
using GSourceFunc = gboolean (*)(void*);
using GType = std::size_t;
using GPositionFunc = void (*)(void*, int*, int*, gboolean*, void*);

constexpr int APP_INDICATOR_CATEGORY_APPLICATION_STATUS = 0;
constexpr int APP_INDICATOR_STATUS_PASSIVE = 0;
constexpr int APP_INDICATOR_STATUS_ACTIVE = 1;
constexpr int G_BUS_TYPE_SESSION = 2;
constexpr int G_DBUS_CALL_FLAGS_NO_AUTO_START = 1;
// A panel that does not answer within this time counts as no panel.
constexpr int STATUS_NOTIFIER_TIMEOUT_MS = 2000;

struct GError {
    std::uint32_t domain;
    int code;
    char* message;
};

struct Gtk {
    void (*g_set_prgname)(const char*);
    void (*gtk_disable_setlocale)();
    gboolean (*gtk_init_check)(int*, char***);
    void (*gtk_main)();
    void (*gtk_main_quit)();
    void* (*gtk_menu_new)();
    void* (*gtk_menu_item_new_with_label)(const char*);
    void* (*gtk_separator_menu_item_new)();
    void (*gtk_menu_shell_append)(void*, void*);
    void (*gtk_widget_set_sensitive)(void*, gboolean);
    void (*gtk_widget_show_all)(void*);
    unsigned long (*g_signal_connect_data)(void*, const char*, GCallback, void*,
                                           void (*)(void*, void*), int);
    void (*g_object_unref)(void*);
    void* (*app_indicator_new)(const char*, const char*, int);
    void (*app_indicator_set_status)(void*, int);
    void (*app_indicator_set_menu)(void*, void*);
    void (*app_indicator_set_title)(void*, const char*);
    void (*app_indicator_set_icon_theme_path)(void*, const char*);
    bool has_indicator = false;
    // GLib's main loop and D-Bus client, for the question whether a StatusNotifier host is there.
    void* (*g_main_context_new)();
    void (*g_main_context_push_thread_default)(void*);
    void* (*g_main_loop_new)(void*, gboolean);
    void (*g_main_loop_run)(void*);
    void (*g_main_loop_quit)(void*);
    void* (*g_idle_source_new)();
    void (*g_source_set_callback)(void*, GSourceFunc, void*, void (*)(void*));
    unsigned (*g_source_attach)(void*, void*);
    void (*g_source_unref)(void*);
    void (*g_error_free)(GError*);
    void* (*g_bus_get_sync)(int, void*, GError**);
    void* (*g_dbus_connection_call_sync)(void*, const char*, const char*, const char*, const char*,
                                         void*, const char*, int, int, void*, GError**);
    void* (*g_variant_new)(const char*, ...);
    void* (*g_variant_get_child_value)(void*, std::size_t);
    void* (*g_variant_get_variant)(void*);
    gboolean (*g_variant_is_of_type)(void*, const char*);
    gboolean (*g_variant_get_boolean)(void*);
    void (*g_variant_unref)(void*);
    // The X display under GDK and the XEmbed icon; has_status_icon is false when any is missing.
    void* (*gdk_display_get_default)() = nullptr;
    GType (*gdk_x11_display_get_type)() = nullptr;
    void* (*gdk_x11_display_get_xdisplay)(void*) = nullptr;
    gboolean (*g_type_check_instance_is_a)(void*, GType) = nullptr;
    int (*XDefaultScreen)(void*) = nullptr;
    unsigned long (*XInternAtom)(void*, const char*, int) = nullptr;
    unsigned long (*XGetSelectionOwner)(void*, unsigned long) = nullptr;
    void* (*gtk_status_icon_new)() = nullptr;
    void (*gtk_status_icon_set_title)(void*, const char*) = nullptr;
    void (*gtk_status_icon_set_tooltip_text)(void*, const char*) = nullptr;
    void (*gtk_status_icon_set_from_file)(void*, const char*) = nullptr;
    void (*gtk_status_icon_set_visible)(void*, gboolean) = nullptr;
    void (*gtk_status_icon_position_menu)(void*, int*, int*, gboolean*, void*) = nullptr;
    void (*gtk_menu_popup)(void*, void*, void*, GPositionFunc, void*, unsigned,
                           std::uint32_t) = nullptr;
    bool has_status_icon = false;
    // libnotify; all null when it is missing, and the tray then shows no notifications.
    gboolean (*notify_init)(const char*) = nullptr;
    void* (*notify_notification_new)(const char*, const char*, const char*) = nullptr;
    gboolean (*notify_notification_show)(void*, void**) = nullptr;
};

template <typename F>
bool find(void* lib, const char* name, F& out) {
    out = reinterpret_cast<F>(::dlsym(lib, name));
    return out != nullptr;
}
// Finds the function `name` of `lib` and keeps it in the member of that name.
#define FIND(lib, name) find(lib, #name, g.name)

void* open_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (void* lib = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return lib;
    }
    return nullptr;
}

// Opens GTK and finds every function it needs; the libraries stay loaded for the life of the
// process (GTK cannot be unloaded). The indicator, the XEmbed icon and libnotify are each optional
// (has_indicator, has_status_icon, notify_init). Answers what is missing, or "" when GTK is there.
std::string load_gtk(Gtk& g) {
    void* gtk = open_first({"libgtk-3.so.0"});
    if (!gtk) return "GTK 3 (libgtk-3.so.0)";
    // dlsym on a library handle also searches its dependencies, which bring GLib, GObject, GIO,
    // GDK and Xlib.
    if (!(FIND(gtk, g_set_prgname) && FIND(gtk, gtk_disable_setlocale) &&
          FIND(gtk, gtk_init_check) && FIND(gtk, gtk_main) && FIND(gtk, gtk_main_quit) &&
          FIND(gtk, gtk_menu_new) && FIND(gtk, gtk_menu_item_new_with_label) &&
          FIND(gtk, gtk_separator_menu_item_new) && FIND(gtk, gtk_menu_shell_append) &&
          FIND(gtk, gtk_widget_set_sensitive) && FIND(gtk, gtk_widget_show_all) &&
          FIND(gtk, g_signal_connect_data) && FIND(gtk, g_object_unref) &&
          FIND(gtk, g_main_context_new) && FIND(gtk, g_main_context_push_thread_default) &&
          FIND(gtk, g_main_loop_new) && FIND(gtk, g_main_loop_run) && FIND(gtk, g_main_loop_quit) &&
          FIND(gtk, g_idle_source_new) && FIND(gtk, g_source_set_callback) &&
          FIND(gtk, g_source_attach) && FIND(gtk, g_source_unref) && FIND(gtk, g_error_free) &&
          FIND(gtk, g_bus_get_sync) && FIND(gtk, g_dbus_connection_call_sync) &&
          FIND(gtk, g_variant_new) && FIND(gtk, g_variant_get_child_value) &&
          FIND(gtk, g_variant_get_variant) && FIND(gtk, g_variant_is_of_type) &&
          FIND(gtk, g_variant_get_boolean) && FIND(gtk, g_variant_unref))) {
        return "GTK 3 (libgtk-3.so.0)";
    }
    g.has_status_icon =
        FIND(gtk, gdk_display_get_default) && FIND(gtk, gdk_x11_display_get_type) &&
        FIND(gtk, gdk_x11_display_get_xdisplay) && FIND(gtk, g_type_check_instance_is_a) &&
        FIND(gtk, XDefaultScreen) && FIND(gtk, XInternAtom) && FIND(gtk, XGetSelectionOwner) &&
        FIND(gtk, gtk_status_icon_new) && FIND(gtk, gtk_status_icon_set_title) &&
        FIND(gtk, gtk_status_icon_set_tooltip_text) && FIND(gtk, gtk_status_icon_set_from_file) &&
        FIND(gtk, gtk_status_icon_set_visible) && FIND(gtk, gtk_status_icon_position_menu) &&
        FIND(gtk, gtk_menu_popup);
    void* ind = open_first({"libayatana-appindicator3.so.1", "libappindicator3.so.1"});
    g.has_indicator = ind && FIND(ind, app_indicator_new) && FIND(ind, app_indicator_set_status) &&
                      FIND(ind, app_indicator_set_menu) && FIND(ind, app_indicator_set_title) &&
                      FIND(ind, app_indicator_set_icon_theme_path);
    if (void* nl = open_first({"libnotify.so.4"})) {
        if (!(FIND(nl, notify_init) && FIND(nl, notify_notification_new) &&
              FIND(nl, notify_notification_show))) {
            g.notify_init = nullptr;
        }
    }
    return "";
}

// Whether a panel on the session bus shows StatusNotifier icons: the watcher is there and says a
// host has registered with it. Without a host, an indicator icon is shown nowhere.
bool status_notifier_host(const Gtk& g) {
    GError* error = nullptr;
    void* bus = g.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        if (error) g.g_error_free(error);
        return false;
    }
    void* reply = g.g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
        "org.freedesktop.DBus.Properties", "Get",
        g.g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
        "(v)", G_DBUS_CALL_FLAGS_NO_AUTO_START, STATUS_NOTIFIER_TIMEOUT_MS, nullptr, &error);
    // The connection is the process's shared one, which the indicator and libnotify take up
    // next; dropping the last reference here would close it under them.
    if (!reply) {
        if (error) g.g_error_free(error);
        return false;
    }
    void* boxed = g.g_variant_get_child_value(reply, 0);
    void* value = g.g_variant_get_variant(boxed);
    const bool host = g.g_variant_is_of_type(value, "b") && g.g_variant_get_boolean(value);
    g.g_variant_unref(value);
    g.g_variant_unref(boxed);
    g.g_variant_unref(reply);
    return host;
}

// Whether an XEmbed panel owns the system tray selection of GDK's X display (screen n:
// _NET_SYSTEM_TRAY_Sn). False on a Wayland display, where XEmbed does not exist.
bool xembed_tray(const Gtk& g) {
    if (!g.has_status_icon) return false;
    void* display = g.gdk_display_get_default();
    if (!display || !g.g_type_check_instance_is_a(display, g.gdk_x11_display_get_type()))
        return false;
    void* xdisplay = g.gdk_x11_display_get_xdisplay(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(g.XDefaultScreen(xdisplay));
    const unsigned long atom = g.XInternAtom(xdisplay, selection.c_str(), 0);
    return atom != 0 && g.XGetSelectionOwner(xdisplay, atom) != 0;
}

// A private folder for the icon file that the indicator and the notifications point at.
std::filesystem::path make_icon_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    std::filesystem::path parent = runtime && *runtime && std::filesystem::is_directory(runtime, ec)
                                       ? std::filesystem::path(runtime)
                                       : std::filesystem::temp_directory_path();
    std::string pattern = (parent / "tollvane-tray-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot create the icon folder");
    // Gone when the launcher ends, however it ends.
    remove_at_exit(pattern);
    return pattern;
}

// How the tray shows itself on this desktop.
enum class Presenter {
    indicator,    ///< an AppIndicator icon, through the StatusNotifier host
    status_icon,  ///< a GtkStatusIcon, docked in the XEmbed panel
    none,         ///< no icon; the notifications only
};

class LinuxTray final : public Tray {
  public:
    LinuxTray(const Gtk& gtk, Presenter presenter, std::vector<MenuEntry> menu,
              std::filesystem::path icon_folder)
        : g_(gtk),
          presenter_(presenter),
          menu_(std::move(menu)),
          icon_folder_(std::move(icon_folder)) {
        icon_file_ = (icon_folder_ / (std::string(TRAY_NAME) + ".png")).string();
        if (presenter_ == Presenter::none) {
            // No GTK widget exists, so the loop may run on a thread of its own, with a context of
            // its own that nothing else of GTK's is attached to.
            context_ = g_.g_main_context_new();
            loop_ = g_.g_main_loop_new(context_, 0);
        } else {
            menu_widget_ = build_menu();
        }
        if (presenter_ == Presenter::indicator) {
            indicator_ = g_.app_indicator_new(TRAY_NAME, TRAY_NAME,
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            g_.app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
            g_.app_indicator_set_title(indicator_, TRAY_TITLE);
            g_.app_indicator_set_menu(indicator_, menu_widget_);
            g_.app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        } else if (presenter_ == Presenter::status_icon) {
            status_icon_ = g_.gtk_status_icon_new();
            g_.gtk_status_icon_set_title(status_icon_, TRAY_TITLE);
            g_.gtk_status_icon_set_tooltip_text(status_icon_, TRAY_TITLE);
            g_.gtk_status_icon_set_from_file(status_icon_, icon_file_.c_str());
            g_.g_signal_connect_data(status_icon_, "popup-menu",
                                     reinterpret_cast<GCallback>(&LinuxTray::on_popup_menu), this,
                                     nullptr, 0);
        }
        if (g_.notify_init) g_.notify_init(TRAY_TITLE);
    }

    void notify(const std::string& title, const std::string& message) noexcept override {
        if (!running_.load() || !g_.notify_init) return;
        try {
            // GTK and libnotify belong to the loop's thread: hand the notification over.
            on_loop(&LinuxTray::show_pending, new Pending{this, title, message});
        } catch (...) {
            // A notification is a side channel; the caller is never disturbed.
        }
    }

    void run() override {
        loop_thread_ = std::this_thread::get_id();
        running_.store(true);
        if (loop_) {
            g_.g_main_context_push_thread_default(context_);
            g_.g_main_loop_run(loop_);
        } else {
            g_.gtk_main();
        }
        running_.store(false);
    }

    void stop() noexcept override {
        if (running_.load() && std::this_thread::get_id() == loop_thread_) {
            stop_on_loop(this);
        } else {
            on_loop(&LinuxTray::stop_on_loop, this);
        }
    }

    bool running() const noexcept override { return running_.load(); }

    bool shows_icon() const noexcept override { return presenter_ != Presenter::none; }

    std::string icon_kind() const override {
        return presenter_ == Presenter::indicator     ? "StatusNotifier"
               : presenter_ == Presenter::status_icon ? "XEmbed"
                                                      : "";
    }

  private:
    struct Pending {
        LinuxTray* tray;
        std::string title;
        std::string message;
    };

    void* build_menu() {
        void* menu = g_.gtk_menu_new();
        for (MenuEntry& entry : menu_) {
            void* item = entry.separator ? g_.gtk_separator_menu_item_new()
                                         : g_.gtk_menu_item_new_with_label(entry.label.c_str());
            if (!entry.separator) {
                g_.gtk_widget_set_sensitive(item, entry.enabled);
                if (entry.action) {
                    g_.g_signal_connect_data(item, "activate",
                                             reinterpret_cast<GCallback>(&LinuxTray::on_activate),
                                             &entry, nullptr, 0);
                }
            }
            g_.gtk_menu_shell_append(menu, item);
        }
        g_.gtk_widget_show_all(menu);
        return menu;
    }

    // Runs `fn` with `data` on the loop's thread, also when called from that thread.
    void on_loop(GSourceFunc fn, void* data) const {
        void* source = g_.g_idle_source_new();
        g_.g_source_set_callback(source, fn, data, nullptr);
        g_.g_source_attach(source, context_);  // null: GTK's own, the default context
        g_.g_source_unref(source);
    }

    static void on_activate(void*, void* data) {
        try {
            static_cast<MenuEntry*>(data)->action();
        } catch (...) {
            // A menu action that fails leaves the tray running.
        }
    }

    // A right click on the XEmbed icon: the menu opens beside it.
    static void on_popup_menu(void* icon, unsigned button, std::uint32_t time, void* data) {
        auto* tray = static_cast<LinuxTray*>(data);
        tray->g_.gtk_menu_popup(tray->menu_widget_, nullptr, nullptr,
                                tray->g_.gtk_status_icon_position_menu, icon, button, time);
    }

    static gboolean show_pending(void* data) {
        auto* pending = static_cast<Pending*>(data);
        const Gtk& g = pending->tray->g_;
        if (void* n = g.notify_notification_new(pending->title.c_str(), pending->message.c_str(),
                                                pending->tray->icon_file_.c_str())) {
            g.notify_notification_show(n, nullptr);  // no notification daemon: nothing shown
            g.g_object_unref(n);
        }
        delete pending;
        return 0;  // run once
    }

    static gboolean stop_on_loop(void* data) {
        auto* tray = static_cast<LinuxTray*>(data);
        const Gtk& g = tray->g_;
        if (tray->indicator_)
            g.app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_PASSIVE);
        if (tray->status_icon_) g.gtk_status_icon_set_visible(tray->status_icon_, 0);
        std::error_code ec;
        std::filesystem::remove_all(tray->icon_folder_, ec);
        if (tray->loop_) {
            g.g_main_loop_quit(tray->loop_);
        } else {
            g.gtk_main_quit();
        }
        return 0;
    }

    Gtk g_;
    Presenter presenter_;
    std::vector<MenuEntry> menu_;  // never resized: the menu items point at its entries
    std::filesystem::path icon_folder_;
    std::string icon_file_;
    void* menu_widget_ = nullptr;
    void* indicator_ = nullptr;
    void* status_icon_ = nullptr;
    void* context_ = nullptr;  // the loop's own context (Presenter::none), else GTK's default
    void* loop_ = nullptr;     // Presenter::none only
    std::atomic<bool> running_{false};
    std::thread::id loop_thread_;
};

}  // namespace

std::unique_ptr<Tray> load_tray(std::vector<MenuEntry> menu, std::string& missing) {
    Gtk gtk{};
    missing = load_gtk(gtk);
    if (!missing.empty()) return nullptr;
    // GTK would switch the whole process to the user's locale, under the API server's feet:
    // numbers must keep printing and parsing with a decimal point.
    gtk.gtk_disable_setlocale();
    // The program's name on the desktop: the class of its windows, the XEmbed icon's among them.
    gtk.g_set_prgname(TRAY_NAME);
    if (!gtk.gtk_init_check(nullptr, nullptr)) {
        missing = "desktop display";
        return nullptr;
    }
    Presenter presenter = Presenter::none;
    if (gtk.has_indicator && status_notifier_host(gtk)) {
        presenter = Presenter::indicator;
    } else if (xembed_tray(gtk)) {
        presenter = Presenter::status_icon;
    } else {
        missing = gtk.has_indicator ? "system tray (StatusNotifier host or XEmbed panel)"
                                    : "libayatana-appindicator3";
        // Nothing to show at all: the plain browser-only mode.
        if (!gtk.notify_init) return nullptr;
    }
    std::filesystem::path folder;
    try {
        folder = make_icon_folder();
        make_tray_image(TRAY_IMAGE_SIZE)
            .write_png((folder / (std::string(TRAY_NAME) + ".png")).string());
    } catch (const std::exception&) {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
        missing = "tray image (Cairo)";
        return nullptr;
    }
    return std::make_unique<LinuxTray>(gtk, presenter, std::move(menu), std::move(folder));
}

}  // namespace tollvane::launcher
