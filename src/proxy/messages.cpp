#include "proxy/messages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tollvane::proxy {

namespace {

constexpr std::string_view DATA_PREFIX = "data: ";

/// A token count from an answer: set numbers as whole numbers (fractions dropped), anything else
/// 0. A negative count would credit the agent, so it counts as 0.
std::int64_t token_count(const json& v) {
    if (!is_set(v) || !v.is_number()) return 0;
    if (v.is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(
            v.get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
    }
    if (v.is_number_integer()) return std::max<std::int64_t>(v.get<std::int64_t>(), 0);
    double d = std::trunc(v.get<double>());
    if (!(d > 0.0)) return 0;
    if (d >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(d);
}

/// `obj[name]` when `obj` is an object holding it, else null.
const json& member(const json& obj, const char* name) {
    static const json NONE;
    if (!obj.is_object()) return NONE;
    auto it = obj.find(name);
    return it == obj.end() ? NONE : *it;
}

void absorb_one(std::int64_t& count, const json& usage, const char* name) {
    const json& v = member(usage, name);
    if (is_set(v)) count = token_count(v);
}

/// A stop reason as log text: a string as it is, another set value in its JSON form.
std::optional<std::string> stop_text(const json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace

AnthropicUsage anthropic_usage(const json& usage) {
    AnthropicUsage out;
    out.input = token_count(member(usage, "input_tokens"));
    out.output = token_count(member(usage, "output_tokens"));
    out.cache_read = token_count(member(usage, "cache_read_input_tokens"));
    out.cache_creation = token_count(member(usage, "cache_creation_input_tokens"));
    return out;
}

void absorb_usage(AnthropicUsage& counts, const json& usage) {
    absorb_one(counts.input, usage, "input_tokens");
    absorb_one(counts.output, usage, "output_tokens");
    absorb_one(counts.cache_read, usage, "cache_read_input_tokens");
    absorb_one(counts.cache_creation, usage, "cache_creation_input_tokens");
}

void AnthropicStreamTracker::on_line(std::string_view line) {
    if (!line.starts_with(DATA_PREFIX)) return;
    json event = parse_json_or_discarded(line.substr(DATA_PREFIX.size()));
    if (event.is_discarded() || !event.is_object()) return;

    const json& message = member(event, "message");
    if (member(message, "usage").is_object()) absorb_usage(usage_, message["usage"]);
    const json& usage = member(event, "usage");
    if (usage.is_object()) absorb_usage(usage_, usage);
    const json& stop = member(member(event, "delta"), "stop_reason");
    if (is_set(stop)) stop_reason_ = stop_text(stop);
}

std::vector<std::pair<std::string, std::string>> anthropic_upstream_headers(
    std::string_view agent_key, std::optional<std::string_view> client_version,
    std::optional<std::string_view> client_beta) {
    std::vector<std::pair<std::string, std::string>> h;
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("x-api-key", std::string(agent_key));
    bool version_set = client_version && !client_version->empty();
    h.emplace_back("anthropic-version",
                   std::string(version_set ? *client_version : ANTHROPIC_VERSION_DEFAULT));
    if (client_beta && !client_beta->empty()) {
        h.emplace_back("anthropic-beta", std::string(*client_beta));
    }
    return h;
}

}  // namespace tollvane::proxy
