// What the dashboard reads from the proxy process rather than the store: the amounts that calls
// in flight hold, which live only in the proxy's memory. Read over loopback from the proxy's
// management API, best effort: the page shows nothing for them when the proxy is not running,
// is slow, or keeps no holds.
//
// Thread rules: each call uses its own connection and event loop; callable from any thread.
#pragma once

#include <chrono>
#include <map>
#include <string>

namespace tollvane::dashboard::detail {

/// How long the dashboard waits for the proxy before it shows the page without what it holds.
inline constexpr std::chrono::milliseconds PROXY_READ_TIMEOUT{400};

/// The `held_usd` of each agent that the proxy on 127.0.0.1:`proxy_port` lists (GET /agents,
/// presenting `local_key`), by agent id; agents without a number there are left out. Empty when
/// the proxy does not answer 200 with a list within `timeout`. Never throws.
std::map<std::string, double> held_by_agent(unsigned short proxy_port, const std::string& local_key,
                                            std::chrono::milliseconds timeout = PROXY_READ_TIMEOUT);

}  // namespace tollvane::dashboard::detail
