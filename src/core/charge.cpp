/*
 * Turns what a provider reported for a call into the charge to store. Any estimate has to be
 * attached by estimate_missing_usage before build_charge runs, since build_charge only applies one
 * already present. Both ask needs_estimate, so a usage that can price itself is never overridden
 * by an estimate.
 */
#include "core/charge.hpp"

#include <algorithm>

#include "common/money.hpp"
#include "core/estimate.hpp"
#include "pricing/pricing.hpp"

namespace tollvane::core {

std::optional<double> reported_cost_of(const tollvane::json& usage) {
    if (!usage.is_object()) return std::nullopt;
    auto cost = usage.find("cost");
    if (cost == usage.end() || !cost->is_number()) return std::nullopt;
    double total = cost->get<double>();
    auto byok = usage.find("is_byok");
    // Only a boolean true adds the upstream part: cost 0.01 with an upstream cost of 0.20 gives
    // 0.21, while a missing or non-numeric upstream cost leaves 0.01.
    if (byok != usage.end() && byok->is_boolean() && byok->get<bool>()) {
        auto details = usage.find("cost_details");
        if (details != usage.end() && details->is_object()) {
            auto upstream = details->find("upstream_inference_cost");
            if (upstream != details->end() && upstream->is_number()) {
                total += upstream->get<double>();
            }
        }
    }
    return total;
}

namespace {

bool no_tokens(const Usage& usage) {
    return usage.input_tokens == 0 && usage.output_tokens == 0 && usage.cache_read_tokens == 0 &&
           usage.cache_creation_tokens == 0;
}

}  // namespace

bool needs_estimate(const Usage& usage) {
    // Holds for every provider, even those whose reported cost build_charge does not use as the
    // price.
    if (usage.reported_cost) return false;
    return no_tokens(usage) || !usage.output_final;
}

void estimate_missing_usage(Usage& usage, std::string_view route, std::string_view request_body,
                            std::int64_t relayed_output_tokens) {
    if (!needs_estimate(usage)) return;
    Estimate estimate;
    // With a provisional output the input count has already arrived, so the body is not parsed and
    // the estimate's input stays 0; build_charge does not read it in that case.
    if (no_tokens(usage)) {
        estimate.input_tokens = estimate_input_tokens(route, parse_json_or_discarded(request_body));
    }
    estimate.output_tokens = relayed_output_tokens;
    usage.estimate = estimate;
}

store::Charge build_charge(const std::string& agent_id, const std::string& model,
                           const std::string& provider, const Usage& given) {
    Usage usage = given;
    // Decided before the counts below are overwritten, because filled-in tokens would change the
    // answer of no_tokens.
    const bool estimated = usage.estimate && needs_estimate(usage);
    if (estimated) {
        if (no_tokens(usage)) {
            usage.input_tokens = usage.estimate->input_tokens;
            usage.output_tokens = usage.estimate->output_tokens;
        } else {
            // A provisional count of 1 with an estimate of 250 is charged as 250; a seen count
            // above the estimate stands.
            usage.output_tokens = std::max(usage.output_tokens, usage.estimate->output_tokens);
        }
    }
    store::Charge charge;
    charge.agent_id = agent_id;
    charge.model = model;
    charge.status = "success";
    charge.input_tokens = usage.input_tokens;
    charge.output_tokens = usage.output_tokens;
    charge.cache_read_tokens = usage.cache_read_tokens;
    charge.cache_creation_tokens = usage.cache_creation_tokens;
    charge.stop_reason = usage.stop_reason;
    if (provider == "openrouter" && usage.reported_cost) {
        charge.cost = round_money(*usage.reported_cost);
        charge.pricing_source = "provider";
    } else {
        const pricing::Rate rate = pricing::resolve_rate(model);
        charge.cost = pricing::cost_usd(rate, usage.input_tokens, usage.output_tokens,
                                        usage.cache_read_tokens, usage.cache_creation_tokens,
                                        usage.cache_read_mult);
        charge.pricing_source = estimated ? "estimated" : rate.source;
    }
    // Replaces the rate's source but keeps the computed cost. An estimate of zero tokens stays
    // "estimated".
    if (!estimated && no_tokens(usage) && !usage.reported_cost) {
        charge.pricing_source = usage.completed ? "unmetered" : "partial";
    }
    return charge;
}

}  // namespace tollvane::core
