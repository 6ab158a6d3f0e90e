// The dashboard runtime, run in the child process started as `tollvane --run-dashboard ...`:
// serves the web application in web/ and a JSON API under /api on 127.0.0.1 at the dashboard
// port, working on the Store through this process's own connections (never through the proxy).
#pragma once

namespace tollvane::dashboard {

/// Runs the dashboard with the command line that followed --run-dashboard (the script path and
/// the runtime's settings). Returns the process exit status.
int run_dashboard(int argc, char** argv);

}  // namespace tollvane::dashboard
