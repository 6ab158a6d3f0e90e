// placeholder until the proxy lands
#include "proxy/proxy_server.hpp"

#include <stdexcept>

namespace tollvane::proxy {
void set_notify(NotifyHook) {}
void run_api_server(unsigned short, std::function<void()>) {
    throw std::runtime_error("proxy not built yet");
}
}  // namespace tollvane::proxy
