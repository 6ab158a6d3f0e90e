// Runs store_worker as a real second process and collects what it prints.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace tollvane::test {

class Worker {
  public:
    explicit Worker(std::vector<std::string> args) {
        args.insert(args.begin(), STORE_WORKER);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start store_worker");
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    ~Worker() {
        if (pid_ > 0) wait();
        if (out_ >= 0) ::close(out_);
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// Reads one line of the worker's output (blocking); empty at its end.
    std::string read_line() {
        std::string line;
        char c;
        while (::read(out_, &c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    /// Waits for the worker to end; returns its exit status and keeps the rest of its output.
    int wait() {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(out_, buf, sizeof buf)) > 0) rest_.append(buf, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const std::string& output() const { return rest_; }
    /// The "key value" lines of the output as a map.
    std::map<std::string, std::string> results() const {
        std::map<std::string, std::string> m;
        std::istringstream in(rest_);
        std::string key, value;
        while (in >> key && std::getline(in, value)) m[key] = value.empty() ? "" : value.substr(1);
        return m;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string rest_;
};

/// Runs the worker to its end.
inline std::pair<int, std::string> run_worker(std::vector<std::string> args) {
    Worker w(std::move(args));
    int rc = w.wait();
    return {rc, w.output()};
}

}  // namespace tollvane::test
