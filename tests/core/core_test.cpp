// The domain core: the provider table and endpoints, the reported cost of a usage object, and the
// charge built from a call's usage (on a temporary store, for the custom prices).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/charge.hpp"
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

}  // namespace
