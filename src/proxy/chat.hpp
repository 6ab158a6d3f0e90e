// The chat completions route, POST /proxy/{agent_id}/v1/chat/completions (registered through
// routes.hpp), and the proxy's port as the refusals of every proxied route name it. The provider
// table and the endpoints of an agent live in core/providers.hpp.
//
// Thread rules: proxy_port() reads the environment and may be called from any thread.
#pragma once

#include <string>

namespace tollvane::proxy {

/// The proxy's port as the messages that name an endpoint show it: PROXY_PORT, "8000" when unset.
std::string proxy_port();

}  // namespace tollvane::proxy
