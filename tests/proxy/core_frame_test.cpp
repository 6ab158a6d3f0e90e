// The frame: local key, envelopes, routing, the Host filter, CORS, refusals and bad input, on a
// real server bound to a loopback port.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "core_http.hpp"
#include "proxy/frame.hpp"
#include "proxy/upstream.hpp"

using namespace tollvane::proxy;
using core_test::BEARER;
using core_test::Headers;
using core_test::LOCAL_KEY;
using core_test::request;
using tollvane::json;

namespace {

// Either header is enough by itself, and a wrong or empty x-api-key does not spoil a correct
// bearer value. The comparison is exact: the scheme is case-sensitive, one blank follows it, and
// nothing may come after the key. A bare key in Authorization is refused.
TEST(LocalKey, AcceptsOnlyTheExactForms) {
    ::unsetenv("LOCAL_API_KEY");
    // The key is read from the environment at this call, so each change of the variable needs a
    // new load before it counts. Clearing the variable first keeps a value from the developer's
    // shell out of the test.
    load_local_api_key();
    using Opt = std::optional<std::string_view>;
    struct Case {
        Opt x_api_key;
        Opt authorization;
        bool accepted;
    };
    const std::string bearer = "Bearer " + LOCAL_KEY;
    const std::string lower = "bearer " + LOCAL_KEY;
    const std::string two_blanks = "Bearer  " + LOCAL_KEY;
    const std::string trailing = bearer + " ";
    const Case cases[] = {
        {LOCAL_KEY, std::nullopt, true},
        {std::nullopt, bearer, true},
        {std::nullopt, lower, false},
        {std::nullopt, two_blanks, false},
        {std::nullopt, trailing, false},
        {std::nullopt, LOCAL_KEY, false},
        {"", bearer, true},
        {"wrong", bearer, true},
        {"wrong", std::nullopt, false},
        {"", "", false},
        {std::nullopt, std::nullopt, false},
        {LOCAL_KEY + " ", std::nullopt, false},
        {"Lantern-bay-cobalts", std::nullopt, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tollvane_authorized(c.x_api_key, c.authorization), c.accepted)
            << c.x_api_key.value_or("<none>") << " / " << c.authorization.value_or("<none>");
    }
}

// An empty variable is treated like an absent one. A value of the user's own replaces the default
// key and does not join it, so the default is refused from then on.
TEST(LocalKey, EmptyVariableMeansTheDefaultKey) {
    ::setenv("LOCAL_API_KEY", "", 1);
    load_local_api_key();
    EXPECT_EQ(local_api_key(), "lantern-bay-cobalts");
    ::setenv("LOCAL_API_KEY", "my-own-key", 1);
    load_local_api_key();
    EXPECT_EQ(local_api_key(), "my-own-key");
    EXPECT_TRUE(tollvane_authorized("my-own-key", std::nullopt));
    EXPECT_FALSE(tollvane_authorized("lantern-bay-cobalts", std::nullopt));
    ::unsetenv("LOCAL_API_KEY");
    // Puts the default key back for the tests that run later in this process and send LOCAL_KEY.
    load_local_api_key();
}

TEST(ErrorBody, ShapeFollowsTheProvider) {
    // Comparing the dumped text also fixes the order of the members, which a comparison of parsed
    // values could let slip.
    EXPECT_EQ(error_body("anthropic", "stop", "budget_exceeded").dump(),
              R"({"type":"error","error":{"type":"budget_exceeded","message":"stop"}})");
    // Every provider in this list gets the OpenAI shape, including a name that does not exist. The
    // code is written twice, as type and as code.
    for (const char* provider : {"openai", "custom", "openrouter", "groq", "no-such-provider"}) {
        EXPECT_EQ(error_body(provider, "stop", "agent_paused").dump(),
                  R"({"error":{"message":"stop","type":"agent_paused","code":"agent_paused"}})")
            << provider;
    }
    // With only a status and a message, the provider defaults to "openai" and the code to
    // "budget_exceeded". A caller that blocks an Anthropic request has to name the provider, or
    // the client gets the wrong shape.
    Blocked blocked(402, "spent");
    EXPECT_EQ(blocked.provider, "openai");
    EXPECT_EQ(blocked.code, "budget_exceeded");
    EXPECT_STREQ(blocked.what(), "spent");
    Answer answer = blocked_answer(Blocked(403, "paused", "anthropic", "agent_paused"));
    EXPECT_EQ(answer.status, 403u);
    EXPECT_TRUE(answer.headers.empty());
    EXPECT_EQ(json::parse(answer.body)["error"]["type"], "agent_paused");
}

TEST(Messages, AreTheProductTexts) {
    // The whole text is compared, so any change of wording must be made here as well.
    EXPECT_EQ(BAD_LOCAL_KEY,
              "Tollvane did not recognise the key your tool sent. This is Tollvane's own local "
              "key, not your provider key. The exact lines are on the agent card in Tollvane.");
    // Checks a middle piece only, chosen around the dash, so that a wrongly encoded character
    // would show.
    EXPECT_NE(NO_SUCH_AGENT.find("exists in Tollvane \u2014 it was probably deleted"),
              std::string::npos);
}

TEST(Router, MatchesLiteralAndParameterSegments) {
    Router router;
    // The handlers are never run here; match only picks the route.
    router.add_sync("GET", "/agents", [](Request&) { return Answer{}; });
    router.add_sync("GET", "/agents/{agent_id}/logs", [](Request&) { return Answer{}; });
    router.add_sync("PUT", "/agents/{agent_id}", [](Request&) { return Answer{}; });
    // Both results are shared by all cases on purpose: match must set them anew on each call. If
    // it only appended, the second parameter match would leave two entries and fail the size check
    // below.
    std::vector<std::pair<std::string, std::string>> params;
    bool known = false;
    struct Case {
        const char* method;
        const char* path;
        bool found;
        bool path_known;
        const char* agent_id;
    };
    // The path_known flag is true when the path fits a route of another method, as for GET on
    // "/agents/xyz", which only PUT serves; that is the difference between 405 and 404. When a
    // route is found the flag stays false. Parameters are percent-decoded, but a plus stays a
    // plus. An empty segment fills no parameter, and a trailing slash makes a different path.
    const Case cases[] = {
        {"GET", "/agents", true, false, nullptr},
        {"GET", "/agents/abc/logs", true, false, "abc"},
        {"GET", "/agents/a%20b/logs", true, false, "a b"},
        {"GET", "/agents/a+b/logs", true, false, "a+b"},
        // A parameter that does not decode names nothing.
        {"GET", "/agents/a%zz/logs", false, false, nullptr},
        {"GET", "/agents/a%2/logs", false, false, nullptr},
        {"GET", "/agents/a%00/logs", false, false, nullptr},
        {"PUT", "/agents/xyz", true, false, "xyz"},
        {"GET", "/agents/xyz", false, true, nullptr},
        {"GET", "/agents//logs", false, false, nullptr},
        {"GET", "/agents/abc/logs/", false, false, nullptr},
        {"POST", "/nothing", false, false, nullptr},
        {"GET", "", false, false, nullptr},
    };
    for (const Case& c : cases) {
        const Router::Route* route = router.match(c.method, c.path, params, known);
        EXPECT_EQ(route != nullptr, c.found) << c.method << " " << c.path;
        EXPECT_EQ(known, c.path_known) << c.method << " " << c.path;
        if (route && c.agent_id) {
            // Must stop the test on failure, since the next line reads the first entry.
            ASSERT_EQ(params.size(), 1u);
            EXPECT_EQ(params[0].second, c.agent_id);
        }
    }
}

// Works as a list of what may pass, so a header nobody listed, such as Set-Cookie, is dropped.
// Names are compared without regard to case but passed on as the provider spelled them. The
// rate-limit headers match by prefix, while "X-Request-Id-Extra" shows that the request id must
// match in full.
TEST(Upstream, RelaysOnlyTheListedHeadersInOrder) {
    HeaderList upstream = {{"Content-Type", "application/json"},
                           {"Anthropic-RateLimit-Requests-Remaining", "9"},
                           {"Set-Cookie", "a=b"},
                           {"X-RateLimit-Limit-Tokens", "100"},
                           {"retry-after", "3"},
                           {"Request-Id", "req_1"},
                           {"x-request-id", "req_2"},
                           {"x-ratelimi", "no"},
                           {"anthropic", "no"},
                           {"X-Request-Id-Extra", "no"}};
    HeaderList want = {{"Anthropic-RateLimit-Requests-Remaining", "9"},
                       {"X-RateLimit-Limit-Tokens", "100"},
                       {"retry-after", "3"},
                       {"Request-Id", "req_1"},
                       {"x-request-id", "req_2"}};
    EXPECT_EQ(relay_headers(upstream), want);
}

TEST(Upstream, Utf8PrefixCountsCharactersAndHandlesBadBytes) {
    // The limit counts characters, not bytes: two characters here are three bytes, and the
    // accented letter is not cut in half.
    EXPECT_EQ(utf8_prefix("h\xC3\xA9llo", 2, false), "h\xC3\xA9");
    // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
    // one. With false as the last argument a bad byte is dropped; with true, as in the next check,
    // U+FFFD takes its place.
    EXPECT_EQ(utf8_prefix("a\xFF"
                          "b",
                          10, false),
              "ab");
    EXPECT_EQ(utf8_prefix("a\xFF"
                          "b",
                          10, true),
              "a\xEF\xBF\xBD"
              "b");
    // In strict UTF-8 these bytes are not characters, even though a lax decoder would read the
    // first pair as a slash. The second case would be U+D800, and the third is the first two bytes
    // of a three-byte sequence.
    EXPECT_EQ(utf8_prefix("\xC0\xAF", 10, false), "");      // overlong
    EXPECT_EQ(utf8_prefix("\xED\xA0\x80", 10, false), "");  // surrogate
    EXPECT_EQ(utf8_prefix("\xE2\x82", 10, false), "");      // cut sequence
    EXPECT_EQ(utf8_prefix(std::string(600, 'x'), 500, false).size(), 500u);
}

// ---- On a real server
// ---------------------------------------------------------------------------------

class FrameTest : public core_test::ProxyTest {};

TEST_F(FrameTest, HostFilterPassesOnlyLoopbackNames) {
    const std::string p = std::to_string(port());
    struct Case {
        std::string host;
        bool passes;
    };
    const Case cases[] = {{"127.0.0.1:" + p, true},  {"localhost:" + p, true},
                          {"localhost", true},       {"127.0.0.1", true},
                          {"LOCALHOST:" + p, true},  {"evil.example:" + p, false},
                          {"127.0.0.2:" + p, false}, {"localhost.evil.example", false},
                          {"[::1]:" + p, false},     {"-", false}};
    for (const Case& c : cases) {
        // The path has no route, so the status tells how far the request came: 404 means it passed
        // the filter and reached routing, 400 that the filter stopped it.
        auto r = request(port(), "GET", "/no-such-route", {}, {}, c.host);
        if (c.passes) {
            EXPECT_EQ(r.status, 404u) << c.host;
            EXPECT_EQ(r.json(), json({{"detail", "Not Found"}})) << c.host;
        } else {
            EXPECT_EQ(r.status, 400u) << c.host;
            EXPECT_EQ(r.json()["detail"], "Invalid host header") << c.host;
        }
    }
}

TEST_F(FrameTest, ForeignHostNeverReachesARoute) {
    std::string id = make_agent();
    // Key, route and agent are all valid, so the Host value is the one thing that can cause the
    // refusal. The checks below make sure it happened before anything was sent to the provider or
    // logged.
    auto r = core_test::request(port(), "POST", "/proxy/" + id + "/v1/chat/completions",
                                {{"Authorization", "Bearer " + LOCAL_KEY}},
                                R"({"model":"gpt-4o-mini"})", "attacker.example");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(provider_.request_count(), 0u);
    EXPECT_TRUE(logs(id).empty());
}

TEST_F(FrameTest, PreflightIsGrantedOnlyForTheDashboardOrigins) {
    struct Case {
        std::string origin;
        bool granted;
    };
    // An origin is scheme, host and port together. Another port, a missing port or https instead
    // of http each make it a different origin, even on the same machine.
    const Case cases[] = {{"http://127.0.0.1:8501", true},   {"http://localhost:8501", true},
                          {"http://127.0.0.1:8502", false},  {"http://localhost", false},
                          {"https://localhost:8501", false}, {"http://evil.example", false}};
    for (const Case& c : cases) {
        auto r = request(port(), "OPTIONS", "/agents",
                         {{"Origin", c.origin},
                          {"Access-Control-Request-Method", "DELETE"},
                          {"Access-Control-Request-Headers", "x-api-key, content-type"}});
        if (c.granted) {
            EXPECT_EQ(r.status, 200u) << c.origin;
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), c.origin);
            // A missing header becomes an empty text, so the search below fails the check in the
            // ordinary way.
            auto methods = r.header("Access-Control-Allow-Methods").value_or("");
            EXPECT_NE(methods.find("DELETE"), std::string::npos);
            // The header names the browser asked for come back as they were sent.
            EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "x-api-key, content-type");
        } else {
            EXPECT_EQ(r.status, 400u) << c.origin;
            EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << c.origin;
        }
    }
}

// The CORS header has to be on error answers too, or the dashboard's script could not read the
// 404. A foreign origin still gets its answer from the server; without the header it is the
// browser that keeps the content from the page.
TEST_F(FrameTest, SimpleRequestsGetCorsOnlyForTheDashboardOrigins) {
    auto allowed = request(port(), "GET", "/nowhere", {{"Origin", "http://localhost:8501"}});
    EXPECT_EQ(allowed.status, 404u);
    EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://localhost:8501");
    auto other = request(port(), "GET", "/nowhere", {{"Origin", "http://evil.example"}});
    EXPECT_EQ(other.status, 404u);
    EXPECT_FALSE(other.header("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, UnknownPathIs404AndKnownPathWithOtherMethodIs405) {
    auto missing = request(port(), "GET", "/proxy/x/v1/unknown");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.json(), json({{"detail", "Not Found"}}));
    // The chat path is served for POST, so the path is known and only the method is wrong. The
    // agent "x" need not exist, because the method is checked before any handler runs.
    auto wrong_method = request(port(), "GET", "/proxy/x/v1/chat/completions");
    EXPECT_EQ(wrong_method.status, 405u);
}

TEST_F(FrameTest, FailuresBecomeTheirAnswersAndTheServerKeepsServing) {
    ApiServer::Options options;
    options.extra_routes = [](Router& router) {
        router.add_async("GET", "/test/crash", [](Exchange&) -> boost::asio::awaitable<Answer> {
            throw std::runtime_error("boom");
            // Not reached, but needed: co_return is what makes the lambda a coroutine. Without it
            // the exception would leave the plain call itself and not come out where the server
            // awaits the handler, which is the path under test.
            co_return Answer{};
        });
        router.add_sync("GET", "/test/crash-sync",
                        [](Request&) -> Answer { throw std::logic_error("boom"); });
        router.add_sync("GET", "/test/refuse",
                        [](Request&) -> Answer { throw Refusal(418, "no tea"); });
        router.add_async("GET", "/test/blocked", [](Exchange&) -> boost::asio::awaitable<Answer> {
            throw Blocked(402, "spent", "anthropic", "budget_exceeded");
            co_return Answer{};
        });
        router.add_sync("POST", "/test/guarded", [](Request& r) -> Answer {
            // Ends the handler by an exception when the key is missing or wrong, so the 201 below
            // is sent to authorized callers only.
            require_local_auth(r);
            return Answer::json(201, {{"ok", true}});
        });
    };
    restart_server(options);
    // The second round shows that the first crash did not take the server down with it.
    for (int round = 0; round < 2; ++round) {
        auto crash = request(port(), "GET", "/test/crash");
        EXPECT_EQ(crash.status, 500u);
        // The text of the exception, "boom", must not reach the client; a Refusal, in contrast, is
        // meant to be read and its message is passed on as the detail.
        EXPECT_EQ(crash.json(), json({{"detail", "Internal Server Error"}}));
        EXPECT_EQ(request(port(), "GET", "/test/crash-sync").status, 500u);
    }
    auto refused = request(port(), "GET", "/test/refuse");
    EXPECT_EQ(refused.status, 418u);
    EXPECT_EQ(refused.json(), json({{"detail", "no tea"}}));
    auto blocked = request(port(), "GET", "/test/blocked");
    EXPECT_EQ(blocked.status, 402u);
    EXPECT_EQ(
        blocked.json(),
        json::parse(R"({"type":"error","error":{"type":"budget_exceeded","message":"spent"}})"));
    auto no_key = request(port(), "POST", "/test/guarded", {}, "{}");
    EXPECT_EQ(no_key.status, 401u);
    EXPECT_EQ(no_key.json()["detail"], BAD_LOCAL_KEY);
    auto with_key = request(port(), "POST", "/test/guarded", {{"x-api-key", LOCAL_KEY}}, "{}");
    EXPECT_EQ(with_key.status, 201u);
    EXPECT_EQ(request(port(), "GET", "/nowhere").status, 404u);
}

TEST_F(FrameTest, OversizedAndMalformedRequestsGetClientErrors) {
    const std::string p = std::to_string(port());
    std::string huge_header = "GET /agents HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                              "\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\n\r\n";
    EXPECT_NE(core_test::raw_exchange(port(), huge_header).find("HTTP/1.1 431"), std::string::npos);

    // Declares 40,000,000 bytes but sends a single one, so the 413 has to come from the declared
    // length and not from counting what arrives.
    std::string huge_body = "POST /proxy/x/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                            "\r\nContent-Length: 40000000\r\n\r\n{";
    EXPECT_NE(core_test::raw_exchange(port(), huge_body).find("HTTP/1.1 413"), std::string::npos);

    std::string garbage = "THIS IS NOT HTTP\r\n\r\n";
    EXPECT_NE(core_test::raw_exchange(port(), garbage).find("HTTP/1.1 400"), std::string::npos);

    // Still serving afterwards.
    EXPECT_EQ(request(port(), "GET", "/nowhere").status, 404u);
}

TEST_F(FrameTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    const std::string p = std::to_string(port());
    // Both requests go out in one piece, so the server must keep the bytes of the second while it
    // answers the first. "Connection: close" on the second ends the exchange.
    std::string two = "GET /a HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n" +
                      "GET /b HTTP/1.1\r\nHost: localhost:" + p + "\r\nConnection: close\r\n\r\n";
    std::string raw = core_test::raw_exchange(port(), two);
    std::size_t first = raw.find("HTTP/1.1 404");
    // Has to stop on failure: npos + 1 wraps round to 0, and the search below would then start
    // from the beginning.
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(raw.find("HTTP/1.1 404", first + 1), std::string::npos);
}

TEST_F(FrameTest, ExpectContinueIsAnsweredBeforeTheBody) {
    std::string id = make_agent();
    const std::string p = std::to_string(port());
    std::string body = R"({"model":"gpt-4o-mini","messages":[]})";
    std::string head =
        "POST /proxy/" + id + "/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + p +
        "\r\nAuthorization: Bearer " + LOCAL_KEY +
        "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n";
    // The body is sent along without waiting for the interim answer, so what is checked is the
    // order of the replies: 100 Continue at the very start, then the final 200.
    std::string raw = core_test::raw_exchange(port(), head + body);
    // Searching backwards from position 0 can match only there, which makes this a test for the
    // beginning of the text.
    EXPECT_EQ(raw.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << raw.substr(0, 200);
    EXPECT_NE(raw.find("HTTP/1.1 200 OK"), std::string::npos);
}

}  // namespace
