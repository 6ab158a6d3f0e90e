// The agent rules both servers apply: request bodies, the creation refusals, the key mask and
// which models an agent may call.
#include "core/agents.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollvane::core {
namespace {

const std::string BULLETS = "\u2022\u2022\u2022\u2022";

struct BadBody {
    const char* body;
    const char* problem;  // a piece of the expected problem text
};

TEST(AgentCreateParse, AcceptsAFullBodyAndDefaultsThePeriod) {
    AgentCreate full = AgentCreate::parse(
        R"({"name":"cc","provider":"anthropic","api_key":"sk-1","base_url":" https://x/v1 ",)"
        R"("limit_usd":5,"period":"weekly","extra":1})");
    EXPECT_EQ(full.name, "cc");
    EXPECT_EQ(full.provider, "anthropic");
    EXPECT_EQ(full.api_key, "sk-1");
    EXPECT_EQ(full.base_url, " https://x/v1 ");  // the store trims it
    EXPECT_DOUBLE_EQ(full.limit_usd, 5.0);
    EXPECT_EQ(full.period, "weekly");

    AgentCreate minimal = AgentCreate::parse(
        R"({"name":"","provider":"openai","api_key":"k","limit_usd":0.01,"base_url":null})");
    EXPECT_EQ(minimal.period, "total");
    EXPECT_FALSE(minimal.base_url.has_value());
}

TEST(AgentCreateParse, RefusesBodiesThatBreakATypeOrConstraint) {
    const std::vector<BadBody> cases = {
        {"", "not valid JSON"},
        {"{", "not valid JSON"},
        {"[1]", "JSON object"},
        {R"({"provider":"openai","api_key":"k","limit_usd":1})", "name is required"},
        {R"({"name":null,"provider":"openai","api_key":"k","limit_usd":1})", "name is required"},
        {R"({"name":"a","api_key":"k","limit_usd":1})", "provider is required"},
        {R"({"name":"a","provider":"openai","limit_usd":1})", "api_key is required"},
        {R"({"name":"a","provider":"openai","api_key":"k"})", "limit_usd is required"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":0})", "greater than 0"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":-3})", "greater than 0"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":"5"})", "must be a number"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":true})", "must be a number"},
        {R"({"name":7,"provider":"openai","api_key":"k","limit_usd":1})", "name must be a text"},
        {R"({"name":"a","provider":"openai","api_key":["k"],"limit_usd":1})", "api_key must be"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"base_url":3})",
         "base_url must be a text"},
        // The provider client sends only to http(s) URLs: anything else is refused up front.
        {R"({"name":"a","provider":"custom","api_key":"","limit_usd":1,"base_url":"ftp://x/v1"})",
         "base_url must begin with http:// or https://"},
        {R"({"name":"a","provider":"custom","api_key":"","limit_usd":1,"base_url":"llm.local"})",
         "base_url must begin with http:// or https://"},
        {R"({"name":"a","provider":"custom","api_key":"","limit_usd":1,"base_url":"http://a b"})",
         "base_url must not contain blanks"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"period":"yearly"})",
         "period must be one of 'total', 'daily', 'weekly', 'monthly'"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"period":"Daily"})",
         "period must be one of"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"hard_limit":"yes"})",
         "hard_limit must be true or false"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"hard_limit":1})",
         "hard_limit must be true or false"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"max_call_usd":0})",
         "max_call_usd must be greater than 0"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"max_call_usd":-1})",
         "max_call_usd must be greater than 0"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"max_call_usd":"0.5"})",
         "max_call_usd must be a number"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"allowed_models":[]})",
         "allowed_models must name at least one model, or be null for every model"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"allowed_models":"gpt-4o"})",
         "allowed_models must be a list of model names"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"allowed_models":["a",1]})",
         "allowed_models must hold only texts"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"allowed_models":["  "]})",
         "allowed_models must not hold an empty name"},
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"allowed_models":[""]})",
         "allowed_models must not hold an empty name"},
        // Only a trailing * matches by prefix; one elsewhere would silently match nothing.
        {R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1,"allowed_models":["gpt*mini"]})",
         "allowed_models may have a * only at the end of a name"},
    };
    for (const auto& c : cases) {
        try {
            AgentCreate::parse(c.body);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const InvalidBody& e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos)
                << c.body << " gave " << e.what();
        }
    }
}

TEST(AgentCreateParse, ReadsTheBudgetRulesWithTheirDefaults) {
    const std::string base = R"({"name":"a","provider":"openai","api_key":"k","limit_usd":1)";
    AgentCreate plain = AgentCreate::parse(base + "}");
    EXPECT_EQ(plain.budget_members().dump(),
              R"({"hard_limit":false,"max_call_usd":null,"allowed_models":null})");
    AgentCreate nulls = AgentCreate::parse(
        base + R"(,"hard_limit":null,"max_call_usd":null,"allowed_models":null})");
    EXPECT_EQ(nulls.budget_members(), plain.budget_members());

    AgentCreate set = AgentCreate::parse(
        base + R"(,"hard_limit":true,"max_call_usd":0.25,)"
               R"("allowed_models":[" gpt-4o-mini ","claude-sonnet-4*","gpt-4o-mini","*"]})");
    // Names are trimmed and kept once, in the order sent.
    EXPECT_EQ(set.budget_members().dump(),
              R"({"hard_limit":true,"max_call_usd":0.25,)"
              R"("allowed_models":["gpt-4o-mini","claude-sonnet-4*","*"]})");
}

TEST(AgentCreateParse, ListsEveryProblemAtOnce) {
    try {
        AgentCreate::parse(R"({"limit_usd":0})");
        FAIL();
    } catch (const InvalidBody& e) {
        EXPECT_EQ(e.problems().size(), 4u);  // name, provider, api_key, limit_usd
    }
}

TEST(AgentUpdateParse, KeepsOnlyTheFieldsGivenAndNotNull) {
    EXPECT_EQ(AgentUpdate::parse("{}").updates(), json::object());
    EXPECT_EQ(AgentUpdate::parse(R"({"status":"paused"})").updates(), json({{"status", "paused"}}));
    EXPECT_EQ(AgentUpdate::parse(R"({"name":null,"base_url":null,"limit_usd":null})").updates(),
              json::object());
    // Fields this API may not change are ignored, not applied.
    EXPECT_EQ(AgentUpdate::parse(R"({"api_key":"x","spent_usd":0,"provider":"groq"})").updates(),
              json::object());
    json all = AgentUpdate::parse(
                   R"({"base_url":"","period":"daily","limit_usd":2.5,"status":"limit_reached",)"
                   R"("name":"n"})")
                   .updates();
    EXPECT_EQ(all.dump(),
              R"({"name":"n","status":"limit_reached","limit_usd":2.5,"period":"daily",)"
              R"("base_url":""})");
}

TEST(AgentUpdateParse, NullClearsTheCallCeilingAndTheModelList) {
    // Not sent: left as stored. Sent as null: cleared (no ceiling, every model).
    EXPECT_EQ(AgentUpdate::parse(R"({"hard_limit":null})").updates(), json::object());
    EXPECT_EQ(AgentUpdate::parse(R"({"max_call_usd":null,"allowed_models":null})").updates().dump(),
              R"({"max_call_usd":null,"allowed_models":null})");
    EXPECT_EQ(AgentUpdate::parse(
                  R"({"allowed_models":["o3*"],"hard_limit":false,"max_call_usd":2,"name":"n"})")
                  .updates()
                  .dump(),
              R"({"name":"n","hard_limit":false,"max_call_usd":2.0,"allowed_models":["o3*"]})");
}

TEST(AgentUpdateParse, RefusesBadValues) {
    const std::vector<BadBody> cases = {
        {"not json", "not valid JSON"},
        {"null", "JSON object"},
        {R"({"status":"stopped"})", "status must be one of 'active', 'paused', 'limit_reached'"},
        {R"({"status":1})", "status must be a text"},
        {R"({"limit_usd":0})", "greater than 0"},
        {R"({"limit_usd":-0.5})", "greater than 0"},
        {R"({"period":"hourly"})", "period must be one of"},
        {R"({"base_url":false})", "base_url must be a text"},
        {R"({"base_url":"file:///etc/passwd"})", "base_url must begin with http"},
        {R"({"name":{}})", "name must be a text"},
        {R"({"hard_limit":"true"})", "hard_limit must be true or false"},
        {R"({"max_call_usd":0})", "max_call_usd must be greater than 0"},
        {R"({"max_call_usd":-0.01})", "max_call_usd must be greater than 0"},
        {R"({"max_call_usd":[1]})", "max_call_usd must be a number"},
        {R"({"allowed_models":[]})", "allowed_models must name at least one model"},
        {R"({"allowed_models":{"m":1}})", "allowed_models must be a list of model names"},
        {R"({"allowed_models":[null]})", "allowed_models must hold only texts"},
        {R"({"allowed_models":["ok","\t"]})", "allowed_models must not hold an empty name"},
        {R"({"allowed_models":["*gpt"]})", "allowed_models may have a * only at the end"},
    };
    for (const auto& c : cases) {
        try {
            AgentUpdate::parse(c.body);
            ADD_FAILURE() << "accepted: " << c.body;
        } catch (const InvalidBody& e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos)
                << c.body << " gave " << e.what();
        }
    }
}

TEST(ModelAllowed, MatchesExactlyOrByPrefixUnderEachNameOfTheModel) {
    struct Case {
        const char* allowed;  // the agent's allowed_models, as JSON
        const char* model;
        bool expected;
    };
    const std::vector<Case> cases = {
        // Records from before the setting, and agents that allow every model.
        {"absent", "gpt-4o", true},
        {"null", "anything", true},
        {R"("gpt-4o")", "anything", true},  // not a list: no restriction was ever validated
        // Exact names.
        {R"(["gpt-4o"])", "gpt-4o", true},
        {R"(["gpt-4o"])", "gpt-4o-mini", false},
        {R"(["gpt-4o"])", "gpt-4", false},
        {R"(["gpt-4o"])", "GPT-4o", false},  // case counts, as in pricing
        {R"(["gpt-4o"])", "", false},
        {R"(["gpt-4o"])", "unknown", false},
        // A trailing * matches every name that begins with what is before it.
        {R"(["claude-sonnet-4*"])", "claude-sonnet-4-20250514", true},
        {R"(["claude-sonnet-4*"])", "claude-sonnet-4", true},
        {R"(["claude-sonnet-4*"])", "claude-sonnet-45", true},
        {R"(["claude-sonnet-4*"])", "claude-opus-4-1", false},
        {R"(["*"])", "any-model-at-all", true},
        // The vendor prefix is left off as pricing does; the name as sent matches too.
        {R"(["gpt-4o-mini"])", "openai/gpt-4o-mini", true},
        {R"(["gpt-4o*"])", "openrouter/openai/gpt-4o-2024-11-20", true},
        {R"(["gemini-2.5-flash"])", "models/gemini-2.5-flash", true},
        {R"(["openai/gpt-4o"])", "openai/gpt-4o", true},
        {R"(["openai/gpt-4o"])", "gpt-4o", false},
        {R"(["openai/*"])", "openai/o3", true},
        {R"(["openai/*"])", "anthropic/claude-sonnet-4", false},
        {R"(["gpt-4o"])", "gpt-4o/", false},  // nothing after the slash: no bare name
        // Several names: any one allows.
        {R"(["o3","gpt-5*"])", "gpt-5-mini", true},
        {R"(["o3","gpt-5*"])", "o3-mini", false},
        // A stored list that allows nothing allows nothing.
        {"[]", "gpt-4o", false},
        {"[1, null]", "gpt-4o", false},
    };
    for (const auto& c : cases) {
        json agent = {{"id", "a"}};
        if (std::string(c.allowed) != "absent") agent["allowed_models"] = json::parse(c.allowed);
        EXPECT_EQ(model_allowed(agent, c.model), c.expected) << c.allowed << " / " << c.model;
    }
}

TEST(ModelAllowed, ListsTheAllowedModelsForMessages) {
    EXPECT_EQ(allowed_models_text(json::parse(R"({"allowed_models":["a","b*",3,"c"]})")),
              "a, b*, c");
    EXPECT_EQ(allowed_models_text(json::parse(R"({"allowed_models":null})")), "");
    EXPECT_EQ(allowed_models_text(json::object()), "");
}

TEST(BudgetRules, ReadStoredRecordsOfEveryAge) {
    EXPECT_FALSE(hard_limit_on(json::object()));
    EXPECT_FALSE(hard_limit_on(json::parse(R"({"hard_limit":"true"})")));
    EXPECT_FALSE(hard_limit_on(json::parse(R"({"hard_limit":1})")));
    EXPECT_TRUE(hard_limit_on(json::parse(R"({"hard_limit":true})")));
    EXPECT_EQ(max_call_usd(json::object()), std::nullopt);
    EXPECT_EQ(max_call_usd(json::parse(R"({"max_call_usd":null})")), std::nullopt);
    EXPECT_EQ(max_call_usd(json::parse(R"({"max_call_usd":0})")), std::nullopt);
    EXPECT_EQ(max_call_usd(json::parse(R"({"max_call_usd":"1"})")), std::nullopt);
    EXPECT_EQ(max_call_usd(json::parse(R"({"max_call_usd":0.5})")), 0.5);
}

TEST(CreationRefusal, ChecksTheProviderAndTheCustomBaseUrl) {
    auto body = [](std::string provider, std::optional<std::string> base_url) {
        AgentCreate b;
        b.provider = std::move(provider);
        b.base_url = std::move(base_url);
        return b;
    };
    EXPECT_EQ(creation_refusal(body("OpenAI", std::nullopt)),
              "Unknown provider 'OpenAI'. Valid: ['openai', 'anthropic', 'gemini', 'groq', "
              "'deepseek', 'openrouter', 'custom']");
    for (const char* ok : {"openai", "anthropic", "gemini", "groq", "deepseek", "openrouter"}) {
        EXPECT_EQ(creation_refusal(body(ok, std::nullopt)), std::nullopt) << ok;
    }
    const std::string base_url_message = creation_refusal(body("custom", std::nullopt)).value();
    EXPECT_TRUE(base_url_message.starts_with("A custom provider needs its base URL, e.g. https://"))
        << base_url_message;
    EXPECT_TRUE(base_url_message.ends_with("/v1"));
    EXPECT_EQ(creation_refusal(body("custom", "   ")), base_url_message);
    EXPECT_EQ(creation_refusal(body("custom", "")), base_url_message);
    EXPECT_EQ(creation_refusal(body("custom", "http://127.0.0.1:9/v1")), std::nullopt);
}

TEST(MaskKey, ShowsAtMostEightCharactersOfLongKeys) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json(), BULLETS},
        {json(""), BULLETS},
        {json("12345678"), BULLETS},
        {json("123456789"), "1234\u20266789"},
        {json("sk-ant-api03-abcdefghWXYZ"), "sk-a\u2026WXYZ"},
        {json(12345678901), BULLETS},
        // Counted in characters, not bytes: eight accented letters are still short.
        {json("\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"), BULLETS},
        {json("\u00e9bcdefgh\u00e9"), "\u00e9bcd\u2026fgh\u00e9"},
        {json("\u00e9\u00e9\u00e9\u00e9x\u00e8\u00e8\u00e8\u00e8"),
         "\u00e9\u00e9\u00e9\u00e9\u2026\u00e8\u00e8\u00e8\u00e8"},
        {json(42), BULLETS},
    };
    for (const auto& [key, mask] : cases) EXPECT_EQ(mask_key(key), mask) << key.dump();
}

TEST(MaskedAgent, ReplacesTheKeyInPlaceAndLeavesTheRecordAlone) {
    json agent = json::parse(
        R"({"id":"a1","name":"n","provider":"openai","api_key":"sk-live-0123456789","limit_usd":5.0})");
    json shown = masked_agent(agent);
    EXPECT_EQ(
        shown.dump(),
        R"({"id":"a1","name":"n","provider":"openai","api_key":"sk-l…6789","limit_usd":5.0})");
    EXPECT_EQ(agent["api_key"], "sk-live-0123456789");

    EXPECT_EQ(masked_agent(json::parse(R"({"id":"a2"})"))["api_key"], BULLETS);
    EXPECT_EQ(masked_agent(json::parse(R"({"id":"a3","api_key":null})"))["api_key"], BULLETS);
}

}  // namespace
}  // namespace tollvane::core
