// How the tests' stand-in servers (run as programs of their own) wait to be stopped: SIGINT or
// SIGTERM on Linux; Ctrl+C, Ctrl+Break or the console closing on Windows (where a test that kills
// the process ends it outright anyway).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <csignal>
#endif

namespace tollvane::test {

class StopSignal {
  public:
    /// Call before any thread starts, so that only wait() receives the stop signals.
    StopSignal() {
#ifdef _WIN32
        event() = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ::SetConsoleCtrlHandler(
            [](DWORD) -> BOOL {
                ::SetEvent(event());
                return TRUE;
            },
            TRUE);
#else
        sigemptyset(&stop_signals_);
        sigaddset(&stop_signals_, SIGINT);
        sigaddset(&stop_signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stop_signals_, nullptr);
        std::signal(SIGPIPE, SIG_IGN);
#endif
    }
    /// Blocks until a stop signal arrives.
    void wait() {
#ifdef _WIN32
        ::WaitForSingleObject(event(), INFINITE);
#else
        int received = 0;
        sigwait(&stop_signals_, &received);
#endif
    }

  private:
#ifdef _WIN32
    static HANDLE& event() {
        static HANDLE e = nullptr;
        return e;
    }
#else
    sigset_t stop_signals_;
#endif
};

}  // namespace tollvane::test
