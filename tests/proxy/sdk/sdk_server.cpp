// The Proxy API as a process of its own, for the SDK tests: serves on a free loopback port over
// the store named by TOLLVANE_STORE_DIR, prints "listening PORT" once it accepts connections, and
// stops on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <exception>

#include "proxy/proxy_server.hpp"

int main() {
    // Block the stop signals before the server's threads start, so only sigwait receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        tollvane::proxy::ApiServer server;
        server.start();
        std::printf("listening %u\n", static_cast<unsigned>(server.port()));
        std::fflush(stdout);
        int received = 0;
        sigwait(&stop_signals, &received);
        server.stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sdk_server: %s\n", e.what());
        return 1;
    }
    return 0;
}
