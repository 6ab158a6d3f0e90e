// The launcher: the program's entry point. One start brings up the desktop application (the Proxy
// API on a thread of its own, the dashboard as a child process, the tray on the main thread); the
// same executable started with --run-dashboard is that dashboard child.
//
// Thread rules: run() is called once, from main(), on the main thread. The helpers below are
// plain functions, safe from any thread unless said otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "launcher/ports.hpp"
#include "launcher/process.hpp"

namespace tollvane::launcher {

inline constexpr unsigned short DEFAULT_PROXY_PORT = 8000;
inline constexpr unsigned short DEFAULT_DASHBOARD_PORT = 8501;

/// A port setting in the environment that is not a decimal whole number from 1 to 65535.
class PortSettingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The port named by environment variable `name`: `fallback` when it is unset, else its value,
/// which must be a decimal whole number from 1 to 65535 (blanks around it allowed). Throws
/// PortSettingError, with a message naming the variable and the value, otherwise; an empty value
/// is refused too.
unsigned short parse_port_setting(const std::string& name, const char* value,
                                  unsigned short fallback);

/// Where this build keeps its files.
struct BuildPaths {
    std::filesystem::path executable;  ///< this program, as the system started it
    std::filesystem::path base_dir;    ///< the working directory of both processes
    std::filesystem::path error_log;   ///< proxy_error.log
};

/// The paths of this build. Packaged build: the base directory is the installed share folder
/// (../share/tollvane beside bin/, or the executable's folder when that is missing) and the error
/// log lies in the store folder on Linux, beside the executable elsewhere. Development build: both
/// are the executable's folder.
BuildPaths build_paths();

/// Writes a description of `failure` (kind, message, nested causes) to `file` in UTF-8, replacing
/// any earlier file. Never throws; a failure to write is ignored.
void write_proxy_error_log(const std::filesystem::path& file, unsigned short port,
                           std::exception_ptr failure) noexcept;

/// Body of the API server thread: serves the Proxy API on 127.0.0.1:`port` and, when that fails,
/// records the failure in `error_log`. Calls `settled` once, from the server thread, as soon as
/// the server listens or has failed, whichever comes first. Never throws.
void run_api_server(unsigned short port, const std::filesystem::path& error_log,
                    std::function<void()> settled = {}) noexcept;

/// A one-time signal from one thread to another: the API server telling the launcher that it
/// listens (or has given up). Safe from any thread.
class StartSignal {
  public:
    /// Marks the signal given and wakes every waiter; later calls change nothing.
    void give();
    /// Waits until the signal is given, at most `limit`. Answers whether it was given.
    bool wait_for(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool given_ = false;
};

/// The arguments of the dashboard child: `--run-dashboard`, `script`, then the runtime settings
/// for `port`.
std::vector<std::string> dashboard_arguments(const std::string& script, unsigned short port);

/// Starts `executable` with `arguments` as the dashboard child, tied to this process so that it
/// ends when the launcher ends (ChildProcess::start): standard output goes to the null device;
/// standard error (where the dashboard says why it cannot serve), environment, working directory
/// and standard input are inherited; SIGTERM and SIGINT are held until the dashboard serves
/// and handles them. Throws std::system_error when the child cannot be created.
/// REQUIRES: called from the main thread.
ChildProcess start_dashboard(const std::filesystem::path& executable,
                             const std::vector<std::string>& arguments);

/// The whole process: settles the base directory, the standard streams and the two port
/// settings, then runs dashboard mode (first argument --run-dashboard) or the desktop application.
/// Returns the exit status, or ends the process itself.
int run(int argc, char** argv);

}  // namespace tollvane::launcher
