// Pricing: the built-in rate table, model-name matching, the user's custom prices and the
// pessimistic fallback, and the cost of one call from its token counts.
//
// Rates are US dollars per 1,000 tokens. Pricing keeps no state of its own; the custom map comes
// from the Store's per-process cache, so every function may be called from any thread. A
// malformed custom entry that governs a model raises PricingError from the functions that resolve
// it (resolve_rate, rate_source, calc_cost_usd); governing_key only names the key and never raises
// for the entry. An entry is well formed when it is an array whose first two items are numbers, or
// texts that read as numbers, that are finite and not negative. Store failures while fetching the
// custom map (StoreError) pass through unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace tollvane::pricing {

struct RatePair {
    double input = 0.0;
    double output = 0.0;
};

/// One row of the built-in table.
struct DefaultRow {
    std::string_view key;
    RatePair rate;
};

/// The built-in rate table, in table order.
const std::vector<DefaultRow>& defaults();

inline constexpr RatePair DEFAULT_RATE = {0.02, 0.08};
inline constexpr RatePair DEFAULT_EMBEDDING_RATE = {0.0002, 0.0};
inline constexpr double CACHE_READ_MULT = 0.1;
inline constexpr double CACHE_WRITE_MULT = 1.25;
inline constexpr double OPENAI_CACHE_READ_MULT = 0.5;

/// A custom price entry that governs the model is not a usable rate pair.
class PricingError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A resolved rate and where it came from: "custom", "default" or "fallback".
struct Rate {
    double input = 0.0;
    double output = 0.0;
    std::string source;
};

/// The names a model is known by, in the order they are tried: the name as sent, then, when it
/// has a "/", the name after its last "/" (a vendor prefix such as "openai/" left off). Empty
/// names are left out. Views into the caller's text, which must outlive this value.
struct ModelNames {
    std::string_view names[2];
    std::size_t count = 0;
    const std::string_view* begin() const { return names; }
    const std::string_view* end() const { return names + count; }
};
ModelNames model_names(std::string_view model);

/// True for embedding models: the lower-cased name contains "embed" or begins with "voyage".
bool is_embedding(std::string_view model);

/// The key of `keys` that governs `model` (exact, then longest "key-" prefix, then the same for the
/// name after its last "/"), or nothing.
std::optional<std::string> lookup_key(std::string_view model,
                                      const std::vector<std::string_view>& keys);

/// The custom, built-in or fallback rate of `model`.
Rate resolve_rate(std::string_view model);
/// The third item of resolve_rate.
std::string rate_source(std::string_view model);
/// (key, "custom") or (key, "default") for the row that bills `model`, else (nothing, "fallback").
std::pair<std::optional<std::string>, std::string> governing_key(std::string_view model);

/// The most output tokens a model is assumed to give in one answer when a request names no
/// maximum: the largest maximum output its vendor documents for the models a row of the table
/// governs (the largest of a family, so that a hold is never short), else
/// DEFAULT_MAX_OUTPUT_TOKENS. Matched like the rates, on the built-in keys only.
inline constexpr std::int64_t DEFAULT_MAX_OUTPUT_TOKENS = 128000;
std::int64_t max_output_tokens(std::string_view model);

/// The cost in US dollars at `rate`, rounded to 8 decimal places. `cache_read_mult` absent means
/// CACHE_READ_MULT; cache-creation tokens always use CACHE_WRITE_MULT.
double cost_usd(const Rate& rate, std::int64_t input_tokens, std::int64_t output_tokens,
                std::int64_t cache_read_tokens = 0, std::int64_t cache_creation_tokens = 0,
                std::optional<double> cache_read_mult = std::nullopt);
/// cost_usd() at the rate resolve_rate() gives `model`.
double calc_cost_usd(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens,
                     std::int64_t cache_read_tokens = 0, std::int64_t cache_creation_tokens = 0,
                     std::optional<double> cache_read_mult = std::nullopt);

}  // namespace tollvane::pricing
