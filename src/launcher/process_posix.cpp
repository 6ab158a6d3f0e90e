// Tied child processes, ending signals and temporary paths on Linux and macOS.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "launcher/process.hpp"

extern char** environ;

namespace tollvane::launcher {
namespace {

// Tells a tied child which of its files is its end of the tie.
constexpr const char* PARENT_PIPE_VARIABLE = "TOLLVANE_PARENT_PIPE";
// In the child: its end of the tie, and (until its program runs) where it reports a failure to
// run it.
constexpr int TIE_FD = 3;
constexpr int EXEC_ERROR_FD = 4;
// Linux: the signal the kernel sends a tied child when its parent dies. Not SIGTERM: the child
// must first remove the parent's temporary paths, and the kernel may send it while the dying
// parent's files are still open, before the tie reads as closed. A program that does not watch
// its parent ends on it, as on SIGTERM.
constexpr int PARENT_DEATH_SIGNAL = SIGUSR2;
// A tied child that was asked to end when its parent went and still runs after this is ended.
constexpr auto FORCED_END_AFTER = std::chrono::seconds(5);
// How long a child's end waits for the removal of its parent's temporary paths.
constexpr auto CLEAN_UP_LIMIT = std::chrono::seconds(3);
constexpr auto POLL_STEP = std::chrono::milliseconds(20);
constexpr int ENDING_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP};

int make_pipe(int fds[2]) {
#ifdef __linux__
    return ::pipe2(fds, O_CLOEXEC);
#else
    if (::pipe(fds) != 0) return -1;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return 0;
#endif
}

void close_quietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// Writes all of `text` unless the pipe is full or closed; a tie is best effort.
void write_quietly(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// The launcher's ends of its tied children's pipes, guarded by the temporary paths' mutex: each
// child is told every path, whether recorded before it started or after. Never destroyed: the
// process may end from any thread while another uses it.
std::vector<int>& ties() {
    static auto* t = new std::vector<int>;
    return *t;
}

// A path as its line on a tie; nothing for one that a line cannot carry.
std::optional<std::string> tie_line(const std::filesystem::path& path) {
    std::string text = path.string();
    if (text.find('\n') != std::string::npos) return std::nullopt;
    return text + "\n";
}

void forget_tie(int fd) {
    auto& t = process_internal::temporary_paths();
    std::lock_guard lock(t.mutex);
    ties().erase(std::remove(ties().begin(), ties().end(), fd), ties().end());
    ::close(fd);
}

// --- in the child, between fork and exec: async-signal-safe calls only ---

// `fd`, moved above `floor` if it lies at or below it (the original stays open and is closed
// with the rest).
int above(int fd, int floor) {
    return fd > floor ? fd : ::fcntl(fd, F_DUPFD, floor + 1);
}

void close_from(int first) {
#ifdef __linux__
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0) == 0) return;
#endif
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = first; fd < (limit > 0 ? std::min(limit, 1L << 20) : 65536L); ++fd)
        ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(pid_t parent, int tie, int exec_error, int null_out, bool hold,
                            const char* program, char* const* argv, char* const* envp) {
    tie = above(tie, EXEC_ERROR_FD);
    exec_error = above(exec_error, EXEC_ERROR_FD);
    null_out = above(null_out, EXEC_ERROR_FD);
    ::dup2(null_out, STDOUT_FILENO);
    ::dup2(tie, TIE_FD);  // the copy is not closed on exec
    ::dup2(exec_error, EXEC_ERROR_FD);
    ::fcntl(EXEC_ERROR_FD, F_SETFD, FD_CLOEXEC);
    close_from(EXEC_ERROR_FD + 1);

    // The child starts like any program: none of the parent's handlers, and nothing blocked
    // (the launcher blocks its ending signals in every thread) unless it is to be held.
    ::signal(PARENT_DEATH_SIGNAL, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t mask;
    sigemptyset(&mask);
    if (hold) {
        sigaddset(&mask, SIGTERM);
        sigaddset(&mask, SIGINT);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);

#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, PARENT_DEATH_SIGNAL);
#endif
    // A parent that died before the line above sends no signal: it is gone, so is our purpose.
    if (::getppid() != parent) ::_exit(0);
    ::execve(program, argv, envp);
    const int error = errno;
    (void)!::write(EXEC_ERROR_FD, &error, sizeof error);
    ::_exit(127);
}

// --- ending signals ---

// The ending signals that the watcher takes; set once, before the watcher starts.
sigset_t watched_signals;
std::atomic<bool> watching_signals{false};
// Set by the watcher as soon as it has taken one, before its handler runs.
std::atomic<bool> ending_signal_taken{false};

// --- in a tied child ---

struct ParentWatch {
    int fd = -1;            // this process's end of the tie
    int death_signal = -1;  // read end of the pipe on which the parent-death signal is noted
    std::mutex mutex;
    std::condition_variable changed;
    bool noticed = false;  // the parent is known gone; its paths are being removed
    bool cleaned = false;  // the parent's temporary paths are removed
    bool ending = false;   // this process is on its way out already
};

ParentWatch* parent_watch = nullptr;  // set once, before the watcher starts; never destroyed
int parent_death_pipe = -1;           // the write end; set before the handler is installed

extern "C" void on_parent_death(int) {
    const int saved = errno;
    (void)!::write(parent_death_pipe, "x", 1);
    errno = saved;
}

// Reads the paths the parent sends until the tie closes or the parent-death signal comes; then
// takes what is left in the tie without waiting.
std::vector<std::string> read_parent_paths(ParentWatch* w) {
    std::vector<std::string> paths;
    std::string pending;
    char buffer[4096];
    pollfd fds[2] = {{w->fd, POLLIN, 0}, {w->death_signal, POLLIN, 0}};
    bool draining = false;
    for (;;) {
        if (!draining) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents & POLLIN) {
                draining = true;
                ::fcntl(w->fd, F_SETFL, ::fcntl(w->fd, F_GETFL) | O_NONBLOCK);
            } else if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
        }
        const ssize_t n = ::read(w->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // closed, or (draining) nothing more
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!line.empty() && line.front() == '/') paths.push_back(std::move(line));
        }
    }
    return paths;
}

void watch(ParentWatch* w) {
    const std::vector<std::string> paths = read_parent_paths(w);
    // The parent is gone: its end of the tie closed with it, or the kernel said so.
    {
        std::lock_guard lock(w->mutex);
        w->noticed = true;
    }
    for (const auto& path : paths) {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    bool ending = false;
    {
        std::lock_guard lock(w->mutex);
        w->cleaned = true;
        ending = w->ending;
    }
    w->changed.notify_all();
    if (!ending) ::kill(::getpid(), SIGTERM);
    std::this_thread::sleep_for(FORCED_END_AFTER);
    ::_exit(1);
}

}  // namespace

bool ChildExit::normal() const {
    if (!signalled) return code == 0;
    return std::find(std::begin(ENDING_SIGNALS), std::end(ENDING_SIGNALS), code) !=
           std::end(ENDING_SIGNALS);
}

struct ChildProcess::State {
    pid_t pid = -1;
    int tie = -1;  // the launcher's end of the tie, until the child's end is collected
    std::mutex mutex;
    std::optional<ChildExit> exit;

    // REQUIRES: mutex held. Collects the child's end if it has come; answers whether it has.
    // The process id stays the child's until its end is collected, so a signal sent under the
    // lock never reaches another process.
    bool collect_locked() {
        if (exit) return true;
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return false;
        if (r == pid) {
            exit = WIFSIGNALED(status) ? ChildExit{true, WTERMSIG(status)}
                                       : ChildExit{false, WEXITSTATUS(status)};
        } else {
            exit = ChildExit{false, -1};  // collected elsewhere (SIGCHLD ignored): status lost
        }
        if (tie >= 0) forget_tie(std::exchange(tie, -1));
        return true;
    }
};

ChildProcess ChildProcess::start(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments,
                                 bool hold_ending_signals) {
    // Everything the child needs is made before the fork: after it, the child may not allocate.
    const std::string program = executable.string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string tie_setting =
        std::string(PARENT_PIPE_VARIABLE) + "=" + std::to_string(TIE_FD);
    std::vector<char*> envp;
    const std::string own_prefix = std::string(PARENT_PIPE_VARIABLE) + "=";
    for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).rfind(own_prefix, 0) != 0) envp.push_back(*e);
    }
    envp.push_back(const_cast<char*>(tie_setting.c_str()));
    envp.push_back(nullptr);

    int tie[2] = {-1, -1}, exec_error[2] = {-1, -1};
    if (make_pipe(tie) != 0 || make_pipe(exec_error) != 0) {
        const int error = errno;
        for (int fd : {tie[0], tie[1], exec_error[0], exec_error[1]}) close_quietly(fd);
        throw std::system_error(error, std::generic_category(), "cannot start " + program);
    }
    const int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = null_out < 0 ? -1 : ::fork();
    if (pid == 0)
        run_child(parent, tie[0], exec_error[1], null_out, hold_ending_signals, program.c_str(),
                  argv.data(), envp.data());
    const int fork_error = errno;
    close_quietly(null_out);
    ::close(tie[0]);
    ::close(exec_error[1]);
    if (pid < 0) {
        ::close(tie[1]);
        ::close(exec_error[0]);
        throw std::system_error(fork_error, std::generic_category(), "cannot start " + program);
    }

    int error = 0;
    ssize_t n;
    do {
        n = ::read(exec_error[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(exec_error[0]);
    if (n == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(tie[1]);
        throw std::system_error(error, std::generic_category(), "cannot start " + program);
    }

    // The launcher never waits on a child that stopped reading: a full tie drops a path.
    ::fcntl(tie[1], F_SETFL, ::fcntl(tie[1], F_GETFL) | O_NONBLOCK);
    auto state = std::make_shared<State>();
    state->pid = pid;
    state->tie = tie[1];
    {
        auto& t = process_internal::temporary_paths();
        std::lock_guard lock(t.mutex);
        for (const auto& path : t.paths) {
            if (const auto line = tie_line(path)) write_quietly(tie[1], *line);
        }
        ties().push_back(tie[1]);
    }
    ChildProcess child;
    child.state_ = std::move(state);
    return child;
}

long ChildProcess::id() const {
    return state_ ? state_->pid : -1;
}

void ChildProcess::terminate() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (!state_->collect_locked()) ::kill(state_->pid, SIGTERM);
}

std::optional<ChildExit> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
    if (!state_) return ChildExit{};
    const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::hours(0));
    for (;;) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->collect_locked()) return state_->exit;
        }
        if (!limit) {
            // Waits for the end without collecting it, so that every waiter can see it.
            siginfo_t info{};
            if (::waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0 &&
                errno != EINTR && errno != ECHILD) {
                std::this_thread::sleep_for(POLL_STEP);
            }
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(POLL_STEP, deadline - now));
    }
}

void ChildProcess::stop(std::chrono::milliseconds grace) noexcept {
    if (!state_) return;
    try {
        terminate();
        if (wait(grace)) return;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->collect_locked()) ::kill(state_->pid, SIGKILL);
        }
        wait(std::max(grace, std::chrono::milliseconds(1000)));
    } catch (...) {
        // Ending a child is best effort; the tie ends it in any case.
    }
}

void process_internal::temporary_path_recorded(const std::filesystem::path& path) noexcept {
    try {
        const auto line = tie_line(path);
        if (!line) return;  // removed by the launcher only
        for (int fd : ties()) write_quietly(fd, *line);
    } catch (...) {
        // A child not told leaves the path behind only if the launcher is killed.
    }
}

void watch_ending_signals(std::function<void(int signal)> handler) {
    sigset_t watched;
    sigemptyset(&watched);
    for (int sig : ENDING_SIGNALS) {
        struct sigaction current {};
        ::sigaction(sig, nullptr, &current);
        // A signal ignored from the start stays ignored: nohup and background jobs ask for that.
        if (current.sa_handler != SIG_IGN) sigaddset(&watched, sig);
    }
    // Blocked in this thread before any other starts, so that every thread started from here on
    // has them blocked too: they stay pending until the watcher takes them, whatever the other
    // threads are doing (a handler would run in whichever thread the kernel picks, and under
    // ThreadSanitizer only once that thread leaves the call it sits in).
    sigset_t previous;
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &watched, &previous); error != 0)
        throw std::system_error(error, std::generic_category(), "cannot watch ending signals");
    watched_signals = watched;
    try {
        std::thread([watched, handler = std::move(handler)] {
            for (;;) {
                int sig = 0;
                if (::sigwait(&watched, &sig) != 0) continue;
                ending_signal_taken.store(true);
                handler(sig);
            }
        }).detach();
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        throw;
    }
    watching_signals.store(true);
}

bool ending_signal_received() noexcept {
    if (ending_signal_taken.load()) return true;
    if (!watching_signals.load()) return false;
    // Blocked everywhere, a signal that has come and is not taken yet is pending.
    sigset_t pending;
    if (::sigpending(&pending) != 0) return false;
    for (int sig : ENDING_SIGNALS) {
        if (sigismember(&watched_signals, sig) == 1 && sigismember(&pending, sig) == 1) return true;
    }
    return false;
}

void exit_by_signal(int signal) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);  // a signal whose default is not to end the process
}

void watch_parent() {
    const char* value = std::getenv(PARENT_PIPE_VARIABLE);
    if (!value) return;
    const std::string_view text(value);
    int fd = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
    ::unsetenv(PARENT_PIPE_VARIABLE);  // not for this process's own children
    if (ec != std::errc{} || end != text.data() + text.size() || fd < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        return;
    }
    int death[2];
    if (make_pipe(death) != 0) return;  // the kernel's signal still ends this process
    ::fcntl(death[1], F_SETFL, ::fcntl(death[1], F_GETFL) | O_NONBLOCK);
    parent_death_pipe = death[1];
    auto* w = new ParentWatch;
    w->fd = fd;
    w->death_signal = death[0];
    parent_watch = w;
    struct sigaction action {};
    action.sa_handler = on_parent_death;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(PARENT_DEATH_SIGNAL, &action, nullptr);
    std::thread(watch, w).detach();
}

void finish_watching_parent() noexcept {
    ParentWatch* w = parent_watch;
    if (!w) return;
    std::unique_lock lock(w->mutex);
    w->ending = true;
    // While the parent lives it removes its own paths; once it is known gone the watcher does.
    if (!w->noticed) return;
    w->changed.wait_for(lock, CLEAN_UP_LIMIT, [w] { return w->cleaned; });
}

}  // namespace tollvane::launcher
