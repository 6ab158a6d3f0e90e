// The dashboard runtime, run in the child process started as
//   tollvane --run-dashboard SCRIPT [SETTING ...]
// SCRIPT is the folder of the web application (web/ beside this file in a development build, the
// installed share folder in the packaged build). The settings, in the launcher's order:
//   --dev-mode=off --port=N --address=127.0.0.1 --headless=on --cors=on --xsrf=on --usage-stats=off
// The runtime serves SCRIPT and a JSON API under /api at ADDRESS:PORT, working on the Store through
// this process's own connections (never through the proxy), and opens no browser itself.
#pragma once

#include <string>
#include <vector>

namespace tollvane::dashboard {

/// The settings the launcher passes, in order, for a dashboard on `port`.
std::vector<std::string> runtime_settings(unsigned short port);

/// Runs the dashboard on `script` (the web folder) with `settings`. Blocks while it serves.
/// Returns the process exit status: 0 when it stopped normally, non-zero when it could not start
/// (bad settings, the port taken, no such folder).
int run_dashboard(const std::string& script, const std::vector<std::string>& settings);

/// The web folder of this build: the source folder in a development build, the installed one in
/// the packaged build.
std::string default_script_path();

}  // namespace tollvane::dashboard
