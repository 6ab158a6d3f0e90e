// Input the proxy refuses before anything is forwarded: a model that is not a text, request heads
// whose host or body framing is ambiguous, and request bodies beyond the memory all connections
// may hold together.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core_http.hpp"
#include "proxy/proxy_server.hpp"

using core_test::BEARER;
using core_test::raw_exchange;
using core_test::request;
using core_test::Response;
using tollvane::json;

namespace {

const std::string MODEL_NOT_TEXT = "The request's \"model\" must be a text: the name of the model.";

class InputChecksTest : public core_test::ProxyTest {
  protected:
    std::string post_head(const std::string& target, const std::string& framing) const {
        return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port()) +
               "\r\nAuthorization: " + BEARER[0].second + "\r\n" + framing +
               "Connection: close\r\n\r\n";
    }
};

/// The status of a raw answer, 0 when there is none.
unsigned status_of(const std::string& raw) {
    return raw.rfind("HTTP/1.1 ", 0) == 0 ? static_cast<unsigned>(std::stoi(raw.substr(9, 3))) : 0;
}

/// A connection that stays open until the test closes it.
class OpenConnection {
  public:
    explicit OpenConnection(unsigned short port) {
        try {
            socket_ = tollvane::test::LoopbackSocket::connect(port, 20);
        } catch (const std::runtime_error&) {
        }
    }
    bool send(const std::string& bytes) { return socket_.valid() && socket_.send_all(bytes); }
    /// Reads until `text` has arrived; false when the connection ends first.
    bool read_until(const std::string& text) {
        char buf[4096];
        while (received_.find(text) == std::string::npos) {
            long n = socket_.recv(buf, sizeof buf);
            if (n <= 0) return false;
            received_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void close() { socket_.close(); }

  private:
    tollvane::test::LoopbackSocket socket_;
    std::string received_;
};

TEST_F(InputChecksTest, AModelThatIsNotATextIsRefusedOnEveryRoute) {
    struct Route {
        const char* provider;
        std::string path;
    };
    const std::vector<Route> routes = {
        {"openai", "/v1/chat/completions"},
        {"openai", "/v1/responses"},
        {"openai", "/v1/embeddings"},
        {"anthropic", "/v1/messages"},
        {"anthropic", "/v1/messages/count_tokens"},
    };
    const std::vector<std::string> models = {R"({"name":"gpt-4o"})", "7", R"(["gpt-4o"])", "true"};
    for (const Route& route : routes) {
        std::string id = make_agent(route.provider);
        std::string target = "/proxy/" + id + route.path;
        for (const std::string& model : models) {
            for (const char* stream : {"false", "true"}) {
                std::string body =
                    R"({"model":)" + model + R"(,"stream":)" + stream + R"(,"input":"x"})";
                Response r = request(port(), "POST", target, BEARER, body);
                EXPECT_EQ(r.status, 400u) << target << " " << body;
                EXPECT_EQ(r.json()["detail"], MODEL_NOT_TEXT) << r.body;
            }
        }
        // A number too large for the fast reader takes the general one: refused the same way
        // (the chat route, which may have to amend the body, refuses such a body outright).
        Response big = request(port(), "POST", target, BEARER,
                               R"({"model":{"n":1},"n":123456789012345678901234567890})");
        EXPECT_EQ(big.status, 400u) << target << " " << big.body;
        EXPECT_EQ(big.json()["detail"], route.path == "/v1/chat/completions"
                                            ? "The request body has a number too large to read"
                                            : MODEL_NOT_TEXT)
            << big.body;
        EXPECT_TRUE(logs(id).empty()) << target;

        // A text or a null model goes through.
        Response ok = request(port(), "POST", target, BEARER, R"({"model":null,"input":"x"})");
        EXPECT_EQ(ok.status, 200u) << target << " " << ok.body;
    }
    EXPECT_EQ(provider_.request_count(), routes.size());
}

TEST_F(InputChecksTest, AmbiguousHostsAndBodyFramingsAreRefused) {
    std::string id = make_agent();
    const std::string target = "/proxy/" + id + "/v1/chat/completions";
    const std::string body = R"({"model":"gpt-4o-mini"})";
    const std::string size = std::to_string(body.size());
    const std::string chunked = "17\r\n" + body + "\r\n0\r\n\r\n";
    const std::string host = "Host: localhost:" + std::to_string(port()) + "\r\n";
    struct Case {
        const char* name;
        std::string framing, body;
        unsigned status;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"two Host headers", host + "Content-Length: " + size + "\r\n", body, 400,
         "Malformed HTTP request \u2014 more than one Host header"},
        {"a coding before chunked", "Transfer-Encoding: gzip, chunked\r\n", chunked, 400,
         "Malformed HTTP request \u2014 the only Transfer-Encoding accepted is chunked"},
        {"identity with a length",
         "Transfer-Encoding: identity\r\nContent-Length: " + size + "\r\n", body, 400,
         "Malformed HTTP request \u2014 the only Transfer-Encoding accepted is chunked"},
        {"identity alone", "Transfer-Encoding: identity\r\n", body, 400,
         "Malformed HTTP request \u2014 the only Transfer-Encoding accepted is chunked"},
        {"chunked named twice", "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n",
         chunked, 400,
         "Malformed HTTP request \u2014 the only Transfer-Encoding accepted is chunked"},
        {"chunked with a length", "Transfer-Encoding: chunked\r\nContent-Length: " + size + "\r\n",
         chunked, 400, nullptr},
        {"a length before chunked",
         "Content-Length: " + size + "\r\nTransfer-Encoding: chunked\r\n", chunked, 400, nullptr},
        {"chunked in capitals", "Transfer-Encoding: CHUNKED\r\n", chunked, 200, nullptr},
        {"chunked", "Transfer-Encoding: chunked\r\n", chunked, 200, nullptr},
        {"a length", "Content-Length: " + size + "\r\n", body, 200, nullptr},
    };
    for (const Case& c : cases) {
        std::string raw = raw_exchange(port(), post_head(target, c.framing) + c.body);
        EXPECT_EQ(status_of(raw), c.status) << c.name << ": " << raw.substr(0, 300);
        if (c.detail) {
            Response r;
            r.body = raw.substr(raw.find("\r\n\r\n") + 4);
            EXPECT_EQ(r.json()["detail"], c.detail) << c.name << ": " << raw;
        }
    }
    // Only the accepted ones were forwarded, and only they were logged.
    EXPECT_EQ(provider_.request_count(), 3u);
    EXPECT_EQ(logs(id).size(), 3u);
}

TEST_F(InputChecksTest, BodiesHeldAtOnceStayWithinTheBudget) {
    tollvane::proxy::ApiServer::Options options;
    options.body_budget = 2 << 20;
    restart_server(options);
    const std::string target = "/proxy/nobody/v1/chat/completions";
    const std::string big(700 * 1024, ' ');

    // A body counts twice (as received, and the one copy a route may make of it): one of 700 KB
    // holds 1.4 MB of the 2 MB. It is let in and sends part of its body.
    OpenConnection holder(port());
    ASSERT_TRUE(holder.send(post_head(
        target, "Expect: 100-continue\r\nContent-Length: " + std::to_string(big.size()) + "\r\n")));
    ASSERT_TRUE(holder.read_until("100 Continue"));
    ASSERT_TRUE(holder.send(big.substr(0, 1000)));

    // A second one that would pass the budget is refused before its body is read, whether its
    // length is declared or learnt as its chunks arrive.
    std::string chunks;
    for (int i = 0; i < 8; ++i) chunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
    chunks += "0\r\n\r\n";
    for (const std::string& second :
         {post_head(target, "Content-Length: " + std::to_string(big.size()) + "\r\n") + big,
          post_head(target, "Transfer-Encoding: chunked\r\n") + chunks}) {
        std::string raw = raw_exchange(port(), second);
        ASSERT_EQ(status_of(raw), 503u) << raw.substr(0, 300);
        EXPECT_NE(raw.find("\r\nRetry-After: 1\r\n"), std::string::npos) << raw.substr(0, 300);
        Response r;
        r.body = raw.substr(raw.find("\r\n\r\n") + 4);
        EXPECT_EQ(r.json()["detail"],
                  "Tollvane is holding 2 MB of request bodies from other calls already \u2014 "
                  "nothing was sent to the provider. Try again in a moment.");
    }
    // A small body still fits beside it (and reaches the route, which knows no such agent), up to
    // the last byte the budget has room for counted twice, and not one byte more.
    const std::size_t room = ((2u << 20) - 2 * big.size()) / 2;
    EXPECT_EQ(request(port(), "POST", target, BEARER, std::string(100 * 1024, ' ')).status, 404u);
    // (A share is given back just after its answer is sent: the next request may come first.)
    unsigned fits = 503;
    for (int attempt = 0; attempt < 200 && fits == 503; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fits = request(port(), "POST", target, BEARER, std::string(room, ' ')).status;
    }
    EXPECT_EQ(fits, 404u);
    EXPECT_EQ(request(port(), "POST", target, BEARER, std::string(room + 1, ' ')).status, 503u);

    // Once the first request has gone, its share is free again.
    holder.close();
    unsigned status = 503;
    for (int attempt = 0; attempt < 200 && status == 503; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        status = request(port(), "POST", target, BEARER, big).status;
    }
    EXPECT_EQ(status, 404u);
    EXPECT_EQ(provider_.request_count(), 0u);
}

}  // namespace
