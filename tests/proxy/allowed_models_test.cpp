// An agent's allowed models on every chargeable route and on the model list, against the real
// server and the stand-in.
#include <string>
#include <vector>

#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

using test::FakeProvider;

const json ALLOWED = {"gpt-4o-mini", "claude-sonnet-4*", "text-embedding-3-*"};
const std::string ALLOWED_TEXT = "gpt-4o-mini, claude-sonnet-4*, text-embedding-3-*";

class AllowedModels : public RouteTest {
  protected:
    std::string restricted_agent(const std::string& provider) {
        const std::string id = make_agent(provider);
        store::update_agent(id, {{"allowed_models", ALLOWED}});
        return id;
    }
};

struct RouteCase {
    const char* name;
    const char* provider;
    const char* route;  ///< after /proxy/{id}
    const char* refused_body;
    const char* allowed_body;
};

const std::vector<RouteCase> ROUTES = {
    {"chat", "openai", "/v1/chat/completions",
     R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})",
     R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})"},
    {"chat streamed", "openai", "/v1/chat/completions",
     R"({"model":"o3","stream":true,"messages":[{"role":"user","content":"hi"}]})",
     R"({"model":"openai/gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})"},
    {"responses", "openai", "/v1/responses", R"({"model":"gpt-5","input":"hi"})",
     R"({"model":"gpt-4o-mini","input":"hi"})"},
    {"responses streamed", "openai", "/v1/responses",
     R"({"model":"gpt-4o-mini-2024-07-18","stream":true,"input":"hi"})",
     R"({"model":"gpt-4o-mini","stream":true,"input":"hi"})"},
    {"embeddings", "openai", "/v1/embeddings", R"({"model":"text-embedding-ada-002","input":"x"})",
     R"({"model":"text-embedding-3-small","input":"x"})"},
    {"messages", "anthropic", "/v1/messages",
     R"({"model":"claude-opus-4-1","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
     R"({"model":"claude-sonnet-4-20250514","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})"},
    {"messages streamed", "anthropic", "/v1/messages",
     R"({"model":"claude-3-5-haiku-latest","max_tokens":64,"stream":true,"messages":[]})",
     R"({"model":"claude-sonnet-4-5","max_tokens":64,"stream":true,"messages":[]})"},
    {"no model named", "openai", "/v1/chat/completions", R"({"messages":[]})", nullptr},
    // A gateway's fallback list: the call may be served by any model it names.
    {"chat with a fallback list", "openrouter", "/v1/chat/completions",
     R"({"model":"gpt-4o-mini","models":["openai/gpt-4o-mini","anthropic/claude-opus-4"],"messages":[]})",
     R"({"model":"gpt-4o-mini","models":["openai/gpt-4o-mini","anthropic/claude-sonnet-4"],"messages":[]})"},
    {"chat with a fallback that is no name", "openrouter", "/v1/chat/completions",
     R"({"model":"gpt-4o-mini","models":[{"id":"gpt-4o-mini"}],"messages":[]})", nullptr},
};

TEST_F(AllowedModels, AnotherModelIsRefusedBeforeAnythingIsSent) {
    for (const RouteCase& c : ROUTES) {
        SCOPED_TRACE(c.name);
        const std::string id = restricted_agent(c.provider);
        const std::string target = std::string("/proxy/") + id + c.route;
        const Headers auth = {{"Authorization", "Bearer " + LOCAL_KEY}};
        provider_.clear_requests();

        HttpReply refused = call_raw("POST", target, c.refused_body, auth);
        EXPECT_EQ(refused.status, 403u) << refused.body;
        EXPECT_EQ(refused.header("Content-Type").value_or(""), "application/json");
        json error = refused.json_body()["error"];
        EXPECT_EQ(error["type"], "model_not_allowed");
        if (std::string(c.provider) == "anthropic") {
            EXPECT_EQ(refused.json_body()["type"], "error");
        } else {
            EXPECT_EQ(error["code"], "model_not_allowed");
        }
        const std::string message = error["message"].get<std::string>();
        EXPECT_NE(message.find("may call only: " + ALLOWED_TEXT + "."), std::string::npos)
            << message;
        EXPECT_NE(message.find("before it reached the provider"), std::string::npos);
        EXPECT_NE(message.find("\n\nAgent instruction:"), std::string::npos);
        EXPECT_EQ(provider_.request_count(), 0u);
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0]["status"], "blocked");
        EXPECT_EQ(logs[0]["cost"], 0.0);
        EXPECT_EQ(store::get_agent(id).value()["spent_usd"], 0.0);

        if (c.allowed_body == nullptr) continue;
        HttpReply allowed = call_raw("POST", target, c.allowed_body, auth);
        EXPECT_EQ(allowed.status, 200u) << allowed.body.substr(0, 300);
        EXPECT_EQ(provider_.request_count(), 1u);
        logs = logs_of(id);
        ASSERT_EQ(logs.size(), 2u);
        EXPECT_EQ(logs[1]["status"], "success");
        EXPECT_GT(logs[1]["cost"].get<double>(), 0.0);
    }
}

TEST_F(AllowedModels, TheModelCheckComesBeforeTheBudgetAndAnUnrestrictedAgentIsUnchanged) {
    // A paused agent over its budget still learns first that the model is not one it may call.
    const std::string id = restricted_agent("openai");
    store::update_agent(id, {{"status", "paused"}, {"spent_usd", 50.0}});
    const std::string body = R"({"model":"gpt-4o","messages":[]})";
    HttpReply r = call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body,
                           {{"Authorization", "Bearer " + LOCAL_KEY}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.json_body()["error"]["code"], "model_not_allowed");

    // Null, or a record without the member: every model, as before.
    const std::string free_agent = make_agent("openai");
    const std::string cleared = restricted_agent("openai");
    store::update_agent(cleared, {{"allowed_models", nullptr}});
    for (const std::string& open : {free_agent, cleared}) {
        EXPECT_FALSE(store::get_agent(free_agent).value().contains("allowed_models"));
        HttpReply ok = call_raw("POST", "/proxy/" + open + "/v1/chat/completions", body,
                                {{"Authorization", "Bearer " + LOCAL_KEY}});
        EXPECT_EQ(ok.status, 200u) << ok.body;
    }
}

TEST_F(AllowedModels, TheModelListShowsOnlyTheAllowedModels) {
    const std::vector<std::string> offered = {
        "gpt-4o",           "gpt-4o-mini", "models/gpt-4o-mini", "o3", "text-embedding-3-large",
        "claude-sonnet-4-5"};
    struct Case {
        const char* name;
        json allowed;  // discarded: the member left out
        std::vector<std::string> listed;
    };
    const std::vector<Case> cases = {
        {"restricted",
         ALLOWED,
         {"gpt-4o-mini", "models/gpt-4o-mini", "text-embedding-3-large", "claude-sonnet-4-5"}},
        {"every model", nullptr, offered},
        {"never set", json(json::value_t::discarded), offered},
        {"nothing offered is allowed", {"gemini-2.5-pro"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = make_agent("openai");
        if (!c.allowed.is_discarded()) store::update_agent(id, {{"allowed_models", c.allowed}});
        provider_.script("/v1/models", FakeProvider::models_json(offered));
        HttpReply r = call("GET", "/proxy/" + id + "/v1/models", nullptr);
        ASSERT_EQ(r.status, 200u) << r.body;
        const json list = r.json_body();
        std::vector<std::string> listed;
        for (const json& m : list["data"]) listed.push_back(m["id"]);
        EXPECT_EQ(listed, c.listed) << r.body;
        EXPECT_EQ(list["object"], "list");
    }

    // An answer of another shape, or a provider's error, goes back as the provider sent it.
    const std::string id = restricted_agent("openai");
    for (const auto& [reply, status] : std::vector<std::pair<test::Reply, unsigned>>{
             {FakeProvider::json_reply(200, {{"models", {"gpt-4o"}}}), 200u},
             {FakeProvider::json_reply(401, {{"error", {{"message", "bad key"}}}}), 401u},
             {FakeProvider::json_reply(200, {{"data", "gpt-4o"}}), 200u}}) {
        provider_.script("/v1/models", reply);
        HttpReply r = call("GET", "/proxy/" + id + "/v1/models", nullptr);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.body, reply.body);
    }
}

}  // namespace
}  // namespace tollvane::routes_test
