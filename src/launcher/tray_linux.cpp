// The Linux tray: an AppIndicator icon (libayatana-appindicator3, or the older libappindicator3)
// with a GTK 3 menu, and notifications through libnotify. Every library is opened at run time,
// so the program starts, browser-only, where they or a display are missing. The few C functions
// used are declared here with the plain C types of their ABI.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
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

constexpr int APP_INDICATOR_CATEGORY_APPLICATION_STATUS = 0;
constexpr int APP_INDICATOR_STATUS_PASSIVE = 0;
constexpr int APP_INDICATOR_STATUS_ACTIVE = 1;

struct Gtk {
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
    unsigned (*g_idle_add)(GSourceFunc, void*);
    void (*g_object_unref)(void*);
    void* (*app_indicator_new)(const char*, const char*, int);
    void (*app_indicator_set_status)(void*, int);
    void (*app_indicator_set_menu)(void*, void*);
    void (*app_indicator_set_title)(void*, const char*);
    void (*app_indicator_set_icon_theme_path)(void*, const char*);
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

void* open_first(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (void* lib = ::dlopen(name, RTLD_NOW | RTLD_GLOBAL)) return lib;
    }
    return nullptr;
}

// Opens GTK and the indicator library and finds every function; the libraries stay loaded for
// the life of the process (GTK cannot be unloaded). Answers what is missing, or "" when all is
// there.
std::string load_gtk(Gtk& g) {
    void* gtk = open_first({"libgtk-3.so.0"});
    if (!gtk) return "GTK 3 (libgtk-3.so.0)";
    // dlsym on a library handle also searches its dependencies, which bring GLib and GObject.
    if (!(find(gtk, "gtk_disable_setlocale", g.gtk_disable_setlocale) &&
          find(gtk, "gtk_init_check", g.gtk_init_check) && find(gtk, "gtk_main", g.gtk_main) &&
          find(gtk, "gtk_main_quit", g.gtk_main_quit) &&
          find(gtk, "gtk_menu_new", g.gtk_menu_new) &&
          find(gtk, "gtk_menu_item_new_with_label", g.gtk_menu_item_new_with_label) &&
          find(gtk, "gtk_separator_menu_item_new", g.gtk_separator_menu_item_new) &&
          find(gtk, "gtk_menu_shell_append", g.gtk_menu_shell_append) &&
          find(gtk, "gtk_widget_set_sensitive", g.gtk_widget_set_sensitive) &&
          find(gtk, "gtk_widget_show_all", g.gtk_widget_show_all) &&
          find(gtk, "g_signal_connect_data", g.g_signal_connect_data) &&
          find(gtk, "g_idle_add", g.g_idle_add) && find(gtk, "g_object_unref", g.g_object_unref))) {
        return "GTK 3 (libgtk-3.so.0)";
    }
    void* ind = open_first({"libayatana-appindicator3.so.1", "libappindicator3.so.1"});
    if (!ind ||
        !(find(ind, "app_indicator_new", g.app_indicator_new) &&
          find(ind, "app_indicator_set_status", g.app_indicator_set_status) &&
          find(ind, "app_indicator_set_menu", g.app_indicator_set_menu) &&
          find(ind, "app_indicator_set_title", g.app_indicator_set_title) &&
          find(ind, "app_indicator_set_icon_theme_path", g.app_indicator_set_icon_theme_path))) {
        return "libayatana-appindicator3";
    }
    if (void* nl = open_first({"libnotify.so.4"})) {
        if (!(find(nl, "notify_init", g.notify_init) &&
              find(nl, "notify_notification_new", g.notify_notification_new) &&
              find(nl, "notify_notification_show", g.notify_notification_show))) {
            g.notify_init = nullptr;
        }
    }
    return "";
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

class LinuxTray final : public Tray {
  public:
    LinuxTray(const Gtk& gtk, std::vector<MenuEntry> menu, std::filesystem::path icon_folder)
        : g_(gtk), menu_(std::move(menu)), icon_folder_(std::move(icon_folder)) {
        icon_file_ = (icon_folder_ / (std::string(TRAY_NAME) + ".png")).string();
        void* gtk_menu = g_.gtk_menu_new();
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
            g_.gtk_menu_shell_append(gtk_menu, item);
        }
        g_.gtk_widget_show_all(gtk_menu);
        indicator_ =
            g_.app_indicator_new(TRAY_NAME, TRAY_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        g_.app_indicator_set_icon_theme_path(indicator_, icon_folder_.c_str());
        g_.app_indicator_set_title(indicator_, TRAY_TITLE);
        g_.app_indicator_set_menu(indicator_, gtk_menu);
        g_.app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
        if (g_.notify_init) g_.notify_init(TRAY_TITLE);
    }

    void notify(const std::string& title, const std::string& message) noexcept override {
        if (!running_.load() || !g_.notify_init) return;
        try {
            // GTK and libnotify belong to the loop's thread: hand the notification over.
            auto* pending = new Pending{this, title, message};
            g_.g_idle_add(&LinuxTray::show_pending, pending);
        } catch (...) {
            // A notification is a side channel; the caller is never disturbed.
        }
    }

    void run() override {
        loop_thread_ = std::this_thread::get_id();
        running_.store(true);
        g_.gtk_main();
        running_.store(false);
    }

    void stop() noexcept override {
        if (running_.load() && std::this_thread::get_id() == loop_thread_) {
            stop_on_loop(this);
        } else {
            g_.g_idle_add(&LinuxTray::stop_on_loop, this);
        }
    }

    bool running() const noexcept override { return running_.load(); }

  private:
    struct Pending {
        LinuxTray* tray;
        std::string title;
        std::string message;
    };

    static void on_activate(void*, void* data) {
        try {
            static_cast<MenuEntry*>(data)->action();
        } catch (...) {
            // A menu action that fails leaves the tray running.
        }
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
        tray->g_.app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_PASSIVE);
        std::error_code ec;
        std::filesystem::remove_all(tray->icon_folder_, ec);
        tray->g_.gtk_main_quit();
        return 0;
    }

    Gtk g_;
    std::vector<MenuEntry> menu_;  // never resized: the menu items point at its entries
    std::filesystem::path icon_folder_;
    std::string icon_file_;
    void* indicator_ = nullptr;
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
    if (!gtk.gtk_init_check(nullptr, nullptr)) {
        missing = "desktop display";
        return nullptr;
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
    return std::make_unique<LinuxTray>(gtk, std::move(menu), std::move(folder));
}

}  // namespace tollvane::launcher
