// The Anthropic messages and token-counting routes against the real server and the stand-in.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "proxy/frame.hpp"
#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

using test::FakeProvider;
using test::Reply;
using test::usage_of;

class MessagesRoute : public RouteTest {
  protected:
    static std::string messages(const std::string& id) { return "/proxy/" + id + "/v1/messages"; }
    static std::string count(const std::string& id) {
        return "/proxy/" + id + "/v1/messages/count_tokens";
    }
};

const std::string SONNET = "claude-sonnet-4-20250514";
// 25 input at 0.003, 80 output at 0.015, 100 cache reads at 0.003 x 0.1, 40 cache writes at
// 0.003 x 1.25 (per 1,000).
constexpr double SONNET_COST = 0.001455;

TEST_F(MessagesRoute, PlainCallGoesToAnthropicWithTheAgentsKeyAndHeaders) {
    const std::string id = make_agent("anthropic", 10.0, nullptr, "sk-ant-agent-0001");
    provider_.script("/v1/messages", FakeProvider::messages_json(usage_of(25, 80, 100, 40)));
    const std::string body = R"({"model":"claude-sonnet-4-20250514","max_tokens":64,)"
                             R"("messages":[{"role":"user","content":"hi"}]})";
    HttpReply r = call_raw("POST", messages(id) + "?beta=true", body,
                           {{"x-api-key", LOCAL_KEY},
                            {"anthropic-version", "2024-10-22"},
                            {"anthropic-beta", "prompt-caching-2024-07-31"},
                            {"Cookie", "session=1"},
                            {"User-Agent", "claude-cli/1.0"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json_body()["type"], "message");
    EXPECT_TRUE(r.header("request-id"));
    EXPECT_TRUE(r.header("anthropic-ratelimit-requests-remaining"));

    const auto sent = provider_.last_request();
    EXPECT_EQ(sent.target, "/v1/messages?beta=true");
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("x-api-key"), "sk-ant-agent-0001");
    EXPECT_EQ(sent.header("anthropic-version"), "2024-10-22");
    EXPECT_EQ(sent.header("anthropic-beta"), "prompt-caching-2024-07-31");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_FALSE(sent.header("Authorization"));
    EXPECT_FALSE(sent.header("Cookie"));
    EXPECT_NE(sent.header("User-Agent").value_or(""), "claude-cli/1.0");
    expect_agent_key_only(sent, "sk-ant-agent-0001");

    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["model"], SONNET);
    EXPECT_EQ(logs[0]["input_tokens"], 25);
    EXPECT_EQ(logs[0]["output_tokens"], 80);
    EXPECT_EQ(logs[0]["cache_read_tokens"], 100);
    EXPECT_EQ(logs[0]["cache_creation_tokens"], 40);
    EXPECT_EQ(logs[0]["stop_reason"], "end_turn");
    EXPECT_EQ(logs[0]["pricing"], "default");
    EXPECT_DOUBLE_EQ(logs[0]["cost"].get<double>(), SONNET_COST);
}

TEST_F(MessagesRoute, VersionDefaultsAndEmptyBetaIsDropped) {
    const std::string id = make_agent("anthropic");
    for (const Headers& extra :
         std::vector<Headers>{{}, {{"anthropic-version", ""}, {"anthropic-beta", ""}}}) {
        Headers headers = {{"Authorization", "Bearer " + LOCAL_KEY}};
        headers.insert(headers.end(), extra.begin(), extra.end());
        HttpReply r = call("POST", messages(id), {{"model", SONNET}, {"max_tokens", 8}}, headers);
        ASSERT_EQ(r.status, 200u) << r.body;
        const auto sent = provider_.last_request();
        EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(sent.header("anthropic-beta"));
        EXPECT_EQ(sent.target, "/v1/messages");
    }
}

TEST_F(MessagesRoute, StreamIsRelayedAndChargedFromStartAndDeltaEvents) {
    const std::string id = make_agent("anthropic");
    Reply stream = FakeProvider::messages_stream(usage_of(25, 80, 100, 40));
    std::string expected;
    for (const auto& c : stream.chunks) expected += c;
    stream.line_end = test::LineEnd::crlf;
    provider_.script("/v1/messages", stream);

    HttpReply r = call("POST", messages(id), {{"model", SONNET}, {"stream", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
    EXPECT_TRUE(r.header("anthropic-ratelimit-requests-limit"));
    EXPECT_EQ(r.body, expected);

    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["input_tokens"], 25);
    EXPECT_EQ(logs[0]["output_tokens"], 80);
    EXPECT_EQ(logs[0]["cache_read_tokens"], 100);
    EXPECT_EQ(logs[0]["cache_creation_tokens"], 40);
    EXPECT_EQ(logs[0]["stop_reason"], "end_turn");
    EXPECT_DOUBLE_EQ(logs[0]["cost"].get<double>(), SONNET_COST);
}

TEST_F(MessagesRoute, StreamsWithoutTheirFinalUsageAreChargedAnEstimate) {
    Reply cut = FakeProvider::messages_stream(usage_of(25, 80, 100));
    cut.cut_after_chunks = 1;  // message_start only
    struct Case {
        const char* name;
        Reply reply;
        std::int64_t input, output;
        const char* pricing;
    };
    const std::vector<Case> cases = {
        // The input of message_start is real; its output of 1 is provisional, and no text came.
        {"cut after message_start", cut, 25, 1, "estimated"},
        {"no usage at all",
         FakeProvider::sse_reply(
             {FakeProvider::sse_event("ping", {{"type", "ping"}}),
              FakeProvider::sse_event(
                  "error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}}}})}),
         -1, 0, "estimated"},
    };
    for (const auto& c : cases) {
        const std::string id = make_agent("anthropic");
        provider_.script("/v1/messages", c.reply);
        HttpReply r = call("POST", messages(id), {{"model", SONNET}, {"stream", true}});
        EXPECT_EQ(r.status, 200u) << c.name;
        // A stream the provider cut off reaches the tool cut off too; the others end cleanly.
        EXPECT_EQ(r.complete, c.reply.cut_after_chunks == std::nullopt) << c.name;
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        if (c.input < 0) {
            // Nothing came back to count the input by: it is estimated from the request.
            EXPECT_GT(logs[0]["input_tokens"].get<std::int64_t>(), 0) << c.name;
        } else {
            EXPECT_EQ(logs[0]["input_tokens"], c.input) << c.name;
        }
        EXPECT_EQ(logs[0]["output_tokens"], c.output) << c.name;
        EXPECT_EQ(logs[0]["pricing"], c.pricing) << c.name;
        EXPECT_GT(logs[0]["cost"].get<double>(), 0.0) << c.name;
    }
}

TEST_F(MessagesRoute, AgentsOfOtherProvidersAreRefusedBeforeTheirKeyLeaves) {
    // Their keys belong to another vendor: none may reach Anthropic's host. The refusal comes
    // before the body and the caps (no entry even when over budget) and names the right endpoint.
    ::setenv("PROXY_PORT", "8123", 1);
    const std::vector<std::pair<const char*, const char*>> providers = {
        {"openai", "OpenAI"},     {"gemini", "Google Gemini"},  {"groq", "Groq"},
        {"deepseek", "DeepSeek"}, {"openrouter", "OpenRouter"}, {"custom", "a custom endpoint"},
    };
    for (const auto& [provider, label] : providers) {
        const std::string id = make_agent(provider, 1.0, "https://example.test/v1",
                                          std::string("sk-") + provider + "-agent-77");
        store::update_agent(id, {{"spent_usd", 2.0}});
        const std::string want = std::string("This agent's provider is ") + label +
                                 ", not Anthropic \u2014 its key must not go to Anthropic. Use the "
                                 "OpenAI-compatible endpoint instead: OPENAI_BASE_URL=http://"
                                 "127.0.0.1:8123/proxy/" +
                                 id + "/v1  (see the agent card).";
        for (const std::string& target : {messages(id), count(id)}) {
            HttpReply r = call_raw("POST", target, "not even JSON");
            EXPECT_EQ(r.status, 400u) << provider << " " << target;
            EXPECT_EQ(r.detail(), want) << r.body;
        }
        EXPECT_EQ(logs_of(id).size(), 0u) << provider;
    }
    ::unsetenv("PROXY_PORT");
    EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(MessagesRoute, CapRefusalsComeInAnthropicsEnvelope) {
    const std::string anthropic = make_agent("anthropic", 1.0);
    store::update_agent(anthropic, {{"status", "paused"}});
    HttpReply r = call("POST", messages(anthropic), {{"model", SONNET}, {"stream", true}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.json_body()["type"], "error");
    EXPECT_EQ(r.json_body()["error"]["type"], "agent_paused");
    EXPECT_EQ(logs_of(anthropic).at(0)["status"], "blocked");
}

TEST_F(MessagesRoute, RefusalsBeforeForwarding) {
    const std::string id = make_agent("anthropic");
    struct Case {
        std::string target;
        Headers headers;
        std::string body;
        unsigned status;
        std::string detail;
    };
    const std::string ok = R"({"model":"claude-sonnet-4"})";
    const Headers key = {{"x-api-key", LOCAL_KEY}};
    const std::vector<Case> cases = {
        {messages(id), {}, ok, 401, proxy::BAD_LOCAL_KEY},
        {messages(id), {{"x-api-key", "sk-ant-real-provider-key"}}, ok, 401, proxy::BAD_LOCAL_KEY},
        {count(id), {{"x-api-key", "wrong"}}, ok, 401, "Invalid key."},
        {count(id), {{"Authorization", "Bearer"}}, ok, 401, "Invalid key."},
        {messages("gone"), key, ok, 404, proxy::NO_SUCH_AGENT},
        {count("gone"), key, ok, 404, proxy::NO_SUCH_AGENT},
        {messages(id), key, "{\"model\"", 400, "Invalid JSON body"},
        {count(id), key, "nope", 400, "Invalid JSON body"},
        {messages(id), key, "\"text\"", 400, "The request body must be a JSON object"},
    };
    for (const auto& c : cases) {
        HttpReply r = call_raw("POST", c.target, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.detail(), c.detail) << r.body;
    }
    EXPECT_EQ(provider_.request_count(), 0u);
    EXPECT_EQ(store::list_logs().size(), 0u);
}

TEST_F(MessagesRoute, ForwardingFailuresAreLoggedAsErrors) {
    Reply overloaded = FakeProvider::json_reply(
        529, {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "busy"}}}});
    overloaded.headers = {{"anthropic-ratelimit-tokens-remaining", "0"}, {"retry-after", "7"}};
    struct Case {
        const char* name;
        Reply reply;
        bool stream;
        unsigned status;
        bool relayed_headers;
    };
    const std::vector<Case> cases = {
        {"plain 529 JSON", overloaded, false, 529, true},
        {"stream 529 JSON", overloaded, true, 529, false},
        {"plain 200 not JSON", FakeProvider::text_reply(200, ""), false, 502, false},
    };
    for (const auto& c : cases) {
        const std::string id = make_agent("anthropic");
        provider_.script("/v1/messages", c.reply);
        HttpReply r = call("POST", messages(id), {{"model", SONNET}, {"stream", c.stream}});
        EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
        EXPECT_EQ(r.header("retry-after").has_value(), c.relayed_headers) << c.name;
        EXPECT_EQ(r.header("anthropic-ratelimit-tokens-remaining").has_value(), c.relayed_headers)
            << c.name;
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0]["status"], "error") << c.name;
    }

    // Unreachable: the message names the provider.
    ::setenv("TOLLVANE_UPSTREAM_ANTHROPIC", "http://127.0.0.1:1", 1);
    const std::string unreachable = make_agent("anthropic");
    HttpReply r = call("POST", messages(unreachable), {{"model", SONNET}});
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(r.detail().rfind("Couldn't reach anthropic \u2014 the request never arrived", 0), 0u)
        << r.body;
    EXPECT_EQ(logs_of(unreachable).at(0)["status"], "error");
    r = call("POST", count(unreachable), {{"model", SONNET}});
    EXPECT_EQ(r.status, 502u);
    EXPECT_EQ(logs_of(unreachable).size(), 1u);  // token counting never logs
}

TEST_F(MessagesRoute, TokenCountingIsFreeWhateverTheAgentsState) {
    const std::string paused = make_agent("anthropic", 5.0, nullptr, "sk-ant-count-key");
    store::update_agent(paused, {{"status", "paused"}});
    const std::string spent = make_agent("anthropic", 1.0);
    store::update_agent(spent, {{"spent_usd", 2.0}});
    const std::string capped = make_agent("anthropic");
    store::set_global_cap(1.0, "monthly");
    charge_directly(capped, "gpt-4o", 1.5);  // the account spend reaches its cap

    provider_.set_default_usage(usage_of(321, 0));
    for (const auto& id : {paused, spent, capped}) {
        HttpReply r =
            call("POST", count(id) + "?beta=true", {{"model", SONNET}, {"messages", json::array()}},
                 {{"Authorization", "Bearer " + LOCAL_KEY}, {"anthropic-beta", "b1"}});
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_TRUE(r.json_body().contains("input_tokens")) << r.body;
        EXPECT_FALSE(r.header("request-id"));  // no relayed headers on this route
        const auto sent = provider_.last_request();
        EXPECT_EQ(sent.target, "/v1/messages/count_tokens?beta=true");
        EXPECT_EQ(sent.header("anthropic-beta"), "b1");
        EXPECT_EQ(sent.header("anthropic-version"), "2023-06-01");
    }
    EXPECT_EQ(provider_.requests()[0].header("x-api-key"), "sk-ant-count-key");
    EXPECT_EQ(logs_of(paused).size(), 0u);
    EXPECT_EQ(logs_of(spent).size(), 0u);
    EXPECT_EQ(logs_of(capped).size(), 1u);  // only the charge made above

    struct Case {
        Reply reply;
        unsigned status;
        json body;
    };
    const std::vector<Case> answers = {
        {FakeProvider::text_reply(200, "<html>oops</html>"), 502, {{"error", "<html>oops</html>"}}},
        {FakeProvider::text_reply(503, "down"), 503, {{"error", "down"}}},
        {FakeProvider::json_reply(404, {{"type", "error"}}), 404, {{"type", "error"}}},
        {FakeProvider::json_reply(200, json::array({1, 2})), 200, json::array({1, 2})},
    };
    for (const auto& a : answers) {
        provider_.script("/v1/messages/count_tokens", a.reply);
        HttpReply r = call("POST", count(paused), json::array({"any", "json"}));
        EXPECT_EQ(r.status, a.status) << r.body;
        EXPECT_EQ(r.json_body(), a.body);
    }
    EXPECT_EQ(logs_of(paused).size(), 0u);
}

TEST_F(MessagesRoute, LargeAndUnusualBodiesGoOutByteForByte) {
    const std::string id = make_agent("anthropic");
    // A long coding session: several megabytes of context in one call.
    const std::string big = R"({"model":"claude-sonnet-4-20250514","max_tokens":8,"messages":[)"
                            R"({"role":"user","content":")" +
                            std::string(6 * 1024 * 1024, 'a') + R"("}]})";
    // Numbers beyond 64 bits are valid JSON and must not stop the call or change its bytes.
    const std::string huge_number =
        R"({"model":"claude-sonnet-4-20250514","metadata":{"n":123456789012345678901234567890},)"
        R"("stream":true, "max_tokens" : 8})";
    for (const std::string& body : {big, huge_number}) {
        HttpReply r = call_raw("POST", messages(id), body);
        ASSERT_EQ(r.status, 200u) << r.body.substr(0, 300);
        EXPECT_EQ(provider_.last_request().body, body);
    }
    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["model"], SONNET);
    EXPECT_EQ(logs[1]["model"], SONNET);
    // The second call was streamed: the stand-in answered with an event stream.
    EXPECT_EQ(provider_.last_request().json_body()["stream"], true);
}

TEST_F(MessagesRoute, RepeatedMembersAreReadAsTheProviderReadsThemTheLastOneWins) {
    // A member named twice means its last value to the provider; the caps, the choice between
    // stream and plain answer and the charge must go by that same value, or a served call goes
    // uncharged.
    provider_.set_default_usage(usage_of(25, 80, 100, 40));
    const std::string haiku = "claude-3-haiku-20240307";
    struct Case {
        const char* name;
        std::string body;
        bool streamed;
        std::string model;
    };
    const std::vector<Case> cases = {
        {"model twice",
         R"({"model":")" + haiku + R"(","max_tokens":1024,"model":")" + SONNET + R"("})", false,
         SONNET},
        {"stream turned off again", R"({"model":")" + SONNET + R"(","stream":true,"stream":false})",
         false, SONNET},
        {"stream turned on last", R"({"model":")" + SONNET + R"(","stream":false,"stream":true})",
         true, SONNET},
    };
    for (const auto& c : cases) {
        const std::string id = make_agent("anthropic");
        HttpReply r = call_raw("POST", messages(id), c.body);
        ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
        EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/event-stream", 0) == 0,
                  c.streamed)
            << c.name;
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0]["model"], c.model) << c.name;
        EXPECT_EQ(logs[0]["input_tokens"], 25) << c.name;
        EXPECT_EQ(logs[0]["output_tokens"], 80) << c.name;
        EXPECT_DOUBLE_EQ(logs[0]["cost"].get<double>(), SONNET_COST) << c.name;
    }

    // The same holds for a provider answer that names its usage twice.
    const std::string id = make_agent("anthropic");
    provider_.script(
        "/v1/messages",
        FakeProvider::text_reply(200,
                                 R"({"type":"message","usage":{"input_tokens":1},"stop_reason":)"
                                 R"("x","usage":{"input_tokens":25,"output_tokens":80,)"
                                 R"("cache_read_input_tokens":100,)"
                                 R"("cache_creation_input_tokens":40},"stop_reason":"end_turn"})",
                                 "application/json"));
    ASSERT_EQ(call("POST", messages(id), {{"model", SONNET}}).status, 200u);
    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["input_tokens"], 25);
    EXPECT_EQ(logs[0]["stop_reason"], "end_turn");
    EXPECT_DOUBLE_EQ(logs[0]["cost"].get<double>(), SONNET_COST);
}

TEST_F(MessagesRoute, AFailedChargeKeepsTheAnswerAndStopsLaterChargeableCalls) {
    const std::string id = make_agent("anthropic");
    ASSERT_EQ(call("POST", messages(id), {{"model", SONNET}}).status, 200u);

    break_writes(store_.db());
    // Already forwarded: the tool gets the whole stream; only its charge is lost.
    Reply stream = FakeProvider::messages_stream(usage_of(25, 80));
    std::string expected;
    for (const auto& c : stream.chunks) expected += c;
    provider_.script("/v1/messages", stream);
    HttpReply streamed = call("POST", messages(id), {{"model", SONNET}, {"stream", true}});
    EXPECT_EQ(streamed.status, 200u);
    EXPECT_EQ(streamed.body, expected);

    const std::size_t forwarded = provider_.request_count();
    HttpReply refused = call("POST", messages(id), {{"model", SONNET}});
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.json_body()["type"], "error");
    EXPECT_EQ(refused.json_body()["error"]["type"], "metering_unavailable");
    EXPECT_EQ(provider_.request_count(), forwarded);
    // Token counting costs nothing and is not stopped.
    EXPECT_EQ(call("POST", count(id), {{"model", SONNET}}).status, 200u);

    heal_writes(store_.db());
    EXPECT_EQ(call("POST", messages(id), {{"model", SONNET}}).status, 200u);
    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 2u);  // the lost charge and the refusal left nothing
    EXPECT_EQ(logs[1]["status"], "success");
}

TEST_F(MessagesRoute, ToolHangingUpMidStreamIsChargedThenReleased) {
    const std::string id = make_agent("anthropic");
    Reply stream = FakeProvider::messages_stream(usage_of(25, 80, 100, 40));
    stream.hold_after_chunks = 3;
    provider_.close_gate();
    provider_.script("/v1/messages", stream);

    std::string seen =
        call_and_hang_up(port(), messages(id), {{"x-api-key", LOCAL_KEY}},
                         R"({"model":"claude-sonnet-4-20250514","stream":true})", "event: ping");
    EXPECT_NE(seen.find("message_start"), std::string::npos);

    json logs;
    for (int i = 0; i < 500 && logs.empty(); ++i) {
        logs = logs_of(id);
        if (logs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["input_tokens"], 25);
    EXPECT_EQ(logs[0]["cache_read_tokens"], 100);
    EXPECT_EQ(logs[0]["output_tokens"], 1);  // the provisional count of message_start
    EXPECT_GT(store::get_agent(id).value()["spent_usd"].get<double>(), 0.0);
    // The proxy lets the provider's connection go while the provider still holds the rest (it
    // releases the transfer just after the charge, so the log can show before the close).
    EXPECT_TRUE(provider_.wait_for_peer_closed(1));
    provider_.release();
}

}  // namespace
}  // namespace tollvane::routes_test
