/*
 * Answers the HTTP routes for agents, logs and the dashboard, and folds agent records and log
 * entries into one spend summary. register_management_routes() binds each path to a synchronous
 * handler, which calls the store and wraps the result in an Answer. Handlers that change agents
 * call require_management_key() before anything else, and those with a body parse it before they
 * reach the store. Failures they detect leave as a thrown Refusal with its status, and agent
 * records go through core::masked_agent() before they are sent.
 */
#include "proxy/management.hpp"

#include <cstddef>

#include "common/clock.hpp"
#include "common/money.hpp"
#include "core/agents.hpp"
#include "proxy/holds.hpp"
#include "proxy/routes.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace {

/// How many of the newest log entries the summary looks at, and how many it lists.
constexpr int SUMMARY_LOG_WINDOW = 1000;
constexpr std::size_t RECENT_LOGS = 10;
/// How many entries the log routes answer with.
constexpr int LOG_PAGE = 200;

}  // namespace

// The count for today covers only the entries passed in, so with the window dashboard_summary()
// uses it cannot exceed 1000.
json summarize(const json& agents, const json& newest_logs, std::string_view today) {
    double total_spend = 0.0;
    double total_limit = 0.0;
    std::int64_t active = 0;
    std::int64_t count = 0;
    json by_provider = json::object();
    for (const json& a : agents) {
        if (!a.is_object()) continue;
        ++count;
        double spent = number_or(a, "spent_usd", 0.0);
        total_spend += spent;
        total_limit += number_or(a, "limit_usd", 0.0);
        auto status = a.find("status");
        if (status != a.end() && status->is_string() && *status == "active") ++active;
        auto p = a.find("provider");
        // An agent whose provider is missing or not a string is grouped under the empty name, so
        // the agent counts by provider still add up to total_agents.
        std::string provider = p != a.end() && p->is_string() ? p->get<std::string>() : "";
        json& slot = by_provider[provider];
        // Indexing creates a null member for a provider met for the first time; null therefore
        // marks a slot to be set up.
        if (slot.is_null()) slot = {{"spend_usd", 0.0}, {"agent_count", 0}};
        // Rounding at each step keeps binary noise out of the slot: 0.1 plus 0.2 is stored as 0.3.
        // The overall totals are rounded once, at the end.
        slot["spend_usd"] = round_to(slot["spend_usd"].get<double>() + spent, 6);
        slot["agent_count"] = slot["agent_count"].get<std::int64_t>() + 1;
    }

    std::int64_t today_count = 0;
    json recent = json::array();
    for (const json& entry : newest_logs) {
        // Runs before the object check, so a malformed entry is still listed although it is not
        // counted. The loop goes on past the listed ones because the count needs the whole window.
        if (recent.size() < RECENT_LOGS) recent.push_back(entry);
        if (!entry.is_object()) continue;
        auto ts = entry.find("timestamp");
        // Compares only the leading characters, which relies on timestamps that begin with the
        // date in the same form as `today`.
        if (ts != entry.end() && ts->is_string() &&
            std::string_view(ts->get_ref<const std::string&>()).starts_with(today)) {
            ++today_count;
        }
    }

    json out = json::object();
    out["total_spend_usd"] = round_to(total_spend, 6);
    out["total_limit_usd"] = round_to(total_limit, 6);
    out["active_agents"] = active;
    out["total_agents"] = count;
    out["requests_today"] = today_count;
    out["by_provider"] = std::move(by_provider);
    out["recent_logs"] = std::move(recent);
    return out;
}

json dashboard_summary() {
    json agents = store::list_agents();
    json logs = store::list_logs(std::nullopt, SUMMARY_LOG_WINDOW);
    return summarize(agents, logs, utc_today());
}

namespace {

/// The masked record with what the agent's calls in flight hold (known to this process only).
json agent_read(const json& agent) {
    json out = core::masked_agent(agent);
    // The held amount is added on top of the masked record because it comes from the pending
    // charges, not from the agent's stored fields.
    if (out.is_object()) out["held_usd"] = held_usd(text_or(agent, "id", ""));
    return out;
}

json masked_list(const json& agents) {
    json out = json::array();
    for (const json& a : agents) out.push_back(agent_read(a));
    return out;
}

Answer list_agents_route(Request&) {
    return Answer::json(200, masked_list(store::list_agents()));
}

Answer create_agent_route(Request& request) {
    require_management_key(request);
    core::AgentCreate body;
    try {
        body = core::AgentCreate::parse(request.body());
    } catch (const core::InvalidBody& e) {
        // A body that cannot be parsed answers 422; one that parses but breaks a creation rule
        // answers 400 below.
        throw Refusal(422, e.what());
    }
    if (auto refusal = core::creation_refusal(body)) throw Refusal(400, *refusal);
    // A base URL that was not given is passed to the store as JSON null.
    json base_url = body.base_url ? json(*body.base_url) : json();
    json agent = store::create_agent(body.name, body.provider, body.api_key, body.limit_usd,
                                     body.period, base_url, body.budget_members());
    return Answer::json(201, core::masked_agent(agent));
}

Answer get_agent_route(Request& request) {
    auto agent = store::get_agent(request.param("agent_id"));
    if (!agent) throw Refusal(404, NO_SUCH_AGENT);
    return Answer::json(200, agent_read(*agent));
}

Answer update_agent_route(Request& request) {
    require_management_key(request);
    core::AgentUpdate body;
    try {
        body = core::AgentUpdate::parse(request.body());
    } catch (const core::InvalidBody& e) {
        throw Refusal(422, e.what());
    }
    // The body is parsed before the agent is looked up, so an invalid body for an unknown id
    // answers 422, not 404.
    auto agent = store::update_agent(request.param("agent_id"), body.updates());
    if (!agent) throw Refusal(404, NO_SUCH_AGENT);
    return Answer::json(200, core::masked_agent(*agent));
}

Answer delete_agent_route(Request& request) {
    require_management_key(request);
    if (!store::delete_agent(request.param("agent_id"))) throw Refusal(404, NO_SUCH_AGENT);
    return Answer::json(200, json{{"success", true}});
}

Answer all_logs_route(Request&) {
    return Answer::json(200, store::list_logs(std::nullopt, LOG_PAGE));
}

Answer agent_logs_route(Request& request) {
    // The agent itself is not looked up here, so this handler raises no 404 of its own for an
    // unknown id.
    return Answer::json(200, store::list_logs(request.param("agent_id"), LOG_PAGE));
}

Answer dashboard_route(Request&) {
    return Answer::json(200, dashboard_summary());
}

}  // namespace

// The placeholder in braces has to match the name the handlers pass to request.param().
void register_management_routes(Router& router) {
    router.add_sync("GET", "/agents", list_agents_route);
    router.add_sync("POST", "/agents", create_agent_route);
    router.add_sync("GET", "/agents/{agent_id}", get_agent_route);
    router.add_sync("PUT", "/agents/{agent_id}", update_agent_route);
    router.add_sync("DELETE", "/agents/{agent_id}", delete_agent_route);
    router.add_sync("GET", "/logs", all_logs_route);
    router.add_sync("GET", "/agents/{agent_id}/logs", agent_logs_route);
    router.add_sync("GET", "/dashboard", dashboard_route);
}

}  // namespace tollvane::proxy
