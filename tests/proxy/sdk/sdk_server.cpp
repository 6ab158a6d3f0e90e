// The Proxy API as a process of its own, for the SDK tests: serves on a free loopback port over
// the store named by TOLLVANE_STORE_DIR, prints "listening PORT" once it accepts connections, and
// stops on SIGINT or SIGTERM.
#include <cstdio>
#include <exception>

#include "../../support/stop_signal.hpp"
#include "proxy/proxy_server.hpp"

int main() {
    // Before any thread starts, so only wait() below receives the stop signals.
    tollvane::test::StopSignal stop;

    try {
        tollvane::proxy::ApiServer server;
        server.start();
        std::printf("listening %u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        stop.wait();
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sdk_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
