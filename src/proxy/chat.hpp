// The chat completions route, POST /proxy/{agent_id}/v1/chat/completions (registered through
// routes.hpp), and the proxy's port as the refusals of every proxied route name it. The provider
// table and the endpoints of an agent live in core/providers.hpp.
//
// Thread rules: proxy_port() reads the environment and may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace tollvane::proxy {

/// The proxy's port as the messages that name an endpoint show it: PROXY_PORT, "8000" when unset.
std::string proxy_port();

class StreamTracker;
struct CallContext;

namespace detail {

/// The body the chat route sends for `original` (a JSON object text) to an agent of `provider`,
/// or nothing when it goes out as received. `retry`: the one retry of a streamed call, without the
/// usage option. Throws Refusal as the route does for a body it refuses. For tests and fuzzing.
std::optional<std::string> chat_upstream_body(const std::string& original,
                                              const std::string& provider, bool retry);

/// The tracker that the chat route gives its stream relay. For tests and fuzzing.
std::unique_ptr<StreamTracker> chat_stream_tracker(std::string agent_id, std::string model,
                                                   std::string provider);
/// The same for the call `ctx` (its hold included). For tests.
std::unique_ptr<StreamTracker> chat_stream_tracker(const CallContext& ctx);

}  // namespace detail

}  // namespace tollvane::proxy
