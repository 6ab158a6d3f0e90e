/*
 * Turns a model name and token counts into US dollars, and answers related questions about which
 * price row governs a model and how long its answers may be. Names are matched against keys by one
 * shared search, find_key, whether the keys come from the stored custom prices, the built-in
 * table, the output limits or a caller's list. Price lookups try custom prices first, then the
 * built-in rows, then a fallback rate, so an unknown model is still charged. The tables here are
 * constant; the custom prices are fetched from the store on each lookup.
 */
#include "pricing/pricing.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <memory>

#include "common/money.hpp"
#include "store/storage.hpp"

namespace tollvane::pricing {

namespace {

// Source labels shared by resolve_rate and governing_key, so both report the same word for the
// same tier.
constexpr std::string_view kCustom = "custom";
constexpr std::string_view kDefault = "default";
constexpr std::string_view kFallback = "fallback";

// Finds the governing key among the keys that `for_each_key` offers: for each of the model's
// names, an exact key first, then the longest key that the name continues with "-".
// `for_each_key` calls its argument once per key.
template <typename ForEachKey>
std::optional<std::string_view> find_key(std::string_view model, ForEachKey&& for_each_key) {
    // Names are tried in order, and the first with any match wins: a prefix match on the full name
    // beats an exact match on the part after the slash. The result is a view of the key as
    // offered, so it lives only as long as the caller's key storage.
    for (const std::string_view candidate : model_names(model)) {
        std::optional<std::string_view> exact;
        std::optional<std::string_view> longest_prefix;
        for_each_key([&](std::string_view key) {
            // The visitor cannot stop the caller's loop, so once an exact key is found the
            // remaining keys are skipped here.
            if (exact) return;
            // The "-" check keeps a key from claiming a different model that merely starts alike:
            // "gpt-4" governs "gpt-4-0613" but not "gpt-4o" or "gpt-4.1". For
            // "gpt-4o-mini-2024-07-18" both "gpt-4o" and "gpt-4o-mini" qualify, and the longer one
            // wins whatever the order of the keys.
            if (key == candidate) {
                exact = key;
            } else if (candidate.size() > key.size() && candidate.starts_with(key) &&
                       candidate[key.size()] == '-' &&
                       (!longest_prefix || key.size() > longest_prefix->size())) {
                longest_prefix = key;
            }
        });
        if (exact) return exact;
        if (longest_prefix) return longest_prefix;
    }
    return std::nullopt;
}

std::optional<std::string_view> find_default_key(std::string_view model) {
    return find_key(model, [](auto&& visit) {
        for (const auto& row : defaults()) visit(row.key);
    });
}

std::optional<std::string_view> find_custom_key(std::string_view model, const json& custom) {
    // Anything but an object counts as having no custom prices. The returned view points into the
    // keys of `custom`, which must outlive it.
    if (!custom.is_object()) return std::nullopt;
    return find_key(model, [&custom](auto&& visit) {
        for (const auto& item : custom.items()) visit(std::string_view(item.key()));
    });
}

// A rate from a custom entry item: a number, or a text that reads as one (blanks around it
// allowed). A rate that is negative, infinite or not a number is refused: it would lower or
// poison the running spend and so let a cap leak.
std::optional<double> read_rate(const json& item) {
    double value = 0.0;
    if (item.is_number()) {
        value = item.get<double>();
    } else if (item.is_string()) {
        std::string_view text = item.get_ref<const std::string&>();
        // std::from_chars accepts neither leading blanks nor a plus sign, so both are removed
        // first: " +0.002 " reads as 0.002. The cast matters because std::isspace is undefined for
        // negative char values.
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
            text.remove_prefix(1);
        }
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
            text.remove_suffix(1);
        }
        if (!text.empty() && text.front() == '+') text.remove_prefix(1);
        const char* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(text.data(), end, value);
        // The whole text must be consumed: "0.002 USD" and "0,002" stop early and are refused, as
        // is a number too large for a double.
        if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    } else {
        return std::nullopt;
    }
    // Needed for texts too, since std::from_chars reads "inf" and "nan" as valid numbers. Zero
    // passes, so a model can be priced as free.
    if (!std::isfinite(value) || value < 0.0) return std::nullopt;
    return value;
}

RatePair custom_rate(std::string_view key, const json& entry) {
    std::optional<double> input;
    std::optional<double> output;
    // Items after the first two are ignored. Any other shape leaves both rates empty and ends in
    // the error below, rather than falling through to a built-in price.
    if (entry.is_array() && entry.size() >= 2) {
        input = read_rate(entry[0]);
        output = read_rate(entry[1]);
    }
    if (!input || !output) {
        throw PricingError("The custom price of \"" + std::string(key) +
                           "\" is not an input and an output rate (two numbers, US dollars per "
                           "1,000 tokens): " +
                           entry.dump());
    }
    return {*input, *output};
}

// Expects a key that came from defaults(). The reference stays valid because the table is static.
const RatePair& default_rate(std::string_view key) {
    for (const auto& row : defaults()) {
        if (row.key == key) return row.rate;
    }
    throw std::logic_error("no built-in row " + std::string(key));
}

}  // namespace

// Gives at most two names, the full one first: "a/b/gpt-4o" yields itself and "gpt-4o", never
// "b/gpt-4o". A trailing slash adds no second name, and an empty model yields none. The names are
// views into `model`.
ModelNames model_names(std::string_view model) {
    ModelNames out;
    if (!model.empty()) out.names[out.count++] = model;
    if (const auto slash = model.rfind('/'); slash != std::string_view::npos) {
        const std::string_view bare = model.substr(slash + 1);
        if (!bare.empty()) out.names[out.count++] = bare;
    }
    return out;
}

const std::vector<DefaultRow>& defaults() {
    // Each pair is the input and output rate per 1,000 tokens. Row order does not affect matching,
    // but a dotted version needs its own row: "gpt-5" does not cover "gpt-5.1", because a dot
    // follows the key instead of "-".
    static const std::vector<DefaultRow> table = {
        {"gpt-4o-mini", {0.00015, 0.0006}},
        {"gpt-4o", {0.0025, 0.01}},
        {"gpt-4.1-nano", {0.0001, 0.0004}},
        {"gpt-4.1-mini", {0.0004, 0.0016}},
        {"gpt-4.1", {0.002, 0.008}},
        {"gpt-4-turbo", {0.01, 0.03}},
        {"gpt-4", {0.03, 0.06}},
        {"gpt-3.5-turbo", {0.0005, 0.0015}},
        {"gpt-5-nano", {0.00005, 0.0004}},
        {"gpt-5-mini", {0.00025, 0.002}},
        {"gpt-5", {0.00125, 0.01}},
        {"gpt-5.1", {0.00125, 0.01}},
        {"gpt-5.4", {0.0025, 0.015}},
        {"gpt-5.5", {0.005, 0.03}},
        {"gpt-5.6-terra", {0.002, 0.012}},
        {"gpt-5.6-luna", {0.0002, 0.0012}},
        {"gpt-5.6-sol", {0.005, 0.03}},
        {"gpt-5.6", {0.005, 0.03}},
        {"o1-mini", {0.0011, 0.0044}},
        {"o1", {0.015, 0.06}},
        {"o3-mini", {0.0011, 0.0044}},
        {"o3-pro", {0.02, 0.08}},
        {"o3", {0.002, 0.008}},
        {"o4-mini", {0.0011, 0.0044}},
        {"text-embedding-3-small", {0.00002, 0}},
        {"text-embedding-3-large", {0.00013, 0}},
        {"text-embedding-ada-002", {0.0001, 0}},
        {"text-embedding-004", {0.00001, 0}},
        {"gemini-embedding-001", {0.00015, 0}},
        {"voyage-3", {0.00006, 0}},
        {"voyage-3-lite", {0.00002, 0}},
        {"voyage-code-3", {0.00006, 0}},
        {"claude-3-haiku", {0.00025, 0.00125}},
        {"claude-3-5-haiku", {0.0008, 0.004}},
        {"claude-3-5-sonnet", {0.003, 0.015}},
        {"claude-3-7-sonnet", {0.003, 0.015}},
        {"claude-3-opus", {0.015, 0.075}},
        {"claude-haiku-4", {0.001, 0.005}},
        {"claude-sonnet-4", {0.003, 0.015}},
        {"claude-sonnet-5", {0.003, 0.015}},
        {"claude-fable-5", {0.01, 0.05}},
        {"claude-opus-5", {0.005, 0.025}},
        {"claude-opus-4-8", {0.005, 0.025}},
        {"claude-opus-4-7", {0.005, 0.025}},
        {"claude-opus-4-5", {0.005, 0.025}},
        {"claude-opus-4", {0.015, 0.075}},
        {"gemini-1.5-flash", {0.000075, 0.0003}},
        {"gemini-1.5-pro", {0.00175, 0.0105}},
        {"gemini-2.0-flash", {0.0001, 0.0004}},
        {"gemini-2.5-flash", {0.0003, 0.0025}},
        {"gemini-2.5-pro", {0.00125, 0.01}},
        {"gemini-3-pro", {0.002, 0.012}},
        {"gemini-3.1-pro", {0.002, 0.012}},
        {"gemini-3.5-flash-lite", {0.0003, 0.0025}},
        {"gemini-3.6-flash", {0.0015, 0.0075}},
        {"gemini-2.5-flash-lite", {0.0001, 0.0004}},
        {"deepseek-v4-flash", {0.00014, 0.00028}},
        {"deepseek-v4-pro", {0.000435, 0.00087}},
        {"deepseek-chat", {0.00014, 0.00028}},
        {"deepseek-reasoner", {0.00014, 0.00028}},
        {"llama-3.1-8b", {0.00005, 0.00008}},
        {"llama-3.3-70b", {0.00059, 0.00079}},
        {"mixtral-8x7b", {0.00027, 0.00027}},
        {"gemma2-9b", {0.0002, 0.0002}},
    };
    return table;
}

// Consulted only when no key matches, to choose between the two fallback rates. Unlike key
// matching, it ignores case.
bool is_embedding(std::string_view model) {
    std::string lower(model);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("embed") != std::string::npos || lower.starts_with("voyage");
}

std::optional<std::string> lookup_key(std::string_view model,
                                      const std::vector<std::string_view>& keys) {
    auto found = find_key(model, [&keys](auto&& visit) {
        for (const auto key : keys) visit(key);
    });
    if (!found) return std::nullopt;
    // Copied, so the result does not depend on the storage behind `keys`.
    return std::string(*found);
}

Rate resolve_rate(std::string_view model) {
    // Holding the pointer keeps the key views found below valid until the function returns.
    const std::shared_ptr<const json> custom = store::get_custom_pricing();
    if (custom) {
        // Any custom match outranks every built-in one, even a less specific key: a custom
        // "gpt-4o" also prices "gpt-4o-mini", despite that model's exact built-in row. A malformed
        // governing entry throws PricingError.
        if (const auto key = find_custom_key(model, *custom)) {
            const RatePair rate = custom_rate(*key, custom->at(std::string(*key)));
            return {rate.input, rate.output, std::string(kCustom)};
        }
    }
    if (const auto key = find_default_key(model)) {
        const RatePair& rate = default_rate(*key);
        return {rate.input, rate.output, std::string(kDefault)};
    }
    const RatePair rate = is_embedding(model) ? DEFAULT_EMBEDDING_RATE : DEFAULT_RATE;
    return {rate.input, rate.output, std::string(kFallback)};
}

std::string rate_source(std::string_view model) {
    return resolve_rate(model).source;
}

// Must keep the same tier order as resolve_rate. It never reads the entry's rates, so a malformed
// custom price is still reported here, whereas rate_source throws.
std::pair<std::optional<std::string>, std::string> governing_key(std::string_view model) {
    const std::shared_ptr<const json> custom = store::get_custom_pricing();
    if (custom) {
        if (const auto key = find_custom_key(model, *custom)) {
            return {std::string(*key), std::string(kCustom)};
        }
    }
    if (const auto key = find_default_key(model)) {
        return {std::string(*key), std::string(kDefault)};
    }
    return {std::nullopt, std::string(kFallback)};
}

namespace {

struct MaxOutputRow {
    std::string_view key;
    std::int64_t tokens;
};

// Vendors' documented maximum output per answer. Rows whose models all allow the default or
// more are left out; a key that governs several generations takes the largest of them.
constexpr MaxOutputRow MAX_OUTPUT[] = {
    {"gpt-4o-mini", 16384},
    {"gpt-4o", 16384},
    {"gpt-4.1-nano", 32768},
    {"gpt-4.1-mini", 32768},
    {"gpt-4.1", 32768},
    {"gpt-4-turbo", 4096},
    {"gpt-4", 8192},
    {"gpt-3.5-turbo", 4096},
    {"o1-mini", 65536},
    {"o1", 100000},
    {"o3-mini", 100000},
    {"o3-pro", 100000},
    {"o3", 100000},
    {"o4-mini", 100000},
    {"claude-3-haiku", 4096},
    {"claude-3-5-haiku", 8192},
    {"claude-3-5-sonnet", 8192},
    {"claude-3-opus", 4096},
    {"claude-haiku-4", 64000},
    {"claude-opus-4-5", 64000},
    {"gemini-1.5-flash", 8192},
    {"gemini-1.5-pro", 8192},
    {"gemini-2.0-flash", 8192},
    {"gemini-2.5-flash", 65536},
    {"gemini-2.5-pro", 65536},
    {"gemini-2.5-flash-lite", 65536},
    {"deepseek-chat", 8192},
    {"deepseek-reasoner", 64000},
    {"llama-3.3-70b", 32768},
    {"mixtral-8x7b", 32768},
    {"gemma2-9b", 8192},
};

}  // namespace

// Custom prices play no part here. "gpt-4-turbo-2024-04-09" gets 4096 from its longer key, not the
// 8192 of "gpt-4"; "gpt-5" has no row and gets the default.
std::int64_t max_output_tokens(std::string_view model) {
    const auto key = find_key(model, [](auto&& visit) {
        for (const auto& row : MAX_OUTPUT) visit(row.key);
    });
    if (key) {
        for (const auto& row : MAX_OUTPUT)
            if (row.key == *key) return row.tokens;
    }
    return DEFAULT_MAX_OUTPUT_TOKENS;
}

double calc_cost_usd(std::string_view model, std::int64_t input_tokens, std::int64_t output_tokens,
                     std::int64_t cache_read_tokens, std::int64_t cache_creation_tokens,
                     std::optional<double> cache_read_mult) {
    return cost_usd(resolve_rate(model), input_tokens, output_tokens, cache_read_tokens,
                    cache_creation_tokens, cache_read_mult);
}

double cost_usd(const Rate& rate, std::int64_t input_tokens, std::int64_t output_tokens,
                std::int64_t cache_read_tokens, std::int64_t cache_creation_tokens,
                std::optional<double> cache_read_mult) {
    // Replaces only the read multiplier; an explicit 0 is honoured and makes cache reads free.
    const double read_mult = cache_read_mult.value_or(CACHE_READ_MULT);
    // Cache tokens are charged on top of input_tokens, not subtracted from it, so the counts must
    // not overlap. At rates 0.0025 and 0.01, 2,000 input and 500 output tokens cost 0.005 + 0.005
    // = 0.01; 1,000 cache reads at a multiplier of 0.5 add 0.00125.
    double cost = static_cast<double>(input_tokens) / 1000.0 * rate.input;
    cost += static_cast<double>(output_tokens) / 1000.0 * rate.output;
    cost += static_cast<double>(cache_read_tokens) / 1000.0 * rate.input * read_mult;
    cost += static_cast<double>(cache_creation_tokens) / 1000.0 * rate.input * CACHE_WRITE_MULT;
    // Rounded once, on the sum, so that tiny parts are not rounded one by one.
    return round_money(cost);
}

}  // namespace tollvane::pricing
