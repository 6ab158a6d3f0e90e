/*
 * Prices one answered call from the counts and the cost read from the provider's answer.
 * reported_cost_of extracts the price a usage object states, and build_charge picks between a
 * price so reported and the model's rate. The label for calls without tokens is decided last, over
 * the pricing source already set.
 */
#include "core/charge.hpp"

#include "common/money.hpp"
#include "pricing/pricing.hpp"

namespace tollvane::core {

std::optional<double> reported_cost_of(const tollvane::json& usage) {
    if (!usage.is_object()) return std::nullopt;
    auto cost = usage.find("cost");
    if (cost == usage.end() || !cost->is_number()) return std::nullopt;
    double total = cost->get<double>();
    auto byok = usage.find("is_byok");
    if (byok != usage.end() && byok->is_boolean() && byok->get<bool>()) {
        auto details = usage.find("cost_details");
        if (details != usage.end() && details->is_object()) {
            auto upstream = details->find("upstream_inference_cost");
            if (upstream != details->end() && upstream->is_number()) {
                // With cost 0.01 and upstream_inference_cost 0.2 the call counts as 0.21.
                total += upstream->get<double>();
            }
        }
    }
    return total;
}

store::Charge build_charge(const std::string& agent_id, const std::string& model,
                           const std::string& provider, const Usage& usage) {
    store::Charge charge;
    charge.agent_id = agent_id;
    charge.model = model;
    charge.status = "success";
    charge.input_tokens = usage.input_tokens;
    charge.output_tokens = usage.output_tokens;
    charge.cache_read_tokens = usage.cache_read_tokens;
    charge.cache_creation_tokens = usage.cache_creation_tokens;
    charge.stop_reason = usage.stop_reason;
    // Tests that a cost is present, not that it is above zero: a reported 0 is charged as 0. The
    // rate is not looked up then, so a malformed custom price cannot fail the call.
    if (provider == "openrouter" && usage.reported_cost) {
        charge.cost = round_money(*usage.reported_cost);
        charge.pricing_source = "provider";
    } else {
        const pricing::Rate rate = pricing::resolve_rate(model);
        charge.cost = pricing::cost_usd(rate, usage.input_tokens, usage.output_tokens,
                                        usage.cache_read_tokens, usage.cache_creation_tokens,
                                        usage.cache_read_mult);
        charge.pricing_source = rate.source;
    }
    // Runs after pricing because it replaces only the source; a call that gets one of these labels
    // has still gone through the rate lookup and can throw from it.
    if (usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0 &&
        usage.cache_creation_tokens == 0 && !usage.reported_cost) {
        charge.pricing_source = usage.completed ? "unmetered" : "partial";
    }
    return charge;
}

}  // namespace tollvane::core
