// The money rules when the proxy serves on one event loop and on several: each new connection is
// served by the next loop, so calls from different tools run on different threads at once. The
// cap check must see the charges of every loop, the metering-failed state must hold for all of
// them, and a shutdown must lose no charge of any loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core_http.hpp"
#include "fake_provider.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxy_server.hpp"
#include "store/storage.hpp"

using core_test::BEARER;
using core_test::Headers;
using core_test::Response;
using tollvane::json;
using tollvane::test::FakeProvider;
using tollvane::test::Reply;
namespace proxy = tollvane::proxy;
namespace store = tollvane::store;

namespace {

const std::string PLAIN = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})";
const std::string STREAMED =
    R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})";
/// What the provider reports each call of an OpenRouter agent costs.
constexpr double CALL_COST = 0.3;

class LoopsTest : public core_test::ProxyTest, public ::testing::WithParamInterface<unsigned> {
  protected:
    void SetUp() override {
        proxy::mark_metering_ok();
        core_test::ProxyTest::SetUp();
        proxy::ApiServer::Options options;
        options.loops = GetParam();
        restart_server(options);
        ASSERT_EQ(server_->loops(), GetParam());
    }
    void TearDown() override {
        core_test::ProxyTest::TearDown();
        proxy::mark_metering_ok();
    }

    /// An OpenRouter agent whose every call costs CALL_COST, as its provider reports.
    std::string priced_agent(double limit_usd) {
        tollvane::test::Usage usage = tollvane::test::usage_of(10, 10);
        usage.cost = CALL_COST;
        provider_.set_default_usage(usage);
        return make_agent("openrouter", limit_usd);
    }
    static std::string code_of(const Response& r) {
        json body = r.json();
        if (!body.is_object() || !body.contains("error")) return "";
        return body["error"].value("code", "");
    }
    unsigned loops() const { return GetParam(); }
};

// Sixteen tools call at once until they are stopped. A call is let through only while the
// recorded spend and the charges still pending stay below the limit, so at most the calls needed
// to reach it pass, plus one more for every other tool whose call was between its check and its
// charge at that moment; every call that passed is charged, and each tool ends with a refusal.
TEST_P(LoopsTest, ManyToolsAtOnceSpendNoMoreThanThePendingChargeRuleAllows) {
    const double limit = 1.0;
    const std::string id = priced_agent(limit);
    constexpr int tools = 16;
    const int to_reach_limit = 4;  // 0.0, 0.3, 0.6 and 0.9 are below 1.0
    std::atomic<int> answered{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < tools; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                Response r = chat(id, (t + i) % 3 ? PLAIN : STREAMED);
                if (r.status == 200u && r.complete) {
                    ++answered;
                } else if (r.status == 402u && code_of(r) == "budget_exceeded") {
                    ++refused;
                    return;
                } else {
                    ++other;
                    return;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(refused.load(), tools);
    EXPECT_GE(answered.load(), to_reach_limit);
    EXPECT_LE(answered.load(), to_reach_limit + tools - 1);
    EXPECT_EQ(provider_.request_count(), static_cast<std::size_t>(answered.load()));
    json entries = logs(id);
    int charged = 0, blocked = 0;
    for (const json& e : entries) {
        if (e["status"] == "success") ++charged;
        if (e["status"] == "blocked") ++blocked;
    }
    EXPECT_EQ(charged, answered.load()) << "a call the tool saw answered was not charged";
    EXPECT_EQ(blocked, tools);
    EXPECT_NEAR(agent(id)["spent_usd"].get<double>(), answered.load() * CALL_COST, 1e-9);
    EXPECT_EQ(agent(id)["status"], "limit_reached");
    EXPECT_DOUBLE_EQ(store::pending_charges(id).agent, 0.0);
}

// One call's charge waits for its commit (the store's lock is held elsewhere); meanwhile calls on
// every other loop are judged with it counted, and refused before they reach the provider.
TEST_P(LoopsTest, AChargePendingOnOneLoopCountsInTheCapCheckOfEveryLoop) {
    const std::string id = priced_agent(CALL_COST);  // one call reaches the limit
    // A charge first, so that the log has room and no call waits for a probe (which would wait
    // for the lock too).
    ASSERT_EQ(chat(make_agent("openai", 10.0), PLAIN).status, 200u);
    const std::size_t forwarded = provider_.request_count();
    auto holder = std::make_unique<core_test::StoreLockHolder>();
    Response first;
    std::thread first_tool([&] { first = chat(id, PLAIN); });
    // Answered by the provider and handed to the charging thread: pending, not committed.
    for (int i = 0; i < 1000 && store::pending_charges(id).agent < CALL_COST; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_DOUBLE_EQ(store::pending_charges(id).agent, CALL_COST);

    const unsigned others = 2 * loops();  // new connections: each loop serves some of them
    std::vector<Response> later(others);
    std::vector<std::thread> tools;
    for (unsigned i = 0; i < others; ++i) tools.emplace_back([&, i] { later[i] = chat(id, PLAIN); });
    // The refusals' entries wait for the lock as well; let it go after a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();
    first_tool.join();
    for (auto& tool : tools) tool.join();

    EXPECT_EQ(first.status, 200u);
    for (const Response& r : later) {
        EXPECT_EQ(r.status, 402u) << r.body;
        EXPECT_EQ(code_of(r), "budget_exceeded");
    }
    EXPECT_EQ(provider_.request_count(), forwarded + 1);
    EXPECT_NEAR(agent(id)["spent_usd"].get<double>(), CALL_COST, 1e-9);
    json entries = logs(id);  // newest first
    ASSERT_EQ(entries.size(), 1u + others);
    EXPECT_EQ(entries.back()["status"], "success");
}

// A charge that fails on one loop shuts the gate of every loop; once writing works again, the
// first call's probe opens it for all of them.
TEST_P(LoopsTest, MeteringFailureOnOneLoopRefusesOnEveryLoopUntilAProbeReopensThemAll) {
    core_test::Notifications notes;
    const std::string id = make_agent("openai", 1000.0);
    ASSERT_EQ(chat(id, PLAIN).status, 200u);
    core_test::break_writes(store_.db());
    ASSERT_EQ(chat(id, PLAIN).status, 200u);  // forwarded before the failure: its charge fails
    ASSERT_TRUE(proxy::metering_failed().has_value());

    const std::size_t forwarded = provider_.request_count();
    const unsigned calls = 2 * loops();
    std::vector<Response> refused(calls);
    std::vector<std::thread> tools;
    for (unsigned i = 0; i < calls; ++i) {
        tools.emplace_back([&, i] { refused[i] = chat(id, i % 2 ? STREAMED : PLAIN); });
    }
    for (auto& tool : tools) tool.join();
    for (const Response& r : refused) {
        EXPECT_EQ(r.status, 503u) << r.body;
        EXPECT_EQ(code_of(r), "metering_unavailable");
    }
    EXPECT_EQ(provider_.request_count(), forwarded);
    ASSERT_EQ(notes.all().size(), 1u);
    EXPECT_EQ(notes.all()[0].first, "Tollvane stopped metering");

    core_test::heal_writes(store_.db());
    tools.clear();
    std::atomic<int> answered{0};
    for (unsigned i = 0; i < calls; ++i) {
        tools.emplace_back([&, i] {
            if (chat(id, i % 2 ? STREAMED : PLAIN).status == 200u) ++answered;
        });
    }
    for (auto& tool : tools) tool.join();
    EXPECT_EQ(answered.load(), static_cast<int>(calls));
    EXPECT_FALSE(proxy::metering_failed().has_value());
    EXPECT_EQ(logs(id).size(), 1u + calls);  // the failed charge and the refusals left nothing
    EXPECT_EQ(notes.all().size(), 1u);
}

// The server stops while every loop relays streams: each stream is charged with what it had
// seen and committed before stop() returns, and the provider's connections are let go.
TEST_P(LoopsTest, StoppingWithStreamsInFlightOnEveryLoopChargesEachOfThem) {
    const std::string id = make_agent("openai", 1000.0);
    const unsigned streams = 2 * loops();
    for (unsigned i = 0; i < streams; ++i) {
        Reply reply = FakeProvider::sse_reply(
            {R"(data: {"usage":{"prompt_tokens":300,"completion_tokens":1}})"
             "\n\n",
             "data: {\"choices\":[{\"delta\":{\"content\":\"first words\"}}]}\n\n",
             "data: {\"choices\":[{\"delta\":{\"content\":\"never sent\"}}]}\n\n",
             "data: [DONE]\n\n"});
        reply.hold_after_chunks = 2;
        provider_.script("/v1/chat/completions", reply);
    }
    Headers headers = BEARER;
    headers.emplace_back("Content-Type", "application/json");
    std::vector<std::unique_ptr<core_test::StreamClient>> open;
    for (unsigned i = 0; i < streams; ++i) {
        open.push_back(std::make_unique<core_test::StreamClient>(
            port(), "/proxy/" + id + "/v1/chat/completions", headers, STREAMED));
        ASSERT_TRUE(open.back()->read_until("first words"));
    }
    ASSERT_TRUE(provider_.wait_for_held(streams));

    server_->stop();
    json entries = logs(id);
    ASSERT_EQ(entries.size(), streams);
    double sum = 0;
    for (const json& e : entries) {
        EXPECT_EQ(e["status"], "success");
        EXPECT_EQ(e["input_tokens"], 300);
        sum += e["cost"].get<double>();
    }
    EXPECT_GT(sum, 0.0);
    EXPECT_NEAR(agent(id)["spent_usd"].get<double>(), sum, 1e-9);
    EXPECT_DOUBLE_EQ(store::pending_charges(id).agent, 0.0);
    for (auto& tool : open) EXPECT_FALSE(tool->read_until("[DONE]"));
    EXPECT_TRUE(provider_.wait_for_peer_closed(streams));
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopsTest, ::testing::Values(1u, 4u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return std::to_string(info.param) + (info.param == 1 ? "Loop" : "Loops");
                         });

}  // namespace
