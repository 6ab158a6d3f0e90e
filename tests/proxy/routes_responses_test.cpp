// The Responses route against the real server and the loopback stand-in.
#include <chrono>
#include <cstdlib>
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

class ResponsesRoute : public RouteTest {
  protected:
    // The id goes into the path as it stands, so a test can also aim at an agent that was never
    // created, and a query string can be appended to the result.
    static std::string target(const std::string& id) { return "/proxy/" + id + "/v1/responses"; }
};

// Reads just the chunks and ignores the reply's line_end setting, so the result keeps the line
// ends written in the chunks themselves.
std::string joined(const Reply& reply) {
    std::string out;
    for (const auto& c : reply.chunks) out += c;
    return out;
}

// 700 billable input at 0.0025, 200 output at 0.01, 300 cached at 0.0025 x 0.5 (per 1,000).
constexpr double GPT4O_SPLIT_COST = 0.004125;

// The request names gpt-4o and the provider answers as gpt-4o-2024-08-06. A plain call is logged
// under the answered name, unlike a stream, which keeps the requested one.
TEST_F(ResponsesRoute, PlainCallForwardsTheBytesAndChargesTheAnsweredModel) {
    const std::string id = make_agent("openai");
    provider_.script("/v1/responses",
                     FakeProvider::responses_json(usage_of(1000, 200, 300), "gpt-4o-2024-08-06"));
    // The two spaces after the comma are deliberate: parsing and dumping the body on the way
    // through would lose them, and the comparison with the recorded body would fail. The %20 in
    // the query does the same job for the target, which must not be decoded.
    const std::string body = R"({"model":"gpt-4o",  "input":"hi","temperature":1.0})";
    HttpReply r = call_raw("POST", target(id) + "?trace=a%20b", body,
                           {{"Authorization", "Bearer " + LOCAL_KEY}});

    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json_body()["model"], "gpt-4o-2024-08-06");
    // Plain Responses answers carry none of the provider's headers.
    EXPECT_FALSE(r.header("x-request-id"));
    EXPECT_FALSE(r.header("x-ratelimit-limit-requests"));

    // Asserted before last_request, so the checks below look at the one request this call caused.
    ASSERT_EQ(provider_.request_count(), 1u);
    const auto sent = provider_.last_request();
    EXPECT_EQ(sent.target, "/v1/responses?trace=a%20b");
    EXPECT_EQ(sent.body, body);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-agent-key-1234");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_FALSE(sent.header("x-api-key"));
    // The exact Authorization check above says nothing about other headers or the body; this one
    // also fails if the local key leaked through any of them.
    expect_agent_key_only(sent, "sk-agent-key-1234");

    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    const json& e = logs[0];
    EXPECT_EQ(e["model"], "gpt-4o-2024-08-06");
    EXPECT_EQ(e["status"], "success");
    // The provider's 1000 input tokens include the 300 cached ones, so the log must split them:
    // 1000 - 300 = 700 at the full rate and 300 at the cached rate. Charging all 1000 in full
    // would count the cached part twice.
    EXPECT_EQ(e["input_tokens"], 700);
    EXPECT_EQ(e["output_tokens"], 200);
    EXPECT_EQ(e["cache_read_tokens"], 300);
    EXPECT_EQ(e["cache_creation_tokens"], 0);
    EXPECT_EQ(e["stop_reason"], "completed");
    EXPECT_EQ(e["pricing"], "default");
    EXPECT_DOUBLE_EQ(e["cost"].get<double>(), GPT4O_SPLIT_COST);
    // The agent is new, so its total spend must equal this single charge. Checking both catches a
    // cost that is logged but not added to the balance.
    EXPECT_DOUBLE_EQ(store::get_agent(id).value()["spent_usd"].get<double>(), GPT4O_SPLIT_COST);
}

TEST_F(ResponsesRoute, StreamIsRelayedLineByLineAndChargedUnderTheRequestModel) {
    const std::string id = make_agent("openai");
    Reply stream = FakeProvider::responses_stream(usage_of(1000, 200, 300), "gpt-4o-2024-08-06");
    // Taken from the chunks before CRLF is switched on. Comparing the relayed body with this text
    // then shows that the carriage returns were removed and that nothing else changed.
    const std::string expected = joined(stream);
    stream.line_end = test::LineEnd::crlf;  // the tool still gets plain line feeds
    provider_.script("/v1/responses", stream);

    HttpReply r = call("POST", target(id), {{"model", "gpt-4o"}, {"stream", true}, {"input", "x"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // rfind from position 0 is a prefix test, so a charset parameter may follow the media type. A
    // missing header becomes an empty string and fails the check instead of throwing.
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
    EXPECT_TRUE(r.header("x-ratelimit-remaining-requests"));  // streams relay them
    EXPECT_EQ(r.body, expected);

    json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    // The stream's own events name gpt-4o-2024-08-06, yet the entry keeps the model from the
    // request body. The cost is the same as in the plain test.
    EXPECT_EQ(logs[0]["model"], "gpt-4o");
    EXPECT_EQ(logs[0]["input_tokens"], 700);
    EXPECT_EQ(logs[0]["cache_read_tokens"], 300);
    EXPECT_EQ(logs[0]["stop_reason"], "completed");
    EXPECT_DOUBLE_EQ(logs[0]["cost"].get<double>(), GPT4O_SPLIT_COST);
}

TEST_F(ResponsesRoute, StreamEndingsDecideCompletionAndStopReason) {
    struct Case {
        const char* name;
        Reply reply;
        std::int64_t input;
        const char* pricing;
        json stop;
    };
    Reply cut = FakeProvider::responses_stream(usage_of(50, 5));
    cut.cut_after_chunks = 4;
    const std::vector<Case> cases = {
        {"failed without usage",
         FakeProvider::sse_reply(
             {FakeProvider::sse_event("response.failed", {{"type", "response.failed"},
                                                          {"response", {{"status", "failed"}}}})}),
         0, "estimated", "failed"},
        {"failed without status",
         FakeProvider::sse_reply(
             {FakeProvider::sse_data({{"type", "response.failed"}, {"response", nullptr}})}),
         0, "estimated", "failed"},
        {"done marker only",
         FakeProvider::sse_reply(
             {FakeProvider::sse_data({{"type", "response.created"}}), "data: [DONE]\n\n"}),
         0, "estimated", nullptr},
        {"cut off before the final event", cut, 0, "estimated", nullptr},
        {"incomplete with usage",
         FakeProvider::responses_stream(usage_of(40, 9), "gpt-4o-mini", {"a"}, "incomplete"), 40,
         "default", "incomplete"},
    };
    for (const auto& c : cases) {
        const std::string id = make_agent("openai");
        provider_.script("/v1/responses", c.reply);
        HttpReply r = call("POST", target(id), {{"model", "gpt-4o-mini"}, {"stream", true}});
        EXPECT_EQ(r.status, 200u) << c.name;
        // A stream the provider cut off reaches the tool cut off too; the others end cleanly.
        EXPECT_EQ(r.complete, c.reply.cut_after_chunks == std::nullopt) << c.name;
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0]["status"], "success") << c.name;
        if (std::string_view(c.pricing) == "estimated") {
            // No final usage: charged from the request's estimate, never at nothing.
            EXPECT_GT(logs[0]["input_tokens"].get<std::int64_t>(), 0) << c.name;
            EXPECT_GT(logs[0]["cost"].get<double>(), 0.0) << c.name;
        } else {
            EXPECT_EQ(logs[0]["input_tokens"], c.input) << c.name;
        }
        EXPECT_EQ(logs[0]["pricing"], c.pricing) << c.name;
        EXPECT_EQ(logs[0]["stop_reason"], c.stop) << c.name;
    }
}

TEST_F(ResponsesRoute, RefusalsBeforeForwardingWriteNoLogEntry) {
    const std::string openai = make_agent("openai");
    const std::string anthropic = make_agent("anthropic");
    // A null base URL on a custom agent leaves the proxy with nowhere to forward to, which is the
    // last refusal in the table.
    const std::string no_url = make_agent("custom", 10.0, nullptr);
    // Over its budget too: the Anthropic refusal comes before the caps, so no blocked entry.
    store::update_agent(anthropic, {{"spent_usd", 20.0}});
    ::setenv("PROXY_PORT", "4321", 1);
    // Agent and detail are owned strings because ids exist only at run time and one expected
    // message is built around an id.
    struct Case {
        std::string agent;
        Headers headers;
        std::string body;
        unsigned status;
        std::string detail;
    };
    const std::string ok = R"({"model":"gpt-4o"})";
    // The rows also fix the order of the checks. The scheme must be exactly "Bearer" with one
    // space, so lower case, a double space and a bare key all give 401. The Anthropic row sends a
    // body that is not JSON and still gets the Anthropic message, so that refusal comes before
    // parsing.
    const std::vector<Case> cases = {
        {openai, {}, ok, 401, proxy::BAD_LOCAL_KEY},
        {openai, {{"Authorization", "bearer " + LOCAL_KEY}}, ok, 401, proxy::BAD_LOCAL_KEY},
        {openai, {{"Authorization", "Bearer  " + LOCAL_KEY}}, ok, 401, proxy::BAD_LOCAL_KEY},
        {openai, {{"Authorization", LOCAL_KEY}}, ok, 401, proxy::BAD_LOCAL_KEY},
        {"no-such-agent", {{"x-api-key", LOCAL_KEY}}, ok, 404, proxy::NO_SUCH_AGENT},
        {anthropic,
         {{"x-api-key", LOCAL_KEY}},
         "not json",
         400,
         "This is an Anthropic agent \u2014 it has no Responses API. Use the Claude Code endpoint "
         "instead: ANTHROPIC_BASE_URL=http://127.0.0.1:4321/proxy/" +
             anthropic + "  (see the agent card)."},
        {openai, {{"x-api-key", LOCAL_KEY}}, "{\"model\":", 400, "Invalid JSON body"},
        {openai, {{"x-api-key", LOCAL_KEY}}, "", 400, "Invalid JSON body"},
        {openai, {{"x-api-key", LOCAL_KEY}}, "[1]", 400, "The request body must be a JSON object"},
        {no_url,
         {{"x-api-key", LOCAL_KEY}},
         ok,
         400,
         "This agent has no base URL set. Edit it and paste the provider's OpenAI-compatible "
         "endpoint (for example https://api.openai.com/v1)."},
    };
    for (const auto& c : cases) {
        HttpReply r = call_raw("POST", target(c.agent), c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << c.agent << " " << c.body;
        EXPECT_EQ(r.detail(), c.detail) << r.body;
    }
    ::unsetenv("PROXY_PORT");
    // With the variable gone the message falls back to port 8000. The server has been running
    // since SetUp, so both answers show that the port is looked up when the message is built, not
    // at start.
    HttpReply r = call_raw("POST", target(anthropic), ok);
    EXPECT_NE(r.detail().find("http://127.0.0.1:8000/proxy/" + anthropic + "  (see"),
              std::string::npos)
        << r.body;

    // Both counts cover the whole test: no refusal reached the provider, and the store holds no
    // entry for any agent, including the unknown one.
    EXPECT_EQ(provider_.request_count(), 0u);
    EXPECT_EQ(store::list_logs().size(), 0u);
}

TEST_F(ResponsesRoute, CapRefusalsComeInTheProviderEnvelopeWithABlockedEntry) {
    const std::string spent = make_agent("openai", 1.0);
    // Spend equals the limit exactly, 1.0 of 1.0, so this pins the boundary: reaching the cap
    // already blocks the call.
    store::update_agent(spent, {{"spent_usd", 1.0}});
    const std::string paused = make_agent("groq", 5.0);
    // This agent has spent nothing of its 5.0, so its paused status is the sole reason for the
    // refusal.
    store::update_agent(paused, {{"status", "paused"}});

    HttpReply r = call("POST", target(spent), {{"model", "gpt-4o"}});
    EXPECT_EQ(r.status, 402u);
    json err = r.json_body()["error"];
    EXPECT_EQ(err["type"], "budget_exceeded");
    EXPECT_EQ(err["code"], "budget_exceeded");
    EXPECT_EQ(err["message"].get<std::string>().rfind("Spend limit reached ($1.00)", 0), 0u);

    // Asks for a stream, yet the refusal must still come back as one JSON error object with its
    // own status.
    r = call("POST", target(paused), {{"model", "llama-3.3-70b"}, {"stream", true}});
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.json_body()["error"]["code"], "agent_paused");

    // Deduction turns the literals into const char*, so both pairs have the same type although the
    // model names differ in length; the braced list needs that.
    for (const auto& [id, model] :
         {std::pair{spent, "gpt-4o"}, std::pair{paused, "llama-3.3-70b"}}) {
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0]["status"], "blocked");
        EXPECT_EQ(logs[0]["model"], model);
        EXPECT_EQ(logs[0]["cost"], 0);
    }
    EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(ResponsesRoute, ForwardingFailuresAreLoggedAsErrorsAndNeverCharged) {
    // The 429 is used for a streaming call and the 400 for a plain one. Both carry retry-after, so
    // the loop can check that neither path relays it on failure.
    Reply limited = FakeProvider::json_reply(429, {{"error", {{"message", "slow down"}}}});
    limited.headers = {{"x-ratelimit-remaining-requests", "0"}, {"retry-after", "3"}};
    Reply bad_request = FakeProvider::json_reply(400, {{"error", {{"message", "bad"}}}});
    bad_request.headers = {{"x-request-id", "req_1"}, {"retry-after", "1"}};
    struct Case {
        const char* name;
        Reply reply;
        bool stream;
        unsigned status;
        json body;
    };
    // The page is 6 + 600 + 7 = 613 characters long, beyond the 500 kept in the error. The
    // expected text is the opening tag and 494 x's, without the closing tag.
    const std::string html = "<html>" + std::string(600, 'x') + "</html>";
    // A streaming call accepts nothing but 200, so even a 201 counts as an error. Provider
    // statuses pass through, except that a plain 200 whose body is not JSON becomes 502. JSON
    // bodies come back unchanged, and other text is wrapped under "error".
    const std::vector<Case> cases = {
        {"stream answered 429", limited, true, 429, {{"error", {{"message", "slow down"}}}}},
        {"stream answered 500 in plain text",
         FakeProvider::text_reply(500, "upstream broke"),
         true,
         500,
         {{"error", "upstream broke"}}},
        {"stream answered 201",
         FakeProvider::json_reply(201, {{"id", "r"}}),
         true,
         201,
         {{"id", "r"}}},
        {"plain 200 with HTML",
         FakeProvider::text_reply(200, html, "text/html"),
         false,
         502,
         {{"error", html.substr(0, 500)}}},
        {"plain 503 in plain text",
         FakeProvider::text_reply(503, "down"),
         false,
         503,
         {{"error", "down"}}},
        {"plain 400 JSON", bad_request, false, 400, {{"error", {{"message", "bad"}}}}},
    };
    for (const auto& c : cases) {
        const std::string id = make_agent("openai");
        provider_.script("/v1/responses", c.reply);
        HttpReply r = call("POST", target(id), {{"model", "gpt-4o"}, {"stream", c.stream}});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.json_body(), c.body) << c.name << ": " << r.body;
        EXPECT_FALSE(r.header("retry-after")) << c.name;
        EXPECT_FALSE(r.header("x-ratelimit-remaining-requests")) << c.name;
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0]["status"], "error") << c.name;
        EXPECT_EQ(logs[0]["model"], "gpt-4o") << c.name;
        EXPECT_EQ(logs[0]["cost"], 0) << c.name;
        // The log entry and the balance are stored separately, so a zero cost in one does not
        // prove that the other was left alone.
        EXPECT_EQ(store::get_agent(id).value()["spent_usd"], 0.0) << c.name;
    }
}

TEST_F(ResponsesRoute, UnreachableProviderAnswers502WithAnErrorEntry) {
    // Port 1 on loopback normally has no listener, so the connection is refused at once and the
    // test needs no outside network.
    const std::string id = make_agent("custom", 10.0, "http://127.0.0.1:1/v1");
    for (bool stream : {false, true}) {
        HttpReply r = call("POST", target(id), {{"model", "m"}, {"stream", stream}});
        EXPECT_EQ(r.status, 502u);
        // Compared as a prefix up to the opening bracket, since the system's own error text
        // follows and may differ between platforms.
        EXPECT_EQ(r.detail().rfind("Couldn't reach custom \u2014 the request never arrived, so "
                                   "nothing was billed. Check your connection and try again. (",
                                   0),
                  0u)
            << r.body;
    }
    json logs = logs_of(id);
    // The plain and the streaming call share one agent, hence two entries. Their order does not
    // matter, as both must be errors.
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["status"], "error");
    EXPECT_EQ(logs[1]["status"], "error");
}

TEST_F(ResponsesRoute, CustomAndOpenrouterAgentsReachTheirEndpointUnamended) {
    const std::string custom =
        make_agent("custom", 10.0, "  " + provider_.base_url() + "/api/v1/ ");
    const std::string openrouter = make_agent("openrouter");
    const std::string body = R"({"model":"gpt-4o-mini","input":"x"})";
    for (const auto& id : {custom, openrouter}) {
        HttpReply r = call_raw("POST", target(id), body);
        EXPECT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(provider_.last_request().body, body);
        json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u);
        EXPECT_EQ(logs[0]["pricing"], "default");  // the rate table, whatever the provider
    }
    // Requests are recorded in loop order, custom first and openrouter second. Both end at the
    // same path, though one URL is typed in and the other comes from the provider's defaults.
    auto sent = provider_.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].path, "/api/v1/responses");
    EXPECT_EQ(sent[1].path, "/api/v1/responses");
}

TEST_F(ResponsesRoute, ToolHangingUpMidStreamIsChargedThenReleased) {
    const std::string id = make_agent("openai");
    Reply stream = FakeProvider::responses_stream(usage_of(1000, 200, 300));
    stream.hold_after_chunks = 2;
    provider_.close_gate();
    provider_.script("/v1/responses", stream);

    std::string seen =
        call_and_hang_up(port(), target(id), {{"x-api-key", LOCAL_KEY}},
                         R"({"model":"gpt-4o","stream":true})", "response.in_progress");
    EXPECT_NE(seen.find("response.created"), std::string::npos);

    // The charge lands although the tool is gone: no usage was seen, so it is an estimate.
    json logs;
    for (int i = 0; i < 500 && logs.empty(); ++i) {
        logs = logs_of(id);
        if (logs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["status"], "success");
    EXPECT_EQ(logs[0]["pricing"], "estimated");
    EXPECT_GT(logs[0]["cost"].get<double>(), 0.0);
    // And the provider's connection was let go while the provider still held the rest (the
    // transfer is released just after the charge, so the log can show before the close).
    EXPECT_TRUE(provider_.wait_for_peer_closed(1));
    provider_.release();
}

}  // namespace
}  // namespace tollvane::routes_test
