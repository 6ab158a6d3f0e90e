#include "proxy/responses.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tollvane::proxy {

namespace {

constexpr std::string_view DATA_PREFIX = "data: ";
constexpr std::string_view FINAL_EVENTS[] = {"response.completed", "response.incomplete",
                                             "response.failed"};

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

std::string_view trim(std::string_view s) {
    constexpr std::string_view WS = " \t\r\n\f\v";
    std::size_t b = s.find_first_not_of(WS);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(WS) - b + 1);
}

/// `obj[name]` when `obj` is an object holding it, else null.
const json& member(const json& obj, const char* name) {
    static const json NONE;
    if (!obj.is_object()) return NONE;
    auto it = obj.find(name);
    return it == obj.end() ? NONE : *it;
}

}  // namespace

ResponsesUsage responses_usage(const json& usage) {
    ResponsesUsage out;
    std::int64_t total = token_count(member(usage, "input_tokens"));
    std::int64_t cached =
        token_count(member(member(usage, "input_tokens_details"), "cached_tokens"));
    cached = std::clamp<std::int64_t>(cached, 0, total);
    out.input = total - cached;
    out.output = token_count(member(usage, "output_tokens"));
    out.cached = cached;
    return out;
}

void ResponsesStreamTracker::on_line(std::string_view line) {
    if (!line.starts_with(DATA_PREFIX)) return;
    std::string_view payload = trim(line.substr(DATA_PREFIX.size()));
    if (payload == "[DONE]") return;
    json event = parse_json_or_discarded(payload);
    if (event.is_discarded()) return;

    const json& type_value = member(event, "type");
    std::string type = is_set(type_value) && type_value.is_string() ? type_value.get<std::string>()
                                                                    : std::string();
    if (std::find(std::begin(FINAL_EVENTS), std::end(FINAL_EVENTS), type) ==
        std::end(FINAL_EVENTS)) {
        return;
    }

    const json& response = member(event, "response");
    const json& usage = member(response, "usage");
    if (is_set(usage)) {
        usage_ = responses_usage(usage);
        completed_ = true;
    }
    const json& status = member(response, "status");
    if (is_set(status) && status.is_string()) {
        stop_reason_ = status.get<std::string>();
    } else {
        stop_reason_ = type.substr(type.find('.') + 1);
    }
}

}  // namespace tollvane::proxy
