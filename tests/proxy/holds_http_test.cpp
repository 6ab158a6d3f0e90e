// Budget holds through the real server: the maximum output a tool asked for is lowered to what is
// left and the provider receives that; a call that cannot afford the least output is refused
// before it leaves; many calls at once never spend past the limit; and every way a call can end
// lets its hold go.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/money.hpp"
#include "pricing/pricing.hpp"
#include "proxy/holds.hpp"
#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

using test::FakeProvider;
using test::Reply;
using test::usage_of;

const Headers BEARER_KEY = {{"Authorization", "Bearer " + LOCAL_KEY}};

class HoldTest : public RouteTest {
  protected:
    void SetUp() override {
        RouteTest::SetUp();
        // The stand-in answers at length unless told a maximum, as a provider does.
        provider_.set_default_usage(usage_of(12, 5000));
    }

    /// An agent that never spends past `limit`.
    std::string hard_agent(const std::string& provider, double limit, json extra = json::object()) {
        const std::string id = make_agent(provider, limit);
        extra["hard_limit"] = true;
        store::update_agent(id, extra);
        return id;
    }

    /// What the agent's calls in flight hold, as the management API reports it.
    double held(const std::string& id) {
        HttpReply r = call("GET", "/agents/" + id, nullptr);
        EXPECT_EQ(r.status, 200u) << r.body;
        return r.json_body().value("held_usd", -1.0);
    }

    /// Waits until nothing is held for the agent (the end of a call lets go on its own loop).
    bool holds_let_go(const std::string& id) {
        for (int i = 0; i < 500; ++i) {
            if (store::pending_charges(id).agent_held == 0.0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// A streamed chat call of `id` on a thread of its own, which the stand-in holds after its
    /// first event until release().
    std::thread start_held_stream(const std::string& id, const std::string& body) {
        Reply reply = FakeProvider::chat_stream(usage_of(12, 40));
        reply.hold_after_chunks = 1;
        provider_.script("/v1/chat/completions", reply);
        return std::thread([this, id, body] {
            call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body, BEARER_KEY);
        });
    }

    double spent(const std::string& id) { return store::get_agent(id)->value("spent_usd", 0.0); }
};

/// The hold of `body` (sent as it is on `route_name`) for `provider` and `model`, with `output`
/// tokens of maximum output.
double hold_of(std::string_view route_name, const std::string& provider, const std::string& body,
               const std::string& model, std::int64_t output) {
    const proxy::CallShape shape = proxy::call_shape(route_name, provider, json::parse(body));
    return proxy::hold_cost(shape, pricing::resolve_rate(model), output);
}

struct RouteShape {
    const char* name;
    const char* route_name;
    const char* provider;
    std::string path;  // under /proxy/{id}
    std::string body;
    std::string model;
    /// The members the provider must receive lowered.
    std::vector<std::string> members;
    std::int64_t trim_to;
};

std::vector<RouteShape> route_shapes() {
    return {
        {"chat, openai, no maximum",
         "chat",
         "openai",
         "/v1/chat/completions",
         R"({"model":"gpt-4o","messages":[{"role":"user","content":"Write a parser."}]})",
         "gpt-4o",
         {"max_completion_tokens"},
         1000},
        {"chat, groq, no maximum",
         "chat",
         "groq",
         "/v1/chat/completions",
         R"({"model":"llama-3.3-70b-versatile","messages":[{"role":"user","content":"Hi"}]})",
         "llama-3.3-70b-versatile",
         {"max_tokens"},
         1000},
        {"chat, max_tokens",
         "chat",
         "openai",
         "/v1/chat/completions",
         R"({"model":"gpt-4o","max_tokens":4000,"messages":[]})",
         "gpt-4o",
         {"max_tokens"},
         1000},
        {"chat, max_completion_tokens, streamed",
         "chat",
         "openai",
         "/v1/chat/completions",
         R"({"model":"o3","max_completion_tokens":4000,"stream":true,"messages":[]})",
         "o3",
         {"max_completion_tokens"},
         1000},
        {"responses, streamed",
         "responses",
         "openai",
         "/v1/responses",
         R"({"model":"gpt-4.1","input":"Refactor this.","max_output_tokens":9000,"stream":true})",
         "gpt-4.1",
         {"max_output_tokens"},
         1000},
        {"responses, no maximum",
         "responses",
         "openai",
         "/v1/responses",
         R"({"model":"gpt-4.1","input":"Refactor this."})",
         "gpt-4.1",
         {"max_output_tokens"},
         700},
        {"messages with system and tools, streamed",
         "messages",
         "anthropic",
         "/v1/messages",
         R"({"model":"claude-sonnet-4-20250514","max_tokens":8000,"stream":true,)"
         R"("system":"You are careful.","tools":[{"name":"bash","input_schema":{"type":"object"}}],)"
         R"("messages":[{"role":"user","content":"Run the tests."}]})",
         "claude-sonnet-4-20250514",
         {"max_tokens"},
         1000},
        {"messages without tools or system",
         "messages",
         "anthropic",
         "/v1/messages",
         R"({"model":"claude-sonnet-4-20250514","max_tokens":8000,)"
         R"("messages":[{"role":"user","content":"Run the tests."}]})",
         "claude-sonnet-4-20250514",
         {"max_tokens"},
         300},
        {"messages with extended thinking",
         "messages",
         "anthropic",
         "/v1/messages",
         R"({"model":"claude-sonnet-4-20250514","max_tokens":16000,)"
         R"("thinking":{"type":"enabled","budget_tokens":10000},"messages":[]})",
         "claude-sonnet-4-20250514",
         {"max_tokens"},
         2000},
    };
}

TEST_F(HoldTest, EachRouteIsTrimmedToExactlyWhatIsLeft) {
    for (const RouteShape& c : route_shapes()) {
        const double limit = hold_of(c.route_name, c.provider, c.body, c.model, c.trim_to);
        const std::string id = hard_agent(c.provider, limit);
        const Headers headers =
            std::string(c.route_name) == "chat" ? BEARER_KEY : Headers{{"x-api-key", LOCAL_KEY}};
        HttpReply r = call_raw("POST", "/proxy/" + id + c.path, c.body, headers);
        ASSERT_EQ(r.status, 200u) << c.name << ": " << r.body;
        EXPECT_EQ(r.header(proxy::OUTPUT_TRIMMED_HEADER), std::to_string(c.trim_to)) << c.name;

        const json sent = provider_.last_request().json_body();
        ASSERT_TRUE(sent.is_object()) << c.name;
        for (const std::string& member : c.members) EXPECT_EQ(sent[member], c.trim_to) << c.name;
        const json asked = json::parse(c.body);
        for (const auto& [key, value] : asked.items()) {
            if (key.starts_with("max_")) continue;
            if (key == "thinking") {
                // Lowered with the maximum, within the provider's rule.
                EXPECT_EQ(sent["thinking"]["budget_tokens"], c.trim_to - 1) << c.name;
                continue;
            }
            EXPECT_EQ(sent[key], value) << c.name << ": " << key;
        }

        const json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0]["output_trimmed_to"], c.trim_to) << c.name;
        EXPECT_EQ(logs[0]["output_tokens"], c.trim_to) << c.name << ": the provider honoured it";
        EXPECT_LE(spent(id), limit) << c.name;
        EXPECT_EQ(held(id), 0.0) << c.name;
    }
}

TEST_F(HoldTest, RoomForTheWholeMaximumLeavesTheBodyAlone) {
    const std::string body = R"({"model":"gpt-4o","max_tokens":1000,"messages":[]})";
    const std::string id = hard_agent("openai", hold_of("chat", "openai", body, "gpt-4o", 1000));
    HttpReply r = call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body, BEARER_KEY);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_FALSE(r.header(proxy::OUTPUT_TRIMMED_HEADER));
    EXPECT_EQ(provider_.last_request().body, body) << "forwarded as the tool sent it";
    EXPECT_FALSE(logs_of(id)[0].contains("output_trimmed_to"));
}

TEST_F(HoldTest, EmbeddingsAreHeldForTheirInputAndCountTokensNever) {
    const std::string body = R"({"model":"text-embedding-3-large","input":"some text"})";
    const double hold = hold_of("embeddings", "openai", body, "text-embedding-3-large", 0);
    const std::string fits = hard_agent("openai", hold);
    EXPECT_EQ(call_raw("POST", "/proxy/" + fits + "/v1/embeddings", body).status, 200u);
    const std::string short_of = hard_agent("openai", hold - 0.00000001);
    HttpReply refused = call_raw("POST", "/proxy/" + short_of + "/v1/embeddings", body);
    EXPECT_EQ(refused.status, 402u) << refused.body;

    // Counting tokens costs nothing: an agent with nothing left still counts.
    const std::string spent_out = hard_agent("anthropic", 0.00000001);
    const std::size_t before = provider_.request_count();
    HttpReply counted = call("POST", "/proxy/" + spent_out + "/v1/messages/count_tokens",
                             {{"model", "claude-sonnet-4-20250514"}, {"messages", json::array()}});
    EXPECT_EQ(counted.status, 200u) << counted.body;
    EXPECT_EQ(provider_.request_count(), before + 1);
    EXPECT_TRUE(logs_of(spent_out).empty());
}

TEST_F(HoldTest, RefusalsBelowTheLeastOutputSayWhatTheCallCouldCost) {
    const std::string body = R"({"model":"gpt-4o","max_tokens":4000,"messages":[]})";
    const double least = hold_of("chat", "openai", body, "gpt-4o", proxy::MIN_TRIMMED_OUTPUT);
    struct Case {
        const char* name;
        bool hard;
        json extra;
        double limit;
        const char* code;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"budget one hundred-millionth short of the least output", true, json::object(),
         least - 0.00000001, "budget_exceeded", "calls under way hold"},
        {"a ceiling on one call, hard limit off",
         false,
         {{"max_call_usd", least - 0.00000001}},
         100.0,
         "call_too_costly",
         "this agent allows for one call"},
        {"a ceiling on one call, hard limit on",
         true,
         {{"max_call_usd", least / 2}},
         100.0,
         "call_too_costly",
         "this agent allows for one call"},
    };
    for (const Case& c : cases) {
        const std::string id =
            c.hard ? hard_agent("openai", c.limit, c.extra) : make_agent("openai", c.limit);
        if (!c.hard) store::update_agent(id, c.extra);
        const std::size_t before = provider_.request_count();
        HttpReply r = call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body, BEARER_KEY);
        EXPECT_EQ(r.status, 402u) << c.name << ": " << r.body;
        const json error = r.json_body()["error"];
        EXPECT_EQ(error["code"], c.code) << c.name;
        const std::string message = error.value("message", "");
        EXPECT_NE(message.find("could cost up to"), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find(c.says), std::string::npos) << c.name << ": " << message;
        EXPECT_NE(message.find("Agent instruction:"), std::string::npos) << c.name;
        EXPECT_EQ(provider_.request_count(), before) << c.name << ": nothing left the proxy";
        const json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.name;
        EXPECT_EQ(logs[0]["status"], "blocked") << c.name;
        EXPECT_EQ(held(id), 0.0) << c.name;
    }

    // At exactly the least output the call goes, trimmed to it.
    const std::string edge = hard_agent("openai", least);
    HttpReply r = call_raw("POST", "/proxy/" + edge + "/v1/chat/completions", body, BEARER_KEY);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.header(proxy::OUTPUT_TRIMMED_HEADER), std::to_string(proxy::MIN_TRIMMED_OUTPUT));
}

TEST_F(HoldTest, AnAccountCapWithAHardLimitCountsWhatEveryAgentHolds) {
    const std::string body = R"({"model":"gpt-4o","max_tokens":1000,"stream":true,"messages":[]})";
    const double one = hold_of("chat", "openai", body, "gpt-4o", 1000);
    const double cap = round_money(one + one / 10);  // one call, and a little
    store::set_global_cap(cap, "total", true);
    // Neither agent has a hard limit of its own: the account's switch holds their calls.
    const std::string first = make_agent("openai", 100.0);
    const std::string second = make_agent("openai", 100.0);
    std::thread caller = start_held_stream(first, body);
    ASSERT_TRUE(provider_.wait_for_held(1));
    HttpReply r = call_raw("POST", "/proxy/" + second + "/v1/chat/completions", body, BEARER_KEY);
    EXPECT_EQ(r.status, 402u) << r.body;
    EXPECT_EQ(r.json_body()["error"]["code"], "account_cap_reached");
    EXPECT_NE(r.json_body()["error"].value("message", "").find("across all agents hold"),
              std::string::npos)
        << r.body;
    provider_.release();
    caller.join();
    provider_.close_gate();
    ASSERT_TRUE(holds_let_go(first));
    // With the first call charged (far below its hold), the second fits again.
    HttpReply again =
        call_raw("POST", "/proxy/" + second + "/v1/chat/completions", body, BEARER_KEY);
    EXPECT_EQ(again.status, 200u) << again.body;
    EXPECT_LE(store::get_settings().value("global_spent_usd", 0.0), cap);
}

TEST_F(HoldTest, AStreamPastItsHoldIsEndedThereAndStaysWithinTheLimit) {
    // A provider that ignores the maximum it is sent: 600 words where 300 tokens are held.
    const std::string body = R"({"model":"gpt-4o","max_tokens":300,"stream":true,"messages":[]})";
    const double limit = hold_of("chat", "openai", body, "gpt-4o", 300);
    const std::string id = hard_agent("openai", limit);
    provider_.script("/v1/chat/completions",
                     FakeProvider::chat_stream(usage_of(12, 600), true, "gpt-4o",
                                               std::vector<std::string>(600, " word")));
    HttpReply r = call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body, BEARER_KEY);
    ASSERT_EQ(r.status, 200u);
    const std::vector<std::string> payloads = data_payloads(r.body);
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads.back(), "[DONE]");
    EXPECT_LT(payloads.size(), 600u) << "ended at the hold, not at the provider's end";
    const json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["stop_reason"], "budget");
    EXPECT_LE(spent(id), limit);
    ASSERT_TRUE(holds_let_go(id));
}

TEST_F(HoldTest, WithoutAHardLimitTheOldCheckStands) {
    // Far less left than the call could cost: without the switch it goes out as it came.
    const std::string body = R"({"model":"gpt-4o","max_tokens":4000,"messages":[]})";
    const std::string id = make_agent("openai", 0.0001);
    HttpReply r = call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body, BEARER_KEY);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_FALSE(r.header(proxy::OUTPUT_TRIMMED_HEADER));
    EXPECT_EQ(provider_.last_request().body, body);
    EXPECT_GT(spent(id), 0.0001);
    // ...and once spent is at the limit, the next is refused as before.
    HttpReply again = call_raw("POST", "/proxy/" + id + "/v1/chat/completions", body, BEARER_KEY);
    EXPECT_EQ(again.status, 402u);
    EXPECT_NE(again.json_body()["error"].value("message", "").find("Spend limit reached"),
              std::string::npos);
}

/// 16 streamed calls started together; returns how many were answered 200.
int sixteen_at_once(std::uint16_t port, const std::string& id, const std::string& body) {
    constexpr int CALLS = 16;
    std::atomic<int> answered{0};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < CALLS; ++i) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < CALLS) std::this_thread::yield();
            HttpReply r =
                http_call(port, "POST", "/proxy/" + id + "/v1/chat/completions", BEARER_KEY, body);
            if (r.status == 200u) ++answered;
        });
    }
    for (auto& t : threads) t.join();
    return answered.load();
}

TEST_F(HoldTest, SixteenCallsAtOnceNeverSpendPastTheLimit) {
    test::DefaultAnswers slow = provider_.defaults();
    slow.chunk_delay = std::chrono::milliseconds(5);  // the calls overlap
    provider_.set_defaults(slow);
    const std::string body = R"({"model":"gpt-4o","max_tokens":1000,"stream":true,"messages":[]})";
    // The hold is of the body the tool sent (the usage option is added after).
    const double one = hold_of("chat", "openai", body, "gpt-4o", 1000);
    const double limit = round_money(3 * one + one / 10);  // three of them, and a little
    for (int rep = 0; rep < 50; ++rep) {
        const std::string id = hard_agent("openai", limit);
        const int answered = sixteen_at_once(port(), id, body);
        ASSERT_TRUE(holds_let_go(id)) << "repetition " << rep;
        ASSERT_LE(spent(id), limit) << "repetition " << rep;
        ASSERT_GE(answered, 3) << "repetition " << rep << ": the budget affords three";
        ASSERT_EQ(held(id), 0.0);
    }

    // The old behaviour without the switch: every call that starts before the spend reaches the
    // limit goes (on a slow machine a late one may find it reached), and the spend passes it.
    const std::string loose = make_agent("openai", limit);
    EXPECT_GT(sixteen_at_once(port(), loose, body), 3);
    EXPECT_GT(spent(loose), limit);
}

TEST_F(HoldTest, EveryEndOfACallLetsItsHoldGo) {
    const std::string chat = "/v1/chat/completions";
    const std::string plain = R"({"model":"gpt-4o","max_tokens":1000,"messages":[]})";
    // The usage option set by the tool: a refusal is not tried again without it.
    const std::string streamed = R"({"model":"gpt-4o","max_tokens":1000,"stream":true,)"
                                 R"("stream_options":{"include_usage":true},"messages":[]})";
    struct Case {
        const char* name;
        std::string body;
        Reply reply;
        unsigned status;
    };
    Reply cut = FakeProvider::chat_stream(usage_of(12, 40));
    cut.cut_after_chunks = 2;
    // Cut off in the middle of the body: curl would send again a request whose connection was
    // dropped before any answer, so the answer begins and then breaks.
    Reply gone = FakeProvider::chat_json(usage_of(12, 40));
    gone.cut_after_bytes = 10;
    const std::vector<Case> cases = {
        {"a plain call refused upstream", plain,
         FakeProvider::json_reply(500, {{"error", {{"message", "overloaded"}}}}), 500},
        {"a streamed call refused upstream", streamed,
         FakeProvider::json_reply(429, {{"error", {{"message", "slow down"}}}}), 429},
        {"the provider's answer broken off", plain, gone, 502},
        {"a stream the provider cuts off", streamed, cut, 200},
    };
    for (const Case& c : cases) {
        // A budget that affords one call at a time: a hold left behind refuses the next.
        const std::string id =
            hard_agent("openai", hold_of("chat", "openai", plain, "gpt-4o", 1000));
        provider_.script(chat, c.reply);
        HttpReply r = call_raw("POST", "/proxy/" + id + chat, c.body, BEARER_KEY);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        ASSERT_TRUE(holds_let_go(id)) << c.name;
        EXPECT_EQ(held(id), 0.0) << c.name;
        if (spent(id) == 0.0) {
            HttpReply next = call_raw("POST", "/proxy/" + id + chat, plain, BEARER_KEY);
            EXPECT_EQ(next.status, 200u) << c.name << ": refused after the hold should be gone";
            EXPECT_FALSE(next.header(proxy::OUTPUT_TRIMMED_HEADER)) << c.name;
        }
    }
}

TEST_F(HoldTest, ACallInFlightShowsItsHoldUntilItsChargeTakesItsPlace) {
    const std::string body = R"({"model":"gpt-4o","max_tokens":1000,"stream":true,"messages":[]})";
    const std::string id = hard_agent("openai", 10.0);
    std::thread caller = start_held_stream(id, body);
    ASSERT_TRUE(provider_.wait_for_held(1));
    // The provider is sent the body with the usage option; the hold is of what the tool sent,
    // which the estimate covers either way.
    const double expected = round_money(hold_of("chat", "openai", body, "gpt-4o", 1000));
    EXPECT_DOUBLE_EQ(held(id), expected);
    HttpReply all = call("GET", "/agents", nullptr);
    bool listed = false;
    for (const json& a : all.json_body()) {
        if (a.value("id", "") == id) {
            EXPECT_DOUBLE_EQ(a.value("held_usd", -1.0), expected);
            listed = true;
        }
    }
    EXPECT_TRUE(listed);
    provider_.release();
    caller.join();
    provider_.close_gate();
    ASSERT_TRUE(holds_let_go(id));
    EXPECT_EQ(held(id), 0.0);
    EXPECT_GT(spent(id), 0.0);
}

TEST_F(HoldTest, AToolThatHangsUpLetsTheHoldGo) {
    const std::string body = R"({"model":"gpt-4o","max_tokens":1000,"stream":true,"messages":[]})";
    const std::string id = hard_agent("openai", 10.0);
    Reply reply = FakeProvider::chat_stream(usage_of(12, 40));
    reply.hold_after_chunks = 2;
    provider_.script("/v1/chat/completions", reply);
    call_and_hang_up(port(), "/proxy/" + id + "/v1/chat/completions", BEARER_KEY, body, "Hello");
    EXPECT_TRUE(provider_.wait_for_peer_closed(1));
    ASSERT_TRUE(holds_let_go(id));
    provider_.release();
    provider_.close_gate();
    EXPECT_EQ(logs_of(id).size(), 1u) << "charged for what it received";
}

}  // namespace
}  // namespace tollvane::routes_test
