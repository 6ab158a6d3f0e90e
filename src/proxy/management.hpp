// The management API: create, read, change and delete agents, read the request log and fetch a
// spend summary over the proxy's HTTP server, so a local client needs no access to the store file.
//
// The agent rules (bodies, refusals, the key mask) are the domain core's (core/agents.hpp); this
// unit adapts them to the routes, and computes the summary as a plain function on JSON so it can
// be checked without a server. Every agent that leaves it is masked: no answer carries a provider
// key whole.
//
// Thread rules: everything here is safe to call from any thread; the functions that touch the
// store (dashboard_summary) run one store operation per call, each atomic on its own.
#pragma once

#include <string_view>

#include "common/json.hpp"

namespace tollvane::proxy {

/// The summary of GET /dashboard from the agent list and the newest log entries (newest first);
/// `today` is the UTC date, YYYY-MM-DD. Pure: reads nothing else.
json summarize(const json& agents, const json& newest_logs, std::string_view today);

/// summarize() on the store: all agents (periods rolled) and the 1000 newest log entries, read as
/// two separate store operations. Throws StoreError.
json dashboard_summary();

}  // namespace tollvane::proxy
