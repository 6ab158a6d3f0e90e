/*
 * Answers the dashboard page's API calls. handle_api() passes a request to route(), which matches
 * the path first and the method second, then calls a handler that reads or changes the store and
 * builds the reply: JSON, or CSV for the export. Handlers check their input before they write, and
 * refuse by throwing a Refusal from any depth; handle_api() turns that, and store or other
 * standard errors, into a JSON body with a "detail" text. Agent records go out through
 * agent_view(), so the page gets the same added members from each route. The one piece of state
 * kept here is the mutex around edits of the custom price map.
 */
#include "dashboard/api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "core/agents.hpp"
#include "core/providers.hpp"
#include "dashboard/autostart.hpp"
#include "dashboard/csv_export.hpp"
#include "dashboard/proxy_reads.hpp"
#include "pricing/pricing.hpp"
#include "store/storage.hpp"

namespace tollvane::dashboard::detail {
namespace {

namespace store = tollvane::store;
namespace pricing = tollvane::pricing;

// SQLite's result codes for a database held by another writer.
constexpr int SQLITE_BUSY_CODE = 5;
constexpr int SQLITE_LOCKED_CODE = 6;

// Page sizes of the request log: the first applies when "limit" is absent or empty, the second is
// the largest "limit" accepted.
constexpr int DEFAULT_PAGE = 50;
constexpr int MAX_PAGE = 500;
// Longest key a custom price may have, measured after trimming. The refusal in save_price() spells
// the figure out, so the two have to change together.
constexpr std::size_t MAX_MODEL_NAME = 200;

// A refusal the page shows as it stands.
struct Refusal {
    // Becomes the HTTP status of the reply. The struct does not derive from std::exception, so a
    // handler for standard exceptions lets it pass and handle_api() needs its own catch for it.
    unsigned status;
    std::string message;
    std::string allow = {};  ///< the methods a 405 names
};

// Never returns, and callers lean on that: after "if (!changed) refuse(...)" they dereference the
// value with no else branch, and functions with a return type may end on this call.
[[noreturn]] void refuse(unsigned status, std::string message) {
    throw Refusal{status, std::move(message)};
}

// Compact output with non-ASCII characters left as UTF-8. The replace handler puts U+FFFD in place
// of invalid UTF-8 bytes; with the default handler, one broken byte in a stored name or log row
// would make dump() throw and the whole reply would be lost.
std::string dump(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

ApiReply json_reply(const json& body, unsigned status = 200) {
    ApiReply r;
    r.status = status;
    r.body = dump(body);
    return r;
}

bool is_period(std::string_view p) {
    return std::find(store::PERIODS.begin(), store::PERIODS.end(), p) != store::PERIODS.end();
}

// Gives handlers a JSON object or does not return. An array or a bare number parses but is still
// refused, because the handlers look members up by name.
json parse_body(const ApiRequest& req) {
    json body = parse_json_or_discarded(req.body);
    if (body.is_discarded()) refuse(400, "The request body is not valid JSON.");
    if (!body.is_object()) refuse(400, "The request body must be a JSON object.");
    return body;
}

// A member that is absent or null counts as not sent.
const json* member(const json& body, const char* key) {
    // The pointer returned points into `body`, so it holds only while the caller keeps that object
    // alive and unchanged.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string checked_period(const json& v) {
    // The type test has to come first: get<std::string>() throws on a value that is not a string,
    // and the page would then see an unexpected error (500) instead of this 422.
    if (!v.is_string() || !is_period(v.get<std::string>()))
        refuse(422, "The period must be one of total, daily, weekly or monthly.");
    return v.get<std::string>();
}

// An empty "agent_id" counts as no filter, the same as leaving the parameter out.
std::optional<std::string> agent_filter(const ApiRequest& req) {
    auto it = req.query.find("agent_id");
    if (it == req.query.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// Reads a whole number from the query; `lo` and `hi` are both allowed values. An absent or empty
// parameter gives `fallback`, which is not itself checked against the range.
int int_param(const ApiRequest& req, const char* name, int fallback, int lo, int hi) {
    auto it = req.query.find(name);
    if (it == req.query.end() || it->second.empty()) return fallback;
    int v = 0;
    const auto& s = it->second;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be consumed, so "50abc" is refused although from_chars reads 50 from it.
    // " 50" and "+50" fail too, since from_chars skips neither blanks nor a plus sign, and a
    // number too big for int sets `ec`.
    if (ec != std::errc{} || p != s.data() + s.size() || v < lo || v > hi)
        refuse(422, std::string("The parameter '") + name + "' must be a whole number from " +
                        std::to_string(lo) + " to " + std::to_string(hi) + ".");
    return v;
}

// ---- Agents ----------------------------------------------------------------------------------

// What the proxy holds for each agent's calls in flight; empty when it cannot say.
using Holds = std::map<std::string, double>;

// The maximum output the agent's newest call was lowered to, or null when it was not lowered.
json last_trimmed_to(const std::string& agent_id) {
    json newest = store::list_logs(agent_id, 1);
    if (newest.empty()) return nullptr;
    const json& trimmed = member_of(newest[0], "output_trimmed_to");
    return trimmed.is_number() ? trimmed : json(nullptr);
}

// Builds the page's form of an agent: masked_agent()'s result plus four members taken from
// elsewhere. `seen` is an object keyed by agent id. With the default empty `holds`, "held_usd" is
// null, which means unknown or nothing reported rather than 0.
json agent_view(const json& agent, const json& seen, const Holds& holds = {}) {
    json v = core::masked_agent(agent);
    json last_seen = nullptr, requests = 0, held = nullptr, trimmed = nullptr;
    if (auto id = agent.find("id"); id != agent.end() && id->is_string()) {
        const std::string& agent_id = id->get_ref<const std::string&>();
        if (auto s = seen.find(agent_id); s != seen.end() && s->is_object()) {
            last_seen = s->value("last_seen", json(nullptr));
            requests = s->value("requests", json(0));
            // An agent that never made a call has no newest call to look at.
            trimmed = last_trimmed_to(agent_id);
        }
        if (auto h = holds.find(agent_id); h != holds.end()) held = h->second;
    }
    // These four are set even when nothing was found, so the page can rely on them: an agent with
    // no calls gets null, 0, null and null.
    v["last_seen"] = last_seen;
    v["requests"] = requests;
    v["held_usd"] = held;
    v["last_output_trimmed_to"] = trimmed;
    return v;
}

// Reads the last-seen table once for the whole list, but agent_view() still makes one log query
// for each agent found in it, so the cost grows with the number of agents in use.
json agent_views(const json& agents, const Holds& holds = {}) {
    json seen = store::last_seen_by_agent();
    json out = json::array();
    for (const auto& a : agents) out.push_back(agent_view(a, seen, holds));
    return out;
}

// The system this dashboard runs on: the page writes the connect lines in its shell's form.
constexpr const char* PLATFORM =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#else
    "linux";
#endif

// Collects what the page shows first in one reply. This is the route that asks for the holds of
// calls in flight; the agent routes leave "held_usd" null.
ApiReply overview(const ApiContext& ctx) {
    json out = json::object();
    out["platform"] = PLATFORM;
    out["proxy_port"] = ctx.proxy_port;
    out["local_key"] = ctx.local_key;
    out["providers"] = core::PROVIDER_NAMES;
    out["agents"] = agent_views(store::list_agents(), held_by_agent(ctx.proxy_port, ctx.local_key));
    out["settings"] = store::get_settings();
    out["requests_today"] = store::count_logs(std::nullopt, utc_today());
    out["total_requests"] = store::count_logs();
    // Shown as a banner until dismissed: the store was damaged and restored from a backup.
    const auto notice = store::restore_notice();
    out["store_notice"] = notice ? *notice : json(nullptr);
    return json_reply(out);
}

// The agent rules are the domain core's, the same as the management API's: this door adds only
// its own wording for a missing agent and the key change, which the page offers on an edit.
ApiReply create_agent(const ApiRequest& req) {
    const json body = parse_body(req);
    core::AgentCreate agent;
    try {
        agent = core::AgentCreate::read(body);
    } catch (const core::InvalidBody& e) {
        // A body the core cannot read is a 422 with the core's own text; a body that reads well
        // but breaks a creation rule is a 400 on the next check.
        refuse(422, e.what());
    }
    if (auto refusal = core::creation_refusal(agent)) refuse(400, *refusal);
    json created = store::create_agent(
        agent.name, agent.provider, agent.api_key, agent.limit_usd, agent.period,
        agent.base_url ? json(*agent.base_url) : json(nullptr), agent.budget_members());
    // The empty object stands for "never seen": a new agent has made no calls, so its view shows 0
    // requests without a store lookup.
    return json_reply(agent_view(created, json::object()), 201);
}

ApiReply update_agent(const std::string& id, const ApiRequest& req) {
    const json body = parse_body(req);
    core::AgentUpdate update;
    try {
        update = core::AgentUpdate::read(body);
    } catch (const core::InvalidBody& e) {
        refuse(422, e.what());
    }
    json updates = update.updates();
    // The key is handled apart from the members AgentUpdate reads. Absent, null and blank all
    // leave "api_key" out of `updates`; a value of another type is refused, not ignored.
    if (const json* key = member(body, "api_key")) {
        if (!key->is_string()) refuse(422, "Invalid request body: api_key must be a text.");
        // A blank key field means "keep the key I have".
        if (!trim(key->get_ref<const std::string&>()).empty()) updates["api_key"] = *key;
    }
    auto changed = store::update_agent(id, updates);
    // The store's own answer decides whether the agent exists. Looking it up beforehand would
    // leave a gap in which another request could delete it.
    if (!changed) refuse(404, "No such agent — it may have been deleted.");
    return json_reply(agent_view(*changed, store::last_seen_by_agent()));
}

// ---- Account cap -----------------------------------------------------------------------------

ApiReply set_cap(const ApiRequest& req) {
    json body = parse_body(req);
    json limit = nullptr;
    if (const json* l = member(body, "limit_usd")) {
        if (!l->is_number()) refuse(422, "The account cap must be a number of dollars above 0.");
        double x = l->get<double>();
        if (!std::isfinite(x) || x < 0)
            refuse(422, "The account cap must be a number of dollars above 0.");
        // A limit of 0 leaves `limit` null, so the store receives the same value as when
        // "limit_usd" is absent or null. A limit of 25 is passed on as 25.0.
        if (x > 0) limit = x;
    }
    // Leaving the period out selects monthly; it does not keep the period now in force. A caller
    // that changes only the amount has to send the period along.
    std::string period = member(body, "period") ? checked_period(body["period"]) : "monthly";
    // Stays null when the request does not mention it, which lets the store tell "not sent" from
    // an explicit false.
    json hard_limit = nullptr;
    if (const json* h = member(body, "hard_limit")) {
        if (!h->is_boolean()) refuse(422, "Say \"hard_limit\": true or false.");
        hard_limit = *h;
    }
    // Roll an ended period over first, so the spend shown on the page is the spend kept.
    store::get_settings();
    return json_reply(store::set_global_cap(limit, period, hard_limit));
}

// ---- Pricing ---------------------------------------------------------------------------------

std::mutex& pricing_edit_mutex() {
    static std::mutex m;
    return m;
}

// Keeps a number in its stored JSON form and turns anything else into null, so a damaged entry can
// still be listed.
json rate_number(const json& v) {
    if (v.is_number()) return v;
    return nullptr;
}

// Lists the models seen with the rate that bills each, then the custom entries as stored. Both
// price edits return this too, so the page refreshes from their reply. It does not take the edit
// mutex, and the edits call it after releasing theirs.
ApiReply pricing_overview() {
    json rows = json::array();
    for (const auto& model : store::models_seen()) {
        json row = json::object();
        row["model"] = model;
        auto [key, source] = pricing::governing_key(model);
        row["key"] = key ? json(*key) : json(nullptr);
        row["source"] = source;
        // Caught per model, so one unusable custom price marks its own row and the rest of the
        // list still goes out. A row has either both rates and a null "error", or two null rates
        // and a text.
        try {
            pricing::Rate r = pricing::resolve_rate(model);
            row["input"] = r.input;
            row["output"] = r.output;
            row["error"] = nullptr;
        } catch (const pricing::PricingError&) {
            row["input"] = nullptr;
            row["output"] = nullptr;
            row["error"] =
                "The custom price that bills this model is not a pair of numbers — "
                "save a new one.";
        }
        rows.push_back(std::move(row));
    }
    json custom = json::array();
    auto map = store::get_custom_pricing();
    if (map && map->is_object()) {
        for (const auto& [k, v] : map->items()) {
            json entry = json::object();
            entry["key"] = k;
            // Tested before v[0] and v[1] are read, since they exist only in an array of two or
            // more. A stored [0.01, "x"] gives input 0.01, output null and valid false; a stored
            // [0.01] gives null for both and valid false.
            bool pair = v.is_array() && v.size() >= 2;
            entry["input"] = pair ? rate_number(v[0]) : json(nullptr);
            entry["output"] = pair ? rate_number(v[1]) : json(nullptr);
            entry["valid"] = pair && v[0].is_number() && v[1].is_number();
            custom.push_back(std::move(entry));
        }
    }
    json out = json::object();
    out["models"] = std::move(rows);
    out["custom"] = std::move(custom);
    out["fallback_models"] = store::models_with_pricing("fallback");
    out["unmetered_models"] = store::models_with_pricing("unmetered");
    out["estimated_models"] = store::models_with_pricing("estimated");
    out["fallback_rate"] = {pricing::DEFAULT_RATE.input, pricing::DEFAULT_RATE.output};
    return json_reply(out);
}

// Reads one required price. `what` opens the refusal text, as in "The input price must be a
// number...". Zero is accepted, for a model that costs nothing.
double rate_value(const json& body, const char* key, const char* what) {
    const json* v = member(body, key);
    if (!v || !v->is_number())
        refuse(422, std::string(what) + " must be a number of dollars per 1,000 tokens.");
    double x = v->get<double>();
    if (!std::isfinite(x) || x < 0)
        refuse(422,
               std::string(what) + " must be a number of dollars per 1,000 tokens, 0 or more.");
    return x;
}

ApiReply save_price(const ApiRequest& req) {
    json body = parse_body(req);
    const json* k = member(body, "key");
    if (!k || !k->is_string() || trim(k->get_ref<const std::string&>()).empty())
        refuse(422, "Name the model or model family the price is for.");
    // The trimmed name is what gets stored, so " gpt-4o " and "gpt-4o" set the same entry; saving
    // under an existing name replaces its price.
    const std::string key(trim(k->get_ref<const std::string&>()));
    if (key.size() > MAX_MODEL_NAME)
        refuse(422, "The model name is too long (at most 200 characters).");
    double input = rate_value(body, "input", "The input price");
    double output = rate_value(body, "output", "The output price");
    {
        // Held from reading the map until it is saved. Both prices were checked above, so a
        // refused request neither waits for the lock nor touches the map.
        std::lock_guard lock(pricing_edit_mutex());
        json map = *store::get_custom_pricing();  // a copy: the cached map is shared
        if (!map.is_object()) map = json::object();
        map[key] = json::array({input, output});
        // Saves the complete map, not just the new entry, so whatever is missing from the copy is
        // gone from the custom prices afterwards.
        store::save_custom_pricing(map);
    }
    return pricing_overview();
}

ApiReply delete_price(const ApiRequest& req) {
    auto it = req.query.find("key");
    // The key is matched exactly as sent, without the trimming save_price() does, so an entry
    // stored with blanks around its name can still be named and removed.
    if (it == req.query.end() || it->second.empty()) refuse(422, "Name the price to remove.");
    {
        std::lock_guard lock(pricing_edit_mutex());
        json map = *store::get_custom_pricing();
        // Checked under the lock, so of two requests removing the same price the second gets the
        // 404. refuse() throws here, and the lock guard releases the mutex as the exception leaves
        // the block.
        if (!map.is_object() || !map.contains(it->second))
            refuse(404, "There is no custom price for '" + it->second + "'.");
        map.erase(it->second);
        store::save_custom_pricing(map);
    }
    return pricing_overview();
}

// ---- Management key ----------------------------------------------------------------------------

ApiReply management_key_view() {
    const core::ManagementKey k = core::management_key();
    json out = json::object();
    out["key"] = k.key;
    out["from_environment"] = k.from_environment;
    out["environment_ignored"] = k.environment_ignored;
    out["variable"] = core::MANAGEMENT_KEY_VARIABLE;
    return json_reply(out);
}

// ---- Start at login ----------------------------------------------------------------------------

json autostart_view() {
    AutostartStatus st = autostart_status();
    json out = json::object();
    out["enabled"] = st.enabled;
    // An empty command becomes null, so the page can tell "no command" from a text to show.
    out["command"] = st.command.empty() ? json(nullptr) : json(st.command);
    out["this_program"] = st.this_program;
    out["location"] = st.location;
#ifdef TOLLVANE_PACKAGED
    // Fixed when the program is built: a build with TOLLVANE_PACKAGED defined reports false.
    out["development_build"] = false;
#else
    out["development_build"] = true;
#endif
    return out;
}

ApiReply set_autostart_from(const ApiRequest& req) {
    json body = parse_body(req);
    auto it = body.find("enabled");
    // Looked up directly rather than through member(), because the value is required: absent, null
    // and 0 are all refused, and nothing is switched on a guess.
    if (it == body.end() || !it->is_boolean()) refuse(422, "Say \"enabled\": true or false.");
    set_autostart(it->get<bool>());
    // Reads the state again after the change, so the reply shows what the system now reports
    // rather than what was asked for.
    return json_reply(autostart_view());
}

// ---- History ---------------------------------------------------------------------------------

ApiReply logs_page(const ApiRequest& req) {
    auto agent = agent_filter(req);
    int limit = int_param(req, "limit", DEFAULT_PAGE, 1, MAX_PAGE);
    int offset = int_param(req, "offset", 0, 0, store::MAX_LOGS);
    // list_logs() takes a count but no offset, so the rows before the page are fetched and
    // dropped. With offset 100 and limit 50 it asks for 150 rows and the loop below returns those
    // at index 100 to 149. Later pages therefore cost more.
    json rows = store::list_logs(agent, offset + limit);
    json entries = json::array();
    // An offset at or past the number of rows skips the loop and gives an empty page, not an
    // error.
    for (std::size_t i = static_cast<std::size_t>(offset); i < rows.size(); ++i)
        entries.push_back(std::move(rows[i]));
    json out = json::object();
    out["entries"] = std::move(entries);
    // Counts under the same filter but not just this page, so the page can work out how many more
    // there are.
    out["total"] = store::count_logs(agent);
    out["offset"] = offset;
    out["limit"] = limit;
    return json_reply(out);
}

ApiReply history(const ApiRequest& req) {
    auto agent = agent_filter(req);
    json out = json::object();
    out["spend_by_day"] = store::spend_by_day(agent);
    out["spend_by_model"] = store::spend_by_model(agent);
    out["requests_today"] = store::count_logs(agent, utc_today());
    out["total_requests"] = store::count_logs(agent);
    return json_reply(out);
}

ApiReply export_csv(const ApiRequest& req) {
    auto agent = agent_filter(req);
    // Maps agent id to name for the CSV writer. It is built from the agents that exist now, so a
    // row of a deleted agent finds no name here.
    json names = json::object();
    for (const auto& a : store::list_agents())
        if (a.contains("id") && a["id"].is_string())
            names[a["id"].get<std::string>()] = a.value("name", "");
    ApiReply r;
    r.content_type = "text/csv; charset=utf-8";
    r.body = logs_to_csv(store::export_logs(agent, std::nullopt), names);
    // "attachment" makes the browser save the reply as a file instead of showing it, and the stamp
    // keeps exports made at different times apart.
    r.headers.emplace_back("Content-Disposition", "attachment; filename=\"tollvane-requests-" +
                                                      utc_file_stamp() + ".csv\"");
    return r;
}

// ---- Routing ---------------------------------------------------------------------------------

[[noreturn]] void not_allowed(const char* allow) {
    std::string methods = allow;
    for (auto pos = methods.find(" or "); pos != std::string::npos; pos = methods.find(" or "))
        methods.replace(pos, 4, ", ");
    throw Refusal{405, std::string("Method not allowed here; use ") + allow + ".", methods};
}

// Once a path matches, its block ends in a return or a throw, so a wrong method gives 405 and not
// the 404 at the end. A new block has to keep to this, or its requests fall through to the later
// routes.
ApiReply route(const ApiRequest& req, const ApiContext& ctx) {
    const auto& s = req.segments;
    const auto& m = req.method;
    // Matches the whole path: the number of segments must be equal, and "*" stands for any one
    // segment. {"agents", "*"} accepts agents/42 but neither agents nor agents/42/logs.
    auto is = [&](std::initializer_list<std::string_view> want) {
        if (s.size() != want.size()) return false;
        std::size_t i = 0;
        for (auto w : want) {
            if (w != "*" && s[i] != w) return false;
            ++i;
        }
        return true;
    };
    if (is({"overview"})) {
        if (m != "GET") not_allowed("GET");
        return overview(ctx);
    }
    if (is({"store-notice"})) {
        if (m != "DELETE") not_allowed("DELETE");
        store::dismiss_restore_notice();
        // The double braces make an object with one member: the JSON library reads a list of pairs
        // that each start with a string as an object.
        return json_reply({{"success", true}});
    }
    if (is({"agents"})) {
        if (m == "GET") return json_reply(agent_views(store::list_agents()));
        if (m == "POST") return create_agent(req);
        not_allowed("GET or POST");
    }
    // This and "resume-all" must stand before the {"agents", "*"} route, which would otherwise
    // take the word as an agent id.
    if (is({"agents", "pause-all"})) {
        if (m != "POST") not_allowed("POST");
        return json_reply({{"paused", store::pause_all_agents()}});
    }
    if (is({"agents", "resume-all"})) {
        if (m != "POST") not_allowed("POST");
        return json_reply({{"resumed", store::resume_all_agents()}});
    }
    if (is({"agents", "*"})) {
        const std::string& id = s[1];
        if (m == "GET") {
            auto a = store::get_agent(id);
            if (!a) refuse(404, "No such agent — it may have been deleted.");
            return json_reply(agent_view(*a, store::last_seen_by_agent()));
        }
        if (m == "PUT" || m == "PATCH") return update_agent(id, req);
        if (m == "DELETE") {
            if (!store::delete_agent(id)) refuse(404, "No such agent — it may have been deleted.");
            return json_reply({{"success", true}});
        }
        not_allowed("GET, PUT or DELETE");
    }
    if (is({"models"})) {
        if (m != "GET") not_allowed("GET");
        return json_reply(store::models_seen());
    }
    if (is({"settings"})) {
        if (m != "GET") not_allowed("GET");
        return json_reply(store::get_settings());
    }
    if (is({"settings", "cap"})) {
        if (m != "PUT") not_allowed("PUT");
        return set_cap(req);
    }
    if (is({"pricing"})) {
        if (m != "GET") not_allowed("GET");
        return pricing_overview();
    }
    if (is({"pricing", "custom"})) {
        if (m == "PUT") return save_price(req);
        if (m == "DELETE") return delete_price(req);
        not_allowed("PUT or DELETE");
    }
    if (is({"logs"})) {
        if (m != "GET") not_allowed("GET");
        return logs_page(req);
    }
    if (is({"history"})) {
        if (m != "GET") not_allowed("GET");
        return history(req);
    }
    if (is({"management-key"})) {
        if (m != "GET") not_allowed("GET");
        return management_key_view();
    }
    if (is({"autostart"})) {
        // Gives a failure to read or change the login entry its own text in a 500. A Refusal
        // thrown for a bad body is a different type and passes through this catch with its 422.
        try {
            if (m == "GET") return json_reply(autostart_view());
            if (m == "PUT") return set_autostart_from(req);
        } catch (const AutostartError& e) {
            refuse(500, e.what());
        }
        not_allowed("GET or PUT");
    }
    if (is({"export.csv"})) {
        if (m != "GET") not_allowed("GET");
        return export_csv(req);
    }
    refuse(404, "No such API route.");
}

}  // namespace

// The one entry point, and where errors become replies: a Refusal keeps its own status and text, a
// store error gives 503 or 500, and any other standard exception gives 500.
ApiReply handle_api(const ApiRequest& req, const ApiContext& ctx) {
    try {
        return route(req, ctx);
    } catch (const Refusal& r) {
        ApiReply reply = json_reply({{"detail", r.message}}, r.status);
        // Filled by not_allowed() alone, so the Allow header goes out with 405 replies and no
        // others.
        if (!r.allow.empty()) reply.headers.emplace_back("Allow", r.allow);
        return reply;
    } catch (const store::StoreError& e) {
        // A database held by another writer is a passing state, so it gets 503 and an invitation
        // to try again. Any other store error gets 500 with the store's own message.
        bool busy = e.code() == SQLITE_BUSY_CODE || e.code() == SQLITE_LOCKED_CODE;
        return json_reply(
            {{"detail", busy
                            ? std::string("The store is busy — another Tollvane process is "
                                          "writing. Nothing was changed; try again.")
                            : std::string("The store could not be read or written — ") + e.what()}},
            busy ? 503 : 500);
    } catch (const std::exception& e) {
        return json_reply({{"detail", std::string("Unexpected error — ") + e.what()}}, 500);
    }
}

}  // namespace tollvane::dashboard::detail
