// Opening the dashboard: waiting for the dashboard child to answer, then showing its address in
// an application window (Windows: Chrome or Edge in application mode) or the default browser.
//
// Thread rules: every function may be called from any thread; open_when_ready() blocks and is
// meant for a thread of its own. Side channel: nothing here throws.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tollvane::launcher {

/// Whether something accepts TCP connections on 127.0.0.1:`port` within `timeout`.
bool port_open(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(1));

/// Waits until the dashboard port accepts connections, at most `timeout`, then opens the
/// dashboard once, also when the time ran out.
void open_when_ready(unsigned short port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(180));

/// Opens http://localhost:`port` in an application window, or else the default browser. Returns
/// at once; the program that shows the page runs on its own.
void open_dashboard(unsigned short port);

/// The command line of an application window for `url` on this system, or nothing (every system
/// but Windows).
std::optional<std::vector<std::string>> app_window_command(const std::string& url);

/// The Windows choice: the first existing Chrome or Edge among the usual install folders, found
/// through `env` (a variable's value, or nothing) and `is_file`.
std::optional<std::vector<std::string>> windows_app_window_command(
    const std::string& url, const std::function<std::optional<std::string>(const char*)>& env,
    const std::function<bool(const std::string&)>& is_file);

/// Starts `argv` as a program of its own, output to the null device, and reaps it in the
/// background. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace tollvane::launcher
