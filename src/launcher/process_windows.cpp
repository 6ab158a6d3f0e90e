// Tied child processes, ending requests and temporary paths on Windows. A child is tied to the
// launcher by a job object that ends every process in it when its last handle closes: the
// launcher alone holds that handle, so the system ends the dashboard child however the launcher
// ends, even when it is killed outright. The child is started suspended and resumed only once it
// is in the job, so it never runs untied.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/spawn_windows.hpp"
#include "common/system_paths.hpp"
#include "launcher/process.hpp"

namespace tollvane::launcher {
namespace {

// Exit status given to a child that the launcher ends by force.
constexpr UINT TERMINATED = 1;

std::system_error last_error(const std::string& what) {
    return std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// The job that ties every child to this process, made on first use and never closed: its handle
// closes with the process.
HANDLE tie_job() {
    static HANDLE job = [] {
        HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
        if (!j) return j;
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits)) {
            ::CloseHandle(j);
            return HANDLE{nullptr};
        }
        return j;
    }();
    return job;
}

// A handle the child may inherit: a copy of `h` marked inheritable, or null when `h` is not a
// usable handle (a windowed start has no standard streams).
HANDLE inheritable_copy(HANDLE h) {
    if (!h || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

struct OwnedHandles {
    std::vector<HANDLE> handles;
    ~OwnedHandles() {
        for (HANDLE h : handles) {
            if (h) ::CloseHandle(h);
        }
    }
    HANDLE keep(HANDLE h) {
        if (h) handles.push_back(h);
        return h;
    }
};

// Set as soon as a request to end has come, before the handler runs.
std::atomic<bool> ending_request_received{false};

std::function<void(int)>& ending_handler() {
    static auto* handler = new std::function<void(int)>;
    return *handler;
}

BOOL WINAPI on_console_event(DWORD event) {
    // Runs on a thread the system starts for it, as the header promises.
    const int sig = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM;
    auto& handler = ending_handler();
    if (!handler) return FALSE;
    ending_request_received.store(true);
    handler(sig);
    return TRUE;
}

}  // namespace

bool ChildExit::normal() const {
    return !signalled && code == 0;
}

struct ChildProcess::State {
    HANDLE process = nullptr;  // never closed: copies may still wait on it
    DWORD pid = 0;
    std::mutex mutex;
    std::optional<ChildExit> exit;

    // REQUIRES: mutex held.
    bool collect_locked() {
        if (exit) return true;
        if (::WaitForSingleObject(process, 0) != WAIT_OBJECT_0) return false;
        DWORD code = 0;
        exit = ::GetExitCodeProcess(process, &code) ? ChildExit{false, static_cast<int>(code)}
                                                    : ChildExit{false, -1};
        return true;
    }
};

ChildProcess ChildProcess::start(const std::filesystem::path& executable,
                                 const std::vector<std::string>& arguments,
                                 bool /*hold_ending_signals: no signals here*/) {
    const std::string program = utf8_path(executable);
    std::vector<std::string> args = {program};
    args.insert(args.end(), arguments.begin(), arguments.end());

    HANDLE job = tie_job();
    if (!job) throw last_error("cannot start " + program + ": no job object");

    OwnedHandles owned;
    HANDLE null_out = detail::open_null_device();
    if (null_out == INVALID_HANDLE_VALUE) throw last_error("cannot start " + program);
    owned.keep(null_out);
    HANDLE in = owned.keep(inheritable_copy(::GetStdHandle(STD_INPUT_HANDLE)));
    HANDLE err = owned.keep(inheritable_copy(::GetStdHandle(STD_ERROR_HANDLE)));
    // Suspended until it is in the job, so that it never runs untied.
    const PROCESS_INFORMATION pi = detail::create_process(args, in, null_out, err ? err : null_out,
                                                          CREATE_SUSPENDED | CREATE_NO_WINDOW);
    if (!::AssignProcessToJobObject(job, pi.hProcess)) {
        const auto error = last_error("cannot tie " + program + " to this process");
        ::TerminateProcess(pi.hProcess, TERMINATED);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
        throw error;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);

    auto state = std::make_shared<State>();
    state->process = pi.hProcess;
    state->pid = pi.dwProcessId;
    ChildProcess child;
    child.state_ = std::move(state);
    return child;
}

long ChildProcess::id() const {
    return state_ ? static_cast<long>(state_->pid) : -1;
}

void ChildProcess::terminate() noexcept {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // Windows has no request to end for a program without a window; the dashboard child holds
    // nothing that a forced end could lose (each store change is one transaction).
    if (!state_->collect_locked()) ::TerminateProcess(state_->process, TERMINATED);
}

std::optional<ChildExit> ChildProcess::wait(std::optional<std::chrono::milliseconds> limit) {
    if (!state_) return ChildExit{false, -1};
    const DWORD ms =
        limit ? static_cast<DWORD>(std::clamp<long long>(limit->count(), 0, INFINITE - 1))
              : INFINITE;
    if (::WaitForSingleObject(state_->process, ms) != WAIT_OBJECT_0) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    state_->collect_locked();
    return state_->exit;
}

void ChildProcess::stop(std::chrono::milliseconds grace) noexcept {
    if (!state_) return;
    terminate();
    try {
        if (!wait(grace)) {
            ::TerminateProcess(state_->process, TERMINATED);
            wait();
        }
    } catch (...) {
    }
}

void process_internal::temporary_path_recorded(const std::filesystem::path&) noexcept {
    // Nothing to tell: the job object ends the children, and nothing else removes the paths.
}

void watch_ending_signals(std::function<void(int signal)> handler) {
    ending_handler() = std::move(handler);
    // Ctrl+C and Ctrl+Break in the console, its window closed, the user logging off, the
    // machine shutting down (the tray's window also hears of the last two).
    if (!::SetConsoleCtrlHandler(on_console_event, TRUE))
        throw last_error("cannot watch for the requests to end");
}

bool ending_signal_received() noexcept {
    return ending_request_received.load();
}

void exit_by_signal(int signal) noexcept {
    std::fflush(nullptr);
    ::TerminateProcess(::GetCurrentProcess(), signal == SIGINT ? CONTROL_C_EXIT : 1U);
    std::_Exit(1);
}

void watch_parent() {
    // Nothing to watch: the launcher's job object ends this process with the launcher.
}

void finish_watching_parent() noexcept {}

}  // namespace tollvane::launcher
