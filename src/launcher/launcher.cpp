#include "launcher/launcher.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>

#include "common/clock.hpp"
#include "common/system_paths.hpp"
#include "dashboard/dashboard_server.hpp"
#include "launcher/command_line.hpp"
#include "launcher/console.hpp"
#include "launcher/ports.hpp"
#include "launcher/process.hpp"
#include "launcher/tray.hpp"
#include "launcher/window.hpp"
#include "proxy/proxy_server.hpp"
#include "store/storage.hpp"

namespace tollvane::launcher {
namespace {

// The dashboard child is started once the proxy listens; a server that neither listens nor fails
// within this time (a store folder on a hung network mount) does not hold the dashboard back.
constexpr auto API_SERVER_START_LIMIT = std::chrono::seconds(10);

// How long the dashboard child may take to end when asked before it is ended by force.
constexpr auto DASHBOARD_STOP_GRACE = std::chrono::seconds(3);

// The dashboard child. Written by the main thread under ending_mutex, before any thread other
// than the signal watcher reads it; the watcher reads it only under ending_mutex.
ChildProcess dashboard_proc;
// Held from the moment the launcher begins to end until the process is gone, so that exactly one
// thread (Quit, an ending signal, the end of the dashboard) does the ending.
std::mutex ending_mutex;
std::atomic<bool> ending{false};

void flush_output() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

// A process ends here rather than by returning from main: the daemon threads (the API server,
// the window thread) are still running, and the exit-time destructors must not run under them.
[[noreturn]] void end_process(int status) {
    flush_output();
    std::_Exit(status);
}

bool env_non_empty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

std::string type_name(const std::type_info& type) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return name;
}

// Kind and message of one failure, then of each failure nested in it.
void describe(std::ostream& out, std::exception_ptr failure, int depth) {
    const char* label = depth == 0 ? "" : "caused by ";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        out << label << "kind: " << type_name(typeid(e)) << "\n";
        out << "message: " << e.what() << "\n";
        if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
            if (nested->nested_ptr() && depth < 16) describe(out, nested->nested_ptr(), depth + 1);
        }
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        out << label << "kind: " << (type ? type_name(*type) : std::string("unknown")) << "\n";
        out << "message: (not a standard exception)\n";
    }
}

void print_line(const std::string& text) {
    std::cout << "[Tollvane] " << text << std::endl;
}

int dashboard_mode(const std::vector<std::string>& args) {
    if (args.size() < 3) {
        std::cerr << "[Tollvane] --run-dashboard needs the dashboard folder as its argument."
                  << std::endl;
        return 2;
    }
    // Started by the launcher, the dashboard ends when the launcher does, however it ends.
    watch_parent();
    const int status =
        dashboard::run_dashboard(args[2], std::vector<std::string>(args.begin() + 3, args.end()));
    finish_watching_parent();
    return status;
}

// Every way out of the launcher: the temporary files go, the dashboard child is ended (asked
// first, forced after a grace period, so that its port is free when this returns), then the
// process ends with `status`, or as `signal` ends a process when one asked for the end. A second
// caller waits here until the first has ended the process.
[[noreturn]] void end_launcher(int status, int signal = 0) {
    ending.store(true);   // before the wait: from here on, the child's end is no news
    ending_mutex.lock();  // never unlocked
    remove_temporary_paths();
    store::backup_at_exit();
    dashboard_proc.stop(DASHBOARD_STOP_GRACE);
    if (signal != 0) {
        flush_output();
        exit_by_signal(signal);
    }
    end_process(status);
}

[[noreturn]] void quit() {
    if (Tray* tray = tray_icon()) tray->stop();
    end_launcher(0);
}

// A dashboard that ends on its own is a failure the user must hear of: its own reason goes to
// standard error just before this line.
void report_dashboard_end(const ChildExit& how, const std::string& consequence) {
    std::cerr << "[Tollvane] The dashboard "
              << (how.normal() ? "stopped" : "could not start or has stopped") << " ("
              << how.describe() << ") \u2014 " << consequence << std::endl;
}

// Whether the launcher is on its way out (Quit, or an ending signal, which may have reached the
// child first: a terminal's Ctrl+C goes to the whole group). The child's end is then no failure,
// and the thread doing the ending decides how the process ends.
bool launcher_ending() {
    return ending.load() || ending_signal_received();
}

[[noreturn]] void leave_the_end_to_the_ending_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Browser-only and hosted modes: the process lives as long as the dashboard child. It ends with
// 0 when the child stopped normally, and with 1, after saying so, when the child failed.
[[noreturn]] void wait_for_dashboard() {
    const auto how = dashboard_proc.wait();
    if (launcher_ending()) leave_the_end_to_the_ending_thread();
    if (how && !how->normal()) report_dashboard_end(*how, "Tollvane stops.");
    end_launcher(how && how->normal() ? 0 : 1);
}

// "2027-01-04 10:00 UTC" from a stored UTC timestamp.
std::string minute_of(const json& stamp) {
    const std::string t = stamp.is_string() ? stamp.get<std::string>() : "";
    return t.size() >= 16 ? t.substr(0, 10) + " " + t.substr(11, 5) + " UTC" : t;
}

// The store was damaged and set aside: what it now lacks, in the person's words.
void tell_of_restore(const json& notice) {
    const std::string parked = notice.value("parked", "");
    if (notice.value("backup", json()).is_string()) {
        notify("Tollvane restored its store from a backup",
               "The store was damaged. It was restored from the backup of " +
                   minute_of(notice["backup_taken_at"]) + "; spend recorded from then until " +
                   minute_of(notice["damaged_at"]) +
                   " is missing from budgets and history. The damaged file was kept as " + parked +
                   ".");
    } else {
        notify("Tollvane started an empty store",
               "The store was damaged and no sound backup was found: agents, keys and caps must "
               "be set up again. The damaged file was kept as " +
                   parked + ".");
    }
}

// Notifications need the tray loop: once it runs, the store's notice of a damaged store set
// aside (at start or later) is shown through it.
void tell_of_restores_once_the_tray_runs() {
    for (int i = 0; i < 300 && !(tray_icon() && tray_icon()->running()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    store::on_restore(tell_of_restore);
}

// Tray mode: the proxy and the tray go on without the dashboard, and the user is told.
void watch_dashboard_in_tray_mode() {
    const auto how = dashboard_proc.wait();
    if (launcher_ending() || !how) return;
    report_dashboard_end(*how, "the proxy keeps running; restart Tollvane to open it again.");
    // A notification needs the tray loop, which may not be running yet at a failed start.
    for (int i = 0; i < 100 && !(tray_icon() && tray_icon()->running()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    notify("Tollvane \u2014 dashboard stopped",
           "The dashboard could not start or has stopped. The proxy keeps guarding your agents; "
           "restart Tollvane to open the dashboard again.");
}

[[noreturn]] void desktop_application(const BuildPaths& paths, unsigned short preferred_proxy,
                                      unsigned short preferred_dashboard) {
    try {
        // SIGTERM, SIGINT, SIGHUP: end the dashboard child and clean up before going. First of
        // all, before any other thread exists: every thread started later leaves them to the
        // watcher.
        watch_ending_signals([](int signal) { end_launcher(0, signal); });
    } catch (const std::exception&) {
        // Without the watcher those signals end the launcher at once; its child still follows.
    }
    const unsigned short proxy_port = pick_free_port(preferred_proxy);
    // Both searches probe without holding: the dashboard must not pick the port just chosen for
    // the proxy, which nothing listens on yet.
    const unsigned short dashboard_port =
        pick_free_port(preferred_dashboard, PORT_SEARCH_SPAN, proxy_port);
    set_environment("PROXY_PORT", std::to_string(proxy_port));
    set_environment("PORT", std::to_string(dashboard_port));

    print_line("Starting proxy on port " + std::to_string(proxy_port) + "...");
    auto listening = std::make_shared<StartSignal>();
    try {
        std::thread(run_api_server, proxy_port, paths.error_log, [listening] {
            listening->give();
        }).detach();
        listening->wait_for(API_SERVER_START_LIMIT);
    } catch (...) {
        // No thread for the server is a failure of the server like any other.
        write_proxy_error_log(paths.error_log, proxy_port, std::current_exception());
    }

    print_line("Starting dashboard on port " + std::to_string(dashboard_port) + "...");
    try {
        std::lock_guard lock(ending_mutex);
        dashboard_proc =
            start_dashboard(paths.executable,
                            dashboard_arguments(dashboard::default_script_path(), dashboard_port));
    } catch (const std::exception& e) {
        std::cerr << "[Tollvane] Cannot start the dashboard: " << e.what() << std::endl;
        end_launcher(1);
    }

    if (env_non_empty("REPL_ID") || env_non_empty("REPLIT_DEPLOYMENT")) wait_for_dashboard();

    try {
        std::thread([dashboard_port] { open_when_ready(dashboard_port); }).detach();
    } catch (...) {
        // Opening the window is a side channel; the tray's menu still opens the dashboard.
    }

    std::string missing;
    std::unique_ptr<Tray> tray;
    try {
        tray = load_tray(
            tray_menu([dashboard_port] { open_dashboard(dashboard_port); }, [] { quit(); }),
            missing);
    } catch (const std::exception&) {
        tray = nullptr;
        missing = "system tray";
    }
    const auto browser_only = [&] {
        print_line(missing + " not found \u2014 running in browser-only mode.");
        print_line("Open http://localhost:" + std::to_string(dashboard_port) + " in your browser.");
    };
    if (!tray) {
        browser_only();
        wait_for_dashboard();
    }
    Tray* icon = tray.get();
    install_tray_icon(std::move(tray));
    try {
        proxy::set_notify(
            [](const std::string& title, const std::string& message) { notify(title, message); });
    } catch (...) {
        // Without the hook the tray simply shows no notifications.
    }
    try {
        std::thread(tell_of_restores_once_the_tray_runs).detach();
    } catch (...) {
        // Without it a restored store is told of on the dashboard only.
    }
    if (!icon->shows_icon()) {
        // A desktop without a tray still shows the budget notifications; the program's face is
        // the dashboard, and the program ends with it, as in browser-only mode.
        browser_only();
        try {
            std::thread([icon] { icon->run(); }).detach();
        } catch (...) {
            // No thread for the notifications: browser-only mode without them.
        }
        wait_for_dashboard();
    }
    try {
        std::thread(watch_dashboard_in_tray_mode).detach();
    } catch (...) {
        // Without the watch a failed dashboard goes unreported; the tray still runs.
    }
    const std::string kind = icon->icon_kind();
    print_line("Running in system tray" + (kind.empty() ? "" : " (" + kind + ")") +
               " \u2014 right-click the icon to open dashboard.");
    icon->run();
    // The loop ends only through Quit, which ends the process itself.
    end_launcher(0);
}

}  // namespace

unsigned short parse_port_setting(const std::string& name, const char* value,
                                  unsigned short fallback) {
    if (!value) return fallback;
    std::string_view text(value);
    const auto blank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blank);
    text = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    text = text.substr(0, text.find_last_not_of(blank) + 1);
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || port < 1 ||
        port > 65535) {
        throw PortSettingError(name + " must be a whole number from 1 to 65535, not \"" +
                               std::string(value) + "\".");
    }
    return static_cast<unsigned short>(port);
}

BuildPaths build_paths() {
    BuildPaths paths;
    std::error_code ec;
    paths.executable = executable_path();
    const std::filesystem::path exe_dir = paths.executable.parent_path();
#ifdef TOLLVANE_PACKAGED
    const std::filesystem::path share = exe_dir.parent_path() / "share" / "tollvane";
    paths.base_dir = std::filesystem::is_directory(share, ec) ? share : exe_dir;
#else
    paths.base_dir = exe_dir;
#endif
#if defined(TOLLVANE_PACKAGED) && defined(__linux__)
    // Installed under /usr, the executable's folder is the system's and not the user's to write:
    // the log goes where the user's own files are.
    paths.error_log = store::config_dir() / "proxy_error.log";
#else
    paths.error_log = exe_dir / "proxy_error.log";
#endif
    return paths;
}

void write_proxy_error_log(const std::filesystem::path& file, unsigned short port,
                           std::exception_ptr failure) noexcept {
    try {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "Tollvane proxy API server failed\n";
        out << "time: " << utc_now_iso() << "\n";
        out << "port: " << port << "\n";
        describe(out, failure, 0);
        // C++ exceptions carry no call trace; the nested causes above are the trace we have.
        out << "trace: tollvane::proxy::run_api_server on the API server thread\n";
    } catch (...) {
        // The log is a side channel: a failure to write it is ignored.
    }
}

void run_api_server(unsigned short port, const std::filesystem::path& error_log,
                    std::function<void()> settled) noexcept {
    const auto tell = [&settled]() noexcept {
        try {
            if (settled) std::exchange(settled, nullptr)();
        } catch (...) {
            // The signal is a courtesy to the waiting thread; the server itself goes on.
        }
    };
    try {
        proxy::run_api_server(port, tell);
    } catch (...) {
        write_proxy_error_log(error_log, port, std::current_exception());
    }
    tell();
}

void StartSignal::give() {
    {
        std::lock_guard lock(mutex_);
        given_ = true;
    }
    changed_.notify_all();
}

bool StartSignal::wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return given_; });
}

std::vector<std::string> dashboard_arguments(const std::string& script, unsigned short port) {
    std::vector<std::string> args = {"--run-dashboard", script};
    for (auto& setting : dashboard::runtime_settings(port)) args.push_back(std::move(setting));
    return args;
}

ChildProcess start_dashboard(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments) {
    // Held until the dashboard serves and handles them itself: ended while it starts, after it
    // bound its port, it would otherwise die of the signal instead of stopping.
    return ChildProcess::start(executable, arguments, true);
}

int run(int argc, char** argv) {
    prepare_standard_streams();
    const std::vector<std::string> args = utf8_arguments(argc, argv);
    // --help and --version answer before anything is read, made or started.
    const Command command = parse_command_line(
        std::vector<std::string>(args.begin() + (args.empty() ? 0 : 1), args.end()));
    switch (command.kind) {
        case Command::Kind::help:
            std::cout << usage_text() << std::flush;
            return 0;
        case Command::Kind::version:
            std::cout << version_text() << std::flush;
            return 0;
        case Command::Kind::error:
            std::cerr << command.error << std::endl;
            return 2;
        case Command::Kind::application:
        case Command::Kind::dashboard:
            break;
    }
    const BuildPaths paths = build_paths();
    std::error_code ec;
    std::filesystem::current_path(paths.base_dir, ec);

    unsigned short proxy_port = 0, dashboard_port = 0;
    try {
        proxy_port =
            parse_port_setting("PROXY_PORT", std::getenv("PROXY_PORT"), DEFAULT_PROXY_PORT);
        dashboard_port = parse_port_setting("PORT", std::getenv("PORT"), DEFAULT_DASHBOARD_PORT);
    } catch (const PortSettingError& e) {
        std::cerr << "[Tollvane] " << e.what() << std::endl;
        return 2;
    }

    if (command.kind == Command::Kind::dashboard) return dashboard_mode(args);
    desktop_application(paths, proxy_port, dashboard_port);
}

}  // namespace tollvane::launcher
