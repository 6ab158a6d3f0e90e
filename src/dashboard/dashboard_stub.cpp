// placeholder until the dashboard lands
#include "dashboard/dashboard_server.hpp"

namespace tollvane::dashboard {
int run_dashboard(int, char**) { return 1; }
}  // namespace tollvane::dashboard
