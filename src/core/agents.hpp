// The agent rules both servers apply: which bodies may create or change an agent, when a new agent
// is refused, how a provider key is shown, and the local key tools present when none is set.
// The proxy's management API and the dashboard's API are adapters over these rules; neither has
// rules of its own about agent fields.
//
// Thread rules: plain values and pure functions, callable from any thread.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tollvane::core {

/// The local key tools present when LOCAL_API_KEY is unset or empty.
inline constexpr std::string_view DEFAULT_LOCAL_API_KEY = "lantern-bay-cobalts";

/// LOCAL_API_KEY from the environment, DEFAULT_LOCAL_API_KEY when it is unset or empty.
std::string local_api_key_from_environment();

/// The variable that sets the management key in place of the store's own.
inline constexpr const char* MANAGEMENT_KEY_VARIABLE = "TOLLVANE_MANAGEMENT_KEY";

/// The key that creating, changing and deleting agents needs, which tools are never given.
struct ManagementKey {
    std::string key;
    bool from_environment = false;  ///< set by TOLLVANE_MANAGEMENT_KEY
    /// TOLLVANE_MANAGEMENT_KEY is set to the local key, and so not taken: every tool holds that.
    bool environment_ignored = false;
};
/// TOLLVANE_MANAGEMENT_KEY when it is set, not empty and not the local key, else the store's own
/// key (store::management_key(), made on first use). Raises StoreError when the store's key
/// cannot be read or made.
ManagementKey management_key();

/// The agent statuses a body may set.
inline constexpr std::string_view AGENT_STATUSES[] = {"active", "paused", "limit_reached"};

/// A body that cannot be applied to an agent: not JSON, not an object, a required member missing,
/// a member of the wrong type or outside its allowed values. Both doors answer it with 422.
class InvalidBody : public std::runtime_error {
  public:
    /// what() is "Invalid request body: " and the problems joined by "; ", ending in ".".
    explicit InvalidBody(std::vector<std::string> problems);
    /// One sentence per problem, in member order ("limit_usd must be greater than 0").
    const std::vector<std::string>& problems() const { return problems_; }

  private:
    std::vector<std::string> problems_;
};

/// The body that creates an agent. Name, key and base URL are taken as sent: the store trims the
/// base URL (and stores null for a blank one); the name and key are the user's own.
struct AgentCreate {
    std::string name;
    std::string provider;
    std::string api_key;  ///< required, may be empty (a local server needs none)
    /// Null when not sent; else blank or an http:// or https:// URL without blanks (trimmed).
    std::optional<std::string> base_url;
    double limit_usd = 0.0;              ///< above 0
    std::string period = "total";        ///< one of the budget periods
    bool hard_limit = false;             ///< never spend past limit_usd
    std::optional<double> max_call_usd;  ///< above 0; null: no ceiling per call
    /// Null: every model. Else at least one name, each trimmed and not blank, without repeats.
    std::optional<std::vector<std::string>> allowed_models;

    /// Reads and validates a body: the nine members above; others are ignored. Throws
    /// InvalidBody listing every problem found.
    static AgentCreate parse(std::string_view body);
    static AgentCreate read(const json& body);

    /// The members a new record carries beyond the store's own: hard_limit, max_call_usd and
    /// allowed_models, in that order, each with its value or default (false, null, null).
    json budget_members() const;
};

/// The body that changes an agent. A member sent as null counts as not sent.
struct AgentUpdate {
    std::optional<std::string> name;
    std::optional<std::string> status;    ///< one of AGENT_STATUSES
    std::optional<double> limit_usd;      ///< above 0
    std::optional<std::string> period;    ///< one of the budget periods
    std::optional<std::string> base_url;  ///< as AgentCreate's
    std::optional<bool> hard_limit;
    /// Unlike the members above, these two have a meaning for null: a body member sent as null
    /// clears the setting (no ceiling, every model); one not sent leaves it as it is.
    std::optional<std::optional<double>> max_call_usd;
    std::optional<std::optional<std::vector<std::string>>> allowed_models;

    /// Reads and validates a body: the eight members above; the provider, the key, the spend, the
    /// stamps and anything else are never applied. Throws InvalidBody listing every problem found.
    static AgentUpdate parse(std::string_view body);
    static AgentUpdate read(const json& body);

    /// The members to set on the stored agent: those given, in the order above.
    json updates() const;
};

/// Whether the agent may call `model`. An agent whose `allowed_models` is absent, null or not a
/// list may call every model (records from before the setting behave as they always did). Each
/// text of the list allows a model when one of the model's names (pricing::model_names: the name
/// as sent, then without its vendor prefix) equals it, or, for a text ending in "*", begins with
/// the text before the "*". Case counts. Items that are not texts allow nothing, so a stored empty
/// list allows no model.
bool model_allowed(const json& agent, std::string_view model);

/// The agent's allowed models for a message: the texts of `allowed_models` joined by ", "
/// ("gpt-4o, claude-sonnet-4*"); empty when the agent may call every model.
std::string allowed_models_text(const json& agent);

/// The agent's `hard_limit`: true only when the member is the boolean true.
bool hard_limit_on(const json& agent);

/// The agent's `max_call_usd` when it is a number above 0; nothing otherwise (no ceiling).
std::optional<double> max_call_usd(const json& agent);

/// The 400 message for a provider outside PROVIDER_NAMES.
std::string unknown_provider_message(std::string_view provider);

/// The 400 message for a "custom" agent created without a usable base URL.
extern const std::string_view CUSTOM_BASE_URL_MESSAGE;

/// When `body` cannot become an agent as it stands (a provider outside PROVIDER_NAMES, compared
/// exactly; "custom" with an absent or blank base URL), the 400 message explaining why.
std::optional<std::string> creation_refusal(const AgentCreate& body);

/// The shown form of a provider key, counted in characters: "••••" for an absent, null, non-text
/// or short key (8 characters or fewer), else its first four characters, "…" and its last four.
std::string mask_key(const json& key);

/// `agent` member by member in its stored order with api_key replaced by its mask (added last
/// when the record has none). The argument is not changed.
json masked_agent(const json& agent);

}  // namespace tollvane::core
