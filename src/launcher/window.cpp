#include "launcher/window.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#ifdef _WIN32
#include <cstdlib>
#include <filesystem>
#endif

extern char** environ;

namespace tollvane::launcher {

bool port_open(unsigned short port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t len = sizeof error;
        open = ::poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
               ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
    ::close(fd);
    return open;
}

void open_when_ready(unsigned short port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (port_open(port)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    open_dashboard(port);
}

bool spawn_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Only the standard streams go along: sockets that libraries open without close-on-exec (the
    // API server's listener among them) would otherwise stay open, and their ports taken, in a
    // program that outlives this one.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    // The opener may keep running as long as the browser it starts; reap it without waiting here.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread for the reaper: the opener stays a zombie until the process ends.
    }
    return true;
}

std::optional<std::vector<std::string>> windows_app_window_command(
    const std::string& url, const std::function<std::optional<std::string>(const char*)>& env,
    const std::function<bool(const std::string&)>& is_file) {
    const std::string pf = env("ProgramFiles").value_or("C:\\Program Files");
    const std::string pf86 = env("ProgramFiles(x86)").value_or(pf);
    const std::optional<std::string> local = env("LOCALAPPDATA");
    const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
    const std::string edge = "\\Microsoft\\Edge\\Application\\msedge.exe";
    std::vector<std::string> candidates = {pf + chrome, pf86 + chrome};
    // Without LOCALAPPDATA there is no per-user folder to look in.
    if (local) candidates.push_back(*local + chrome);
    candidates.push_back(pf86 + edge);
    candidates.push_back(pf + edge);
    for (const auto& path : candidates) {
        if (is_file(path))
            return std::vector<std::string>{path, "--app=" + url, "--window-size=1440,900"};
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> app_window_command(const std::string& url) {
#ifdef _WIN32
    return windows_app_window_command(
        url,
        [](const char* name) -> std::optional<std::string> {
            const char* v = std::getenv(name);
            if (!v) return std::nullopt;
            return std::string(v);
        },
        [](const std::string& path) {
            std::error_code ec;
            return std::filesystem::is_regular_file(path, ec);
        });
#else
    (void)url;
    return std::nullopt;
#endif
}

void open_dashboard(unsigned short port) {
    try {
        const std::string url = "http://localhost:" + std::to_string(port);
        if (auto command = app_window_command(url)) {
            if (spawn_detached(*command)) return;
        }
#if defined(__APPLE__)
        spawn_detached({"open", url});
#else
        spawn_detached({"xdg-open", url});
#endif
    } catch (...) {
        // Opening a window is a side channel: the program goes on without it.
    }
}

}  // namespace tollvane::launcher
