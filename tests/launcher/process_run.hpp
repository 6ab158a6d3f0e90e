// Real processes of the tollvane executable for the launcher tests: one run with its own
// environment and gathered output, and what /proc tells about processes and their sockets.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

extern char** environ;

namespace tollvane::launcher::ltest {

inline std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '\0')) parts.push_back(part);
    return parts;
}

inline std::vector<pid_t> children_of(pid_t parent) {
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

inline std::optional<std::string> env_of(pid_t pid, const std::string& name) {
    for (const auto& item :
         split_nul(ltest::read_text("/proc/" + std::to_string(pid) + "/environ"))) {
        if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
    }
    return std::nullopt;
}

/// Makes this process the reaper of its descendants' orphans, so that a child left behind by a
/// killed launcher comes here, where ended() can collect it.
inline void become_subreaper() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

/// Whether process `pid` has ended: gone, or a zombie. One handed to this process as an orphan
/// is collected here.
inline bool ended(pid_t pid) {
    ::waitpid(pid, nullptr, WNOHANG);
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return true;
    const char state = stat[close + 2];
    return state == 'Z' || state == 'X';
}

// The socket inode of the TCP listener on 127.0.0.1:`port`, from /proc/net/tcp.
inline std::optional<std::string> listener_inode(unsigned short port) {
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
inline bool holds_socket(pid_t pid, const std::string& inode) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        if (std::filesystem::read_symlink(fd.path(), ec).string() == "socket:[" + inode + "]")
            return true;
    }
    return false;
}

// What /proc shows of process `pid` and of its children, for the message of a wait that ran out:
// each process's state and signal masks (a signal pending but blocked, or never taken), and for
// each thread its state, the kernel function it sleeps in, the system call it is in and its own
// pending and blocked signals.
inline std::string describe_processes(pid_t pid) {
    std::ostringstream out;
    std::vector<pid_t> pids = {pid};
    for (pid_t child : children_of(pid)) pids.push_back(child);
    for (pid_t p : pids) {
        const std::filesystem::path proc = "/proc/" + std::to_string(p);
        std::string cmd = read_text(proc / "cmdline");
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        out << "process " << p << ": " << cmd << "\n";
        std::istringstream status(read_text(proc / "status"));
        for (std::string line; std::getline(status, line);) {
            for (const char* key :
                 {"State:", "PPid:", "SigPnd:", "ShdPnd:", "SigBlk:", "SigIgn:", "SigCgt:"}) {
                if (line.rfind(key, 0) == 0) out << "  " << line << "\n";
            }
        }
        std::error_code ec;
        for (const auto& task : std::filesystem::directory_iterator(proc / "task", ec)) {
            const std::string stat = read_text(task.path() / "stat");
            const auto close = stat.rfind(')');
            const char state =
                close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
            std::string syscall = read_text(task.path() / "syscall");
            if (!syscall.empty() && syscall.back() == '\n') syscall.pop_back();
            out << "  thread " << task.path().filename().string() << " " << state << " in "
                << read_text(task.path() / "wchan") << ", system call " << syscall;
            std::istringstream task_status(read_text(task.path() / "status"));
            for (std::string line; std::getline(task_status, line);) {
                if (line.rfind("SigPnd:", 0) == 0 || line.rfind("SigBlk:", 0) == 0)
                    out << ", " << line;
            }
            out << "\n";
        }
    }
    return out.str();
}

// One run of the executable with its own environment; standard output and error are gathered
// by a reader thread. With `own_process_group` it leads a process group of its own, which a
// signal can reach as a terminal's Ctrl+C reaches a job. The destructor ends the process and any
// child it left.
class ProcessRun {
  public:
    ProcessRun(const std::filesystem::path& exe, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& changes,
               bool without_output_streams = false, bool own_process_group = false) {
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
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        if (own_process_group) {
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
            posix_spawnattr_setpgroup(&attributes, 0);
        }
        const int rc =
            posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
        if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        reader_ = std::thread([this, o = out[0], e = err[0]] { gather(o, e); });
    }

    ~ProcessRun() {
        if (!exited_) {
            for (pid_t child : children_of(pid_)) ::kill(child, SIGKILL);
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(10));
        }
        // A process the run left behind may still hold the output pipes open.
        (void)!::write(wake_[1], "x", 1);
        if (reader_.joinable()) reader_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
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
        if (!exited_) {
            // A wait that was meant to see the end: where the processes are stuck says why.
            if (limit >= std::chrono::seconds(1))
                std::cerr << "[process " << pid_ << " did not end within " << limit.count()
                          << " ms]\n"
                          << describe_processes(pid_) << std::flush;
            return std::nullopt;
        }
        // Everything it wrote is read once no process holds the pipes any more; a child left
        // behind holds them on, and is the caller's to find.
        std::unique_lock lock(mutex_);
        read_all_.wait_for(lock, std::chrono::seconds(10), [this] { return streams_closed_; });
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
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int open = 2;
        char buf[4096];
        while (open > 0 && ::poll(fds, 3, -1) > 0 && !(fds[2].revents & POLLIN)) {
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
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0) ::close(fds[i].fd);
        }
        {
            std::lock_guard lock(mutex_);
            streams_closed_ = true;
        }
        read_all_.notify_all();
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    mutable std::mutex mutex_;
    std::string out_, err_;
    std::condition_variable read_all_;
    bool streams_closed_ = false;  // guarded by mutex_
    int wake_[2] = {-1, -1};       // ends the reader early
    std::thread reader_;
};

}  // namespace tollvane::launcher::ltest
