// Entry point. Until the launcher lands: `tollvane --run-dashboard ...` runs the dashboard,
// anything else serves the Proxy API on PROXY_PORT (default 8000).
#include <cstdlib>
#include <iostream>
#include <string>

#include "dashboard/dashboard_server.hpp"
#include "proxy/proxy_server.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--run-dashboard") {
        if (argc < 3) return 2;
        return tollvane::dashboard::run_dashboard(argv[2], {argv + 3, argv + argc});
    }
    const char* p = std::getenv("PROXY_PORT");
    unsigned short port = p && *p ? static_cast<unsigned short>(std::stoi(p)) : 8000;
    try {
        tollvane::proxy::run_api_server(port, [port] {
            std::cout << "[Tollvane] Proxy API on http://127.0.0.1:" << port << std::endl;
        });
    } catch (const std::exception& e) {
        std::cerr << "[Tollvane] " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
