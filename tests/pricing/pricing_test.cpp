// Pricing decides what every call costs, so a wrong row, a wrong match or a wrong sum charges real
// budgets wrongly. Custom prices go through a real temporary store.

#include "pricing/pricing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "store/storage.hpp"
#include "store_fixture.hpp"

namespace {

using tollvane::json;
namespace pricing = tollvane::pricing;
namespace store = tollvane::store;

TEST(PricingDefaults, TableHoldsItsRowsInOrder) {
    const auto& rows = pricing::defaults();
    // The test has to stop here if the size differs, because the samples below index straight into
    // the table up to row 63, the last of 64. Adding a row changes this count, and adding it
    // anywhere but at the end also shifts the sampled indexes.
    ASSERT_EQ(rows.size(), 64u);

    struct Row {
        std::size_t index;
        std::string_view key;
        double input;
        double output;
    };
    // Samples spread from the first row to the last. Rates are in dollars per 1000 tokens, as the
    // cost cases below show: 1000 input tokens of "gpt-4o" add 0.0025. An output rate of 0.0, as
    // for "text-embedding-3-small", is a valid row and not a gap.
    const Row expected[] = {
        {0, "gpt-4o-mini", 0.00015, 0.0006},
        {1, "gpt-4o", 0.0025, 0.01},
        {6, "gpt-4", 0.03, 0.06},
        {21, "o3-pro", 0.02, 0.08},
        {22, "o3", 0.002, 0.008},
        {24, "text-embedding-3-small", 0.00002, 0.0},
        {40, "claude-fable-5", 0.01, 0.05},
        {46, "gemini-1.5-flash", 0.000075, 0.0003},
        {57, "deepseek-v4-pro", 0.000435, 0.00087},
        {63, "gemma2-9b", 0.0002, 0.0002},
    };
    for (const auto& row : expected) {
        SCOPED_TRACE(row.key);
        EXPECT_EQ(rows[row.index].key, row.key);
        EXPECT_DOUBLE_EQ(rows[row.index].rate.input, row.input);
        EXPECT_DOUBLE_EQ(rows[row.index].rate.output, row.output);
    }

    // A set drops repeats, so two rows with one key leave it smaller than the table. A repeated
    // key would make it unclear which of the two rates bills a model.
    std::set<std::string_view> keys;
    for (const auto& row : rows) keys.insert(row.key);
    EXPECT_EQ(keys.size(), rows.size()) << "a key appears twice";

    // The fallback is meant to be pessimistic: no row charges more for output, and only "gpt-4"
    // more for input.
    for (const auto& row : rows) {
        // The fallback is 0.02 for input and 0.08 for output. "o3-pro" has exactly these rates, so
        // the bound must allow equality.
        EXPECT_LE(row.rate.output, pricing::DEFAULT_RATE.output) << row.key;
        // "gpt-4" costs 0.03 for input, above the fallback's 0.02, while its output rate of 0.06
        // stays under 0.08 and is still checked above.
        if (row.key != "gpt-4") {
            EXPECT_LE(row.rate.input, pricing::DEFAULT_RATE.input) << row.key;
        }
    }
}

// Token counts for one calc_cost_usd call and the sum it must give. Cache reads are charged at the
// input rate times the multiplier, cache creation at 1.25 times the input rate. "sonnet with
// cache" adds up as 0.006 for input, 0.015 for output, 100 x 0.003 x 0.1 = 0.03 for reads and 20 x
// 0.003 x 1.25 = 0.075 for creation, together 0.126.
struct Cost {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_creation = 0;
    // The multiplier for cache reads. Empty means the standard 0.1, so 1000 cached tokens at 0.003
    // cost 0.0003, whereas an explicit 0.0 makes them free. The two must stay distinct.
    std::optional<double> mult;
    double expected = 0.0;
};

struct Case {
    std::string name;
    json custom;  // the saved custom map
    std::string model;
    // Empty when no row matches, in which case the source is "fallback" and the rates come from
    // one of the two fallback rates.
    std::optional<std::string> key;  // the governing key
    std::string source;
    double input_rate;
    double output_rate;
    // Empty for cases that check matching and rates alone.
    std::optional<Cost> cost;
};

// The lookups read the saved custom map, so even the cases without custom prices need a store
// behind them.
class PricingExamples : public tollvane::test::StoreTest {};

TEST_F(PricingExamples, ResolveGovernAndCost) {
    const json none = json::object();
    // Becomes an object that maps "gpt-4o" to an array of two texts, input rate first. Both differ
    // from the table's 0.0025 and 0.01, so a case cannot pass by reading the wrong source.
    const json custom_gpt4o = {{"gpt-4o", {"0.005", "0.02"}}};
    // The lookup order these cases pin down is: custom map with the full name, then with the
    // vendor prefix stripped, and after that the table in the same way. That is why a custom
    // "gpt-4o" governs "gpt-4o-mini" although the table has an exact row for it. "gpt-5.2" misses
    // "gpt-5" since a dot, not a dash, follows the key. Rounding shows in the last costs: one
    // embedding token is 0.00000002 and survives, one cached token is 0.000000002 and becomes 0.
    const std::vector<Case> cases = {
        // Dated and versioned names find their family row; the longest "key-" prefix wins.
        {"dated gpt-4o", none, "gpt-4o-2024-11-20", "gpt-4o", "default", 0.0025, 0.01, {}},
        {"dated gpt-4o-mini",
         none,
         "gpt-4o-mini-2024-07-18",
         "gpt-4o-mini",
         "default",
         0.00015,
         0.0006,
         {}},
        {"dated gpt-4.1-mini",
         none,
         "gpt-4.1-mini-2025-04-14",
         "gpt-4.1-mini",
         "default",
         0.0004,
         0.0016,
         {}},
        {"flash-lite preview",
         none,
         "gemini-2.5-flash-lite-preview",
         "gemini-2.5-flash-lite",
         "default",
         0.0001,
         0.0004,
         {}},
        {"dated opus 4.8",
         none,
         "claude-opus-4-8-20260101",
         "claude-opus-4-8",
         "default",
         0.005,
         0.025,
         {}},
        {"opus 4.1 under opus 4",
         none,
         "claude-opus-4-1",
         "claude-opus-4",
         "default",
         0.015,
         0.075,
         {}},
        {"voyage-3-large", none, "voyage-3-large", "voyage-3", "default", 0.00006, 0.0, {}},
        {"llama versatile",
         none,
         "llama-3.3-70b-versatile",
         "llama-3.3-70b",
         "default",
         0.00059,
         0.00079,
         {}},
        {"dated gpt-5", none, "gpt-5-2025-08-07", "gpt-5", "default", 0.00125, 0.01, {}},
        {"exact beats prefix", none, "o3-pro", "o3-pro", "default", 0.02, 0.08, {}},
        // Vendor prefixes are stripped, but only after the full name found nothing.
        {"openai/gpt-4o", none, "openai/gpt-4o", "gpt-4o", "default", 0.0025, 0.01, {}},
        {"anthropic/claude-sonnet-4",
         none,
         "anthropic/claude-sonnet-4",
         "claude-sonnet-4",
         "default",
         0.003,
         0.015,
         {}},
        {"meta-llama instruct",
         none,
         "meta-llama/llama-3.3-70b-instruct",
         "llama-3.3-70b",
         "default",
         0.00059,
         0.00079,
         {}},
        {"full name first", none, "gpt-4o-x/claude-3-opus", "gpt-4o", "default", 0.0025, 0.01, {}},
        // No row: the pessimistic fallback, or the embedding fallback.
        {"gpt-5.2", none, "gpt-5.2", std::nullopt, "fallback", 0.02, 0.08, {}},
        {"upper case", none, "GPT-4o", std::nullopt, "fallback", 0.02, 0.08, {}},
        {"chatgpt-4o-latest", none, "chatgpt-4o-latest", std::nullopt, "fallback", 0.02, 0.08, {}},
        {"o3mini", none, "o3mini", std::nullopt, "fallback", 0.02, 0.08, {}},
        {"my-embedder", none, "my-embedder", std::nullopt, "fallback", 0.0002, 0.0, {}},
        {"Voyage-Large", none, "Voyage-Large", std::nullopt, "fallback", 0.0002, 0.0, {}},
        {"empty name", none, "", std::nullopt, "fallback", 0.02, 0.08, {}},
        {"ends in slash", none, "openai/", std::nullopt, "fallback", 0.02, 0.08, {}},
        // Custom prices come first, numeric texts included, and cover vendor and dated names.
        {"custom numeric texts",
         custom_gpt4o,
         "openai/gpt-4o-2024-11-20",
         "gpt-4o",
         "custom",
         0.005,
         0.02,
         {}},
        {"custom on the stripped name beats the table",
         {{"claude-sonnet-4", {0.001, 0.002}}},
         "anthropic/claude-sonnet-4",
         "claude-sonnet-4",
         "custom",
         0.001,
         0.002,
         {}},
        {"custom family key before the table's exact row",
         custom_gpt4o,
         "gpt-4o-mini",
         "gpt-4o",
         "custom",
         0.005,
         0.02,
         {}},
        {"custom elsewhere leaves the table",
         custom_gpt4o,
         "gpt-4.1",
         "gpt-4.1",
         "default",
         0.002,
         0.008,
         {}},
        // Costs: four terms, then rounded to 8 places.
        {"gpt-4o cost", none, "gpt-4o", "gpt-4o", "default", 0.0025, 0.01,
         Cost{1000, 500, 0, 0, std::nullopt, 0.0075}},
        {"sonnet with cache", none, "claude-sonnet-4-20250514", "claude-sonnet-4", "default", 0.003,
         0.015, Cost{2000, 1000, 100000, 20000, std::nullopt, 0.126}},
        {"openai cached input", none, "gpt-4.1", "gpt-4.1", "default", 0.002, 0.008,
         Cost{1000, 0, 1000, 0, pricing::OPENAI_CACHE_READ_MULT, 0.003}},
        {"unmatched chat model", none, "mystery-model", std::nullopt, "fallback", 0.02, 0.08,
         Cost{1000, 1000, 0, 0, std::nullopt, 0.1}},
        {"explicit zero multiplier", none, "claude-sonnet-4", "claude-sonnet-4", "default", 0.003,
         0.015, Cost{0, 0, 1000, 0, 0.0, 0.0}},
        {"absent multiplier", none, "claude-sonnet-4", "claude-sonnet-4", "default", 0.003, 0.015,
         Cost{0, 0, 1000, 0, std::nullopt, 0.0003}},
        {"one embedding token", none, "text-embedding-3-small", "text-embedding-3-small", "default",
         0.00002, 0.0, Cost{1, 0, 0, 0, std::nullopt, 0.00000002}},
        {"below half a unit", none, "text-embedding-3-small", "text-embedding-3-small", "default",
         0.00002, 0.0, Cost{0, 0, 1, 0, std::nullopt, 0.0}},
        {"custom cost", custom_gpt4o, "gpt-4o", "gpt-4o", "custom", 0.005, 0.02,
         Cost{1000, 1000, 0, 0, std::nullopt, 0.025}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Saving replaces the whole map, so an empty object also clears the custom prices left by
        // the case before. Without this step a later "default" case for "gpt-4o" would still see
        // the custom rate.
        store::save_custom_pricing(c.custom);

        const pricing::Rate rate = pricing::resolve_rate(c.model);
        EXPECT_DOUBLE_EQ(rate.input, c.input_rate);
        EXPECT_DOUBLE_EQ(rate.output, c.output_rate);
        EXPECT_EQ(rate.source, c.source);
        // The source is reported by three functions. They must agree, or the dashboard would name
        // another origin than the one that was charged.
        EXPECT_EQ(pricing::rate_source(c.model), c.source);

        const auto [key, source] = pricing::governing_key(c.model);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(source, c.source);

        if (c.cost) {
            const Cost& k = *c.cost;
            // The multiplier is handed on as an optional, not as a number with a default, so that
            // the "explicit zero multiplier" case reaches the calculation as a real 0.0.
            EXPECT_DOUBLE_EQ(pricing::calc_cost_usd(c.model, k.input, k.output, k.cache_read,
                                                    k.cache_creation, k.mult),
                             k.expected);
        }
    }
}

TEST(PricingLookup, MatchesOnlyWholeDashSegments) {
    // Shorter keys come before longer ones on purpose: taking the first match would answer
    // "gpt-4o" for "gpt-4o-mini-2024".
    const std::vector<std::string_view> keys = {"gpt-4", "gpt-4o", "gpt-4o-mini", "o3"};
    struct Case {
        std::string_view model;
        std::optional<std::string> key;
    };
    // A key matches when it equals the name or when the name starts with the key and a dash.
    // "gpt-4x" therefore has no key, while "o3-" matches "o3" with nothing after the dash. A name
    // that ends in a slash leaves an empty part, which matches nothing.
    const Case cases[] = {
        {"gpt-4o-mini-2024", "gpt-4o-mini"},  // the longest of three prefixes
        {"gpt-4o", "gpt-4o"},
        {"gpt-4-0613", "gpt-4"},
        {"gpt-4x", std::nullopt},
        {"o3-", "o3"},
        {"o3", "o3"},
        {"a/b/gpt-4o", "gpt-4o"},  // only the part after the last "/"
        {"gpt-4o/", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pricing::lookup_key(c.model, keys), c.key) << c.model;
    }
}

// Decides which fallback an unmatched model gets: 0.0002 for input and nothing for output, or the
// far higher chat rates. Case is ignored. "embed" counts within the name, but "voyage" has to
// stand at its start, hence the refusal of "my-voyage".
TEST(PricingEmbedding, RecognisesEmbeddingModels) {
    EXPECT_TRUE(pricing::is_embedding("text-embedding-3-small"));
    EXPECT_TRUE(pricing::is_embedding("Nomic-EMBED-text"));
    EXPECT_TRUE(pricing::is_embedding("VOYAGE-code-3"));
    EXPECT_FALSE(pricing::is_embedding("my-voyage"));
    EXPECT_FALSE(pricing::is_embedding("gpt-4o"));
    EXPECT_FALSE(pricing::is_embedding(""));
}

class PricingCustomEntries : public tollvane::test::StoreTest {};

// A custom entry that cannot be read as two rates must stop pricing of the models it governs
// instead of charging a made-up figure; a negative or non-finite rate would lower or poison the
// running spend, so it counts as unreadable too.
TEST_F(PricingCustomEntries, UnreadableEntryRaisesOnlyForTheModelsItGoverns) {
    // Covers the ways an entry fails: too few items, no array at all, even with named rates, a
    // boolean or null in place of a number, text with anything left over after the number, empty
    // or hexadecimal text, and values that parse but are negative or not finite. One bad rate of
    // the two is enough.
    const json malformed[] = {
        json::array({"cheap", 0.01}),
        json::array({0.01}),
        json::array(),
        json(0.01),
        json::object({{"input", 0.01}, {"output", 0.02}}),
        json::array({true, 0.01}),
        json::array({nullptr, 0.01}),
        json::array({0.01, "0.02 per 1k"}),
        json::array({"", 0.01}),
        json::array({"0x10", 0.01}),
        json::array({-0.01, 0.02}),
        json::array({0.01, "-0.02"}),
        json::array({"nan", 0.01}),
        json::array({0.01, "inf"}),
    };
    for (const auto& entry : malformed) {
        SCOPED_TRACE(entry.dump());
        store::save_custom_pricing({{"gpt-4o", entry}});
        // The three calls reach the entry by a dated name, the exact name and a vendor name. Each
        // must raise instead of moving on to the table, which has a usable "gpt-4o" row.
        EXPECT_THROW(pricing::resolve_rate("gpt-4o-2024-11-20"), pricing::PricingError);
        EXPECT_THROW(pricing::rate_source("gpt-4o"), pricing::PricingError);
        EXPECT_THROW(pricing::calc_cost_usd("openai/gpt-4o", 1, 1), pricing::PricingError);
        // The dashboard can still show which row bills the model.
        EXPECT_EQ(pricing::governing_key("gpt-4o").first, "gpt-4o");
        // A model the entry does not govern is priced as usual.
        EXPECT_EQ(pricing::resolve_rate("claude-3-opus").source, "default");
    }
}

TEST_F(PricingCustomEntries, ReadableEntries) {
    struct Case {
        json entry;
        double input;
        double output;
    };
    // Blanks around a text are skipped, and a plus sign and an exponent are accepted, so "+2e-2"
    // reads as 0.02. Zero is a valid rate. Items after the second are not looked at, which is why
    // the trailing null does no harm here.
    const Case cases[] = {
        {json::array({0.005, 0.02}), 0.005, 0.02},
        {json::array({" 0.005 ", "+2e-2"}), 0.005, 0.02},
        {json::array({0, 1}), 0.0, 1.0},
        {json::array({"0.005", 0.02, "ignored", nullptr}), 0.005, 0.02},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry.dump());
        store::save_custom_pricing({{"gpt-4o", c.entry}});
        const pricing::Rate rate = pricing::resolve_rate("gpt-4o");
        // Rules out that the entry was skipped and the table's own "gpt-4o" row answered.
        EXPECT_EQ(rate.source, "custom");
        EXPECT_DOUBLE_EQ(rate.input, c.input);
        EXPECT_DOUBLE_EQ(rate.output, c.output);
    }
}

}  // namespace
