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

#include "common/json.hpp"
#include "store/storage.hpp"

namespace tollvane::core {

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
};

/// The cost an OpenRouter usage object reports: usage.cost, plus
/// usage.cost_details.upstream_inference_cost when usage.is_byok is true and that is a number
/// (bring-your-own-key calls report the provider's part separately). Nothing when cost is absent
/// or not a number.
std::optional<double> reported_cost_of(const tollvane::json& usage);

/// The charge of one answered call of `agent_id` for `model` through `provider`, with status
/// "success". Cost: `usage.reported_cost` rounded to 8 places for "openrouter" when present
/// (source "provider"), else the rate of the model, resolved once (source custom, default or
/// fallback). A call without any tokens and without a reported cost is "unmetered" when it
/// completed, "partial" when it did not; its cost stays as computed.
store::Charge build_charge(const std::string& agent_id, const std::string& model,
                           const std::string& provider, const Usage& usage);

}  // namespace tollvane::core
