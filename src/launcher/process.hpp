// Processes tied to the launcher's life: the dashboard child that never outlives the launcher,
// the signals that end the launcher, and the temporary files removed whenever it ends, even when
// it is killed outright. One file per system implements it (process_posix.cpp for Linux and
// macOS; process_windows.cpp, with a job object); process.cpp holds what they share.
//
// How a child is tied (POSIX): the child is started with one end of a pipe whose other end only
// the launcher holds. The kernel closes that end when the launcher ends, however it ends; the
// child sees the pipe close, removes the launcher's temporary paths and ends itself. On Linux the
// child also asks the kernel for SIGTERM when its parent dies (set before the child's program
// runs, after checking that the parent is still there).
//
// Thread rules: ChildProcess may be used from any thread; start() belongs to the main thread
// (see there). remove_at_exit() and remove_temporary_paths() may be called from any thread.
// watch_ending_signals() is called once; its handler runs on a thread of its own.
// watch_parent() is called once, by a tied child, before it starts threads of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::launcher {

/// How a child process ended.
struct ChildExit {
    bool signalled = false;  ///< ended by a signal rather than by exiting
    int code = 0;            ///< the exit status, or the number of the signal
    /// Whether it ended as asked or by itself without error: exit status 0, or a signal that asks
    /// a program to end (SIGTERM, SIGINT, SIGHUP).
    bool normal() const;
    /// "exit status 1", "signal 9 (Killed)".
    std::string describe() const;
    bool operator==(const ChildExit&) const = default;
};

/// A child process that ends when this process ends. Copies share the one child. Safe from any
/// thread: one of the callers collects the child's end, and every waiter sees how it ended.
class ChildProcess {
  public:
    /// No child.
    ChildProcess() = default;

    /// Starts `executable` with `arguments`, tied to this process. Its standard output goes to
    /// the null device; standard error, standard input, the environment and the working
    /// directory are inherited; no other open file goes along. Throws std::system_error when the
    /// child cannot be created or its program cannot be run.
    /// With `hold_ending_signals` (POSIX), the child starts with SIGTERM and SIGINT blocked, for
    /// a program that unblocks them once it handles them: one that comes while it starts waits
    /// until then instead of ending it halfway (the dashboard child binds its port first).
    /// REQUIRES: called from the main thread: on Linux the kernel's signal to the child comes
    /// when the thread that started it ends.
    static ChildProcess start(const std::filesystem::path& executable,
                              const std::vector<std::string>& arguments,
                              bool hold_ending_signals = false);

    /// Whether there is a child (started, possibly ended since).
    explicit operator bool() const { return state_ != nullptr; }
    /// The child's process id; -1 without a child.
    long id() const;

    /// Asks the child to end (SIGTERM). Does nothing when it has ended. Never throws.
    void terminate() noexcept;
    /// Waits until the child has ended, at most `limit` (without limit: until it ends). Answers
    /// how it ended, or nothing when it still runs after `limit`.
    std::optional<ChildExit> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    /// Asks the child to end, waits up to `grace`, then ends it by force (SIGKILL) and waits
    /// for that. Never throws.
    void stop(std::chrono::milliseconds grace) noexcept;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

/// Records `path` (a file or a folder, absolute) as temporary: it is removed when this process
/// ends, by remove_temporary_paths() on the launcher's own ways out, and by the tied children
/// when the launcher is killed without a chance to do it. Never throws.
void remove_at_exit(const std::filesystem::path& path) noexcept;

/// Removes every path recorded by remove_at_exit(); errors are ignored. Never throws.
void remove_temporary_paths() noexcept;

/// Installs `handler` for the signals that ask this process to end (SIGTERM, SIGINT, SIGHUP).
/// The handler runs on a thread of its own, once per signal received, with the signal number; it
/// may do anything an ordinary thread may. Throws std::system_error when it cannot be installed.
/// POSIX: the signals are blocked in the calling thread and in every thread started after it,
/// and taken by the watcher alone; a signal ignored from the start stays ignored.
/// REQUIRES: called from the main thread before it starts any other thread.
void watch_ending_signals(std::function<void(int signal)> handler);

/// Whether an ending signal has come to this process since watch_ending_signals(): its handler
/// has it, or is about to. A thread that sees a child end asks this to tell a child that got the
/// same signal (a terminal's Ctrl+C reaches the whole group) from one that failed. Never throws.
bool ending_signal_received() noexcept;

/// Ends this process as `signal` would have ended it without a handler, so that the parent
/// (a shell, a service manager) sees the usual status.
[[noreturn]] void exit_by_signal(int signal) noexcept;

/// In a process started by ChildProcess::start: watches the parent and, once it has gone,
/// removes the temporary paths it recorded and asks this process to end (SIGTERM), forcing the
/// end a few seconds later if it has not come. Does nothing in a process started otherwise.
void watch_parent();

/// Called by a tied child that is about to end: when its parent has gone, waits (briefly) until
/// the parent's temporary paths have been removed. Never throws.
void finish_watching_parent() noexcept;

namespace process_internal {

/// The paths recorded by remove_at_exit() (process.cpp), shared with the platform files. Never
/// destroyed: the process may end from any thread while another uses it.
struct TemporaryPaths {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;  ///< absolute; guarded by mutex
};
TemporaryPaths& temporary_paths();

/// The platform's part of remove_at_exit(), called with TemporaryPaths::mutex held once `path`
/// is recorded: POSIX tells the tied children, which remove it when the launcher is killed.
/// Never throws.
void temporary_path_recorded(const std::filesystem::path& path) noexcept;

}  // namespace process_internal

}  // namespace tollvane::launcher
