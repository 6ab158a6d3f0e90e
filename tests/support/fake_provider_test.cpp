// The stand-in is what every proxy test trusts to speak the providers' formats, so it gets a few
// checks of its own through a plain blocking HTTP client.

#include "fake_provider.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using tollvane::json;
using tollvane::test::FakeProvider;
using tollvane::test::LineEnd;
using tollvane::test::Reply;
using tollvane::test::Usage;

// A failed read still fills in what had been parsed by then, next to the error, so a test can
// check the part of a stream that arrived before a cut.
struct Answer {
    int status = 0;
    std::string content_type;
    std::string body;
    boost::system::error_code error;
};

// One blocking connection, opened by the constructor, which throws if the connection is refused.
// ioc must stay declared before sock, which is built on it and has to be destroyed first. Only
// synchronous calls are made, so ioc is never run.
struct Client {
    asio::io_context ioc;
    tcp::socket sock{ioc};

    explicit Client(std::uint16_t port) {
        sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }

    // Kept apart from receive() so that a test can act while the answer is still pending, as the
    // held-stream test does.
    void send(http::verb method, const std::string& target, const std::string& body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
        // 11 is Beast's form of HTTP/1.1, whose connections stay open by default; that lets
        // several calls share one Client.
        http::request<http::string_body> req(method, target, 11);
        req.set(http::field::host, "127.0.0.1");
        for (const auto& [k, v] : headers) req.set(k, v);
        // Comes after the caller's headers and replaces a Content-Type given there whenever there
        // is a body.
        if (!body.empty()) req.set(http::field::content_type, "application/json");
        req.body() = body;
        // Derives Content-Length from the body, so it has to follow the assignment above.
        req.prepare_payload();
        http::write(sock, req);
    }

    Answer receive() {
        // Local to the call, so bytes read beyond this answer are lost. That is fine as long as a
        // test reads each answer before it sends the next request.
        boost::beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        // Raises Beast's default limit on response bodies, so that large answers are not reported
        // as errors.
        parser.body_limit(64 * 1024 * 1024);
        Answer a;
        // The overload with an error code does not throw: a body that ends too early leaves its
        // error in the answer and the code below still copies what came.
        http::read(sock, buffer, parser, a.error);
        a.status = static_cast<int>(parser.get().result_int());
        a.content_type = std::string(parser.get()[http::field::content_type]);
        a.body = parser.get().body();
        return a;
    }

    Answer call(http::verb method, const std::string& target, const std::string& body = "") {
        send(method, target, body);
        return receive();
    }
};

// Every data line of an event stream, parsed.
std::vector<json> data_events(const std::string& stream) {
    std::vector<json> out;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t end = stream.find('\n', pos);
        // A last line without a line feed still counts; pos then becomes size + 1 and the loop
        // ends.
        if (end == std::string::npos) end = stream.size();
        std::string line = stream.substr(pos, end - pos);
        // Streams may end their lines with CR LF; without this the "[DONE]" comparison below would
        // miss and its text would go to the JSON parser.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The closing [DONE] marker is not JSON, so it is left out; "event:" lines and blank lines
        // are dropped too. In every result, back() is therefore the last JSON event.
        if (line.rfind("data: ", 0) == 0 && line != "data: [DONE]") {
            out.push_back(json::parse(line.substr(6)));
        }
        pos = end + 1;
    }
    return out;
}

// Runs a table of requests against one provider and checks where each API format puts the same
// usage. No reply is scripted, so path and body alone decide the answer; "stream": true in the
// body selects the event stream.
TEST(FakeProvider, DefaultAnswersCarryTheDefaultUsageInEachFormat) {
    FakeProvider fp;
    // Input, output, cache-read and cache-write tokens, in that order. All four differ, so a count
    // placed in the wrong field fails a check.
    fp.set_default_usage(tollvane::test::usage_of(1000, 200, 300, 40));
    fp.start();

    struct Case {
        std::string name;
        http::verb method;
        std::string path;
        json body;
        std::string content_type;
        // Where the usage sits in the answer (the last data event of a stream that has one).
        std::function<void(const std::string&)> check;
    };
    const std::vector<Case> cases = {
        {"chat plain",
         http::verb::post,
         "/v1/chat/completions",
         {{"model", "gpt-4o"}},
         "application/json",
         [](const std::string& body) {
             const json j = json::parse(body);
             EXPECT_EQ(j["model"], "gpt-4o");
             EXPECT_EQ(j["usage"]["prompt_tokens"], 1000);
             EXPECT_EQ(j["usage"]["completion_tokens"], 200);
             EXPECT_EQ(j["usage"]["prompt_tokens_details"]["cached_tokens"], 300);
             EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
         }},
        {"chat stream with usage",
         http::verb::post,
         "/api/v1/chat/completions",
         {{"model", "m"}, {"stream", true}, {"stream_options", {{"include_usage", true}}}},
         "text/event-stream",
         [](const std::string& body) {
             const auto events = data_events(body);
             // ASSERT leaves only this lambda, which is enough to keep front() and back() off an
             // empty list.
             ASSERT_GE(events.size(), 3u);
             // With include_usage the counts come in a final extra chunk whose choices are empty;
             // the chunks before it carry a usage of null.
             EXPECT_TRUE(events.back()["choices"].empty());
             EXPECT_EQ(events.back()["usage"]["prompt_tokens"], 1000);
             EXPECT_TRUE(events.front()["usage"].is_null());
             EXPECT_NE(body.find("data: [DONE]\n\n"), std::string::npos);
         }},
        {"chat stream without usage",
         http::verb::post,
         "/v1/chat/completions",
         {{"stream", true}},
         "text/event-stream",
         [](const std::string& body) {
             // Without stream_options the key must be absent altogether, not null.
             for (const auto& e : data_events(body)) EXPECT_FALSE(e.contains("usage"));
         }},
        {"responses plain",
         http::verb::post,
         "/v1/responses",
         {{"model", "gpt-5"}},
         "application/json",
         [](const std::string& body) {
             const json j = json::parse(body);
             EXPECT_EQ(j["status"], "completed");
             EXPECT_EQ(j["usage"]["input_tokens"], 1000);
             EXPECT_EQ(j["usage"]["input_tokens_details"]["cached_tokens"], 300);
         }},
        {"responses stream",
         http::verb::post,
         "/v1/responses",
         {{"stream", true}},
         "text/event-stream",
         [](const std::string& body) {
             const auto events = data_events(body);
             ASSERT_FALSE(events.empty());
             EXPECT_EQ(events.front()["type"], "response.created");
             EXPECT_EQ(events.back()["type"], "response.completed");
             EXPECT_EQ(events.back()["response"]["usage"]["output_tokens"], 200);
             // Looks at the raw body because data_events() drops the event names.
             EXPECT_NE(body.find("event: response.output_text.delta\n"), std::string::npos);
         }},
        {"embeddings",
         http::verb::post,
         "/v1/embeddings",
         {{"input", {"a", "b"}}},
         "application/json",
         [](const std::string& body) {
             const json j = json::parse(body);
             // One embedding for each of the two inputs.
             EXPECT_EQ(j["data"].size(), 2u);
             EXPECT_EQ(j["usage"]["prompt_tokens"], 1000);
         }},
        {"models", http::verb::get, "/v1beta/openai/models", nullptr, "application/json",
         [](const std::string& body) { EXPECT_EQ(json::parse(body)["object"], "list"); }},
        {"messages plain",
         http::verb::post,
         "/v1/messages",
         {{"model", "claude-x"}},
         "application/json",
         [](const std::string& body) {
             const json j = json::parse(body);
             EXPECT_EQ(j["stop_reason"], "end_turn");
             EXPECT_EQ(j["usage"]["cache_read_input_tokens"], 300);
             EXPECT_EQ(j["usage"]["cache_creation_input_tokens"], 40);
         }},
        {"messages stream",
         http::verb::post,
         "/v1/messages",
         {{"stream", true}},
         "text/event-stream",
         [](const std::string& body) {
             const auto events = data_events(body);
             ASSERT_GE(events.size(), 2u);
             EXPECT_EQ(events.front()["message"]["usage"]["input_tokens"], 1000);
             // The opening event reports the full input but only a first output token; the final
             // output count of 200 comes in the event before the closing message_stop, hence
             // size() - 2 below.
             EXPECT_EQ(events.front()["message"]["usage"]["output_tokens"], 1);
             EXPECT_EQ(events[events.size() - 2]["usage"]["output_tokens"], 200);
             EXPECT_EQ(events[events.size() - 2]["delta"]["stop_reason"], "end_turn");
             EXPECT_NE(body.find("event: message_stop\ndata: "), std::string::npos);
         }},
        {"count tokens", http::verb::post, "/v1/messages/count_tokens", json::object(),
         "application/json",
         [](const std::string& body) { EXPECT_EQ(json::parse(body)["input_tokens"], 1000); }},
    };
    Client client(fp.port());  // one keep-alive connection for all of them
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A null body, as in the models case, is sent as no body and no Content-Type, while an
        // empty object is sent as "{}".
        const Answer a = client.call(c.method, c.path, c.body.is_null() ? "" : c.body.dump());
        // Stops the whole test, since the remaining cases share this connection.
        ASSERT_FALSE(a.error) << a.error.message();
        EXPECT_EQ(a.status, 200);
        // Compares only the start, so a parameter such as a charset may follow the type.
        EXPECT_EQ(a.content_type.rfind(c.content_type, 0), 0u) << a.content_type;
        c.check(a.body);
    }
}

// Two replies are queued for one path and three requests are sent: they get 429, then 503, then
// the default 200 once the queue is empty.
TEST(FakeProvider, ScriptedRepliesAreUsedInOrderAndRequestsAreRecorded) {
    FakeProvider fp;
    fp.start();
    fp.script("/v1/chat/completions", FakeProvider::json_reply(429, {{"error", "slow down"}}));
    fp.script("/v1/chat/completions", FakeProvider::text_reply(503, "busy"));
    Client client(fp.port());
    // The reply was scripted for the bare path, so this also shows that a query string does not
    // affect the match.
    client.send(http::verb::post, "/v1/chat/completions?beta=true", R"({"model":"a"})",
                {{"X-Api-Key", "k1"}});
    EXPECT_EQ(client.receive().status, 429);
    EXPECT_EQ(client.call(http::verb::post, "/v1/chat/completions", "{}").status, 503);
    EXPECT_EQ(client.call(http::verb::post, "/v1/chat/completions", "{}").status, 200);

    ASSERT_TRUE(fp.wait_for_requests(3));
    const auto first = fp.requests().front();
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.target, "/v1/chat/completions?beta=true");
    EXPECT_EQ(first.path, "/v1/chat/completions");
    EXPECT_EQ(first.query, "beta=true");
    // Sent as X-Api-Key and looked up in lower case, as header names do not depend on case.
    EXPECT_EQ(first.header("x-api-key").value_or(""), "k1");
    EXPECT_EQ(first.json_body()["model"], "a");
}

// Scripts a reply and lists the requests over HTTP alone, the way a test must when the provider
// runs as its own process and there is no object to call.
TEST(FakeProvider, ControlRoutesScriptAndListFromAnotherProcess) {
    FakeProvider fp;
    fp.start();
    Client client(fp.port());
    const json script = {{"path", "/v1/messages"},
                         {"reply",
                          {{"kind", "messages_json"},
                           {"usage", {{"input", 7}, {"cache_read", 9}}},
                           {"headers", {{"retry-after", "3"}}}}}};
    EXPECT_EQ(client.call(http::verb::post, "/_stand_in/script", script.dump()).status, 200);
    const json answer = json::parse(client.call(http::verb::post, "/v1/messages", "{}").body);
    // The scripted counts, 7 here and 9 for the cache, show that the reply's usage took the place
    // of the defaults.
    EXPECT_EQ(answer["usage"]["input_tokens"], 7);
    EXPECT_EQ(answer["usage"]["cache_read_input_tokens"], 9);

    const json records = json::parse(client.call(http::verb::get, "/_stand_in/requests").body);
    ASSERT_EQ(records.size(), 1u);  // control calls are not recorded
    EXPECT_EQ(records[0]["path"], "/v1/messages");
}

// Writes the request by hand on the raw socket, because Client::send() would send head and body
// without waiting for the interim answer.
TEST(FakeProvider, AnswersExpectContinueBeforeTheBody) {
    FakeProvider fp;
    fp.start();
    Client client(fp.port());
    const std::string body = R"({"model":"gpt-4o"})";
    const std::string head =
        "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Content-Type: application/json\r\nExpect: 100-continue\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    asio::write(client.sock, asio::buffer(head));
    std::string interim;
    // read_until may read past the blank line, but the body has not been sent yet, so no final
    // answer can be swallowed here before receive() looks for it.
    asio::read_until(client.sock, asio::dynamic_buffer(interim), "\r\n\r\n");
    EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << interim;
    asio::write(client.sock, asio::buffer(body));
    const Answer a = client.receive();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(fp.last_request().body, body);
}

// Scripts three events but cuts after two, so "data: x" must not arrive. The events are written
// with plain line feeds, and each of these must reach the client as CR LF.
TEST(FakeProvider, CrlfLineEndsAndACutStream) {
    FakeProvider fp;
    fp.start();
    Reply cut =
        FakeProvider::sse_reply({"data: {\"a\":1}\n\n", "data: {\"b\":2}\n\n", "data: x\n\n"});
    cut.line_end = LineEnd::crlf;
    cut.cut_after_chunks = 2;
    // The star matches any path, which is why /anything gets this reply.
    fp.script("*", cut);
    Client client(fp.port());
    const Answer a = client.call(http::verb::post, "/anything", "{}");
    EXPECT_TRUE(a.error);  // the body never ended properly
    EXPECT_EQ(a.body, "data: {\"a\":1}\r\n\r\ndata: {\"b\":2}\r\n\r\n");
}

// Covers both ways out of a held stream: the client disconnects, or the test releases it.
TEST(FakeProvider, HeldStreamNoticesThePeerLeaving) {
    FakeProvider fp;
    fp.start();
    Reply held = FakeProvider::chat_stream(Usage{});
    // Stops the stream after its first chunk, leaving it open but unfinished.
    held.hold_after_chunks = 1;
    fp.script("/v1/chat/completions", held);
    {
        Client client(fp.port());
        client.send(http::verb::post, "/v1/chat/completions", R"({"stream":true})");
        // Makes sure the stream has begun and is paused before the client goes; leaving earlier
        // would not test the hold.
        ASSERT_TRUE(fp.wait_for_held(1));
    }  // the client goes away while the stream is held
    // The disconnect is noticed on the provider's side some time after the socket closes, so the
    // flag below is read only after this wait.
    ASSERT_TRUE(fp.wait_for_peer_closed(1));
    EXPECT_TRUE(fp.last_request().peer_closed_early);

    // A released hold lets the stream finish.
    fp.script("/v1/chat/completions", held);
    Client client(fp.port());
    client.send(http::verb::post, "/v1/chat/completions", R"({"stream":true})");
    ASSERT_TRUE(fp.wait_for_held(1));
    // Must come before receive(), which blocks until the stream has ended.
    fp.release();
    const Answer a = client.receive();
    EXPECT_FALSE(a.error);
    EXPECT_NE(a.body.find("data: [DONE]"), std::string::npos);
}

}  // namespace
