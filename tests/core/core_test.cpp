// The domain core: the provider table and endpoints, the reported cost of a usage object, and the
// charge built from a call's usage (on a temporary store, for the custom prices).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/charge.hpp"
#include "core/estimate.hpp"
#include "core/providers.hpp"
#include "pricing/pricing.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane::core;
using tollvane::json;
namespace store = tollvane::store;
namespace pricing = tollvane::pricing;

namespace {

TEST(Providers, OverrideReplacesSchemeHostAndPort) {
    ::setenv("TOLLVANE_UPSTREAM_GROQ", "http://127.0.0.1:18080/", 1);
    EXPECT_EQ(upstream_override("groq", "https://api.groq.com/openai/v1/chat/completions"),
              "http://127.0.0.1:18080/openai/v1/chat/completions");
    ::setenv("TOLLVANE_UPSTREAM_GROQ", "", 1);
    EXPECT_EQ(upstream_override("groq", "https://api.groq.com/x"), "https://api.groq.com/x");
    ::unsetenv("TOLLVANE_UPSTREAM_GROQ");
    EXPECT_EQ(upstream_override("groq", "https://api.groq.com/x"), "https://api.groq.com/x");
}

TEST(Endpoints, ChatAndSiblingUrls) {
    for (const char* name : {"OPENAI", "ANTHROPIC", "GEMINI", "GROQ", "DEEPSEEK", "OPENROUTER"}) {
        ::unsetenv((std::string("TOLLVANE_UPSTREAM_") + name).c_str());
    }
    auto agent = [](const char* provider, json base_url = nullptr) {
        json a = {{"provider", provider}};
        if (!base_url.is_null()) a["base_url"] = base_url;
        return a;
    };
    struct Case {
        json agent;
        std::optional<std::string> chat;
        std::optional<std::string> models;
    };
    const Case cases[] = {
        {agent("openai"), "https://api.openai.com/v1/chat/completions",
         "https://api.openai.com/v1/models"},
        {agent("gemini"),
         "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
         "https://generativelanguage.googleapis.com/v1beta/openai/models"},
        {agent("anthropic"), "https://api.anthropic.com/v1/messages", std::nullopt},
        {agent("custom", "  https://llm.example/v1/  "), "https://llm.example/v1/chat/completions",
         "https://llm.example/v1/models"},
        {agent("custom", "https://llm.example/v1/chat/completions/"),
         "https://llm.example/v1/chat/completions", "https://llm.example/v1/models"},
        {agent("custom", " // "), std::nullopt, std::nullopt},
        {agent("custom"), std::nullopt, std::nullopt},
        {agent("nobody"), std::nullopt, std::nullopt},
        {json::object(), "https://api.openai.com/v1/chat/completions",
         "https://api.openai.com/v1/models"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chat_url(c.agent), c.chat) << c.agent.dump();
        EXPECT_EQ(sibling_url(c.agent, "models"), c.models) << c.agent.dump();
    }
}

TEST(OpenRouterCost, BringYourOwnKeyAddsTheUpstreamCost) {
    struct Case {
        json usage;
        std::optional<double> cost;
    };
    const Case cases[] = {
        {{{"cost", 0.001}}, 0.001},
        {{{"cost", 0}}, 0.0},
        {{{"cost", nullptr}}, std::nullopt},
        {json::object(), std::nullopt},
        {{{"cost", 0.001},
          {"is_byok", true},
          {"cost_details", {{"upstream_inference_cost", 0.02}}}},
         0.021},
        {{{"cost", 0.001},
          {"is_byok", false},
          {"cost_details", {{"upstream_inference_cost", 0.02}}}},
         0.001},
        {{{"cost", 0.001},
          {"is_byok", true},
          {"cost_details", {{"upstream_inference_cost", nullptr}}}},
         0.001},
        {{{"cost", 0.001},
          {"is_byok", true},
          {"cost_details", {{"upstream_inference_cost", "0.5"}}}},
         0.001},
        {{{"cost", 0.001}, {"is_byok", true}}, 0.001},
    };
    for (const Case& c : cases) {
        auto got = reported_cost_of(c.usage);
        ASSERT_EQ(got.has_value(), c.cost.has_value()) << c.usage.dump();
        if (got) {
            EXPECT_DOUBLE_EQ(*got, *c.cost) << c.usage.dump();
        }
    }
}

class ChargeTest : public tollvane::test::StoreTest {};

TEST_F(ChargeTest, CarriesTheUsageAndPricesIt) {
    Usage usage;
    usage.input_tokens = 700;
    usage.output_tokens = 200;
    usage.cache_read_tokens = 300;
    usage.cache_creation_tokens = 40;
    usage.stop_reason = "length";
    usage.cache_read_mult = 0.5;
    const store::Charge charge = build_charge("a1", "gpt-4o-mini", "openai", usage);
    EXPECT_EQ(charge.agent_id, "a1");
    EXPECT_EQ(charge.model, "gpt-4o-mini");
    EXPECT_EQ(charge.status, "success");
    EXPECT_EQ(charge.input_tokens, 700);
    EXPECT_EQ(charge.output_tokens, 200);
    EXPECT_EQ(charge.cache_read_tokens, 300);
    EXPECT_EQ(charge.cache_creation_tokens, 40);
    EXPECT_EQ(charge.stop_reason, "length");
    EXPECT_DOUBLE_EQ(charge.cost, pricing::calc_cost_usd("gpt-4o-mini", 700, 200, 300, 40, 0.5));
    EXPECT_EQ(charge.pricing_source, "default");
}

TEST_F(ChargeTest, AMalformedCustomPricePropagates) {
    store::save_custom_pricing({{"house-model", {"x", 1.0}}});
    Usage usage;
    usage.input_tokens = 1;
    EXPECT_THROW(build_charge("a1", "house-model", "openai", usage), pricing::PricingError);
    // The provider's own price needs no rate.
    usage.reported_cost = 0.25;
    EXPECT_DOUBLE_EQ(build_charge("a1", "house-model", "openrouter", usage).cost, 0.25);
}

TEST_F(ChargeTest, AnEstimateStandsInForUsageThatNeverArrived) {
    struct Case {
        const char* what;
        const char* provider;
        Usage usage;
        std::int64_t input, output;
        const char* pricing;
    };
    auto usage_of = [](std::int64_t in, std::int64_t out, bool final_output,
                       std::optional<Estimate> estimate, std::optional<double> reported = {}) {
        Usage u;
        u.input_tokens = in;
        u.output_tokens = out;
        u.output_final = final_output;
        u.estimate = estimate;
        u.reported_cost = reported;
        u.completed = false;
        return u;
    };
    const Estimate guess{500, 120};
    const Case cases[] = {
        {"no usage: both from the estimate", "openai", usage_of(0, 0, true, guess), 500, 120,
         "estimated"},
        {"provisional output: the text relayed is owed at least", "anthropic",
         usage_of(25, 1, false, guess), 25, 120, "estimated"},
        {"provisional output above the estimate stays", "anthropic",
         usage_of(25, 300, false, guess), 25, 300, "estimated"},
        {"final usage: the estimate is not used", "openai", usage_of(40, 2, true, guess), 40, 2,
         "default"},
        {"no estimate: still unpriced", "openai", usage_of(0, 0, true, std::nullopt), 0, 0,
         "partial"},
        {"a reported cost is a price, not a missing usage", "openrouter",
         usage_of(0, 0, true, guess, 0.01), 0, 0, "provider"},
    };
    for (const Case& c : cases) {
        const store::Charge charge = build_charge("a1", "gpt-4o-mini", c.provider, c.usage);
        EXPECT_EQ(charge.input_tokens, c.input) << c.what;
        EXPECT_EQ(charge.output_tokens, c.output) << c.what;
        EXPECT_EQ(charge.pricing_source, c.pricing) << c.what;
        EXPECT_EQ(charge.status, "success") << c.what;
        if (std::string_view(c.pricing) != "provider") {
            EXPECT_DOUBLE_EQ(charge.cost, pricing::calc_cost_usd("gpt-4o-mini", c.input, c.output))
                << c.what;
        }
    }
}

TEST(EstimateMissingUsage, ReadsTheBodyOnlyWhenTheUsageCannotPriceTheCall) {
    const std::string body = R"({"messages":[{"role":"user","content":"Write a long poem."}]})";
    Usage known;
    known.input_tokens = 9;
    estimate_missing_usage(known, "chat", "not even JSON", 50);
    EXPECT_FALSE(known.estimate);

    Usage none;
    estimate_missing_usage(none, "chat", body, 50);
    ASSERT_TRUE(none.estimate);
    EXPECT_EQ(none.estimate->input_tokens, estimate_input_tokens("chat", json::parse(body)));
    EXPECT_EQ(none.estimate->output_tokens, 50);

    // The input is known (Anthropic's message start): only the output is estimated.
    Usage provisional;
    provisional.input_tokens = 30;
    provisional.output_final = false;
    estimate_missing_usage(provisional, "messages", body, 7);
    ASSERT_TRUE(provisional.estimate);
    EXPECT_EQ(provisional.estimate->input_tokens, 0);
    EXPECT_EQ(provisional.estimate->output_tokens, 7);

    Usage unreadable;
    estimate_missing_usage(unreadable, "chat", "{oops", 0);
    ASSERT_TRUE(unreadable.estimate);
    EXPECT_EQ(unreadable.estimate->input_tokens, REQUEST_OVERHEAD_TOKENS);
}

}  // namespace
