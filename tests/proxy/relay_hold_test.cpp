// A stream that runs past the output its call holds (a provider that ignores the maximum it was
// sent): the relay ends it at the next event boundary with the provider's own end of a stream,
// lets the provider's connection go without reading on, and charges what was relayed with stop
// reason "budget". Each route's relay runs against the loopback stand-in over a temporary store;
// the tool's side records what it is sent.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/estimate.hpp"
#include "proxy/chat.hpp"
#include "proxy/client.hpp"
#include "proxy/client_loop.hpp"
#include "proxy/messages.hpp"
#include "proxy/relay.hpp"
#include "proxy/responses.hpp"
#include "proxy/upstream.hpp"
#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

namespace asio = boost::asio;
using test::FakeProvider;
using test::Reply;
using test::usage_of;

/// The tool's end of a stream: takes everything it is sent.
class RecordingExchange final : public proxy::Exchange {
  public:
    RecordingExchange() : request_(message_) {}
    proxy::Request& request() override { return request_; }
    asio::awaitable<void> begin_stream(unsigned status, const proxy::HeaderList&) override {
        status_ = status;
        co_return;
    }
    asio::awaitable<void> write(std::string_view data) override {
        sent_.append(data);
        co_return;
    }
    bool streaming() const override { return status_ != 0; }
    bool client_gone() const override { return false; }
    void on_client_gone(std::function<void()>) override {}

    const std::string& sent() const { return sent_; }

  private:
    proxy::Request::Message message_;
    proxy::Request request_;
    unsigned status_ = 0;
    std::string sent_;
};

class RelayHold : public RouteTest {
  protected:
    /// Relays the stand-in's answer to POST `path` through the tracker `make` builds for `ctx`,
    /// on an event loop of this thread; returns what the tool was sent.
    std::string relay(
        const std::string& path, const proxy::CallContext& ctx,
        const std::function<std::unique_ptr<proxy::StreamTracker>(const proxy::CallContext&)>&
            make) {
        asio::io_context io;
        proxy::detail::bind_client_loop(io);
        RecordingExchange exchange;
        std::exception_ptr failure;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                proxy::UpstreamRequest request;
                request.url = provider_.base_url() + path;
                request.headers = {{"Content-Type", "application/json"}};
                request.body = R"({"stream":true})";
                auto transfer = proxy::start_transfer(std::move(request));
                co_await transfer->head();
                auto tracker = make(ctx);
                co_await proxy::relay_stream(exchange, std::move(transfer), *tracker);
            },
            [&](std::exception_ptr e) { failure = e; });
        io.run();
        proxy::detail::close_client();
        if (failure) std::rethrow_exception(failure);
        return exchange.sent();
    }
};

/// The text deltas a provider that ignores its maximum keeps sending: one word each.
std::vector<std::string> words(std::size_t count) {
    return std::vector<std::string>(count, " word");
}

TEST_F(RelayHold, AStreamPastItsHoldEndsInItsProvidersShape) {
    constexpr std::int64_t HOLD = 40;
    constexpr std::size_t SENT = 400;  // the provider would go on ten times past the hold
    struct Case {
        const char* what;
        const char* provider;
        std::string path;
        Reply stream;
        std::function<std::unique_ptr<proxy::StreamTracker>(const proxy::CallContext&)> make;
        /// The data payloads the stream must end with, in order, as their "type" (or "[DONE]").
        std::vector<std::string> ending;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"chat",
         "openai",
         "/v1/chat/completions",
         FakeProvider::chat_stream(usage_of(10, 999), true, "gpt-4o", words(SENT)),
         [](const proxy::CallContext& ctx) { return proxy::detail::chat_stream_tracker(ctx); },
         {"chunk:length", "[DONE]"}});
    cases.push_back(
        {"responses",
         "openai",
         "/v1/responses",
         FakeProvider::responses_stream(usage_of(10, 999), "gpt-4o", words(SENT)),
         [](const proxy::CallContext& ctx) { return proxy::detail::responses_stream_relay(ctx); },
         {"response.incomplete"}});
    cases.push_back(
        {"messages",
         "anthropic",
         "/v1/messages",
         FakeProvider::messages_stream(usage_of(10, 999), "claude-sonnet-4-20250514", words(SENT)),
         [](const proxy::CallContext& ctx) { return proxy::detail::messages_stream_relay(ctx); },
         {"content_block_stop", "message_delta", "message_stop"}});
    for (Case& c : cases) {
        provider_.clear_requests();
        provider_.close_gate();
        // Far past the hold the stand-in waits: a relay that read on would keep it waiting.
        c.stream.hold_after_chunks = SENT / 2;
        provider_.script(c.path, c.stream);
        const std::string id = make_agent(c.provider);
        proxy::CallContext ctx{id, "gpt-4o", c.provider};
        ctx.output_hold_tokens = HOLD;

        const std::string sent = relay(c.path, ctx, c.make);
        EXPECT_TRUE(provider_.wait_for_peer_closed(1, std::chrono::seconds(5))) << c.what;
        provider_.release();

        // Cut soon after the hold, and never in the middle of an event.
        const std::vector<std::string> payloads = data_payloads(sent);
        ASSERT_GE(payloads.size(), c.ending.size()) << c.what;
        std::size_t deltas = 0;
        for (const std::string& p : payloads) deltas += p.find("\" word\"") != std::string::npos;
        EXPECT_GT(deltas, static_cast<std::size_t>(HOLD)) << c.what;
        EXPECT_LT(deltas, static_cast<std::size_t>(HOLD) + 5) << c.what;
        EXPECT_TRUE(sent.ends_with("\n\n")) << c.what;
        for (std::size_t i = 0; i < c.ending.size(); ++i) {
            const std::string& payload = payloads[payloads.size() - c.ending.size() + i];
            if (c.ending[i] == "[DONE]") {
                EXPECT_EQ(payload, "[DONE]") << c.what;
                continue;
            }
            const json event = json::parse(payload);
            if (c.ending[i] == "chunk:length") {
                EXPECT_EQ(event["object"], "chat.completion.chunk") << c.what;
                EXPECT_EQ(event["id"], "chatcmpl-stand-in") << c.what;
                EXPECT_EQ(event["choices"][0]["finish_reason"], "length") << c.what;
                continue;
            }
            EXPECT_EQ(event["type"], c.ending[i]) << c.what;
            if (c.ending[i] == "response.incomplete") {
                EXPECT_EQ(event["response"]["status"], "incomplete") << c.what;
                EXPECT_EQ(event["response"]["incomplete_details"]["reason"], "max_output_tokens")
                    << c.what;
                EXPECT_FALSE(event["response"]["id"].is_null()) << c.what;
            }
            if (c.ending[i] == "message_delta") {
                EXPECT_EQ(event["delta"]["stop_reason"], "max_tokens") << c.what;
                EXPECT_GT(event["usage"]["output_tokens"].get<std::int64_t>(), HOLD) << c.what;
            }
        }

        // The charge: what was relayed, estimated, with the budget as its stop reason.
        const json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.what;
        EXPECT_EQ(logs[0]["stop_reason"], "budget") << c.what;
        EXPECT_EQ(logs[0]["pricing"], "estimated") << c.what;
        EXPECT_GE(logs[0]["output_tokens"].get<std::int64_t>(), static_cast<std::int64_t>(deltas))
            << c.what;
        EXPECT_GT(logs[0]["cost"].get<double>(), 0.0) << c.what;
    }
}

TEST_F(RelayHold, AStreamWithinItsHoldIsRelayedWhole) {
    // An honest provider stops at the maximum: a stream that ends at its hold is never cut.
    const std::string id = make_agent("openai");
    provider_.script("/v1/chat/completions",
                     FakeProvider::chat_stream(usage_of(10, 40), true, "gpt-4o", words(40)));
    proxy::CallContext ctx{id, "gpt-4o", "openai"};
    ctx.output_hold_tokens = 40;
    const std::string sent = relay("/v1/chat/completions", ctx, [](const proxy::CallContext& c) {
        return proxy::detail::chat_stream_tracker(c);
    });
    const std::vector<std::string> payloads = data_payloads(sent);
    ASSERT_FALSE(payloads.empty());
    EXPECT_EQ(payloads.back(), "[DONE]");
    EXPECT_NE(payloads[payloads.size() - 2].find("\"usage\""), std::string::npos);
    const json logs = logs_of(id);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["output_tokens"], 40);
    EXPECT_EQ(logs[0]["pricing"], "default");
}

TEST_F(RelayHold, EachRouteEndsAStreamPastItsHoldThroughTheServer) {
    // Agents that never spend past their budget, and a provider that ignores the maximum of 40
    // output tokens it is sent on each route: the tool still gets a whole stream of that route.
    struct Case {
        const char* what;
        const char* provider;
        std::string path;
        json body;
        Reply stream;
        Headers headers;
        std::string last_event;
    };
    const Case cases[] = {
        {"responses",
         "openai",
         "/v1/responses",
         {{"model", "gpt-4o"}, {"stream", true}, {"max_output_tokens", 40}, {"input", "hi"}},
         FakeProvider::responses_stream(usage_of(10, 999), "gpt-4o", words(400)),
         {{"x-api-key", LOCAL_KEY}},
         "response.incomplete"},
        {"messages",
         "anthropic",
         "/v1/messages",
         {{"model", "claude-sonnet-4-20250514"},
          {"stream", true},
          {"max_tokens", 40},
          {"messages", {{{"role", "user"}, {"content", "hi"}}}}},
         FakeProvider::messages_stream(usage_of(10, 999), "claude-sonnet-4-20250514", words(400)),
         {{"x-api-key", LOCAL_KEY}},
         "message_stop"},
    };
    for (const Case& c : cases) {
        const std::string id = make_agent(c.provider, 5.0);
        store::update_agent(id, {{"hard_limit", true}});
        provider_.script(c.path, c.stream);
        HttpReply r = call("POST", "/proxy/" + id + c.path, c.body, c.headers);
        ASSERT_EQ(r.status, 200u) << c.what;
        EXPECT_TRUE(r.complete) << c.what;
        const std::vector<std::string> payloads = data_payloads(r.body);
        ASSERT_FALSE(payloads.empty()) << c.what;
        EXPECT_EQ(json::parse(payloads.back())["type"], c.last_event) << c.what;
        EXPECT_LT(payloads.size(), 100u) << c.what << ": ended at the hold";
        const json logs = logs_of(id);
        ASSERT_EQ(logs.size(), 1u) << c.what;
        EXPECT_EQ(logs[0]["stop_reason"], "budget") << c.what;
        EXPECT_EQ(logs[0]["pricing"], "estimated") << c.what;
        EXPECT_GT(logs[0]["cost"].get<double>(), 0.0) << c.what;
    }
}

}  // namespace
}  // namespace tollvane::routes_test
