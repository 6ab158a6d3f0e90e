// Runs store_worker as a real second process and collects what it prints.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "common/system_paths.hpp"
#include "common/windows_command_line.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program; posix_spawn below passes it on, so the
// worker runs with the test's own environment.
extern char** environ;
#endif

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tollvane::test {

// Owns one child process and the read end of a pipe that is the child's standard output. Output
// goes either to read_line, as it comes, or to wait, which gathers whatever is left; a line taken
// by read_line does not appear in output() or results().
class Worker {
  public:
    explicit Worker(std::vector<std::string> args) {
        args.insert(args.begin(), STORE_WORKER);
#ifdef _WIN32
        // Handles from CreatePipe are both inheritable with these attributes. The read end is then
        // taken out of inheritance, so that the child gets only the end it writes to.
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE write_end = nullptr;
        if (!::CreatePipe(&out_, &write_end, &inherit, 0)) throw std::runtime_error("pipe");
        ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write_end;
        si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);  // where the test's own errors go
        // CreateProcessW may write into its command line argument, so this has to be a mutable
        // buffer and not a constant string.
        std::wstring line = path_from_utf8(windows_command_line(args)).wstring();
        PROCESS_INFORMATION pi{};
        // The child inherits write_end. The parent closes its own copy right after, whether or not
        // the start succeeded, because a read here reports the end only once no write handle is
        // left open.
        const bool started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                                              nullptr, nullptr, &si, &pi);
        ::CloseHandle(write_end);
        if (!started) throw std::runtime_error("cannot start store_worker");
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
#else
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, descriptor 1 becomes the pipe's write end, and the read end is closed
        // there. The parent closes its fds[1] after the spawn, or read would wait for ever after
        // the worker's end.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        // The pointers lead into the strings of args, which live until the constructor returns,
        // and the list ends with a null. posix_spawn takes argv[0] as a path and does not search
        // PATH.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start store_worker");
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
#endif
    }
    ~Worker() {
        // A worker still running is waited for, not killed, so a test whose worker does not end by
        // itself calls kill() first. After kill() this wait still collects the exit status.
        if (running()) wait();
#ifdef _WIN32
        if (out_) ::CloseHandle(out_);
#else
        if (out_ >= 0) ::close(out_);
#endif
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    /// Reads one line of the worker's output (blocking); empty at its end.
    std::string read_line() {
        std::string line;
        char c;
        // Reads a byte at a time so that nothing beyond the newline is consumed; a later read_line
        // or wait finds the rest in the pipe. A last line without a newline is returned as it
        // stands.
        while (read_some(&c, 1) == 1) {
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }
    /// Waits for the worker to end; returns its exit status and keeps the rest of its output.
    int wait() {
        // The pipe is drained before the wait: a worker blocked on a full pipe would never end,
        // and the two processes would wait for each other.
        char buf[4096];
        long n;
        while ((n = read_some(buf, sizeof buf)) > 0) rest_.append(buf, static_cast<size_t>(n));
#ifdef _WIN32
        ::WaitForSingleObject(process_, INFINITE);
        DWORD code = 1;
        ::GetExitCodeProcess(process_, &code);
        ::CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
#else
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A worker ended by a signal gives 128 plus its number, so SIGKILL (9) gives 137, the same
        // status that kill() sets on Windows.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    }
    /// Ends the worker at once, as a crash or a kill from outside would.
    void kill() {
#ifdef _WIN32
        if (process_) ::TerminateProcess(process_, 137);
#else
        if (pid_ > 0) ::kill(pid_, SIGKILL);
#endif
    }
    const std::string& output() const {
        return rest_;
    }
    /// The "key value" lines of the output as a map.
    std::map<std::string, std::string> results() const {
        std::map<std::string, std::string> m;
        std::istringstream in(rest_);
        // The value read by getline still has the space after the key, which substr(1) drops:
        // "rows 12" gives m["rows"] = "12". A key alone on its line gives an empty value, and a
        // repeated key keeps its last value.
        std::string key, value;
        while (in >> key && std::getline(in, value)) m[key] = value.empty() ? "" : value.substr(1);
        return m;
    }

  private:
#ifdef _WIN32
    bool running() const {
        return process_ != nullptr;
    }
    long read_some(char* buf, size_t size) {
        DWORD n = 0;
        // ReadFile fails once the write end is closed and the pipe is empty; returning 0 makes
        // that look like the end of file that read reports on POSIX.
        if (!::ReadFile(out_, buf, static_cast<DWORD>(size), &n, nullptr)) return 0;
        return static_cast<long>(n);
    }
    HANDLE process_ = nullptr;
    HANDLE out_ = nullptr;
#else
    bool running() const {
        return pid_ > 0;
    }
    long read_some(char* buf, size_t size) {
        return static_cast<long>(::read(out_, buf, size));
    }
    pid_t pid_ = -1;
    int out_ = -1;
#endif
    // Filled by wait() alone, so output() and results() are empty before it has run.
    std::string rest_;
};

/// Runs the worker to its end.
inline std::pair<int, std::string> run_worker(std::vector<std::string> args) {
    Worker w(std::move(args));
    int rc = w.wait();
    return {rc, w.output()};
}

}  // namespace tollvane::test
