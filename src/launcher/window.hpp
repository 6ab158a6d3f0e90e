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

#include "common/programs.hpp"
#include "launcher/ports.hpp"

namespace tollvane::launcher {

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

/// How the dashboard is shown: common/programs.hpp.
using tollvane::open_default_browser;
using tollvane::spawn_detached;

}  // namespace tollvane::launcher
