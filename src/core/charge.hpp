// Usage to charge: what an answered call used, as the routes read it from the provider's answer
// (Usage), and the priced charge the store records for it (build_charge).
//
// Thread rules: plain values and pure functions apart from the rate lookup, which reads the
// store's per-process custom-price cache; callable from any thread.
//
// Errors: build_charge passes a PricingError (a malformed custom price governing the model) and a
// StoreError while fetching the custom prices through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "store/storage.hpp"

namespace tollvane::core {

/// A call's figures as estimated (core/estimate.hpp) when its usage never arrived.
struct Estimate {
    /// From the request body.
    std::int64_t input_tokens = 0;
    /// From the text relayed to the tool (or the text of a plain answer).
    std::int64_t output_tokens = 0;
};

/// What one answered call used, as read from the provider's answer or stream.
struct Usage {
    /// Billable input tokens (without any cached input counted below).
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    /// Input served from the provider's cache, billed at `cache_read_mult` of the input rate.
    std::int64_t cache_read_tokens = 0;
    /// Input written to the provider's cache, billed at the cache-write multiplier.
    std::int64_t cache_creation_tokens = 0;
    /// The provider's reason for ending the answer, as it named it.
    std::optional<std::string> stop_reason;
    /// The provider's own price of the call in USD; the price only for "openrouter", but its
    /// presence always keeps a call without tokens from counting as unmetered.
    std::optional<double> reported_cost;
    /// False when a stream ended before its completing event.
    bool completed = true;
    /// Nothing means the rate table's default cache-read multiplier.
    std::optional<double> cache_read_mult;
    /// False when the output count is provisional: the stream ended before the usage that gives
    /// the final count (Anthropic's message-start event reports output 1).
    bool output_final = true;
    /// The estimate build_charge() uses for what the usage does not give (needs_estimate()).
    std::optional<Estimate> estimate;
};

/// True when `usage` cannot price the call on its own: no tokens at all and no reported cost (its
/// usage never arrived), or an output count that is only provisional.
bool needs_estimate(const Usage& usage);

/// Sets `usage.estimate` when needs_estimate(): the input from `request_body` of `route` (see
/// estimate_input_tokens(); counted only when the usage has no tokens at all; a body that is not
/// JSON counts the request framing), the output as `relayed_output_tokens`. Otherwise leaves
/// `usage` as it is, and never reads the body.
void estimate_missing_usage(Usage& usage, std::string_view route, std::string_view request_body,
                            std::int64_t relayed_output_tokens);

/// The cost an OpenRouter usage object reports: usage.cost, plus
/// usage.cost_details.upstream_inference_cost when usage.is_byok is true and that is a number
/// (bring-your-own-key calls report the provider's part separately). Nothing when cost is absent
/// or not a number.
std::optional<double> reported_cost_of(const tollvane::json& usage);

/// The charge of one answered call of `agent_id` for `model` through `provider`, with status
/// "success". Cost: `usage.reported_cost` rounded to 8 places for "openrouter" when present
/// (source "provider"), else the rate of the model, resolved once (source custom, default or
/// fallback). A call whose usage needs an estimate and has one is priced from it at the model's
/// rate, with source "estimated": without any tokens, input and output are the estimate's; with a
/// provisional output, the output is the larger of the count seen and the estimate's. The
/// charge's token counts are those priced. Without an estimate, a call without any tokens and
/// without a reported cost is "unmetered" when it completed, "partial" when it did not; its cost
/// stays as computed.
store::Charge build_charge(const std::string& agent_id, const std::string& model,
                           const std::string& provider, const Usage& usage);

}  // namespace tollvane::core
