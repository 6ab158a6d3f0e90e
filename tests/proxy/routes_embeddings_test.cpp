// The embeddings and model-list routes against the real server and the stand-in.
#include <string>
#include <vector>

#include "proxy/frame.hpp"
#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

using test::FakeProvider;
using test::Reply;
using test::usage_of;

class EmbeddingsRoute : public RouteTest {
  protected:
    static std::string embeddings(const std::string& id) {
        return "/proxy/" + id + "/v1/embeddings";
    }
    static std::string models(const std::string& id) { return "/proxy/" + id + "/v1/models"; }
};

TEST_F(EmbeddingsRoute, ChargesInputTokensOnlyAndRelaysTheProviderHeaders) {
    const std::string id = make_agent("openai");
    provider_.script("/v1/embeddings",
                     FakeProvider::embeddings_json(usage_of(8, 0), "text-embedding-3-small", 3));
    // Kept as raw text so that the forwarded body can be compared byte for byte; a parsed and
    // re-dumped body could differ in spacing or key order.
    const std::string body = R"({"model":"text-embedding-3-small","input":["a","b","c"]})";
    HttpReply r =
        call_raw("POST", embeddings(id) + "?x=1", body, {{"Authorization", "Bearer " + LOCAL_KEY}});
    ASSERT_EQ(r.status, 200u) << r.body.substr(0, 200);
    EXPECT_EQ(r.json_body()["data"].size(), 3u);
    // The request id and rate-limit headers get through to the tool, while the provider's timing
    // header must not appear.
    EXPECT_TRUE(r.header("x-request-id"));
    EXPECT_TRUE(r.header("x-ratelimit-limit-requests"));
    EXPECT_FALSE(r.header("openai-processing-ms"));

    const auto sent = provider_.last_request();
    EXPECT_EQ(sent.target, "/v1/embeddings?x=1");
    EXPECT_EQ(sent.body, body);
    // The tool authenticated with the local key; the provider must see the agent's own key in its
    // place.
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-agent-key-1234");
    expect_agent_key_only(sent, "sk-agent-key-1234");

    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["input_tokens"], 8);
    EXPECT_EQ(logs[0]["output_tokens"], 0);
    // Embeddings have no finish reason, so the row holds null rather than an empty string.
    EXPECT_EQ(logs[0]["stop_reason"], nullptr);
    // 8 tokens at 0.00002 per 1,000.
    EXPECT_DOUBLE_EQ(logs[0]["cost"].get<double>(), 0.00000016);
}

TEST_F(EmbeddingsRoute, UsageVariantsAndAStreamFlagThatIsIgnored) {
    struct Case {
        const char* name;
        json answer;
        // A negative value marks a case whose exact count is unknown; such a case is checked only
        // for being above zero.
        std::int64_t input;
        const char* pricing;
    };
    // With total_tokens alone, the total is taken as the input: 11 tokens, still at default
    // pricing because the provider reported them.
    const std::vector<Case> cases = {
        {"prompt and total",
         {{"data", json::array()}, {"usage", {{"prompt_tokens", 8}, {"total_tokens", 8}}}},
         8,
         "default"},
        {"total only", {{"data", json::array()}, {"usage", {{"total_tokens", 11}}}}, 11, "default"},
        // No usage: the input is estimated from the request (never charged at nothing).
        {"no usage", {{"data", json::array()}}, -1, "estimated"},
    };
    for (const auto& c : cases) {
        const std::string id = make_agent("gemini");
        // The tool calls /v1/embeddings, but a gemini agent's call goes out on this path;
        // scripting the tool's path here would leave the call unanswered by this reply.
        provider_.script("/v1beta/openai/embeddings", FakeProvider::json_reply(200, c.answer));
        // The stream flag must not switch the route to event-stream handling: the answer comes
        // back as one JSON document.
        HttpReply r = call("POST", embeddings(id),
                           {{"model", "text-embedding-004"}, {"input", "x"}, {"stream", true}});
        EXPECT_EQ(r.status, 200u) << c.name;
        EXPECT_EQ(r.json_body(), c.answer) << c.name;
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        if (c.input < 0) {
            EXPECT_GT(logs[0]["input_tokens"].get<std::int64_t>(), 0) << c.name;
            EXPECT_GT(logs[0]["cost"].get<double>(), 0.0) << c.name;
        } else {
            EXPECT_EQ(logs[0]["input_tokens"], c.input) << c.name;
        }
        EXPECT_EQ(logs[0]["pricing"], c.pricing) << c.name;
    }
}

TEST_F(EmbeddingsRoute, ProvidersWithoutAnEndpointAreToldBeforeTheBodyOrTheCaps) {
    const std::string anthropic = make_agent("anthropic", 1.0);
    // Spent 5.0 against a limit of 1.0, so a cap check that ran first would answer 402 instead of
    // the expected 400.
    store::update_agent(anthropic, {{"spent_usd", 5.0}});
    const std::string custom = make_agent("custom", 10.0, nullptr);
    // A provider name the proxy doesn't know gets the same refusal as a known one without an
    // endpoint.
    const std::string odd = make_agent("mystery");
    struct Case {
        std::string target;
        std::string provider;
        bool embeddings;
    };
    const std::vector<Case> cases = {
        {embeddings(anthropic), "anthropic", true}, {embeddings(custom), "custom", true},
        {embeddings(odd), "mystery", true},         {models(anthropic), "anthropic", false},
        {models(custom), "custom", false},
    };
    for (const auto& c : cases) {
        // The body is deliberately not JSON: the provider message must win over the invalid-body
        // error, which is also a 400 and would differ only in its detail.
        HttpReply r = c.embeddings ? call_raw("POST", c.target, "not json at all")
                                   : call("GET", c.target, nullptr);
        EXPECT_EQ(r.status, 400u) << c.target;
        const std::string expected =
            c.embeddings
                ? "The '" + c.provider +
                      "' provider has no embeddings API. Point your embedding model at an OpenAI "
                      "or "
                      "Gemini agent, or straight at the provider \u2014 Tollvane will still cap "
                      "the chat calls."
                : "The '" + c.provider + "' provider has no OpenAI-style model list.";
        EXPECT_EQ(r.detail(), expected);
    }
    // These refusals happen before anything is logged or forwarded, so both counts stay at zero
    // across all the cases.
    EXPECT_EQ(store::list_logs().size(), 0u);
    EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(EmbeddingsRoute, RefusalsAndCapsOfTheEmbeddingsRoute) {
    const std::string id = make_agent("openai", 2.0);
    struct Case {
        std::string target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string detail;
    };
    const Headers key = {{"x-api-key", LOCAL_KEY}};
    // The order of checks shows in the rows: a bad key is refused before the body matters, an
    // unknown agent gives 404, and then the body is judged. "42" parses as JSON but isn't an
    // object, so it gets its own message. The two routes word a bad key differently.
    const std::vector<Case> cases = {
        {embeddings(id), {{"x-api-key", "nope"}}, "{}", 401, proxy::BAD_LOCAL_KEY},
        {models(id), {{"x-api-key", "nope"}}, "", 401, "Invalid key."},
        {embeddings("missing"), key, "{}", 404, proxy::NO_SUCH_AGENT},
        {models("missing"), key, "", 404, proxy::NO_SUCH_AGENT},
        {embeddings(id), key, "{", 400, "Invalid JSON body"},
        {embeddings(id), key, "42", 400, "The request body must be a JSON object"},
    };
    for (const auto& c : cases) {
        // An empty body on a models target selects GET; the remaining rows are posted raw so that
        // malformed JSON reaches the server unchanged.
        HttpReply r = c.body.empty() && c.target.ends_with("models")
                          ? call("GET", c.target, nullptr, c.headers)
                          : call_raw("POST", c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.detail(), c.detail) << r.body;
    }
    EXPECT_EQ(store::list_logs().size(), 0u);

    // The stored status alone is enough to block, with no charge made in this test. Unlike the
    // refusals above, a budget refusal does leave a row, marked "blocked".
    store::update_agent(id, {{"status", "limit_reached"}});
    HttpReply r = call("POST", embeddings(id), {{"model", "text-embedding-3-small"}});
    EXPECT_EQ(r.status, 402u);
    EXPECT_EQ(r.json_body()["error"]["type"], "budget_exceeded");
    EXPECT_EQ(logs_of(id).at(0)["status"], "blocked");
    EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(EmbeddingsRoute, ForwardingFailuresOfEmbeddings) {
    Reply limited = FakeProvider::json_reply(429, {{"error", {{"message", "slow"}}}});
    limited.headers = {{"X-RateLimit-Remaining-Tokens", "0"}, {"Retry-After", "2"}};
    struct Case {
        Reply reply;
        unsigned status;
        json body;
        // True when the retry and rate-limit headers set on the 429 must reach the tool; the other
        // two replies are given none here.
        bool relayed;
    };
    // A JSON error keeps its status and body. A 200 that isn't JSON can't be passed on as success,
    // so it becomes 502 with the text wrapped under "error"; a plain-text 502 is wrapped the same
    // way.
    const std::vector<Case> cases = {
        {limited, 429, {{"error", {{"message", "slow"}}}}, true},
        {FakeProvider::text_reply(200, "<html/>", "text/html"), 502, {{"error", "<html/>"}}, false},
        {FakeProvider::text_reply(502, "bad gateway"), 502, {{"error", "bad gateway"}}, false},
    };
    for (const auto& c : cases) {
        // A fresh agent per case keeps its log at exactly one row, whatever the earlier cases
        // wrote.
        const std::string id = make_agent("openai");
        provider_.script("/v1/embeddings", c.reply);
        HttpReply r = call("POST", embeddings(id), {{"model", "text-embedding-3-small"}});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.json_body(), c.body);
        EXPECT_EQ(r.header("Retry-After").has_value(), c.relayed);
        EXPECT_EQ(r.header("X-RateLimit-Remaining-Tokens").has_value(), c.relayed);
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u);
        // A failed call is still recorded, with the model taken from the request since these
        // answers name none.
        EXPECT_EQ(logs[0]["status"], "error");
        EXPECT_EQ(logs[0]["model"], "text-embedding-3-small");
    }
}

TEST_F(EmbeddingsRoute, ModelListIsAFreePassthrough) {
    const std::string custom =
        make_agent("custom", 1.0, provider_.base_url() + "/v1", "sk-custom-key-99");
    // Paused and overspent (3.0 against 1.0), yet the list is still served.
    store::update_agent(custom, {{"status", "paused"}, {"spent_usd", 3.0}});
    provider_.script("/v1/models", FakeProvider::models_json({"m-1", "m-2"}));
    HttpReply r = call("GET", models(custom) + "?limit=5", nullptr,
                       {{"Authorization", "Bearer " + LOCAL_KEY}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json_body()["data"][1]["id"], "m-2");
    const auto sent = provider_.last_request();
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.target, "/v1/models");  // the tool's query string stays behind
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-custom-key-99");
    // A GET carries no body, hence no content type, and the agent's key travels in Authorization
    // alone.
    EXPECT_FALSE(sent.header("Content-Type"));
    EXPECT_FALSE(sent.header("x-api-key"));

    const std::string gemini = make_agent("gemini");
    // A charge of 1.0 exceeds the global daily cap of 0.5, so the gemini calls below also show
    // that the global cap doesn't stop model lists.
    store::set_global_cap(0.5, "daily");
    charge_directly(gemini, "gemini-2.5-flash", 1.0);
    struct Case {
        Reply reply;
        unsigned status;
        json body;
    };
    const Reply listing = FakeProvider::models_json({"gemini-2.5-flash"});
    Reply with_headers = FakeProvider::json_reply(401, {{"error", "bad key"}});
    with_headers.headers = {{"x-ratelimit-limit", "5"}};
    // Non-JSON text is wrapped under "error", and its status changes to 502 only if the provider
    // claimed success: 404 stays 404. A JSON error passes through with its own status.
    const std::vector<Case> cases = {
        {listing, 200, json::parse(listing.body)},
        {FakeProvider::text_reply(200, "plain"), 502, {{"error", "plain"}}},
        {FakeProvider::text_reply(404, "missing"), 404, {{"error", "missing"}}},
        {with_headers, 401, {{"error", "bad key"}}},
    };
    for (const auto& c : cases) {
        provider_.script("/v1beta/openai/models", c.reply);
        HttpReply g = call("GET", models(gemini), nullptr);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.json_body(), c.body);
        // Rate-limit headers are dropped on this route, even when the provider sent one as in the
        // last case, unlike on the embeddings route.
        EXPECT_FALSE(g.header("x-ratelimit-limit"));
    }
    EXPECT_EQ(provider_.last_request().path, "/v1beta/openai/models");
    EXPECT_EQ(logs_of(custom).size(), 0u);
    EXPECT_EQ(logs_of(gemini).size(), 1u);  // only the charge made above

    // Nothing is expected to listen on loopback port 1, so the connection itself fails and there
    // is no provider reply to relay.
    const std::string down = make_agent("custom", 1.0, "http://127.0.0.1:1/v1");
    HttpReply d = call("GET", models(down), nullptr);
    EXPECT_EQ(d.status, 502u);
    // rfind from position 0 is a prefix test; the rest of the message is left open because it may
    // vary with the connection error.
    EXPECT_EQ(d.detail().rfind("Couldn't reach custom \u2014", 0), 0u) << d.body;
    EXPECT_EQ(logs_of(down).size(), 0u);
}

}  // namespace
}  // namespace tollvane::routes_test
