// placeholder until the dashboard lands
#include "dashboard/dashboard_server.hpp"

namespace tollvane::dashboard {
std::vector<std::string> runtime_settings(unsigned short port) {
    // Only the port varies: for port 8600 the second entry becomes --port=8600, while the address
    // stays on loopback.
    return {"--dev-mode=off", "--port=" + std::to_string(port), "--address=127.0.0.1", "--headless=on",
            "--cors=on", "--xsrf=on", "--usage-stats=off"};
}
int run_dashboard(const std::string&, const std::vector<std::string>&) { return 1; }
// Fixed by a macro when this source is compiled.
std::string default_script_path() { return TOLLVANE_WEB_SOURCE_DIR; }
}  // namespace tollvane::dashboard
