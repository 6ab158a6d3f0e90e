// Opening the dashboard: the port probe, the wait for the dashboard, the opener that is started,
// and the Windows choice of an application window.
#include "launcher/window.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "test_support.hpp"

namespace tollvane::launcher {
namespace {

using ltest::eventually;
using ltest::Listener;
using ltest::TempDir;

// Port 0 lets the system pick a port, so both sockets can exist at once without clashing with
// other tests. The kernel completes a connection to a listening socket from its backlog, so the
// probe succeeds though nobody calls accept.
TEST(PortOpen, TellsListeningFromClosedPorts) {
    Listener listening(0);
    ASSERT_TRUE(listening.ok());
    EXPECT_TRUE(port_open(listening.port()));
    Listener bound_only(0, false);  // bound but not accepting: connections are refused
    ASSERT_TRUE(bound_only.ok());
    EXPECT_FALSE(port_open(bound_only.port()));
}

// The default browser is reached through xdg-open; with no display and BROWSER set it runs that
// program, here one that records the address it was given.
class OpenDashboard : public ::testing::Test {
  protected:
    // These changes reach the whole test process and are inherited by the opener it starts. setenv
    // copies its value, so the temporary path string may die at the end of the statement.
    void SetUp() override {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        ::unsetenv("XDG_CURRENT_DESKTOP");
        ::unsetenv("DESKTOP_SESSION");
        ::setenv("BROWSER", ltest::make_recording_browser(dir_, log_).c_str(), 1);
    }
    // Empty until the script has run: a log that does not exist yet reads as an empty string, not
    // as an error.
    std::string opened() const { return ltest::read_text(log_); }

    // Must stay declared before log_, whose initializer builds a path from it. Its destructor
    // removes the script and the log together.
    TempDir dir_;
    std::filesystem::path log_ = dir_ / "opened.txt";
};

TEST_F(OpenDashboard, OpensTheLocalhostAddressOfThePort) {
    open_dashboard(8517);
    // The script writes from another process, so the log is polled instead of being read right
    // after the call.
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), "http://localhost:8517\n");
}

TEST_F(OpenDashboard, WaitsForTheDashboardThenOpensOnce) {
    Listener dashboard(0);
    ASSERT_TRUE(dashboard.ok());
    open_when_ready(dashboard.port());
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    // Comparing the whole log, not just a part of it, also catches a second address recorded by
    // this time.
    EXPECT_EQ(opened(), "http://localhost:" + std::to_string(dashboard.port()) + "\n");
}

TEST_F(OpenDashboard, NotOpenedBeforeTheDashboardAnswers) {
    Listener dashboard(0, false);  // the port is held, but refuses connections until it listens
    ASSERT_TRUE(dashboard.ok());
    const unsigned short port = dashboard.port();
    // The wait blocks its caller, so it gets its own thread while this one keeps the port silent
    // and later makes it answer.
    std::thread waiter([port] { open_when_ready(port); });
    // Several probe rounds go by with nothing listening; nothing may be opened meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(opened(), "");
    // A non-fatal check on purpose: an ASSERT here would return with the thread still joinable,
    // and destroying it would terminate the process.
    EXPECT_TRUE(dashboard.start_listening());
    waiter.join();
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), "http://localhost:" + std::to_string(port) + "\n");
}

TEST_F(OpenDashboard, OpensAnywayWhenTheDashboardNeverAnswers) {
    // The probing socket is closed again on return, so connections to this port are refused.
    const unsigned short silent = ltest::free_port();
    open_when_ready(silent, std::chrono::milliseconds(600));
    ASSERT_TRUE(eventually([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), "http://localhost:" + std::to_string(silent) + "\n");
}

TEST(SpawnDetached, MissingProgramIsReportedNotThrown) {
    EXPECT_FALSE(spawn_detached({"/nonexistent/opener", "http://localhost:1"}));
    // An empty command names no program to start and is answered with false as well.
    EXPECT_FALSE(spawn_detached({}));
}

TEST(AppWindowCommand, NoneOutsideWindows) {
    EXPECT_FALSE(app_window_command("http://localhost:8501").has_value());
}

// One simulated machine: env holds the variables that are set, files the full paths that exist.
struct WindowsCase {
    const char* what;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    const char* chosen;  // null: no application window
};

TEST(WindowsAppWindowCommand, ChromeBeforeEdgeInTheUsualFolders) {
    const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
    const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
    const std::map<std::string, std::string> full = {{"ProgramFiles", "C:\\PF"},
                                                     {"ProgramFiles(x86)", "C:\\PF86"},
                                                     {"LOCALAPPDATA", "C:\\Users\\u\\Local"}};
    // The cases pin one search order: Chrome under ProgramFiles, ProgramFiles(x86), then
    // LOCALAPPDATA, and Edge under ProgramFiles(x86), then ProgramFiles. With Edge in both C:\PF
    // and C:\PF86, the C:\PF86 one wins. The last case offers the path an empty LOCALAPPDATA
    // prefix would produce, and it must not be chosen.
    const WindowsCase cases[] = {
        {"64-bit Chrome first",
         full,
         {"C:\\PF" + chrome, "C:\\PF86" + chrome},
         "C:\\PF\\Google\\Chrome\\Application\\chrome.exe"},
        {"32-bit Chrome next",
         full,
         {"C:\\PF86" + chrome, "C:\\PF86" + edge},
         "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe"},
        {"per-user Chrome before Edge",
         full,
         {"C:\\Users\\u\\Local" + chrome, "C:\\PF86" + edge, "C:\\PF" + edge},
         "C:\\Users\\u\\Local\\Google\\Chrome\\Application\\chrome.exe"},
        {"32-bit Edge before 64-bit Edge",
         full,
         {"C:\\PF" + edge, "C:\\PF86" + edge},
         "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"64-bit Edge last",
         full,
         {"C:\\PF" + edge},
         "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"nothing installed", full, {}, nullptr},
        {"unset folders take their defaults",
         {},
         {"C:\\Program Files" + edge},
         "C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe"},
        {"no LOCALAPPDATA: no per-user folder",
         {{"ProgramFiles", "C:\\PF"}},
         {"\\Google\\Chrome\\Application\\chrome.exe"},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Environment and file lookups are passed in, so the Windows choice can be tested on any
        // system.
        const auto command = windows_app_window_command(
            "http://localhost:8501",
            [&](const char* name) -> std::optional<std::string> {
                auto it = c.env.find(name);
                // Unset is reported as no value rather than an empty string, which lets defaults
                // apply.
                if (it == c.env.end()) return std::nullopt;
                return it->second;
            },
            [&](const std::string& path) { return c.files.count(path) > 0; });
        if (!c.chosen) {
            EXPECT_FALSE(command.has_value());
            continue;
        }
        // Fatal, because the next check dereferences the optional.
        ASSERT_TRUE(command.has_value());
        EXPECT_EQ(*command, (std::vector<std::string>{c.chosen, "--app=http://localhost:8501",
                                                      "--window-size=1440,900"}));
    }
}

}  // namespace
}  // namespace tollvane::launcher
