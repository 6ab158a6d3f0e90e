#include "proxy/management.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <utility>

#include "common/clock.hpp"
#include "common/money.hpp"
#include "core/providers.hpp"
#include "proxy/routes.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace {

constexpr std::string_view STATUSES[] = {"active", "paused", "limit_reached"};
/// How many of the newest log entries the summary looks at, and how many it lists.
constexpr int SUMMARY_LOG_WINDOW = 1000;
constexpr std::size_t RECENT_LOGS = 10;
/// How many entries the log routes answer with.
constexpr int LOG_PAGE = 200;

std::string join_quoted(auto&& names) {
    std::string out;
    for (std::string_view n : names) {
        if (!out.empty()) out += ", ";
        out += "'";
        out += n;
        out += "'";
    }
    return out;
}

/// Reads one body member against its declared type, collecting problems instead of stopping at
/// the first, so a client fixes its body in one round.
class BodyReader {
  public:
    explicit BodyReader(std::string_view text) : body_(parse_json_or_discarded(text)) {
        if (body_.is_discarded()) {
            problems_.push_back("the body is not valid JSON");
        } else if (!body_.is_object()) {
            problems_.push_back("the body must be a JSON object");
        }
    }

    bool usable() const { return body_.is_object(); }

    /// The member, or nothing when it is absent or null (a missing required one is a problem).
    const json* member(const char* name, bool required) {
        if (!usable()) return nullptr;
        auto it = body_.find(name);
        if (it == body_.end() || it->is_null()) {
            if (required) problems_.push_back(std::string(name) + " is required");
            return nullptr;
        }
        return &*it;
    }

    std::optional<std::string> text(const char* name, bool required) {
        const json* v = member(name, required);
        if (v == nullptr) return std::nullopt;
        if (!v->is_string()) {
            problems_.push_back(std::string(name) + " must be a text");
            return std::nullopt;
        }
        return v->get<std::string>();
    }

    std::optional<std::string> one_of(const char* name, bool required, auto&& allowed) {
        std::optional<std::string> v = text(name, required);
        if (!v) return v;
        for (std::string_view a : allowed) {
            if (*v == a) return v;
        }
        problems_.push_back(std::string(name) + " must be one of " + join_quoted(allowed));
        return std::nullopt;
    }

    std::optional<double> positive_number(const char* name, bool required) {
        const json* v = member(name, required);
        if (v == nullptr) return std::nullopt;
        if (!v->is_number()) {
            problems_.push_back(std::string(name) + " must be a number");
            return std::nullopt;
        }
        double d = v->get<double>();
        if (!(d > 0.0)) {
            problems_.push_back(std::string(name) + " must be greater than 0");
            return std::nullopt;
        }
        return d;
    }

    void finish() {
        if (!problems_.empty()) throw InvalidBody(std::move(problems_));
    }

  private:
    json body_;
    std::vector<std::string> problems_;
};

std::string problems_text(const std::vector<std::string>& problems) {
    std::string out = "Invalid request body: ";
    for (std::size_t i = 0; i < problems.size(); ++i) {
        if (i > 0) out += "; ";
        out += problems[i];
    }
    out += ".";
    return out;
}

double number_or_zero(const json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

/// Byte offset of the code point that starts `n` code points into `s` (UTF-8).
std::size_t code_point_offset(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        --n;
    }
    return i;
}

std::size_t code_point_count(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

InvalidBody::InvalidBody(std::vector<std::string> problems)
    : std::runtime_error(problems_text(problems)), problems_(std::move(problems)) {}

AgentCreate AgentCreate::parse(std::string_view body) {
    BodyReader r(body);
    AgentCreate out;
    auto name = r.text("name", true);
    auto provider = r.text("provider", true);
    auto api_key = r.text("api_key", true);
    auto base_url = r.text("base_url", false);
    auto limit = r.positive_number("limit_usd", true);
    auto period = r.one_of("period", false, store::PERIODS);
    r.finish();
    out.name = std::move(*name);
    out.provider = std::move(*provider);
    out.api_key = std::move(*api_key);
    out.base_url = std::move(base_url);
    out.limit_usd = *limit;
    if (period) out.period = std::move(*period);
    return out;
}

AgentUpdate AgentUpdate::parse(std::string_view body) {
    BodyReader r(body);
    AgentUpdate out;
    out.name = r.text("name", false);
    out.status = r.one_of("status", false, STATUSES);
    out.limit_usd = r.positive_number("limit_usd", false);
    out.period = r.one_of("period", false, store::PERIODS);
    out.base_url = r.text("base_url", false);
    r.finish();
    return out;
}

json AgentUpdate::updates() const {
    json u = json::object();
    if (name) u["name"] = *name;
    if (status) u["status"] = *status;
    if (limit_usd) u["limit_usd"] = *limit_usd;
    if (period) u["period"] = *period;
    if (base_url) u["base_url"] = *base_url;
    return u;
}

const std::vector<std::string_view>& agent_provider_names() {
    static const std::vector<std::string_view> names = {"openai",   "anthropic",  "gemini", "groq",
                                                        "deepseek", "openrouter", "custom"};
    return names;
}

std::string unknown_provider_message(std::string_view provider) {
    return "Unknown provider '" + std::string(provider) + "'. Valid: [" +
           join_quoted(agent_provider_names()) + "]";
}

const std::string_view CUSTOM_BASE_URL_MESSAGE =
    "A custom provider needs its base URL, e.g. https://api.deepseek.com/v1";

std::optional<std::string> creation_refusal(const AgentCreate& body) {
    const auto& names = agent_provider_names();
    if (std::find(names.begin(), names.end(), body.provider) == names.end()) {
        return unknown_provider_message(body.provider);
    }
    if (body.provider == "custom") {
        const std::string url = body.base_url.value_or("");
        bool blank = std::all_of(url.begin(), url.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        if (blank) return std::string(CUSTOM_BASE_URL_MESSAGE);
    }
    return std::nullopt;
}

std::string mask_key(const json& key) {
    static const std::string HIDDEN = "\u2022\u2022\u2022\u2022";
    if (!key.is_string()) return HIDDEN;
    std::string_view k = key.get_ref<const std::string&>();
    std::size_t n = code_point_count(k);
    if (n <= 8) return HIDDEN;
    std::size_t head = code_point_offset(k, 4);
    std::size_t tail = code_point_offset(k, n - 4);
    return std::string(k.substr(0, head)) + "\u2026" + std::string(k.substr(tail));
}

json masked_agent(const json& agent) {
    json out = agent;
    if (!out.is_object()) return out;
    out["api_key"] = mask_key(agent.contains("api_key") ? agent["api_key"] : json());
    return out;
}

json summarize(const json& agents, const json& newest_logs, std::string_view today) {
    double total_spend = 0.0;
    double total_limit = 0.0;
    std::int64_t active = 0;
    std::int64_t count = 0;
    json by_provider = json::object();
    for (const json& a : agents) {
        if (!a.is_object()) continue;
        ++count;
        double spent = number_or_zero(a, "spent_usd");
        total_spend += spent;
        total_limit += number_or_zero(a, "limit_usd");
        auto status = a.find("status");
        if (status != a.end() && status->is_string() && *status == "active") ++active;
        auto p = a.find("provider");
        std::string provider = p != a.end() && p->is_string() ? p->get<std::string>() : "";
        json& slot = by_provider[provider];
        if (slot.is_null()) slot = {{"spend_usd", 0.0}, {"agent_count", 0}};
        slot["spend_usd"] = round_to(slot["spend_usd"].get<double>() + spent, 6);
        slot["agent_count"] = slot["agent_count"].get<std::int64_t>() + 1;
    }

    std::int64_t today_count = 0;
    json recent = json::array();
    for (const json& entry : newest_logs) {
        if (recent.size() < RECENT_LOGS) recent.push_back(entry);
        if (!entry.is_object()) continue;
        auto ts = entry.find("timestamp");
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

json masked_list(const json& agents) {
    json out = json::array();
    for (const json& a : agents) out.push_back(masked_agent(a));
    return out;
}

Answer list_agents_route(Request&) {
    return Answer::json(200, masked_list(store::list_agents()));
}

Answer create_agent_route(Request& request) {
    require_local_auth(request);
    AgentCreate body;
    try {
        body = AgentCreate::parse(request.body());
    } catch (const InvalidBody& e) {
        throw Refusal(422, e.what());
    }
    if (auto refusal = creation_refusal(body)) throw Refusal(400, *refusal);
    json base_url = body.base_url ? json(*body.base_url) : json();
    json agent = store::create_agent(body.name, body.provider, body.api_key, body.limit_usd,
                                     body.period, base_url);
    return Answer::json(201, masked_agent(agent));
}

Answer get_agent_route(Request& request) {
    auto agent = store::get_agent(request.param("agent_id"));
    if (!agent) throw Refusal(404, NO_SUCH_AGENT);
    return Answer::json(200, masked_agent(*agent));
}

Answer update_agent_route(Request& request) {
    require_local_auth(request);
    AgentUpdate body;
    try {
        body = AgentUpdate::parse(request.body());
    } catch (const InvalidBody& e) {
        throw Refusal(422, e.what());
    }
    auto agent = store::update_agent(request.param("agent_id"), body.updates());
    if (!agent) throw Refusal(404, NO_SUCH_AGENT);
    return Answer::json(200, masked_agent(*agent));
}

Answer delete_agent_route(Request& request) {
    require_local_auth(request);
    if (!store::delete_agent(request.param("agent_id"))) throw Refusal(404, NO_SUCH_AGENT);
    return Answer::json(200, json{{"success", true}});
}

Answer all_logs_route(Request&) {
    return Answer::json(200, store::list_logs(std::nullopt, LOG_PAGE));
}

Answer agent_logs_route(Request& request) {
    return Answer::json(200, store::list_logs(request.param("agent_id"), LOG_PAGE));
}

Answer dashboard_route(Request&) {
    return Answer::json(200, dashboard_summary());
}

}  // namespace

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
