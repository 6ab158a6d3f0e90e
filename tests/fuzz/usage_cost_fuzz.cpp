// The usage readers of every route and the cost of a call: one JSON document
// {"model", "usage", "custom_pricing", "cache_read_mult"} is read as each route reads a usage
// object and priced as the charge prices it. Counts are never negative, and a cost is a finite
// amount that is not negative, or a PricingError for a custom price that cannot be used. The
// document is read as every stored record is, which must give what the JSON library gives.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "pricing/pricing.hpp"
#include "core/charge.hpp"
#include "proxy/messages.hpp"
#include "proxy/proxied_route.hpp"
#include "proxy/responses.hpp"

using namespace tollvane;

namespace {

void check_cost(const std::string& model, std::int64_t in, std::int64_t out, std::int64_t read,
                std::int64_t write, std::optional<double> mult) {
    try {
        double cost = pricing::calc_cost_usd(model, in, out, read, write, mult);
        fuzz::check(std::isfinite(cost) && cost >= 0.0, "a cost that is not a finite amount >= 0");
        pricing::Rate rate = pricing::resolve_rate(model);
        fuzz::check(rate.source == "custom" || rate.source == "default" || rate.source == "fallback",
                    "an unknown rate source");
        (void)pricing::governing_key(model);
    } catch (const pricing::PricingError&) {
    }
}

/// The same values of the same types in the same order (1 and 1u compare equal as values).
bool same(const json& a, const json& b) {
    if (a.type() != b.type() || a.size() != b.size()) return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(*x, *y)) return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    }
    if (a.is_discarded()) return true;
    return a.dump(-1, ' ', false, json::error_handler_t::replace) ==
           b.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::temp_store();
    static json last_custom = json::object();

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json doc = parse_json_or_discarded(text);
    fuzz::check(same(doc, json::parse(text.begin(), text.end(), nullptr, false)),
                "a text read otherwise than the JSON library reads it");
    if (doc.is_discarded() || !doc.is_object()) return 0;
    const json& usage = proxy::detail::member_of(doc, "usage");

    proxy::ResponsesUsage r = proxy::responses_usage(usage);
    fuzz::check(r.input >= 0 && r.output >= 0 && r.cached >= 0, "negative Responses count");
    proxy::AnthropicUsage a = proxy::anthropic_usage(usage);
    proxy::absorb_usage(a, usage);
    fuzz::check(a.input >= 0 && a.output >= 0 && a.cache_read >= 0 && a.cache_creation >= 0,
                "negative messages count");
    for (const char* name : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
        fuzz::check(proxy::detail::token_count(proxy::detail::member_of(usage, name)) >= 0,
                    "negative token count");
    }
    (void)core::reported_cost_of(usage);

    const json& custom = proxy::detail::member_of(doc, "custom_pricing");
    if (custom.is_object() && custom != last_custom) {
        store::save_custom_pricing(custom);
        last_custom = custom;
    }
    const json& model_value = proxy::detail::member_of(doc, "model");
    const std::string model = model_value.is_string() ? model_value.get<std::string>() : "gpt-4o";
    std::optional<double> mult;
    if (const json& m = proxy::detail::member_of(doc, "cache_read_mult"); m.is_number()) {
        mult = m.get<double>();
        if (!std::isfinite(*mult) || *mult < 0.0) mult.reset();  // the routes pass constants
    }
    check_cost(model, r.input, r.output, r.cached, 0, mult);
    check_cost(model, a.input, a.output, a.cache_read, a.cache_creation, std::nullopt);
    return 0;
}
