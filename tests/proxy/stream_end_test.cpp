// How a relayed stream ends towards the tool: the event that completes it arrives only once its
// charge is on the ledger, so a tool never holds a complete answer that was not charged (a crash
// right after it loses nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_http.hpp"
#include "fake_provider.hpp"

using core_test::BEARER;
using core_test::Headers;
using core_test::StreamClient;
using tollvane::json;
using tollvane::test::FakeProvider;
using tollvane::test::Reply;
using tollvane::test::usage_of;

namespace {

/// The closing chunk of a chunked answer, with the end of the chunk before it.
constexpr std::string_view CLOSING_CHUNK = "\r\n0\r\n\r\n";

struct StreamRoute {
    const char* name;
    const char* provider;
    /// The proxy route under /proxy/{id}, and the stand-in path it forwards to.
    std::string route, upstream;
    std::string body;
    Reply reply;
    /// Text of the event that completes the stream.
    std::string completing;
    std::int64_t input, output;
};

std::vector<StreamRoute> stream_routes() {
    return {
        {"chat", "openai", "/v1/chat/completions", "/v1/chat/completions",
         R"({"model":"gpt-4o-mini","stream":true})", FakeProvider::chat_stream(usage_of(40, 7)),
         "data: [DONE]", 40, 7},
        {"responses", "openai", "/v1/responses", "/v1/responses",
         R"({"model":"gpt-4o-mini","stream":true})",
         FakeProvider::responses_stream(usage_of(50, 5)), "response.completed", 50, 5},
        {"messages", "anthropic", "/v1/messages", "/v1/messages",
         R"({"model":"claude-sonnet-4-20250514","stream":true})",
         FakeProvider::messages_stream(usage_of(25, 80)), "message_stop", 25, 80},
    };
}

Headers stream_headers() {
    Headers h = BEARER;
    h.emplace_back("Content-Type", "application/json");
    return h;
}

class StreamEndTest : public core_test::ProxyTest {};

TEST_F(StreamEndTest, TheCompletingEventArrivesOnlyAfterItsCharge) {
    for (const StreamRoute& r : stream_routes()) {
        std::string id = make_agent(r.provider);
        Reply reply = r.reply;
        // Every event is sent, then the provider holds the stream open: its end cannot be what
        // triggers the charge.
        reply.hold_after_chunks = reply.chunks.size();
        provider_.script(r.upstream, reply);
        StreamClient client(port(), "/proxy/" + id + r.route, stream_headers(), r.body);
        ASSERT_TRUE(client.read_until(r.completing)) << r.name << ": " << client.received();
        json entries = logs(id);
        ASSERT_EQ(entries.size(), 1u) << r.name << ": the tool saw the end before the charge";
        EXPECT_EQ(entries[0]["status"], "success") << r.name;
        EXPECT_EQ(entries[0]["input_tokens"], r.input) << r.name;
        EXPECT_EQ(entries[0]["output_tokens"], r.output) << r.name;
        EXPECT_EQ(client.received().find(CLOSING_CHUNK), std::string::npos) << r.name;

        provider_.release();
        EXPECT_TRUE(client.read_until(CLOSING_CHUNK)) << r.name << ": the stream ends cleanly";
        provider_.close_gate();
        client.close();
        EXPECT_EQ(logs(id).size(), 1u) << r.name << ": charged once";
    }
}

TEST_F(StreamEndTest, AChatUsageChunkWaitsForTheStreamToEnd) {
    // The usage chunk may be the last one that counts, so it is not relayed before the charge
    // either; the provider pauses right after it.
    std::string id = make_agent("openai");
    Reply reply = FakeProvider::sse_reply(
        {"data: {\"choices\":[{\"delta\":{\"content\":\"words\"},\"finish_reason\":\"stop\"}]}\n\n",
         R"(data: {"choices":[],"usage":{"prompt_tokens":30,"completion_tokens":3}})"
         "\n\n",
         "data: [DONE]\n\n"});
    reply.hold_after_chunks = 2;
    provider_.script("/v1/chat/completions", reply);
    StreamClient client(port(), "/proxy/" + id + "/v1/chat/completions", stream_headers(),
                        R"({"model":"gpt-4o-mini","stream":true})");
    ASSERT_TRUE(client.read_until("words"));
    ASSERT_TRUE(provider_.wait_for_held(1));
    EXPECT_TRUE(logs(id).empty()) << "charged before the stream was complete";

    provider_.release();
    ASSERT_TRUE(client.read_until("prompt_tokens"));
    json entries = logs(id);
    ASSERT_EQ(entries.size(), 1u) << "the usage chunk reached the tool before the charge";
    EXPECT_EQ(entries[0]["input_tokens"], 30);
    EXPECT_EQ(entries[0]["output_tokens"], 3);
    EXPECT_TRUE(client.read_until("[DONE]"));
}

}  // namespace
