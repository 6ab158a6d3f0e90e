// The dashboard's JSON API under /api, served on the Store's own connections in this process.
// Every answer is JSON except the CSV export; refusals are {"detail": message} with a 4xx status,
// store failures a 5xx with a message the page can show. Provider keys never leave in clear.
//
// Routes (bodies and answers are JSON unless said otherwise):
//   GET    /api/overview                agents (masked, with last_seen, requests, held_usd: what
//                                       the proxy holds for calls in flight or null when it cannot
//                                       say, and last_output_trimmed_to: the maximum output the
//                                       newest call was lowered to, or null), the account
//                                       settings, today's and all requests, proxy port, local key,
//                                       platform ("linux", "windows" or "macos")
//   GET    /api/agents                  the agents, masked (held_usd null)
//   POST   /api/agents                  create {name, provider, api_key, limit_usd, period,
//                                       base_url, hard_limit, max_call_usd, allowed_models}
//   GET    /api/agents/{id}             one agent, masked
//   PUT    /api/agents/{id}             change {name, limit_usd, period, base_url, status, api_key,
//                                       hard_limit, max_call_usd, allowed_models}; null clears
//                                       the last two
//   GET    /api/models                  the models seen in the log, sorted
//   DELETE /api/agents/{id}             delete (its log rows stay)
//   POST   /api/agents/pause-all        {"paused": n};  POST /api/agents/resume-all {"resumed": n}
//   GET    /api/settings                the account settings
//   PUT    /api/settings/cap            {limit_usd: number or null, period, hard_limit}
//   GET    /api/pricing                 models in use with the row that bills each, custom prices,
//                                       models billed by the fallback, unmetered models, models
//                                       charged an estimate
//   PUT    /api/pricing/custom          {key, input, output}: one custom price
//   DELETE /api/pricing/custom?key=K    remove one custom price
//   GET    /api/logs?agent_id&limit&offset   a page of the log, newest first, with the total
//   GET    /api/history?agent_id        spend by day and by model, requests today and in all
//   GET    /api/export.csv?agent_id     the whole log, oldest first, as a CSV download
//   GET    /api/management-key      the key that changing agents through the management API
//                                       needs: {key, from_environment, environment_ignored,
//                                       variable}
//   GET    /api/autostart               whether Tollvane starts at login: {enabled, command,
//                                       this_program, location, development_build}
//   PUT    /api/autostart               {enabled: true or false}; answers as GET
//
// handle_api is called from the server's worker threads, several at once; every Store operation
// is atomic, and the read-modify-write of the custom price map is serialised within the process.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tollvane::dashboard::detail {

/// What the API sees of a request that passed the guard.
struct ApiRequest {
    std::string method;                        ///< "GET", "POST", ...
    std::vector<std::string> segments;         ///< decoded path segments after "/api"
    std::map<std::string, std::string> query;  ///< decoded query parameters
    std::string body;                          ///< the raw body
};

struct ApiReply {
    unsigned status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  ///< further headers
};

/// What the page needs to show the lines that connect a tool to an agent.
struct ApiContext {
    unsigned short proxy_port = 8000;
    std::string local_key;
};

/// Answers one API request.
ApiReply handle_api(const ApiRequest& req, const ApiContext& ctx);

}  // namespace tollvane::dashboard::detail
