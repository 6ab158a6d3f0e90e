// The management API: create, read, change and delete agents, read the request log and fetch a
// spend summary over the proxy's HTTP server, so a local client needs no access to the store file.
//
// The body records and the summary are plain functions on JSON so they can be checked without a
// server. Every agent that leaves this unit is masked: no answer carries a provider key whole.
//
// Thread rules: everything here is safe to call from any thread; the functions that touch the
// store (dashboard_summary) run one store operation per call, each atomic on its own.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tollvane::proxy {

/// A management request body that cannot be applied: not JSON, not an object, a required member
/// missing, a member of the wrong type or outside its allowed values. Answered 422.
class InvalidBody : public std::runtime_error {
  public:
    explicit InvalidBody(std::vector<std::string> problems);
    /// One sentence per problem, in member order ("limit_usd must be greater than 0").
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    std::vector<std::string> problems_;
};

/// The body of POST /agents.
struct AgentCreate {
    std::string name;
    std::string provider;
    std::string api_key;
    std::optional<std::string> base_url;  ///< null when not sent
    double limit_usd = 0.0;               ///< above 0
    std::string period = "total";         ///< one of the budget periods

    /// Reads and validates a request body. Members other than the six are ignored.
    /// Throws InvalidBody listing every problem found.
    static AgentCreate parse(std::string_view body);
};

/// The body of PUT /agents/{agent_id}. A member sent as null counts as not sent.
struct AgentUpdate {
    std::optional<std::string> name;
    std::optional<std::string> status;  ///< "active", "paused" or "limit_reached"
    std::optional<double> limit_usd;    ///< above 0
    std::optional<std::string> period;  ///< one of the budget periods
    std::optional<std::string> base_url;

    /// Reads and validates a request body. Members other than the five are never applied.
    /// Throws InvalidBody listing every problem found.
    static AgentUpdate parse(std::string_view body);

    /// The members to set on the stored agent: those given, in the order above.
    json updates() const;
};

/// The agent provider names accepted on creation, in listing order ("custom" last).
const std::vector<std::string_view>& agent_provider_names();

/// The 400 message for a provider outside agent_provider_names().
std::string unknown_provider_message(std::string_view provider);

/// The 400 message for a "custom" agent created without a usable base URL.
extern const std::string_view CUSTOM_BASE_URL_MESSAGE;

/// When `body` cannot become an agent as it stands (unknown provider, custom without a base URL),
/// the 400 message explaining why; otherwise nothing.
std::optional<std::string> creation_refusal(const AgentCreate& body);

/// The shown form of a provider key: "••••" for an absent, null, non-text or short key (8
/// characters or fewer), else its first four characters, "…" and its last four.
std::string mask_key(const json& key);

/// `agent` member by member in its stored order with api_key replaced by its mask (added last
/// when the record has none). The argument is not changed.
json masked_agent(const json& agent);

/// The summary of GET /dashboard from the agent list and the newest log entries (newest first);
/// `today` is the UTC date, YYYY-MM-DD. Pure: reads nothing else.
json summarize(const json& agents, const json& newest_logs, std::string_view today);

/// summarize() on the store: all agents (periods rolled) and the 1000 newest log entries, read as
/// two separate store operations. Throws StoreError.
json dashboard_summary();

}  // namespace tollvane::proxy
