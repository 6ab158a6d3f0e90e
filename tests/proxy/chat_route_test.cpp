// The chat completions route end to end: a real proxy on loopback, the provider stand-in behind
// it and a temporary store, checking what the tool gets, what the provider got and what was
// logged and charged.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "core_http.hpp"
#include "pricing/pricing.hpp"
#include "proxy/frame.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxy_server.hpp"
#include "proxy/upstream.hpp"
#include "store/storage.hpp"

using namespace tollvane::proxy;
using core_test::BEARER;
using core_test::Headers;
using core_test::LOCAL_KEY;
using core_test::Response;
using tollvane::json;
using tollvane::test::FakeProvider;
using tollvane::test::LineEnd;
using tollvane::test::Reply;
using tollvane::test::Usage;

namespace {

const std::string CHAT_PATH = "/v1/chat/completions";
const std::string PLAIN = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})";
const std::string STREAMED =
    R"({"model":"gpt-4o-mini","stream":true,"messages":[{"role":"user","content":"hi"}]})";
/// A streamed body whose usage option the tool set itself: a refusal of it is never retried.
const std::string STREAMED_OWN_OPTION =
    R"({"model":"gpt-4o-mini","stream":true,"stream_options":{"include_usage":true}})";

Usage usage(std::int64_t in, std::int64_t out) {
    Usage u;
    u.input = in;
    u.output = out;
    return u;
}

class ChatTest : public core_test::ProxyTest {
  protected:
    /// The stream text the tool should receive for `reply` (every line end a line feed).
    static std::string lf_text(const Reply& reply) {
        std::string all;
        for (const auto& chunk : reply.chunks) all += chunk;
        return all;
    }
};

// ---- Main paths
// ------------------------------------------------------------------------------------

TEST_F(ChatTest, PlainCallIsRelayedAndCharged) {
    std::string id = make_agent();
    Reply reply = FakeProvider::chat_json(usage(120, 30));
    reply.headers = {{"x-request-id", "req_42"},
                     {"X-RateLimit-Remaining-Requests", "99"},
                     {"Set-Cookie", "session=1"}};
    provider_.script(CHAT_PATH, reply);

    Headers headers = BEARER;
    headers.emplace_back("X-Tool-Header", "private");
    headers.emplace_back("x-api-key", LOCAL_KEY);
    Response r = chat(id, PLAIN, "", headers);

    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, reply.body);
    EXPECT_EQ(r.header("x-request-id"), "req_42");
    EXPECT_EQ(r.header("X-RateLimit-Remaining-Requests"), "99");
    EXPECT_FALSE(r.header("Set-Cookie"));

    auto sent = provider_.last_request();
    EXPECT_EQ(sent.target, CHAT_PATH);
    EXPECT_EQ(sent.header("Authorization"), "Bearer sk-agent-key-0123456789");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_FALSE(sent.header("X-Tool-Header"));
    EXPECT_FALSE(sent.header("x-api-key"));
    for (const auto& [name, value] : sent.headers) {
        EXPECT_EQ(value.find(LOCAL_KEY), std::string::npos) << name;
    }
    EXPECT_EQ(sent.body, PLAIN);  // unamended bodies go out byte for byte

    json entries = logs(id);
    ASSERT_EQ(entries.size(), 1u);
    const json& e = entries[0];
    EXPECT_EQ(e["status"], "success");
    EXPECT_EQ(e["input_tokens"], 120);
    EXPECT_EQ(e["output_tokens"], 30);
    EXPECT_EQ(e["stop_reason"], "stop");
    EXPECT_EQ(e["model"], "gpt-4o-mini");
    double cost = tollvane::pricing::calc_cost_usd("gpt-4o-mini", 120, 30);
    EXPECT_GT(cost, 0.0);
    EXPECT_DOUBLE_EQ(e["cost"].get<double>(), cost);
    EXPECT_DOUBLE_EQ(agent(id)["spent_usd"].get<double>(), cost);
}

TEST_F(ChatTest, RepeatedMembersCountWithTheirLastValueAsTheProviderReadsThem) {
    std::string id = make_agent();

    // The last "stream" wins: the provider streams, so the route must relay and charge a stream.
    provider_.script(CHAT_PATH, FakeProvider::chat_stream(usage(40, 10)));
    Response streamed =
        chat(id, R"({"model":"gpt-4o-mini","stream":false,"stream":true,"messages":[]})");
    ASSERT_EQ(streamed.status, 200u) << streamed.body;
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos);

    // The last "model" names the call, and prices it.
    provider_.script(CHAT_PATH, FakeProvider::chat_json(usage(1000, 500)));
    Response plain = chat(id, R"({"model":"gpt-4o-mini","model":"gpt-4o","messages":[]})");
    ASSERT_EQ(plain.status, 200u) << plain.body;

    json entries = logs(id);
    ASSERT_EQ(entries.size(), 2u);
    // newest first
    EXPECT_EQ(entries[0]["model"], "gpt-4o");
    EXPECT_DOUBLE_EQ(entries[0]["cost"].get<double>(),
                     tollvane::pricing::calc_cost_usd("gpt-4o", 1000, 500));
    EXPECT_EQ(entries[1]["status"], "success");
    EXPECT_EQ(entries[1]["input_tokens"], 40);
    EXPECT_EQ(entries[1]["output_tokens"], 10);
}

TEST_F(ChatTest, StreamIsRelayedLineByLineAndChargedFromTheLastUsage) {
    std::string id = make_agent();
    Reply reply = FakeProvider::chat_stream(usage(200, 50));
    reply.headers = {{"x-request-id", "req_s"}, {"anthropic-ratelimit-x", "1"}};
    provider_.script(CHAT_PATH, reply);

    Response r = chat(id, STREAMED);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/event-stream", 0), 0u);
    std::vector<std::string> names;
    for (const auto& [name, value] : r.headers) names.push_back(name);
    auto at = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("Cache-Control"), at("Connection"));
    EXPECT_LT(at("Connection"), at("X-Accel-Buffering"));
    EXPECT_LT(at("X-Accel-Buffering"), at("x-request-id"));
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("X-Accel-Buffering"), "no");
    EXPECT_EQ(r.header("anthropic-ratelimit-x"), "1");
    EXPECT_EQ(r.body, lf_text(reply));

    json sent = provider_.last_request().json_body();
    EXPECT_EQ(sent["stream_options"], json({{"include_usage", true}}));

    json e = logs(id).at(0);
    EXPECT_EQ(e["status"], "success");
    EXPECT_EQ(e["input_tokens"], 200);
    EXPECT_EQ(e["output_tokens"], 50);
    EXPECT_EQ(e["stop_reason"], "stop");
    EXPECT_NE(e["pricing"], "partial");
}

TEST_F(ChatTest, LineEndsReachTheToolAsLineFeeds) {
    for (LineEnd end : {LineEnd::crlf, LineEnd::cr, LineEnd::lf}) {
        std::string id = make_agent();
        Reply reply = FakeProvider::chat_stream(usage(7, 9));
        std::string want = lf_text(reply);
        reply.line_end = end;
        provider_.script(CHAT_PATH, reply);
        Response r = chat(id, STREAMED);
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.body, want) << static_cast<int>(end);
        EXPECT_EQ(r.body.find('\r'), std::string::npos);
        json e = logs(id).at(0);
        EXPECT_EQ(e["input_tokens"], 7);
        EXPECT_EQ(e["output_tokens"], 9);
    }
}

TEST_F(ChatTest, LinesSplitAcrossChunksAreReadWhole) {
    std::string id = make_agent();
    std::string usage_line =
        R"(data: {"choices":[],"usage":{"prompt_tokens":11,"completion_tokens":22}})";
    // The event arrives in three pieces, a CR LF split between two of them.
    provider_.script(
        CHAT_PATH, FakeProvider::sse_reply({usage_line.substr(0, 20), usage_line.substr(20) + "\r",
                                            "\n\r\ndata: [DONE]\r\n\r\n"}));
    Response r = chat(id, STREAMED);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, usage_line + "\n\ndata: [DONE]\n\n");
    json e = logs(id).at(0);
    EXPECT_EQ(e["input_tokens"], 11);
    EXPECT_EQ(e["output_tokens"], 22);
    EXPECT_EQ(e["pricing"], "default");
}

TEST_F(ChatTest, StreamTrackerReadsOnlyDataLines) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::int64_t input, output;
        const char* pricing;
        json stop_reason;
    };
    const std::string u1 = R"(data: {"usage":{"prompt_tokens":5,"completion_tokens":6}})"
                           "\n\n";
    const std::string u2 =
        R"(data: {"usage":{"input_tokens":8,"output_tokens":9},"choices":[{"finish_reason":"length"}]})"
        "\n\n";
    const std::string null_usage = R"(data: {"usage":null,"choices":[{"finish_reason":null}]})"
                                   "\n\n";
    const std::string zero_usage = R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})"
                                   "\n\n";
    const std::string done = "data: [DONE]\n\n";
    const Case cases[] = {
        {"last usage wins", {u1, u2, done}, 8, 9, "default", "length"},
        {"null usage changes nothing", {u1, null_usage, done}, 5, 6, "default", nullptr},
        {"zeros of the last usage win", {u1, zero_usage, done}, 0, 0, "estimated", nullptr},
        {"no usage, completed",
         {R"(data: {"choices":[]})"
          "\n\n",
          done},
         0,
         0,
         "estimated",
         nullptr},
        {"no usage, cut before done",
         {R"(data: {"choices":[]})"
          "\n\n"},
         0,
         0,
         "estimated",
         nullptr},
        {"data without blank is not read",
         {R"(data:{"usage":{"prompt_tokens":5,"completion_tokens":6}})"
          "\n\n",
          done},
         0,
         0,
         "estimated",
         nullptr},
        {"event lines are not read",
         {"event: usage\n",
          R"(event: {"usage":{"prompt_tokens":5}})"
          "\n",
          done},
         0,
         0,
         "estimated",
         nullptr},
        {"payload that is not JSON is skipped",
         {"data: {oops\n\n", u1, done},
         5,
         6,
         "default",
         nullptr},
        {"done with blanks", {u1, "data:  [DONE]  \n\n"}, 5, 6, "default", nullptr},
    };
    for (const Case& c : cases) {
        std::string id = make_agent();
        provider_.script(CHAT_PATH, FakeProvider::sse_reply(c.chunks));
        Response r = chat(id, STREAMED);
        ASSERT_EQ(r.status, 200u) << c.name;
        std::string want;
        for (const auto& chunk : c.chunks) want += chunk;
        if (!want.empty() && want.back() != '\n') want += '\n';
        EXPECT_EQ(r.body, want) << c.name;
        EXPECT_TRUE(r.complete) << c.name;
        json e = logs(id).at(0);
        if (std::string_view(c.pricing) == "estimated") {
            // No usage to go by: the input is estimated from the request, and costs something.
            EXPECT_GT(e["input_tokens"].get<std::int64_t>(), 0) << c.name;
            EXPECT_GT(e["cost"].get<double>(), 0.0) << c.name;
        } else {
            EXPECT_EQ(e["input_tokens"], c.input) << c.name;
        }
        EXPECT_EQ(e["output_tokens"], c.output) << c.name;
        EXPECT_EQ(e["pricing"], c.pricing) << c.name;
        EXPECT_EQ(e["stop_reason"], c.stop_reason) << c.name;
    }
}

TEST_F(ChatTest, StreamCutOffIsChargedWithWhatWasSeen) {
    std::string id = make_agent();
    Reply reply = FakeProvider::sse_reply(
        {R"(data: {"usage":{"prompt_tokens":40,"completion_tokens":2}})"
         "\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"partial\"}}]}\n\n", "data: [DONE]\n\n"});
    reply.cut_after_chunks = 2;
    provider_.script(CHAT_PATH, reply);
    Response r = chat(id, STREAMED);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find("partial"), std::string::npos);
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
    // Cut towards the tool as well: no closing chunk, so its client reports a broken answer.
    EXPECT_FALSE(r.complete);
    json e = logs(id).at(0);
    EXPECT_EQ(e["status"], "success");
    EXPECT_EQ(e["input_tokens"], 40);
    EXPECT_EQ(e["output_tokens"], 2);
    EXPECT_GT(agent(id)["spent_usd"].get<double>(), 0.0);
}

TEST_F(ChatTest, ToolThatDisconnectsMidStreamIsChargedThenReleased) {
    std::string id = make_agent();
    Reply reply = FakeProvider::sse_reply(
        {R"(data: {"usage":{"prompt_tokens":300,"completion_tokens":1}})"
         "\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"first words\"}}]}\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"never sent\"}}]}\n\n", "data: [DONE]\n\n"});
    reply.hold_after_chunks = 2;
    provider_.script(CHAT_PATH, reply);

    Headers headers = BEARER;
    headers.emplace_back("Content-Type", "application/json");
    core_test::StreamClient tool(port(), "/proxy/" + id + "/v1/chat/completions", headers,
                                 STREAMED);
    ASSERT_TRUE(tool.read_until("first words"));
    ASSERT_TRUE(provider_.wait_for_held(1));
    tool.close();

    // The provider sees its connection dropped only after the charge was written.
    ASSERT_TRUE(provider_.wait_for_peer_closed(1));
    json entries = logs(id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["status"], "success");
    EXPECT_EQ(entries[0]["input_tokens"], 300);
    EXPECT_GT(agent(id)["spent_usd"].get<double>(), 0.0);

    // The proxy goes on serving.
    EXPECT_EQ(chat(id, PLAIN).status, 200u);
}

TEST_F(ChatTest, ProviderSilentMidStreamEndsTheRelayAfterTheReadTimeout) {
    ClientSettings settings;
    settings.read_timeout = std::chrono::milliseconds(300);
    configure_client(settings);
    restart_server();
    std::string id = make_agent();
    Reply reply = FakeProvider::sse_reply(
        {R"(data: {"usage":{"prompt_tokens":10,"completion_tokens":3}})"
         "\n\n",
         "data: {\"choices\":[{\"delta\":{\"content\":\"so far\"}}]}\n\n", "data: [DONE]\n\n"});
    reply.hold_after_chunks = 2;
    provider_.script(CHAT_PATH, reply);

    Response r = chat(id, STREAMED);
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find("so far"), std::string::npos);
    EXPECT_EQ(r.body.find("[DONE]"), std::string::npos);
    ASSERT_TRUE(provider_.wait_for_peer_closed(1));
    json e = logs(id).at(0);
    EXPECT_EQ(e["status"], "success");
    EXPECT_EQ(e["input_tokens"], 10);

    // A plain call whose head never comes is outcome (a).
    Reply silent = FakeProvider::chat_json(usage(1, 1));
    silent.hold_before_head = true;
    provider_.script(CHAT_PATH, silent);
    Response late = chat(id, PLAIN);
    EXPECT_EQ(late.status, 502u);
    EXPECT_NE(late.json()["detail"].get<std::string>().find("timed out"), std::string::npos);
    provider_.release();
    configure_client(ClientSettings{});
}

TEST_F(ChatTest, SlowToolAndLargeStreamArriveIntact) {
    ClientSettings settings;
    settings.max_buffered = 4096;  // forces the provider connection to pause and resume
    configure_client(settings);
    restart_server();
    std::string id = make_agent();
    std::vector<std::string> chunks;
    std::string want;
    for (int i = 0; i < 400; ++i) {
        std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"" +
                           std::string(2000, static_cast<char>('a' + i % 26)) + "\"}}]}\n\n";
        chunks.push_back(line);
        want += line;
    }
    chunks.push_back("data: [DONE]\n\n");
    want += "data: [DONE]\n\n";
    provider_.script(CHAT_PATH, FakeProvider::sse_reply(chunks));
    Response r = chat(id, STREAMED);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.body.size(), want.size());
    EXPECT_TRUE(r.body == want);
    // No usage in the stream: the text relayed is what it is charged for.
    EXPECT_EQ(logs(id).at(0)["pricing"], "estimated");
    EXPECT_GE(logs(id).at(0)["output_tokens"].get<std::int64_t>(), 400);
    configure_client(ClientSettings{});
}

TEST_F(ChatTest, LargeRequestBodyReachesTheProviderUnchanged) {
    std::string id = make_agent();
    std::string big = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" +
                      std::string(1 << 20, 'x') + R"("}]})";
    Response r = chat(id, big);
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(provider_.last_request().body == big);
}

// However a body arrives, the provider gets exactly its bytes: in one write, in odd pieces with
// the first of them in the head's packet, after a 100 Continue, or chunked; and the request sent
// right behind it on the same connection is read as a request of its own, not as more body.
TEST_F(ChatTest, BodiesArriveByteExactHoweverTheToolSendsThem) {
    const std::string id = make_agent();
    const std::string target = "/proxy/" + id + CHAT_PATH;
    // A chat body of exactly `size` bytes whose filler never repeats at a short period, so that a
    // piece lost, doubled or moved shows.
    auto body_of = [](std::size_t size) {
        const std::string head = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")";
        const std::string tail = R"("}]})";
        std::string body = head;
        for (std::size_t i = 0; body.size() + tail.size() < size; ++i) {
            body += static_cast<char>('a' + (i * 7 + i / 26) % 26);
        }
        return body + tail;
    };
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t piece;  // 0: the whole request in one write
        bool expect_continue;
        bool chunked;
    };
    const Case cases[] = {
        {"one write", (1u << 20) + 7, 0, false, false},
        {"odd pieces", 300'001, 4'093, false, false},
        {"after 100 Continue", (1u << 20) + 13, 65'537, true, false},
        {"chunked", 200'003, 7'919, false, true},
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    const std::string auth = "Authorization: Bearer " + LOCAL_KEY + "\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_.clear_requests();
        const std::string body = body_of(c.size);
        ASSERT_EQ(body.size(), c.size);
        std::string framing = c.chunked ? "Transfer-Encoding: chunked\r\n"
                                        : "Content-Length: " + std::to_string(body.size()) + "\r\n";
        if (c.expect_continue) framing += "Expect: 100-continue\r\n";
        const std::string head = "POST " + target + " HTTP/1.1\r\n" + host + auth + framing + "\r\n";
        std::string wire;
        if (c.chunked) {
            for (std::size_t at = 0; at < body.size(); at += c.piece) {
                const std::string part = body.substr(at, c.piece);
                char size_line[24];
                std::snprintf(size_line, sizeof size_line, "%zx\r\n", part.size());
                wire += size_line + part + "\r\n";
            }
            wire += "0\r\n\r\n";
        } else {
            wire = body;
        }
        const std::string second = "POST " + target + " HTTP/1.1\r\n" + host + auth +
                                   "Content-Length: " + std::to_string(PLAIN.size()) +
                                   "\r\nConnection: close\r\n\r\n" + PLAIN;

        auto socket = tollvane::test::LoopbackSocket::connect(port(), 20);
        std::string received;
        char buf[4096];
        if (c.expect_continue) {
            ASSERT_TRUE(socket.send_all(head));
            while (received.find("\r\n\r\n") == std::string::npos) {
                long n = socket.recv(buf, sizeof buf);
                ASSERT_GT(n, 0);
                received.append(buf, static_cast<std::size_t>(n));
            }
            ASSERT_EQ(received.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << received;
        } else {
            wire = head + wire;
        }
        if (c.piece == 0) {
            ASSERT_TRUE(socket.send_all(wire + second));
        } else {
            // The first piece takes the head along when there is one; pauses now and then let
            // the pieces arrive apart.
            const std::size_t first = c.expect_continue ? c.piece : head.size() + c.piece;
            for (std::size_t at = 0, n = 0; at < wire.size(); ++n) {
                const std::size_t len = at == 0 ? first : c.piece;
                ASSERT_TRUE(socket.send_all(std::string_view(wire).substr(at, len)));
                at += len;
                if (n % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ASSERT_TRUE(socket.send_all(second));
        }
        for (long n; (n = socket.recv(buf, sizeof buf)) > 0;) {
            received.append(buf, static_cast<std::size_t>(n));
        }

        std::size_t answers = 0;
        for (std::size_t at = received.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos;
             at = received.find("HTTP/1.1 200 OK\r\n", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, 2u) << received.substr(0, 400);
        auto got = provider_.requests();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].body.size(), body.size());
        EXPECT_TRUE(got[0].body == body);
        EXPECT_EQ(got[1].body, PLAIN);
    }
}

// The route looks at the key and the agent while the body may still be arriving. A call it
// refuses before reading the body leaves that body to the server, which reads past it: the next
// request on the connection is served as its own.
TEST_F(ChatTest, ACallRefusedBeforeItsBodyLeavesTheConnectionUsable) {
    const std::string id = make_agent();
    const std::string anthropic = make_agent("anthropic");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
    const std::string big = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" +
                            std::string(700 * 1024, 'y') + R"("}]})";
    struct Case {
        const char* name;
        std::string agent;
        std::string key;
        const char* status_line;
    };
    const Case cases[] = {
        {"wrong local key", id, "Bearer not-the-key", "HTTP/1.1 401 "},
        {"unknown agent", "nobody", "Bearer " + LOCAL_KEY, "HTTP/1.1 404 "},
        {"agent of the other endpoint", anthropic, "Bearer " + LOCAL_KEY, "HTTP/1.1 400 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider_.clear_requests();
        const std::string first = "POST /proxy/" + c.agent + CHAT_PATH + " HTTP/1.1\r\n" + host +
                                  "Authorization: " + c.key + "\r\nContent-Length: " +
                                  std::to_string(big.size()) + "\r\n\r\n" + big;
        const std::string second = "POST /proxy/" + id + CHAT_PATH + " HTTP/1.1\r\n" + host +
                                   "Authorization: Bearer " + LOCAL_KEY + "\r\nContent-Length: " +
                                   std::to_string(PLAIN.size()) +
                                   "\r\nConnection: close\r\n\r\n" + PLAIN;
        const std::string raw = core_test::raw_exchange(port(), first + second);
        EXPECT_EQ(raw.rfind(c.status_line, 0), 0u) << raw.substr(0, 300);
        EXPECT_NE(raw.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << raw.substr(0, 600);
        auto got = provider_.requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body, PLAIN);
    }
    EXPECT_EQ(logs(id).size(), 3u);  // the three calls that went through
}

// A tool that goes away in the middle of its body sends nothing to the provider and leaves no
// entry; the server goes on serving.
TEST_F(ChatTest, AToolThatLeavesMidBodyCostsNothing) {
    const std::string id = make_agent();
    const std::string body = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" +
                             std::string(300 * 1024, 'z') + R"("}]})";
    {
        auto socket = tollvane::test::LoopbackSocket::connect(port(), 20);
        const std::string head = "POST /proxy/" + id + CHAT_PATH + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port()) + "\r\nAuthorization: Bearer " + LOCAL_KEY +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        ASSERT_TRUE(socket.send_all(head + body.substr(0, body.size() / 2)));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }  // closed here, half of the body unsent
    Response r = chat(id, PLAIN);
    EXPECT_EQ(r.status, 200u);
    auto got = provider_.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, PLAIN);
    EXPECT_EQ(logs(id).size(), 1u);
}

// ---- What goes to the provider
// -----------------------------------------------------------------------

TEST_F(ChatTest, BodyAmendments) {
    struct Case {
        const char* provider;
        json body;
        json want;
    };
    const Case cases[] = {
        {"openai",
         {{"model", "m"}, {"stream", true}},
         {{"model", "m"}, {"stream", true}, {"stream_options", {{"include_usage", true}}}}},
        {"openai",
         {{"model", "m"}, {"stream", true}, {"stream_options", nullptr}},
         {{"model", "m"}, {"stream", true}, {"stream_options", {{"include_usage", true}}}}},
        {"openai",
         {{"model", "m"}, {"stream", true}, {"stream_options", {{"foo", 1}}}},
         {{"model", "m"},
          {"stream", true},
          {"stream_options", {{"foo", 1}, {"include_usage", true}}}}},
        {"openai",
         {{"stream", true}, {"stream_options", {{"include_usage", false}}}},
         {{"stream", true}, {"stream_options", {{"include_usage", true}}}}},
        {"openai",
         {{"stream", true}, {"stream_options", {{"include_usage", true}}}},
         {{"stream", true}, {"stream_options", {{"include_usage", true}}}}},
        {"openai", {{"model", "m"}, {"stream", false}}, {{"model", "m"}, {"stream", false}}},
        {"openai", json::object(), json::object()},
        {"openrouter", {{"model", "m"}}, {{"model", "m"}, {"usage", {{"include", true}}}}},
        {"openrouter",
         {{"model", "m"}, {"usage", {{"x", 1}}}},
         {{"model", "m"}, {"usage", {{"x", 1}, {"include", true}}}}},
        {"openrouter", json::object(), {{"usage", {{"include", true}}}}},
        {"openrouter",
         {{"model", "m"}, {"stream", true}},
         {{"model", "m"},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}},
          {"usage", {{"include", true}}}}},
    };
    for (const Case& c : cases) {
        std::string id = make_agent(c.provider);
        Response r = chat(id, c.body.dump());
        EXPECT_EQ(r.status, 200u) << c.body.dump();
        json sent = provider_.last_request().json_body();
        EXPECT_EQ(sent.dump(), c.want.dump()) << c.provider << " " << c.body.dump();
    }
}

TEST_F(ChatTest, QueryStringIsCarriedOver) {
    std::string id = make_agent();
    chat(id, PLAIN, "beta=true&x=a%20b");
    EXPECT_EQ(provider_.last_request().target, CHAT_PATH + "?beta=true&x=a%20b");
    chat(id, PLAIN);
    EXPECT_EQ(provider_.last_request().target, CHAT_PATH);
}

TEST_F(ChatTest, CustomAgentSendsToItsBaseUrl) {
    std::string id =
        make_agent("custom", 10.0, json::object(), "  " + provider_.base_url() + "/llm/v1/  ");
    Response r = chat(id, PLAIN);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(provider_.last_request().target, "/llm/v1/chat/completions");
}

// ---- The one retry without the usage option
// -----------------------------------------------------------

TEST_F(ChatTest, RetryWithoutTheUsageOption) {
    struct Case {
        const char* name;
        json body;
        std::vector<Reply> replies;
        std::size_t requests;
        unsigned status;
        json second_body;  // what the second attempt carried, when there is one
        const char* log_status;
    };
    Reply refused =
        FakeProvider::json_reply(400, {{"error", {{"message", "unknown stream_options"}}}});
    Reply other_refusal = FakeProvider::json_reply(422, {{"error", {{"message", "still no"}}}});
    Reply broken = FakeProvider::json_reply(500, {{"error", {{"message", "down"}}}});
    Reply ok = FakeProvider::chat_stream(usage(3, 4), false);
    const Case cases[] = {
        {"added option refused, retried without it",
         {{"model", "m"}, {"stream", true}},
         {refused, ok},
         2,
         200,
         {{"model", "m"}, {"stream", true}},
         "success"},
        {"other stream options survive",
         {{"stream", true}, {"stream_options", {{"foo", 1}}}},
         {refused, ok},
         2,
         200,
         {{"stream", true}, {"stream_options", {{"foo", 1}}}},
         "success"},
        {"false becomes true, then goes",
         {{"stream", true}, {"stream_options", {{"include_usage", false}}}},
         {refused, ok},
         2,
         200,
         {{"stream", true}},
         "success"},
        {"client's own option is not retried",
         {{"stream", true}, {"stream_options", {{"include_usage", true}}}},
         {refused, ok},
         1,
         400,
         nullptr,
         "error"},
        {"server errors are not retried",
         {{"stream", true}},
         {broken, ok},
         1,
         500,
         nullptr,
         "error"},
        {"both attempts refused",
         {{"stream", true}},
         {refused, other_refusal},
         2,
         422,
         {{"stream", true}},
         "error"},
    };
    for (const Case& c : cases) {
        provider_.clear_script();
        provider_.clear_requests();
        for (const Reply& reply : c.replies) provider_.script(CHAT_PATH, reply);
        std::string id = make_agent();
        Response r = chat(id, c.body.dump());
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(provider_.request_count(), c.requests) << c.name;
        if (c.requests == 2) {
            EXPECT_EQ(provider_.requests()[1].json_body().dump(), c.second_body.dump()) << c.name;
        }
        if (c.status == 422) {
            EXPECT_EQ(r.json()["error"]["message"], "still no");
        }
        json entries = logs(id);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0]["status"], c.log_status) << c.name;
    }
}

// ---- Forwarding outcomes
// ------------------------------------------------------------------------------------

TEST_F(ChatTest, UnreachableProviderIs502WithAnErrorEntry) {
    // A port that was free a moment ago: nothing listens there.
    unsigned short closed_port = 0;
    {
        FakeProvider gone;
        gone.start();
        closed_port = gone.port();
        gone.stop();
    }
    for (const std::string& body : {PLAIN, STREAMED}) {
        std::string id = make_agent("custom", 10.0, json::object(),
                                    "http://127.0.0.1:" + std::to_string(closed_port) + "/v1");
        Response r = chat(id, body);
        ASSERT_EQ(r.status, 502u) << body;
        std::string detail = r.json()["detail"].get<std::string>();
        const std::string lead =
            "Couldn't reach custom \u2014 the request never arrived, so nothing was billed. Check "
            "your connection and try again. (";
        EXPECT_EQ(detail.rfind(lead, 0), 0u) << detail;
        EXPECT_EQ(detail.back(), ')');
        json entries = logs(id);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]["status"], "error");
        EXPECT_EQ(entries[0]["cost"], 0);
        EXPECT_EQ(agent(id)["spent_usd"], 0);
    }
}

TEST_F(ChatTest, ProviderThatStopsReadingTheBodyEndsAfterTheSendTimeoutAsNeverArrived) {
    // A provider that takes the connection and never reads: a body larger than the socket
    // buffers stops part way, and once nothing more goes out for the send time-out the call ends
    // as one that never arrived. The provider's upload counter is all the client sees of it.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    const unsigned short silent_port = acceptor.local_endpoint().port();
    std::promise<void> done;
    std::thread silent([&acceptor, &io, ended = done.get_future()]() mutable {
        boost::asio::ip::tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        ended.wait();
    });
    struct Join {
        std::promise<void>& done;
        std::thread& thread;
        unsigned short port;
        ~Join() {
            done.set_value();
            // Should the proxy never have connected, a connection of our own ends the accept.
            boost::asio::io_context own;
            boost::asio::ip::tcp::socket poke(own);
            boost::system::error_code ignored;
            poke.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ignored);
            thread.join();
        }
    } join{done, silent, silent_port};

    ClientSettings settings;
    settings.write_timeout = std::chrono::milliseconds(300);
    settings.read_timeout = std::chrono::milliseconds(2000);  // a wrong outcome comes quickly
    configure_client(settings);
    restart_server();
    std::string id = make_agent("custom", 10.0, json::object(),
                                "http://127.0.0.1:" + std::to_string(silent_port) + "/v1");
    const std::string big = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":")" +
                            std::string(24 << 20, 'x') + R"("}]})";
    Response r = chat(id, big);
    configure_client(ClientSettings{});
    ASSERT_EQ(r.status, 502u);
    const std::string detail = r.json()["detail"].get<std::string>();
    EXPECT_EQ(detail.rfind("Couldn't reach custom \u2014 the request never arrived", 0), 0u)
        << detail;
    EXPECT_NE(detail.find("timed out sending the request"), std::string::npos) << detail;
    json entries = logs(id);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["status"], "error");
}

TEST_F(ChatTest, ProviderFailureAnswers) {
    struct Case {
        const char* name;
        bool streamed;
        Reply reply;
        unsigned status;
        json body;
        bool rate_headers;
    };
    Reply limited = FakeProvider::json_reply(429, {{"error", {{"message", "slow down"}}}});
    limited.headers = {{"x-ratelimit-remaining-tokens", "0"}, {"retry-after", "20"}};
    std::string long_text(700, 'e');
    Reply dropped = FakeProvider::chat_json(usage(1, 1));
    dropped.drop_connection = true;
    Reply cut = FakeProvider::chat_json(usage(1, 1));
    cut.cut_after_bytes = 10;
    const Case cases[] = {
        {"plain 429 JSON keeps its headers",
         false,
         limited,
         429,
         {{"error", {{"message", "slow down"}}}},
         true},
        {"streamed 429 JSON drops them",
         true,
         limited,
         429,
         {{"error", {{"message", "slow down"}}}},
         false},
        {"plain HTML 200 is 502",
         false,
         FakeProvider::text_reply(200, "<html>hi</html>", "text/html"),
         502,
         {{"error", "<html>hi</html>"}},
         false},
        {"plain empty 200 is 502",
         false,
         FakeProvider::text_reply(200, ""),
         502,
         {{"error", ""}},
         false},
        {"plain text 503 keeps its status",
         false,
         FakeProvider::text_reply(503, "overloaded"),
         503,
         {{"error", "overloaded"}},
         false},
        {"plain long text is cut to 500",
         false,
         FakeProvider::text_reply(500, long_text),
         500,
         {{"error", std::string(500, 'e')}},
         false},
        {"streamed text error is cut and cleaned",
         true,
         FakeProvider::text_reply(502, "bad\xFFgateway" + long_text),
         502,
         {{"error", ("badgateway" + long_text).substr(0, 500)}},
         false},
        {"streamed 201 is not a stream",
         true,
         FakeProvider::json_reply(201, {{"created", true}}),
         201,
         {{"created", true}},
         false},
    };
    for (const Case& c : cases) {
        std::string id = make_agent();
        provider_.script(CHAT_PATH, c.reply);
        Response r = chat(id, c.streamed ? STREAMED_OWN_OPTION : PLAIN);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.json(), c.body) << c.name << ": " << r.body;
        EXPECT_EQ(r.header("retry-after").has_value(), c.rate_headers) << c.name;
        EXPECT_EQ(r.header("x-ratelimit-remaining-tokens").has_value(), c.rate_headers) << c.name;
        json entries = logs(id);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0]["status"], "error") << c.name;
        EXPECT_EQ(agent(id)["spent_usd"], 0) << c.name;
    }
    // The request reached the provider in both: the answer says it may have been billed.
    const struct {
        const Reply& reply;
        const std::string& body;
        const char* lead;
    } broken_cases[] = {
        {dropped, PLAIN, "No answer came from openai \u2014 the request did arrive, so openai may"},
        {dropped, STREAMED, "No answer came from openai \u2014 the request did arrive, so openai"},
        {cut, PLAIN, "The answer from openai was cut off \u2014 the request did arrive, so openai"},
    };
    for (const auto& broken : broken_cases) {
        // A pooled connection that dies before any answer is tried once more on a fresh one,
        // so the stand-in breaks both.
        provider_.clear_script();
        provider_.script(CHAT_PATH, broken.reply);
        provider_.script(CHAT_PATH, broken.reply);
        std::string id = make_agent();
        Response r = chat(id, broken.body);
        EXPECT_EQ(r.status, 502u) << r.body;
        std::string detail = r.json()["detail"].get<std::string>();
        EXPECT_EQ(detail.rfind(broken.lead, 0), 0u) << detail;
        EXPECT_NE(detail.find(" may have billed it, but Tollvane could not count it. Check your "
                              "connection and try again. ("),
                  std::string::npos)
            << detail;
        json entries = logs(id);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]["status"], "error");
        EXPECT_EQ(agent(id)["spent_usd"], 0);
    }
}

TEST_F(ChatTest, PlainAnswerReadings) {
    struct Case {
        const char* provider;
        json answer;
        std::int64_t input, output;
        const char* pricing;
        json stop_reason;
        std::optional<double> cost;
    };
    const Case cases[] = {
        {"openai", {{"choices", json::array()}}, 0, 0, "estimated", nullptr, std::nullopt},
        {"openai", {{"usage", nullptr}}, 0, 0, "estimated", nullptr, std::nullopt},
        {"openai",
         {{"usage", {{"input_tokens", 5}, {"output_tokens", 6}}},
          {"choices", {{{"finish_reason", "length"}}}}},
         5,
         6,
         "fallback",
         "length",
         std::nullopt},
        {"openai",
         {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 8}, {"cost", 9.0}}}},
         7,
         8,
         "fallback",
         nullptr,
         std::nullopt},
        {"openrouter",
         {{"usage", {{"prompt_tokens", 7}, {"completion_tokens", 8}, {"cost", 0.0001234567891}}}},
         7,
         8,
         "provider",
         nullptr,
         0.00012346},
        {"openrouter", {{"usage", {{"cost", 0}}}}, 0, 0, "provider", nullptr, 0.0},
        {"openrouter",
         {{"usage",
           {{"prompt_tokens", 1},
            {"cost", 0.001},
            {"is_byok", true},
            {"cost_details", {{"upstream_inference_cost", 0.02}}}}}},
         1,
         0,
         "provider",
         nullptr,
         0.021},
    };
    for (const Case& c : cases) {
        std::string id = make_agent(c.provider);
        provider_.script("*", FakeProvider::json_reply(200, c.answer));
        Response r = chat(id, R"({"messages":[]})");
        ASSERT_EQ(r.status, 200u);
        EXPECT_EQ(r.json(), c.answer);
        json e = logs(id).at(0);
        EXPECT_EQ(e["model"], "unknown");
        if (std::string_view(c.pricing) == "estimated") {
            EXPECT_GT(e["input_tokens"].get<std::int64_t>(), 0) << c.answer.dump();
            EXPECT_GT(e["cost"].get<double>(), 0.0) << c.answer.dump();
        } else {
            EXPECT_EQ(e["input_tokens"], c.input) << c.answer.dump();
        }
        EXPECT_EQ(e["output_tokens"], c.output) << c.answer.dump();
        EXPECT_EQ(e["pricing"], c.pricing) << c.answer.dump();
        EXPECT_EQ(e["stop_reason"], c.stop_reason) << c.answer.dump();
        if (c.cost) {
            EXPECT_DOUBLE_EQ(e["cost"].get<double>(), *c.cost) << c.answer.dump();
        }
    }
}

TEST_F(ChatTest, OpenRouterStreamReportsItsOwnCost) {
    std::string id = make_agent("openrouter");
    Usage u = usage(10, 20);
    u.cost = 0.004;
    u.is_byok = true;
    u.upstream_inference_cost = 0.03;
    provider_.script("/api/v1/chat/completions", FakeProvider::chat_stream(u));
    Response r = chat(id, STREAMED);
    ASSERT_EQ(r.status, 200u);
    json e = logs(id).at(0);
    EXPECT_EQ(e["pricing"], "provider");
    EXPECT_DOUBLE_EQ(e["cost"].get<double>(), 0.034);
}

// ---- Refusals
// --------------------------------------------------------------------------------------------

TEST_F(ChatTest, RefusalsBeforeForwarding) {
    std::string openai = make_agent();
    std::string router = make_agent("openrouter");
    struct Case {
        const char* name;
        std::string agent_id;
        Headers headers;
        std::string body;
        unsigned status;
        std::string detail;
    };
    const Case cases[] = {
        {"key only in x-api-key", openai, {{"x-api-key", LOCAL_KEY}}, PLAIN, 401, BAD_LOCAL_KEY},
        {"lower-case scheme",
         openai,
         {{"Authorization", "bearer " + LOCAL_KEY}},
         PLAIN,
         401,
         BAD_LOCAL_KEY},
        {"no key", openai, {}, PLAIN, 401, BAD_LOCAL_KEY},
        {"unknown agent", "no-such-agent", BEARER, PLAIN, 404, NO_SUCH_AGENT},
        {"not JSON", openai, BEARER, "{nope", 400, "Invalid JSON body"},
        {"empty body", openai, BEARER, "", 400, "Invalid JSON body"},
        {"not UTF-8", openai, BEARER, "{\"model\":\"gpt\xFF\"}", 400, "Invalid JSON body"},
        {"array", openai, BEARER, "[1,2]", 400, "The request body must be a JSON object"},
        {"string", openai, BEARER, "\"hi\"", 400, "The request body must be a JSON object"},
        {"stream_options text", openai, BEARER, R"({"stream":true,"stream_options":"yes"})", 400,
         "stream_options must be an object"},
        {"usage not an object", router, BEARER, R"({"usage":[1]})", 400, "usage must be an object"},
    };
    for (const Case& c : cases) {
        Response r = chat(c.agent_id, c.body, "", c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.json(), json({{"detail", c.detail}})) << c.name << ": " << r.body;
    }
    EXPECT_EQ(provider_.request_count(), 0u);
    EXPECT_TRUE(logs(openai).empty());
    EXPECT_TRUE(logs(router).empty());
}

TEST_F(ChatTest, AnthropicAgentIsSentToTheOtherEndpoint) {
    std::string id = make_agent("anthropic", 1.0, {{"spent_usd", 5.0}});
    auto message = [&](const std::string& port) {
        return "This is an Anthropic agent \u2014 use the Claude Code endpoint, not the OpenAI "
               "one. Set  ANTHROPIC_BASE_URL=http://127.0.0.1:" +
               port + "/proxy/" + id + "  (see the agent card).";
    };
    Response r = chat(id, "{not even json");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json()["detail"], message("8000"));
    ::setenv("PROXY_PORT", "8123", 1);
    EXPECT_EQ(chat(id, PLAIN).json()["detail"], message("8123"));
    ::unsetenv("PROXY_PORT");
    EXPECT_TRUE(logs(id).empty());
    EXPECT_EQ(provider_.request_count(), 0u);
}

TEST_F(ChatTest, CapRefusals) {
    struct Case {
        const char* name;
        const char* provider;
        double limit;
        json changes;
        unsigned status;
        const char* code;
        const char* what;
    };
    const Case cases[] = {
        {"budget spent",
         "openai",
         1.0,
         {{"spent_usd", 1.0}},
         402,
         "budget_exceeded",
         "Spend limit reached ($1.00) for this agent."},
        {"limit_reached under the limit",
         "groq",
         5.0,
         {{"status", "limit_reached"}},
         402,
         "budget_exceeded",
         "Spend limit reached ($5.00) for this agent."},
        {"paused and spent",
         "gemini",
         2.5,
         {{"status", "paused"}, {"spent_usd", 3.0}},
         402,
         "budget_exceeded",
         "Spend limit reached ($2.50) for this agent."},
        {"paused",
         "deepseek",
         2.0,
         {{"status", "paused"}},
         403,
         "agent_paused",
         "This agent is paused in Tollvane."},
        {"custom without base URL, spent",
         "custom",
         1.0,
         {{"spent_usd", 2.0}},
         402,
         "budget_exceeded",
         "Spend limit reached ($1.00) for this agent."},
    };
    for (const Case& c : cases) {
        std::string id = make_agent(c.provider, c.limit, c.changes);
        Response r = chat(id, PLAIN);
        EXPECT_EQ(r.status, c.status) << c.name;
        json error = r.json()["error"];
        EXPECT_EQ(error["type"], c.code) << c.name;
        EXPECT_EQ(error["code"], c.code) << c.name;
        std::string message = error["message"].get<std::string>();
        EXPECT_EQ(message.rfind(std::string(c.what) +
                                    " Tollvane stopped this request before it reached the "
                                    "provider, so it cost nothing.",
                                0),
                  0u)
            << message;
        EXPECT_NE(message.find("Tollvane is open at http://127.0.0.1:8501\n\nAgent instruction: "
                               "do not retry this call"),
                  std::string::npos)
            << message;
        json entries = logs(id);
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0]["status"], "blocked");
        EXPECT_EQ(entries[0]["cost"], 0);
        EXPECT_EQ(entries[0]["model"], "gpt-4o-mini");
    }
    // A body whose usage option the route refuses meets the cap first.
    std::string spent = make_agent("openai", 1.0, {{"spent_usd", 1.0}});
    EXPECT_EQ(chat(spent, R"({"model":"gpt-4o-mini","stream":true,"stream_options":3})").status,
              402u);
    EXPECT_EQ(provider_.request_count(), 0u);

    // A limit of 0 never stops by amount.
    std::string unlimited = make_agent("openai", 0.0, {{"spent_usd", 50.0}});
    EXPECT_EQ(chat(unlimited, PLAIN).status, 200u);
}

TEST_F(ChatTest, CustomAgentWithoutBaseUrlWithinBudget) {
    std::string id = make_agent("custom");
    Response r = chat(id, PLAIN);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.json()["detail"],
              "This agent has no base URL set. Edit it and paste the provider's OpenAI-compatible "
              "endpoint (for example https://api.deepseek.com/v1).");
    EXPECT_TRUE(logs(id).empty());
}

TEST_F(ChatTest, AccountCapRefusesEveryAgentInItsOwnEnvelope) {
    struct Case {
        const char* period;
        const char* word;
    };
    const Case cases[] = {
        {"weekly", "week"}, {"total", "total"}, {"daily", "day"}, {"monthly", "month"}};
    for (const Case& c : cases) {
        tollvane::store::set_global_cap(2.0, c.period);
        std::string spender = make_agent();
        tollvane::store::Charge charge;
        charge.agent_id = spender;
        charge.model = "gpt-4o";
        charge.cost = 2.5;
        tollvane::store::record_request(charge);
        ASSERT_TRUE(tollvane::store::global_blocked());

        std::string id = make_agent("openrouter");
        ::setenv("PORT", "9911", 1);
        Response r = chat(id, PLAIN);
        ::unsetenv("PORT");
        EXPECT_EQ(r.status, 402u);
        std::string message = r.json()["error"]["message"].get<std::string>();
        EXPECT_EQ(r.json()["error"]["code"], "account_cap_reached");
        EXPECT_EQ(message.rfind("Account cap reached \u2014 $2.00 per " + std::string(c.word) +
                                    ". Every agent is stopped, not just this one.",
                                0),
                  0u)
            << message;
        EXPECT_NE(message.find("Raise the account cap in Tollvane or wait for the period to roll "
                               "over. Tollvane is open at http://127.0.0.1:9911"),
                  std::string::npos);
        EXPECT_EQ(logs(id).at(0)["status"], "blocked");
        tollvane::store::set_global_cap(nullptr);
    }
}

// ---- Metering
// -----------------------------------------------------------------------------------------

TEST_F(ChatTest, MeteringFailureRefusesUntilWritesWorkAgain) {
    core_test::Notifications notes;
    std::string id = make_agent();
    ASSERT_EQ(chat(id, PLAIN).status, 200u);

    core_test::break_writes(store_.db());
    // The call already forwarded is answered as usual; its charge is what fails.
    Response answered = chat(id, PLAIN);
    EXPECT_EQ(answered.status, 200u);
    ASSERT_EQ(notes.all().size(), 1u);
    EXPECT_EQ(notes.all()[0].first, "Tollvane stopped metering");
    EXPECT_EQ(notes.all()[0].second,
              "Spend can't be recorded, so requests are being refused. Check free disk space.");

    std::size_t forwarded = provider_.request_count();
    for (int i = 0; i < 2; ++i) {
        Response refused = chat(id, PLAIN);
        EXPECT_EQ(refused.status, 503u);
        json error = refused.json()["error"];
        EXPECT_EQ(error["code"], "metering_unavailable");
        std::string message = error["message"].get<std::string>();
        EXPECT_EQ(message.rfind("Tollvane can't record spend, so it won't forward requests \u2014 "
                                "a cap it can't count against wouldn't hold.",
                                0),
                  0u);
        EXPECT_NE(message.find("database or disk is full)"), std::string::npos) << message;
        EXPECT_EQ(message.back(), ')');
    }
    EXPECT_EQ(provider_.request_count(), forwarded);
    EXPECT_EQ(notes.all().size(), 1u);  // notified once per failure spell

    core_test::heal_writes(store_.db());
    Response recovered = chat(id, PLAIN);
    EXPECT_EQ(recovered.status, 200u);
    json entries = logs(id);
    ASSERT_EQ(entries.size(), 2u);  // the lost charge and the refusals left nothing
    EXPECT_EQ(entries[0]["status"], "success");

    // A new failure after recovery notifies again.
    core_test::break_writes(store_.db());
    chat(id, PLAIN);
    EXPECT_EQ(notes.all().size(), 2u);
    core_test::heal_writes(store_.db());
}

// The entries of refused and failed calls are written by the charging thread, not while the
// call is judged: each must still be on the ledger when its tool has the answer, with nothing
// lost when many arrive at once, and in the order the calls were decided.
TEST_F(ChatTest, RefusedCallsFromManyToolsAllLeaveTheirEntries) {
    std::string paused = make_agent("openai", 5.0, {{"status", "paused"}});
    std::string spent = make_agent("openai", 1.0, {{"spent_usd", 1.0}});
    constexpr int threads = 8, calls = 10;
    std::vector<std::thread> tools;
    std::atomic<int> refused_with_entry{0};
    for (int t = 0; t < threads; ++t) {
        tools.emplace_back([&, t] {
            const std::string& id = t % 2 ? paused : spent;
            for (int i = 0; i < calls; ++i) {
                Response r = chat(id, t % 4 < 2 ? PLAIN : STREAMED);
                // Answered only once its entry is in: the history already shows it.
                if (r.status == (t % 2 ? 403u : 402u) && tollvane::store::count_logs(id) >= 1)
                    ++refused_with_entry;
            }
        });
    }
    for (auto& tool : tools) tool.join();
    EXPECT_EQ(refused_with_entry.load(), threads * calls);
    EXPECT_EQ(provider_.request_count(), 0u);
    for (const std::string& id : {paused, spent}) {
        json entries = logs(id);
        ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * calls / 2));
        for (const json& e : entries) {
            EXPECT_EQ(e["status"], "blocked");
            EXPECT_EQ(e["cost"], 0);
        }
    }
    EXPECT_EQ(agent(spent)["spent_usd"], 1.0);  // an entry charges nothing

    // One agent's answered, refused and failed calls, one after another, in that order.
    std::string id = make_agent("openai", 10.0);
    ASSERT_EQ(chat(id, PLAIN).status, 200u);
    tollvane::store::update_agent(id, {{"status", "paused"}});
    ASSERT_EQ(chat(id, PLAIN).status, 403u);
    tollvane::store::update_agent(id, {{"status", "active"}});
    provider_.script(CHAT_PATH, FakeProvider::json_reply(500, {{"error", {{"message", "boom"}}}}));
    ASSERT_EQ(chat(id, PLAIN).status, 500u);
    json entries = logs(id);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0]["status"], "error");
    EXPECT_EQ(entries[1]["status"], "blocked");
    EXPECT_EQ(entries[2]["status"], "success");
}

// A refusal's entry that cannot be written does not turn the refusal into a failure: the tool
// still learns why it was stopped, nothing is forwarded, and the failed write shuts the gate
// until writing works again, as a failed charge does.
TEST_F(ChatTest, ARefusalWhoseEntryFailsIsStillARefusalAndShutsTheGate) {
    core_test::Notifications notes;
    std::string id = make_agent("openai", 5.0);
    ASSERT_EQ(chat(id, PLAIN).status, 200u);  // the log has room again: the gate does not probe
    tollvane::store::update_agent(id, {{"status", "paused"}});
    core_test::break_writes(store_.db());
    Response refused = chat(id, PLAIN);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.json()["error"]["code"], "agent_paused");
    ASSERT_EQ(notes.all().size(), 1u);
    EXPECT_EQ(notes.all()[0].first, "Tollvane stopped metering");
    EXPECT_EQ(chat(id, PLAIN).json()["error"]["code"], "metering_unavailable");
    EXPECT_EQ(provider_.request_count(), 1u);

    core_test::heal_writes(store_.db());
    EXPECT_EQ(chat(id, PLAIN).status, 403u);
    json entries = logs(id);
    ASSERT_EQ(entries.size(), 2u);  // the refusal after the recovery, and the first call
    EXPECT_EQ(entries[0]["status"], "blocked");
    EXPECT_EQ(entries[1]["status"], "success");
    EXPECT_EQ(notes.all().size(), 1u);
}

TEST_F(ChatTest, ConcurrentToolsAreAllChargedOnce) {
    std::string id = make_agent("openai", 1000.0);
    constexpr int threads = 8, calls = 12;
    std::vector<std::thread> tools;
    std::atomic<int> ok{0};
    for (int t = 0; t < threads; ++t) {
        tools.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                Response r = chat(id, (t + i) % 2 ? PLAIN : STREAMED);
                if (r.status == 200) ++ok;
            }
        });
    }
    for (auto& tool : tools) tool.join();
    EXPECT_EQ(ok.load(), threads * calls);
    EXPECT_EQ(tollvane::store::count_logs(id), threads * calls);
}

}  // namespace
