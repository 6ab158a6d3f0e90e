// The tollvane executable as a real process: port settings, dashboard mode dispatch, the
// browser-only and hosted modes with their console lines, the dashboard child it starts, and the
// failure log of a proxy that cannot serve its port. Each test copies the executable into a
// folder of its own, which a development build uses as its base directory.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "dashboard/dashboard_server.hpp"
#include "launcher/launcher.hpp"
#include "launcher/window.hpp"
#include "process_run.hpp"
#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using ltest::children_of;
using ltest::env_of;
using ltest::eventually;
using ltest::holds_socket;
using ltest::Listener;
using ltest::listener_inode;
using ltest::ProcessRun;
using ltest::split_nul;
using ltest::TempDir;

// A private copy of the executable with a store folder and a stand-in browser beside it.
class Launcher : public ::testing::Test {
  protected:
    void SetUp() override {
        exe_ = dir_ / "tollvane";
        std::filesystem::copy_file(TOLLVANE_EXECUTABLE, exe_);
        std::filesystem::create_directory(dir_ / "store");
    }

    std::map<std::string, std::optional<std::string>> desktop_env(unsigned short proxy_port,
                                                                  unsigned short dashboard_port) {
        return {
            {"PROXY_PORT", std::to_string(proxy_port)},
            {"PORT", std::to_string(dashboard_port)},
            {"TOLLVANE_STORE_DIR", (dir_ / "store").string()},
            {"BROWSER", ltest::make_recording_browser(dir_, opened_log_).string()},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"XDG_CURRENT_DESKTOP", std::nullopt},
            {"DESKTOP_SESSION", std::nullopt},
            {"REPL_ID", std::nullopt},
            {"REPLIT_DEPLOYMENT", std::nullopt},
        };
    }

    std::string opened() const { return ltest::read_text(opened_log_); }
    std::filesystem::path error_log() const { return dir_ / "proxy_error.log"; }

    TempDir dir_;
    std::filesystem::path exe_;
    std::filesystem::path opened_log_ = dir_ / "opened.txt";
};

struct BadSetting {
    const char* variable;
    const char* value;
};

TEST_F(Launcher, PortSettingsThatAreNotWholeNumbersStopTheStart) {
    const BadSetting cases[] = {{"PROXY_PORT", "abc"}, {"PROXY_PORT", ""}, {"PORT", "85.01"},
                                {"PORT", ""},          {"PORT", "-8501"},  {"PROXY_PORT", "8000x"}};
    for (const auto& c : cases) {
        for (bool dashboard_mode : {false, true}) {
            SCOPED_TRACE(std::string(c.variable) + "=\"" + c.value + "\"" +
                         (dashboard_mode ? " in dashboard mode" : ""));
            auto env = desktop_env(ltest::free_port(), ltest::free_port());
            env[c.variable] = c.value;
            std::vector<std::string> args;
            if (dashboard_mode) args = {"--run-dashboard", (dir_ / "web").string(), "--port=1"};
            ProcessRun run(exe_, args, env);
            const auto status = run.wait_exit();
            ASSERT_TRUE(status.has_value());
            EXPECT_NE(*status, 0);
            EXPECT_EQ(run.out(), "") << "nothing is started";
            EXPECT_NE(run.err().find(c.variable), std::string::npos) << run.err();
            EXPECT_NE(run.err().find("whole number"), std::string::npos) << run.err();
            EXPECT_FALSE(std::filesystem::exists(error_log()));
        }
    }
}

TEST_F(Launcher, RunDashboardWithoutAScriptStartsNothing) {
    ProcessRun run(exe_, {"--run-dashboard"}, desktop_env(ltest::free_port(), ltest::free_port()));
    const auto status = run.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_EQ(run.out(), "");
    EXPECT_FALSE(std::filesystem::exists(error_log()));
}

// Dashboard mode serves the dashboard only: no port search, no API server, no launcher lines.
TEST_F(Launcher, RunDashboardServesOnlyTheDashboard) {
    const unsigned short proxy_port = ltest::free_port(), dashboard_port = ltest::free_port();
    const auto args = dashboard_arguments(dashboard::default_script_path(), dashboard_port);
    ProcessRun run(exe_, args, desktop_env(proxy_port, dashboard_port));
    ASSERT_TRUE(eventually([&] { return port_open(dashboard_port); })) << run.err();
    EXPECT_FALSE(port_open(proxy_port)) << "no API server";
    EXPECT_EQ(run.out().find("[Tollvane] Starting"), std::string::npos) << run.out();
    EXPECT_TRUE(children_of(run.pid()).empty()) << "no child of its own";
    EXPECT_FALSE(std::filesystem::exists(error_log()));
    ::kill(run.pid(), SIGTERM);
    EXPECT_TRUE(run.wait_exit().has_value());
}

// Without a display there is no tray: the two browser-only lines, the proxy on the first free
// port from PROXY_PORT, the dashboard child on the first free one from PORT, and the dashboard
// opened in the browser once it answers. The process ends, with 0, when the child ends.
TEST_F(Launcher, BrowserOnlyModeRunsTheProxyAndTheDashboardChild) {
    const Listener busy_proxy(0), busy_dashboard(0);
    ASSERT_TRUE(busy_proxy.ok() && busy_dashboard.ok());
    ProcessRun run(exe_, {}, desktop_env(busy_proxy.port(), busy_dashboard.port()));

    ASSERT_TRUE(eventually([&] { return run.lines().size() >= 4; })) << run.out() << run.err();
    const auto lines = run.lines();
    unsigned proxy_port = 0, dashboard_port = 0;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "[Tollvane] Starting proxy on port %u...", &proxy_port),
              1)
        << lines[0];
    ASSERT_EQ(std::sscanf(lines[1].c_str(), "[Tollvane] Starting dashboard on port %u...",
                          &dashboard_port),
              1)
        << lines[1];
    // The dashboard child is started once the proxy listens, so the proxy answers by now.
    EXPECT_TRUE(port_open(static_cast<unsigned short>(proxy_port))) << "the proxy listens first";
    EXPECT_GT(proxy_port, busy_proxy.port()) << "the taken port is skipped";
    EXPECT_GT(dashboard_port, busy_dashboard.port());
    EXPECT_EQ(lines[0], "[Tollvane] Starting proxy on port " + std::to_string(proxy_port) + "...");
    EXPECT_EQ(lines[2].rfind("[Tollvane] ", 0), 0u);
    const std::string tail = " not found \u2014 running in browser-only mode.";
    ASSERT_GE(lines[2].size(), tail.size());
    EXPECT_EQ(lines[2].substr(lines[2].size() - tail.size()), tail) << lines[2];
    EXPECT_EQ(lines[3], "[Tollvane] Open http://localhost:" + std::to_string(dashboard_port) +
                            " in your browser.");

    // The child: this executable in dashboard mode, told its port, with both ports inherited.
    const auto child = run.child();
    ASSERT_TRUE(child.has_value()) << "no dashboard child";
    const auto cmd = split_nul(ltest::read_text("/proc/" + std::to_string(*child) + "/cmdline"));
    ASSERT_GE(cmd.size(), 3u);
    EXPECT_EQ(cmd[1], "--run-dashboard");
    bool port_setting = false;
    for (size_t i = 3; i < cmd.size(); ++i) {
        port_setting |= cmd[i].find(std::to_string(dashboard_port)) != std::string::npos;
    }
    EXPECT_TRUE(port_setting) << "the child is given its server port";
    EXPECT_EQ(env_of(*child, "PORT"), std::to_string(dashboard_port));
    EXPECT_EQ(env_of(*child, "PROXY_PORT"), std::to_string(proxy_port));

    // Both servers answer, and the dashboard is opened once it does.
    EXPECT_TRUE(eventually([&] { return port_open(proxy_port); })) << "the proxy serves";
    EXPECT_TRUE(eventually([&] { return port_open(dashboard_port); })) << "the dashboard serves";
    // The child must not inherit the proxy's listening socket: it would keep the port taken, and
    // connections to it unanswered, after the launcher has gone.
    const auto proxy_listener = listener_inode(static_cast<unsigned short>(proxy_port));
    ASSERT_TRUE(proxy_listener.has_value());
    EXPECT_TRUE(holds_socket(run.pid(), *proxy_listener));
    EXPECT_FALSE(holds_socket(*child, *proxy_listener));
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), "http://localhost:" + std::to_string(dashboard_port) + "\n");
    EXPECT_FALSE(std::filesystem::exists(error_log())) << ltest::read_text(error_log());

    ::kill(*child, SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_EQ(run.lines().size(), 4u) << run.out();
}

// Started without standard output and error (as a windowed start may be), the launcher puts the
// null device in their place: otherwise the next file or socket it opens would take their
// numbers, and console lines would be written into it.
TEST_F(Launcher, MissingStandardStreamsAreReplacedByTheNullDevice) {
    ProcessRun run(exe_, {}, desktop_env(ltest::free_port(), ltest::free_port()), true);
    const auto child = run.child();
    ASSERT_TRUE(child.has_value()) << "the application starts without the streams";
    for (int fd : {1, 2}) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(
            "/proc/" + std::to_string(run.pid()) + "/fd/" + std::to_string(fd), ec);
        EXPECT_EQ(target, "/dev/null") << "fd " << fd;
    }
    ::kill(*child, SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
}

// With every candidate port taken the proxy keeps the preferred one and cannot bind it: the
// failure goes to proxy_error.log beside the executable, and the rest of the program goes on.
TEST_F(Launcher, ProxyThatCannotServeItsPortWritesTheErrorLog) {
    const auto held = ltest::hold_consecutive_ports(16);
    ltest::write_text(error_log(), "an earlier failure\n");
    ProcessRun run(exe_, {}, desktop_env(held[0].port(), ltest::free_port()));

    ASSERT_TRUE(eventually([&] { return run.lines().size() >= 2; })) << run.out() << run.err();
    EXPECT_EQ(run.lines()[0],
              "[Tollvane] Starting proxy on port " + std::to_string(held[0].port()) + "...");
    ASSERT_TRUE(eventually(
        [&] { return ltest::read_text(error_log()).find("kind: ") != std::string::npos; }));
    const std::string log = ltest::read_text(error_log());
    EXPECT_EQ(log.find("an earlier failure"), std::string::npos) << log;
    EXPECT_NE(log.find("message: "), std::string::npos) << log;
    unsigned dashboard_port = 0;
    ASSERT_EQ(std::sscanf(run.lines()[1].c_str(), "[Tollvane] Starting dashboard on port %u...",
                          &dashboard_port),
              1);
    EXPECT_TRUE(eventually([&] {
        return run.has_line("[Tollvane] Open http://localhost:" + std::to_string(dashboard_port) +
                            " in your browser.");
    })) << run.out();
    const auto child = run.child();
    ASSERT_TRUE(child.has_value()) << "the dashboard child is still started";
    ::kill(*child, SIGTERM);
    EXPECT_EQ(run.wait_exit(), 0);
}

struct HostedCase {
    const char* what;
    std::optional<std::string> repl_id, deployment;
    bool hosted;
};

// Hosted mode: the proxy and the dashboard child only, no tray, no window; an empty value counts
// as unset.
TEST_F(Launcher, HostedModeWhenEitherVariableIsNonEmpty) {
    const HostedCase cases[] = {
        {"REPLIT_DEPLOYMENT=1", std::nullopt, "1", true},
        {"REPL_ID set", "abc-123", std::nullopt, true},
        {"REPL_ID empty", "", std::nullopt, false},
        {"both empty", "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(opened_log_);
        auto env = desktop_env(ltest::free_port(), ltest::free_port());
        env["REPL_ID"] = c.repl_id;
        env["REPLIT_DEPLOYMENT"] = c.deployment;
        ProcessRun run(exe_, {}, env);
        const auto child = run.child();
        ASSERT_TRUE(child.has_value()) << run.out() << run.err();
        if (!c.hosted) {
            EXPECT_TRUE(eventually([&] { return run.lines().size() >= 4; })) << run.out();
            EXPECT_TRUE(eventually([&] { return !opened().empty(); })) << "the window thread runs";
        }
        const unsigned short dashboard_port = static_cast<unsigned short>(std::stoi(*env["PORT"]));
        EXPECT_TRUE(eventually([&] { return port_open(dashboard_port); }))
            << "the dashboard serves";
        ::kill(*child, SIGTERM);
        EXPECT_EQ(run.wait_exit(), 0) << run.err();
        EXPECT_EQ(run.lines().size(), c.hosted ? 2u : 4u) << run.out();
        if (c.hosted) {
            EXPECT_EQ(opened(), "") << "no window in hosted mode";
        }
    }
}

// The dashboard child ends with the launcher, however the launcher ends. A signal that asks it
// to end is handled: the child is ended first, so it is gone by the time the launcher is, and
// the launcher then ends as that signal ends a process. After SIGKILL the child notices by
// itself, also when the launcher is killed while the child is still starting. Either way both
// ports can be served again, so a restart finds them free.
TEST_F(Launcher, DashboardChildEndsWithTheLauncher) {
    ltest::become_subreaper();
    struct Case {
        int signal;
        bool while_starting;
    };
    const Case cases[] = {
        {SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGKILL, false}, {SIGKILL, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) +
                     (c.while_starting ? " while starting" : ""));
        const unsigned short proxy_port = ltest::free_port();
        const unsigned short dashboard_port = ltest::free_port();
        ProcessRun run(exe_, {}, desktop_env(proxy_port, dashboard_port));
        const auto child = run.child();
        ASSERT_TRUE(child.has_value()) << run.out() << run.err();
        if (!c.while_starting) {
            ASSERT_TRUE(eventually([&] { return port_open(dashboard_port); })) << run.err();
            ASSERT_TRUE(port_open(proxy_port));
        }
        ::kill(run.pid(), c.signal);
        EXPECT_EQ(run.wait_exit(), 128 + c.signal) << "ended as the signal ends a process";
        if (c.signal == SIGKILL) {
            EXPECT_TRUE(eventually([&] { return ltest::ended(*child); }, std::chrono::seconds(10)))
                << "the child outlives a killed launcher";
        } else {
            EXPECT_TRUE(ltest::ended(*child)) << "the child is gone before the launcher";
        }
        EXPECT_TRUE(ltest::can_listen(dashboard_port)) << "the dashboard port is free";
        EXPECT_TRUE(ltest::can_listen(proxy_port)) << "the proxy port is free";
        if (!ltest::ended(*child)) ::kill(*child, SIGKILL);
    }
}

// The dashboard children of this process (a subreaper) and of `launcher` that still run.
std::vector<pid_t> dashboard_children_left(pid_t launcher) {
    std::vector<pid_t> left;
    for (pid_t parent : {::getpid(), launcher}) {
        for (pid_t c : children_of(parent)) {
            const auto cmd = split_nul(ltest::read_text("/proc/" + std::to_string(c) + "/cmdline"));
            if (cmd.size() > 1 && cmd[1] == "--run-dashboard" && !ltest::ended(c))
                left.push_back(c);
        }
    }
    return left;
}

// An ending signal at any moment of the start ends the launcher the same way: quietly, as that
// signal ends a process, with the dashboard child gone first. The signal goes to the launcher
// alone, or to its whole group as a terminal's Ctrl+C does, so that the child gets it too, maybe
// first; the child binds its port before it can handle the signal, and the launcher must not
// take its end for a dashboard that could not start.
TEST_F(Launcher, EndingSignalAtAnyMomentOfTheStartEndsItQuietly) {
    ltest::become_subreaper();
    for (bool group : {false, true}) {
        for (int delay = 0; delay <= 200; delay += group ? 20 : 10) {
            const bool hosted = delay % 20 == 10;
            SCOPED_TRACE(std::string(group ? "to the group" : "to the launcher") + " after " +
                         std::to_string(delay) + " ms" + (hosted ? ", hosted" : ""));
            auto env = desktop_env(ltest::free_port(), ltest::free_port());
            if (hosted) env["REPLIT_DEPLOYMENT"] = "1";
            ProcessRun run(exe_, {}, env, false, group);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            ::kill(group ? -run.pid() : run.pid(), SIGTERM);
            EXPECT_EQ(run.wait_exit(), 128 + SIGTERM) << run.out() << run.err();
            EXPECT_EQ(run.err().find("[Tollvane] The dashboard"), std::string::npos) << run.err();
            EXPECT_EQ(run.err().find("[Tollvane] dashboard:"), std::string::npos) << run.err();
            const auto left = dashboard_children_left(run.pid());
            EXPECT_TRUE(left.empty()) << "a dashboard child outlives the launcher";
            for (pid_t c : left) ::kill(c, SIGKILL);
        }
    }
}

// The dashboard child holds the ending signals until it serves: one that comes the moment it
// starts, before it has bound its port, stops it as one that comes later does, with status 0,
// instead of killing it halfway.
TEST_F(Launcher, DashboardChildStopsOnASignalThatCameWhileItStarted) {
    ::setenv("TOLLVANE_STORE_DIR", (dir_ / "store").c_str(), 1);
    const unsigned short port = ltest::free_port();
    ChildProcess child =
        start_dashboard(exe_, dashboard_arguments(dashboard::default_script_path(), port));
    ::unsetenv("TOLLVANE_STORE_DIR");
    ::kill(static_cast<pid_t>(child.id()), SIGTERM);
    const auto how = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(how.has_value()) << "the signal is taken up once the dashboard serves";
    EXPECT_EQ(how->describe(), "exit status 0") << "it stops instead of dying of the signal";
    EXPECT_TRUE(ltest::can_listen(port));
    child.stop(std::chrono::milliseconds(0));
}

// The signal mask of /proc's `field` line (SigBlk, SigCgt, ...) in `status`.
unsigned long long signal_mask(const std::string& status, const std::string& field) {
    const auto at = status.find("\n" + field + ":\t");
    return at == std::string::npos ? 0
                                   : std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
}

// The dashboard takes SIGINT and SIGTERM without a handler: every thread of it holds them back,
// and one thread takes them with sigtimedwait(). A handler runs in whichever thread the kernel
// picks, and under ThreadSanitizer only when that thread next enters the detector's runtime: a
// SIGTERM that came as the dashboard started was once never handled, and it served on.
TEST_F(Launcher, DashboardTakesItsEndingSignalsWithoutAHandler) {
    constexpr unsigned long long ending = 1ULL << (SIGINT - 1) | 1ULL << (SIGTERM - 1);
    ::setenv("TOLLVANE_STORE_DIR", (dir_ / "store").c_str(), 1);
    const unsigned short port = ltest::free_port();
    ChildProcess child =
        start_dashboard(exe_, dashboard_arguments(dashboard::default_script_path(), port));
    ::unsetenv("TOLLVANE_STORE_DIR");
    const std::string proc = "/proc/" + std::to_string(child.id());
    const auto taking = [&] {
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
            if (ltest::read_text(task.path() / "wchan").find("sigtimedwait") != std::string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(eventually([&] { return port_open(port) && taking(); }))
        << "a thread waits for the ending signals";
    EXPECT_EQ(signal_mask(ltest::read_text(proc + "/status"), "SigCgt") & ending, 0u)
        << "no handler for them";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
        // The thread that waits for them has them let in while it waits.
        if (ltest::read_text(task.path() / "wchan").find("sigtimedwait") != std::string::npos)
            continue;
        EXPECT_EQ(signal_mask(ltest::read_text(task.path() / "status"), "SigBlk") & ending, ending)
            << "thread " << task.path().filename().string() << " holds them back";
    }
    ::kill(static_cast<pid_t>(child.id()), SIGTERM);
    const auto how = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(how.has_value()) << ltest::describe_processes(static_cast<pid_t>(child.id()));
    EXPECT_EQ(how->describe(), "exit status 0");
    child.stop(std::chrono::milliseconds(0));
}

// With PORT = PROXY_PORT + 1 and both taken, the proxy moves up to the first free port and the
// dashboard past it, instead of both choosing that one.
TEST_F(Launcher, DashboardSearchSkipsTheProxyPort) {
    const auto held = ltest::hold_consecutive_ports(2);
    ProcessRun run(exe_, {}, desktop_env(held[0].port(), held[1].port()));
    ASSERT_TRUE(eventually([&] { return run.lines().size() >= 2; })) << run.out() << run.err();
    unsigned proxy_port = 0, dashboard_port = 0;
    ASSERT_EQ(
        std::sscanf(run.lines()[0].c_str(), "[Tollvane] Starting proxy on port %u...", &proxy_port),
        1);
    ASSERT_EQ(std::sscanf(run.lines()[1].c_str(), "[Tollvane] Starting dashboard on port %u...",
                          &dashboard_port),
              1);
    EXPECT_GT(proxy_port, held[1].port());
    EXPECT_NE(dashboard_port, proxy_port);
    EXPECT_TRUE(eventually([&] { return port_open(static_cast<unsigned short>(proxy_port)); }));
    EXPECT_TRUE(eventually([&] { return port_open(static_cast<unsigned short>(dashboard_port)); }))
        << "both serve";
    EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(0)).has_value()) << run.err();
}

// A dashboard that cannot start (every candidate port taken) is said so, with the dashboard's
// own reason, and where the process lives only for the dashboard it ends with status 1 instead
// of quietly with 0.
TEST_F(Launcher, DashboardThatCannotStartIsReported) {
    const auto held = ltest::hold_consecutive_ports(PORT_SEARCH_SPAN + 1);
    for (bool hosted : {false, true}) {
        SCOPED_TRACE(hosted ? "hosted mode" : "browser-only mode");
        auto env = desktop_env(ltest::free_port(), held[0].port());
        if (hosted) env["REPLIT_DEPLOYMENT"] = "1";
        ProcessRun run(exe_, {}, env);
        EXPECT_EQ(run.wait_exit(), 1) << run.out() << run.err();
        const std::string err = run.err();
        EXPECT_NE(err.find("[Tollvane] dashboard: cannot listen on 127.0.0.1:" +
                           std::to_string(held[0].port())),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("[Tollvane] The dashboard could not start or has stopped (exit "
                           "status 1) \u2014 Tollvane stops."),
                  std::string::npos)
            << err;
        EXPECT_TRUE(children_of(run.pid()).empty());
    }
}

// In tray mode a dashboard that cannot start is said on standard error and in a notification,
// while the proxy and the tray go on. Needs a desktop: desktop_session_test.sh runs it with the
// stand-in panel named in TOLLVANE_TEST_WATCHER, and checks that the notification went out.
TEST_F(Launcher, TrayModeReportsADashboardThatCannotStart) {
    const char* watcher = std::getenv("TOLLVANE_TEST_WATCHER");
    const char* session = std::getenv("TEST_WORK");
    if (!watcher || !session) GTEST_SKIP() << "needs the desktop of desktop_session_test.sh";
    ProcessRun panel(watcher, {}, {});
    ASSERT_TRUE(eventually([&] { return panel.out().find("watching") != std::string::npos; }));
    const auto held = ltest::hold_consecutive_ports(PORT_SEARCH_SPAN + 1);
    const unsigned short proxy_port = ltest::free_port();
    auto env = desktop_env(proxy_port, held[0].port());
    env.erase("DISPLAY");  // the session's display stays
    ProcessRun run(exe_, {}, env);

    ASSERT_TRUE(eventually([&] {
        return run.out().find("[Tollvane] Running in system tray") != std::string::npos;
    })) << run.out()
        << run.err();
    ASSERT_TRUE(eventually([&] {
        return run.err().find(
                   "[Tollvane] The dashboard could not start or has stopped (exit "
                   "status 1) \u2014 the proxy keeps running; restart Tollvane to "
                   "open it again.") != std::string::npos;
    })) << run.err();
    EXPECT_TRUE(port_open(proxy_port)) << "the proxy still serves";
    EXPECT_TRUE(eventually([&] {
        return ltest::read_text(std::filesystem::path(session) / "notify.log")
                   .find("Tollvane \u2014 dashboard stopped") != std::string::npos;
    })) << "the notification goes out";
    EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(0)).has_value()) << "the tray goes on";
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait_exit(), 128 + SIGTERM);
}

}  // namespace
}  // namespace tollvane::launcher
