// The tollvane executable as a real process: port settings, dashboard mode dispatch, the
// browser-only and hosted modes with their console lines, the dashboard child it starts, and the
// failure log of a proxy that cannot serve its port. Each test copies the executable into a
// folder of its own, which a development build uses as its base directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "dashboard/dashboard_server.hpp"
#include "launcher/launcher.hpp"
#include "launcher/window.hpp"
#include "test_support.hpp"

extern char** environ;

namespace tollvane::launcher {
namespace {

using ltest::eventually;
using ltest::Listener;
using ltest::TempDir;

std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '\0')) parts.push_back(part);
    return parts;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string status = ltest::read_text(entry.path() / "status");
        const auto at = status.find("\nPPid:\t");
        if (at != std::string::npos && std::stoi(status.substr(at + 7)) == parent) {
            found.push_back(std::stoi(name));
        }
    }
    return found;
}

std::optional<std::string> env_of(pid_t pid, const std::string& name) {
    for (const auto& item :
         split_nul(ltest::read_text("/proc/" + std::to_string(pid) + "/environ"))) {
        if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
    }
    return std::nullopt;
}

// The socket inode of the TCP listener on 127.0.0.1:`port`, from /proc/net/tcp.
std::optional<std::string> listener_inode(unsigned short port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream in(ltest::read_text("/proc/net/tcp"));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote, state, queues, timer, retransmits, uid, timeout,
            inode;
        fields >> slot >> local_address >> remote >> state >> queues >> timer >> retransmits >>
            uid >> timeout >> inode;
        if (local_address == local && state == "0A") return inode;  // 0A: LISTEN
    }
    return std::nullopt;
}

// Whether process `pid` has the socket `inode` among its open files.
bool holds_socket(pid_t pid, const std::string& inode) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]")
            return true;
    }
    return false;
}

// One run of the executable with its own environment; standard output and error are gathered
// by a reader thread. The destructor ends the process and any child it left.
class ProcessRun {
  public:
    ProcessRun(const std::filesystem::path& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& changes,
               bool without_output_streams = false) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string item(*e);
            const auto eq = item.find('=');
            env[item.substr(0, eq)] = item.substr(eq + 1);
        }
        for (const auto& [name, value] : changes) {
            if (value)
                env[name] = *value;
            else
                env.erase(name);
        }
        std::vector<std::string> env_items;
        for (const auto& [name, value] : env) env_items.push_back(name + "=" + value);
        std::vector<char*> envp, argv;
        for (auto& item : env_items) envp.push_back(item.data());
        envp.push_back(nullptr);
        std::string program = exe.string();
        argv.push_back(program.data());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);

        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (without_output_streams) {
            posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
            posix_spawn_file_actions_addclose(&actions, STDERR_FILENO);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        }
        const int rc =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
        reader_ = std::thread([this, o = out[0], e = err[0]] { gather(o, e); });
    }

    ~ProcessRun() {
        if (!exited_) {
            for (pid_t child : children_of(pid_)) ::kill(child, SIGKILL);
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        if (reader_.joinable()) reader_.join();
    }

    pid_t pid() const { return pid_; }

    std::string out() const {
        std::lock_guard lock(mutex_);
        return out_;
    }
    std::string err() const {
        std::lock_guard lock(mutex_);
        return err_;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(out());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    bool has_line(const std::string& line) const {
        for (const auto& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }

    /// The exit status, or nothing when the process still runs after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        if (exited_) return status_;
        eventually(
            [&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exited_;
            },
            limit);
        if (!exited_) return std::nullopt;
        if (reader_.joinable()) reader_.join();
        return status_;
    }

    /// The dashboard child, once it exists.
    std::optional<pid_t> child() const {
        std::optional<pid_t> found;
        eventually([&] {
            for (pid_t c : children_of(pid_)) {
                const auto cmd =
                    split_nul(ltest::read_text("/proc/" + std::to_string(c) + "/cmdline"));
                if (cmd.size() > 1 && cmd[1] == "--run-dashboard") found = c;
            }
            return found.has_value();
        });
        return found;
    }

  private:
    void gather(int out_fd, int err_fd) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && ::poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mutex_);
                (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
            }
        }
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::thread reader_;
};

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
    std::vector<Listener> held;
    for (int attempt = 0; attempt < 50 && held.size() < 16; ++attempt) {
        held.clear();
        Listener first(0);
        if (!first.ok() || first.port() > 65535 - 16) continue;
        const unsigned short base = first.port();
        held.push_back(std::move(first));
        for (int i = 1; i < 16; ++i) {
            Listener next(static_cast<unsigned short>(base + i));
            if (!next.ok()) break;
            held.push_back(std::move(next));
        }
    }
    ASSERT_EQ(held.size(), 16u) << "no run of 16 free ports";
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
        EXPECT_EQ(run.wait_exit(), 0);
        EXPECT_EQ(run.lines().size(), c.hosted ? 2u : 4u) << run.out();
        if (c.hosted) {
            EXPECT_EQ(opened(), "") << "no window in hosted mode";
        }
    }
}

}  // namespace
}  // namespace tollvane::launcher
