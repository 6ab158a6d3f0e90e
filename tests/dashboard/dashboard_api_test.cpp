// The dashboard's HTTP server and API against a real server on a free loopback port and a
// temporary store: the request guard (Host, Origin, anti-forgery token), the web folder's
// boundaries, the API's validation and effects on the store, and the CSV export.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "dashboard/autostart.hpp"
#include "dashboard/server.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace store = tollvane::store;
using tollvane::json;

// One parsed response. Headers are kept in a map, so a repeated header keeps its last value, and
// looking up a missing one with [] gives an empty string that the assertions then reject.
struct Reply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    // Parses anew on each call and returns by value, and throws if the body is not JSON. Code that
    // loops over part of the result must first store it in a named variable.
    json js() const { return json::parse(body); }
};

// Sends `head` (request line and headers, without the final blank line) and `body` exactly as
// given, so tests can send what a browser would normalise away.
Reply raw(unsigned short port, const std::string& head, const std::string& body = {}) {
    // Each request has its own context and connection and blocks until the reply is complete, so a
    // test runs its calls strictly one after another.
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    // Every `head` line must end in CRLF, because the next header is appended directly.
    // Content-Length and Connection are added here, also on a GET with an empty body, so callers
    // must not pass them.
    std::string text = head + "Content-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n" + body;
    asio::write(sock, asio::buffer(text));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    // Raises the parser's limit to 64 << 20 = 67,108,864 bytes, so that a long reply is read whole
    // instead of ending in an error.
    parser.body_limit(64 << 20);
    // This overload throws on failure, so a server that closes without answering fails the test.
    http::read(sock, buf, parser);
    auto res = parser.release();
    Reply r;
    r.status = res.result_int();
    for (const auto& f : res) {
        std::string name(f.name_string());
        // The cast to unsigned char is needed because std::tolower has undefined behaviour for
        // negative values other than EOF.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers[name] = std::string(f.value());
    }
    r.body = res.body();
    return r;
}

// Gives each test its own web folder, store, environment and running server. Tests talk to the
// server over HTTP through raw(), get() and send(), then check the effects directly through the
// store functions, which work in the same process.
class DashboardServer : public ::testing::Test {
  protected:
    // The environment belongs to the whole process, so the old values are saved before HOME and
    // XDG_CONFIG_HOME are pointed into the temporary folder; TearDown puts them back.
    void SetUp() override {
        // mkdtemp overwrites the trailing X characters in place, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tollvane-web-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        web_ = base_ / "web";
        std::filesystem::create_directories(web_ / "js");
        // The page holds the placeholder that the server has to replace with its token;
        // PageCarriesTheTokenAndSafeHeaders looks for both.
        write(web_ / "index.html", "<meta name=\"xsrf-token\" content=\"{{xsrf_token}}\">hello");
        write(web_ / "js" / "app.js", "export {};");
        write(web_ / ".hidden", "hidden");
        // Lies one level above the web root, as the target for the path tests: its text must not
        // show up in any reply.
        write(base_ / "secret.txt", "top secret");
        // A link out of the web folder; Windows without symbolic links simply has no link.txt.
        std::error_code no_links;
        std::filesystem::create_symlink(base_ / "secret.txt", web_ / "link.txt", no_links);
        // The login switch writes into the user's configuration folder: never the real one.
        for (const char* var : {"XDG_CONFIG_HOME", "HOME"})
            if (const char* v = std::getenv(var)) saved_env_[var] = v;
        ::setenv("XDG_CONFIG_HOME", (base_ / "config").string().c_str(), 1);
        ::setenv("HOME", (base_ / "home").string().c_str(), 1);
        // Comes last, since the server is given the web folder and must find the files and the
        // redirected environment in place.
        start();
    }
    void TearDown() override {
        // The server goes first, while the folder it serves and the redirected environment still
        // exist.
        server_.reset();
        // A variable that was unset before the test has no saved entry and is unset again; setting
        // it to an empty string would leave a different environment behind.
        for (const char* var : {"XDG_CONFIG_HOME", "HOME"}) {
            auto it = saved_env_.find(var);
            if (it == saved_env_.end())
                ::unsetenv(var);
            else
                ::setenv(var, it->second.c_str(), 1);
        }
        // The error_code overload keeps a failed clean-up from throwing out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(base_, ec);
    }
    // Tests call this again to restart with other options. The old server is destroyed first, and
    // port_ changes, so header strings built from the earlier port no longer match the new server.
    void start(bool check_xsrf = true, unsigned short proxy_port = 18000) {
        server_.reset();
        tollvane::dashboard::detail::ServerOptions o;
        o.web_root = web_;
        // Port 0 lets the system choose a free port, which is known once start() has run; hence
        // port() is read after it.
        o.port = 0;
        o.threads = 2;
        o.check_xsrf = check_xsrf;
        // Where the API looks for the proxy. AgentCardsShowLastActivity expects the default 18000
        // back in the reply, and the tests about held money pass the port of their own fake proxy.
        o.api.proxy_port = proxy_port;
        o.api.local_key = "local-key-for-tests";
        server_ = std::make_unique<tollvane::dashboard::detail::Server>(o);
        server_->start();
        port_ = server_->port();
    }
    // Binary mode keeps the bytes exactly as given. The temporary stream closes at the end of the
    // statement, so the content is in the file when this returns.
    static void write(const std::filesystem::path& p, const std::string& s) {
        std::ofstream(p, std::ios::binary) << s;
    }
    // Built from the current port_ on each call, so it stays right after a restart. The guard
    // compares the port as well as the name.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }
    std::string origin() const {
        return "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\n";
    }
    std::string token() const { return "X-XSRF-Token: " + server_->xsrf_token() + "\r\n"; }

    // Sends no Origin and no token, so every use also shows that a plain read needs nothing but a
    // correct Host.
    Reply get(const std::string& target) {
        return raw(port_, "GET " + target + " HTTP/1.1\r\n" + host());
    }
    // A state-changing call as the page makes it: same origin, with the token.
    Reply send(const std::string& method, const std::string& target,
               const json& body = json::object()) {
        // The default body is an empty object, so even a DELETE carries "{}" as JSON. Host, Origin
        // and token are all correct here; refusals from this helper therefore come from the API
        // and not from the guard.
        return raw(port_,
                   method + " " + target + " HTTP/1.1\r\n" + host() + origin() + token() +
                       "Content-Type: application/json\r\n",
                   body.dump());
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. If creation
    // fails there is no id to convert, and the conversion to a string throws.
    std::string make_agent(const std::string& name = "Agent", double limit = 10.0) {
        auto r = send("POST", "/api/agents",
                      {{"name", name},
                       {"provider", "openai"},
                       {"api_key", "sk-test-1234567890abcd"},
                       {"limit_usd", limit},
                       {"period", "daily"}});
        EXPECT_EQ(r.status, 201u) << r.body;
        return r.js()["id"];
    }

    // Declared first, so the temporary store exists before SetUp starts a server on it and is
    // destroyed after the other members.
    tollvane::test::TempStore store_;
    // Holds only variables that were set when the test began; absence from this map means "was
    // unset".
    std::map<std::string, std::string> saved_env_;
    std::filesystem::path base_, web_;
    std::unique_ptr<tollvane::dashboard::detail::Server> server_;
    unsigned short port_ = 0;
};

TEST_F(DashboardServer, GuardRefusesForeignHostsOriginsAndMissingTokens) {
    const std::string p = std::to_string(port_);
    const std::string tok = server_->xsrf_token();
    // `headers` is the complete header text after the request line, Host included, so a case can
    // leave out or falsify any of them.
    struct Case {
        std::string name, method, target, headers;
        unsigned status;
    };
    const std::string json_type = "Content-Type: application/json\r\n";
    // The cases change one thing at a time. A right token with a foreign Origin is still refused,
    // so the token does not replace the Origin check; a state-changing call with a right Host but
    // no token is refused on pages as well as on the API.
    const std::vector<Case> cases = {
        {"page by address", "GET", "/", "Host: 127.0.0.1:" + p + "\r\n", 200},
        {"page by name", "GET", "/", "Host: localhost:" + p + "\r\n", 200},
        {"no Host", "GET", "/", "", 403},
        {"rebound name", "GET", "/api/overview", "Host: evil.example:" + p + "\r\n", 403},
        {"look-alike name", "GET", "/api/overview", "Host: 127.0.0.1.evil.example\r\n", 403},
        {"foreign origin read", "GET", "/api/overview",
         "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 403},
        {"other local port", "GET", "/api/overview",
         "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:1\r\n", 403},
        {"opaque origin", "GET", "/api/overview", "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n",
         403},
        {"own origin read", "GET", "/api/overview",
         "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", 200},
        {"create without token", "POST", "/api/agents", "Host: 127.0.0.1:" + p + "\r\n" + json_type,
         403},
        {"create with wrong token", "POST", "/api/agents",
         "Host: 127.0.0.1:" + p + "\r\nX-XSRF-Token: " + std::string(64, 'a') + "\r\n" + json_type,
         403},
        {"create with token from a foreign page", "POST", "/api/agents",
         "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\nX-XSRF-Token: " + tok +
             "\r\n" + json_type,
         403},
        {"pause all without token", "POST", "/api/agents/pause-all",
         "Host: 127.0.0.1:" + p + "\r\n", 403},
        {"cap without token", "PUT", "/api/settings/cap",
         "Host: 127.0.0.1:" + p + "\r\n" + json_type, 403},
        {"price without token", "PUT", "/api/pricing/custom",
         "Host: 127.0.0.1:" + p + "\r\n" + json_type, 403},
        {"delete without token", "DELETE", "/api/agents/x", "Host: 127.0.0.1:" + p + "\r\n", 403},
        {"post to a page without token", "POST", "/", "Host: 127.0.0.1:" + p + "\r\n", 403},
        {"login switch without token", "PUT", "/api/autostart",
         "Host: 127.0.0.1:" + p + "\r\n" + json_type, 403},
        {"login switch from a foreign page", "PUT", "/api/autostart",
         "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\nX-XSRF-Token: " + tok +
             "\r\n" + json_type,
         403},
    };
    // One body goes with every request. It has the fields for creating an agent, a limit for the
    // cap and `enabled` for the login switch, so a call that slipped past the guard would leave a
    // trace in what is checked after the loop.
    const json body = {{"name", "Sneaky"}, {"provider", "openai"}, {"api_key", "sk-123456789"},
                       {"limit_usd", 100}, {"period", "total"},    {"enabled", true}};
    // A known cap of 50 makes a leaked cap call visible, since the body above asks for 100.
    store::set_global_cap(50.0, "monthly");
    for (const auto& c : cases) {
        Reply r = raw(port_, c.method + " " + c.target + " HTTP/1.1\r\n" + c.headers, body.dump());
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // A refusal is itself JSON with a `detail`, also when the target was a page, so the caller
        // can read every refusal the same way.
        if (c.status == 403) {
            EXPECT_TRUE(r.js().contains("detail")) << c.name;
        }
    }
    // Nothing that was refused reached the store.
    EXPECT_TRUE(store::list_agents().empty());
    EXPECT_EQ(store::get_settings()["global_limit_usd"], 50.0);
    EXPECT_FALSE(std::filesystem::exists(base_ / "config" / "autostart"));
    // The same create, sent as the page sends it, works.
    EXPECT_EQ(send("POST", "/api/agents", body).status, 201u);
}

TEST_F(DashboardServer, TokenCheckCanBeSwitchedOffButNotTheHostCheck) {
    // The restart picks a new port, so host() must be called after it, as the next request does.
    start(/*check_xsrf=*/false);
    const json body = {{"limit_usd", 20}, {"period", "daily"}};
    // Has neither token nor Origin and is accepted, which shows that the option took effect. The
    // same call with another Host is still refused below.
    Reply r = raw(port_, "PUT /api/settings/cap HTTP/1.1\r\n" + host(), body.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    r = raw(port_, "PUT /api/settings/cap HTTP/1.1\r\nHost: evil.example\r\n", body.dump());
    EXPECT_EQ(r.status, 403u);
}

TEST_F(DashboardServer, PageCarriesTheTokenAndSafeHeaders) {
    Reply r = get("/");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    // The same token must appear in the page and in the cookie, and the placeholder must be gone.
    EXPECT_NE(r.body.find(server_->xsrf_token()), std::string::npos);
    EXPECT_EQ(r.body.find("{{xsrf_token}}"), std::string::npos);
    EXPECT_NE(r.headers["set-cookie"].find("tollvane_xsrf=" + server_->xsrf_token()),
              std::string::npos);
    EXPECT_NE(r.headers["set-cookie"].find("SameSite=Strict"), std::string::npos);
    // Looks for single directives inside the header, so the policy may grow without breaking the
    // test.
    EXPECT_NE(r.headers["content-security-policy"].find("default-src 'self'"), std::string::npos);
    EXPECT_NE(r.headers["content-security-policy"].find("frame-ancestors 'none'"),
              std::string::npos);
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    // The page has the token written into it, so no cache may keep a copy.
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    // The browser may not hand the API to another origin.
    EXPECT_FALSE(get("/api/overview").headers.contains("access-control-allow-origin"));
    Reply js = get("/js/app.js");
    EXPECT_EQ(js.status, 200u);
    EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
    EXPECT_EQ(js.body, "export {};");
}

TEST_F(DashboardServer, StaticFilesNeverLeaveTheWebFolder) {
    // The list covers plain and percent-encoded dot-dot (%2e is a dot, %2F a slash, %5c a
    // backslash), hidden names, a link leading outside, a folder, a missing file, a NUL byte, a
    // malformed escape and absolute paths. All answer 404, so the status does not tell a file that
    // exists but is refused from one that is absent.
    const std::vector<std::string> refused = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/js/../../secret.txt",
        "/js/%2e%2e/%2e%2e/secret.txt",
        "/..%5csecret.txt",
        "/js\\..\\..\\secret.txt",
        "/.hidden",
        "/%2ehidden",
        "/link.txt",
        "/js/",
        "/missing.js",
        "/%00",
        "/%zz",
        "//etc/passwd",
        "/" + base_.string() + "/secret.txt",
    };
    for (const auto& t : refused) {
        Reply r = get(t);
        EXPECT_EQ(r.status, 404u) << t;
        // The status alone is not enough: an error reply that still carried the file's text would
        // fail here.
        EXPECT_EQ(r.body.find("top secret"), std::string::npos) << t;
    }
    // A "." segment is refused although it would resolve inside the folder, whereas a query string
    // is ignored and a doubled slash is tolerated, as the next two lines show.
    EXPECT_EQ(get("/js/./app.js").status, 404u);
    EXPECT_EQ(get("/index.html?x=1").status, 200u);
    EXPECT_EQ(get("/js//app.js").status, 200u);
    // Carries a valid token so that it passes the guard; the 405 then comes from the method and
    // not from a 403 for the missing token.
    EXPECT_EQ(raw(port_, "PUT /index.html HTTP/1.1\r\n" + host() + token()).status, 405u);
}

TEST_F(DashboardServer, CreateAgentValidatesLikeTheManagementApi) {
    struct Case {
        const char* name;
        json body;
        unsigned status;
        const char* message;  // a part of the detail
    };
    // Two kinds of refusal: 400 where the provider rules are broken, 422 where a field is missing
    // or has a wrong type or value. Provider names are case-sensitive, so "OpenAI" is unknown, and
    // a base URL of blanks counts as none.
    const Case cases[] = {
        {"unknown provider",
         {{"name", "A"}, {"provider", "OpenAI"}, {"api_key", "k"}, {"limit_usd", 5}},
         400,
         "Unknown provider 'OpenAI'. Valid: ['openai', 'anthropic', 'gemini', 'groq', 'deepseek', "
         "'openrouter', 'custom']"},
        {"custom without base URL",
         {{"name", "A"},
          {"provider", "custom"},
          {"api_key", ""},
          {"limit_usd", 5},
          {"base_url", "   "}},
         400,
         "A custom provider needs its base URL, e.g. https://"},
        {"zero budget",
         {{"name", "A"}, {"provider", "openai"}, {"api_key", "k"}, {"limit_usd", 0}},
         422,
         "limit_usd must be greater than 0"},
        {"negative budget",
         {{"name", "A"}, {"provider", "openai"}, {"api_key", "k"}, {"limit_usd", -3}},
         422,
         "limit_usd must be greater than 0"},
        {"budget as text",
         {{"name", "A"}, {"provider", "openai"}, {"api_key", "k"}, {"limit_usd", "5"}},
         422,
         "limit_usd must be a number"},
        // Text is never read as a number here, whatever its decimal mark: the page reads it.
        {"budget as text with a comma",
         {{"name", "A"}, {"provider", "openai"}, {"api_key", "k"}, {"limit_usd", "0,50"}},
         422,
         "limit_usd must be a number"},
        {"budget as a truth value",
         {{"name", "A"}, {"provider", "openai"}, {"api_key", "k"}, {"limit_usd", true}},
         422,
         "limit_usd must be a number"},
        {"no name", {{"provider", "openai"}, {"api_key", "k"}, {"limit_usd", 5}}, 422, "name"},
        {"no key", {{"name", "A"}, {"provider", "custom"}, {"limit_usd", 5}}, 422, "api_key"},
        {"bad period",
         {{"name", "A"},
          {"provider", "openai"},
          {"api_key", "k"},
          {"limit_usd", 5},
          {"period", "hourly"}},
         422,
         "period"},
        {"base URL not http",
         {{"name", "A"}, {"provider", "custom"}, {"limit_usd", 5}, {"base_url", "ftp://x"}},
         422,
         "http"},
    };
    for (const auto& c : cases) {
        Reply r = send("POST", "/api/agents", c.body);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        // Checks for a part of the detail, so most cases pin the field or rule that is named and
        // leave the rest of the wording free.
        EXPECT_NE(r.js()["detail"].get<std::string>().find(c.message), std::string::npos)
            << c.name << ": " << r.body;
    }
    // Not JSON, or a number beyond what a double holds (which would become infinite).
    for (const char* body :
         {"{not json", R"({"name":"A","provider":"openai","api_key":"k","limit_usd":1e400})"}) {
        // Uses raw() because send() takes a json value and could not produce either text: the
        // first is not JSON, and 1e400 is beyond a double's range of about 1.8e308. Both give 400,
        // not the 422 of a wrong field.
        Reply bad = raw(port_, "POST /api/agents HTTP/1.1\r\n" + host() + token(), body);
        EXPECT_EQ(bad.status, 400u) << body;
    }
    EXPECT_TRUE(store::list_agents().empty());

    // The same rules as the management API: name and key are the user's own, as sent (the page
    // trims them and asks for a name); a local model's server may need no key.
    Reply ok = send("POST", "/api/agents",
                    {{"name", " Local "},
                     {"provider", "custom"},
                     {"api_key", ""},
                     {"limit_usd", 2.5},
                     {"base_url", " http://127.0.0.1:9/v1 "}});
    ASSERT_EQ(ok.status, 201u) << ok.body;
    auto stored = store::get_agent(ok.js()["id"]);
    // get_agent returns an optional, so this must hold before the dereferences below.
    ASSERT_TRUE(stored);
    // The name keeps its blanks and the empty key is accepted, while the base URL is trimmed. The
    // request named no period, so the last check pins the default "total".
    EXPECT_EQ((*stored)["name"], " Local ");
    EXPECT_EQ((*stored)["api_key"], "");
    EXPECT_EQ((*stored)["base_url"], "http://127.0.0.1:9/v1");
    EXPECT_EQ((*stored)["period"], "total");
}

TEST_F(DashboardServer, ProviderKeysNeverLeaveInClear) {
    // Must stay the same as the key that make_agent sends, or the search for it below would prove
    // nothing.
    const std::string key = "sk-test-1234567890abcd";
    std::string id = make_agent();
    for (const std::string& t :
         std::vector<std::string>{"/api/overview", "/api/agents", "/api/agents/" + id}) {
        Reply r = get(t);
        EXPECT_EQ(r.status, 200u) << t;
        EXPECT_EQ(r.body.find(key), std::string::npos) << t;
        // The mask is the first four characters, an ellipsis and the last four:
        // "sk-test-1234567890abcd" becomes "sk-t…abcd". Finding it shows that the reply did carry
        // the key field, so the absence of the full key means something.
        EXPECT_NE(r.body.find("sk-t\u2026abcd"), std::string::npos) << t;
    }
    // An edit without a key keeps it; an edit with one replaces it, and only the mask comes back.
    Reply r = send("PUT", "/api/agents/" + id, {{"name", "Renamed"}, {"api_key", ""}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // An empty key in an edit means "unchanged", since the page only has the mask and cannot send
    // the old key back.
    EXPECT_EQ((*store::get_agent(id))["api_key"], key);
    r = send("PUT", "/api/agents/" + id, {{"api_key", "sk-new-key-999999zzzz"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // The answer to the edit is masked too, with the new key's own first and last four characters.
    EXPECT_EQ(r.js()["api_key"], "sk-n\u2026zzzz");
    EXPECT_EQ(r.body.find("sk-new-key-999999zzzz"), std::string::npos);
    EXPECT_EQ((*store::get_agent(id))["api_key"], "sk-new-key-999999zzzz");
}

TEST_F(DashboardServer, EditPauseResumeAndDeleteAgents) {
    std::string a = make_agent("A", 10), b = make_agent("B", 10);
    // Also pauses A, which the pause-all count further down depends on.
    Reply r = send("PUT", "/api/agents/" + a,
                   {{"name", "A2"}, {"limit_usd", 20}, {"period", "weekly"}, {"status", "paused"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // Read from the store and not from the reply, so this shows what was saved.
    auto stored = *store::get_agent(a);
    EXPECT_EQ(stored["name"], "A2");
    EXPECT_EQ(stored["limit_usd"], 20.0);
    EXPECT_EQ(stored["period"], "weekly");
    EXPECT_EQ(stored["status"], "paused");

    const std::pair<json, const char*> refused[] = {
        {{{"status", "broken"}}, "status"},
        {{{"limit_usd", 0}}, "limit"},
        {{{"base_url", "ftp://x"}}, "base_url"},
    };
    // Each body has exactly one wrong field, so a 422 can only come from that field.
    for (const auto& [body, what] : refused) {
        Reply bad = send("PUT", "/api/agents/" + a, body);
        EXPECT_EQ(bad.status, 422u) << what << ": " << bad.body;
    }
    // What an edit may not change is never applied, as on the management API.
    r = send("PUT", "/api/agents/" + a, {{"provider", "anthropic"}, {"spent_usd", 0}});
    // The answer is 200, not a refusal: fields that may not be edited are ignored, so a client
    // that sends a whole record back is not turned away.
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ((*store::get_agent(a))["provider"], "openai");
    EXPECT_EQ(send("PUT", "/api/agents/no-such-id", {{"name", "x"}}).status, 404u);

    r = send("POST", "/api/agents/pause-all");
    EXPECT_EQ(r.js()["paused"], 1);  // only B was active
    r = send("POST", "/api/agents/resume-all");
    // Both agents are paused by now, A by the edit and B by pause-all. The counts in these replies
    // are agents whose status changed.
    EXPECT_EQ(r.js()["resumed"], 2);
    EXPECT_EQ((*store::get_agent(b))["status"], "active");

    EXPECT_EQ(send("DELETE", "/api/agents/" + a).status, 200u);
    // Deleting again is 404, so a repeated call can be told from the one that did the work.
    EXPECT_EQ(send("DELETE", "/api/agents/" + a).status, 404u);
    EXPECT_FALSE(store::get_agent(a));
}

// A store set aside and filled again from a backup is shown by the overview, which the page
// turns into its banner, until the person dismisses it.
TEST_F(DashboardServer, ARestoredStoreIsShownUntilDismissed) {
    make_agent();
    // The field is present as null while there is nothing to report.
    EXPECT_TRUE(get("/api/overview").js()["store_notice"].is_null());
    // Taken after the agent was created, so the store filled from this backup has one agent, which
    // the last line of the test counts.
    const auto backup = store::detail::make_backup(store::db_path());
    {
        // The lock is held while the store file is set aside and replaced. The enclosing block
        // releases it before the next request makes the server read the store.
        const auto store_lock = store::detail::hold_store_lock();
        ASSERT_TRUE(store::detail::quarantine_corrupt());
    }
    const json notice = get("/api/overview").js()["store_notice"];
    EXPECT_EQ(notice["backup"], backup.filename().string());
    // rfind with position 0 matches only at the start, so a result of 0 means the name begins with
    // this prefix; what follows it varies.
    EXPECT_EQ(notice["parked"].get<std::string>().rfind("config.json.corrupt-", 0), 0u);
    EXPECT_TRUE(notice["damaged_at"].is_string());
    EXPECT_FALSE(notice.contains("pending"));
    // Dismissing changes state: the page's own calls only.
    EXPECT_EQ(raw(port_, "DELETE /api/store-notice HTTP/1.1\r\n" + host() + origin()).status, 403u);
    // The notice has no read route of its own; it is read through the overview.
    EXPECT_EQ(get("/api/store-notice").status, 405u);
    EXPECT_EQ(send("DELETE", "/api/store-notice").status, 200u);
    EXPECT_TRUE(get("/api/overview").js()["store_notice"].is_null());
    EXPECT_EQ(get("/api/overview").js()["agents"].size(), 1u);  // the store as it was backed up
}

TEST_F(DashboardServer, AgentCardsShowLastActivity) {
    std::string id = make_agent();
    // Copies the card out of the temporary reply, so it can be used after this statement.
    json agent = get("/api/overview").js()["agents"][0];
    EXPECT_TRUE(agent["last_seen"].is_null());
    EXPECT_EQ(agent["requests"], 0);
    store::Charge c;
    c.agent_id = id;
    c.model = "gpt-4o";
    c.cost = 0.25;
    c.input_tokens = 100;
    c.output_tokens = 50;
    // A paid request and a blocked one each add a log entry. The card must therefore count 2
    // requests, while the spend stays at the 0.25 of the first.
    store::record_request(c);
    store::add_log(id, "gpt-4o", 0, 0.0, "blocked");
    json o = get("/api/overview").js();
    agent = o["agents"][0];
    EXPECT_EQ(agent["requests"], 2);
    EXPECT_TRUE(agent["last_seen"].is_string());
    EXPECT_DOUBLE_EQ(agent["spent_usd"].get<double>(), 0.25);
    EXPECT_EQ(o["requests_today"], 2);
    EXPECT_EQ(o["proxy_port"], 18000);
    EXPECT_EQ(o["local_key"], "local-key-for-tests");
    // The order is part of the check, because JSON arrays compare element by element.
    EXPECT_EQ(o["providers"],
              json({"openai", "anthropic", "gemini", "groq", "deepseek", "openrouter", "custom"}));
}

// The card shows the key the proxy's changing routes ask for: the store's own, or the one the
// environment sets, but never the local key that every tool holds.
TEST_F(DashboardServer, ShowsTheManagementKeyTheProxyAsksFor) {
    // Fetched before any variable is set, as the value that three of the four cases must fall back
    // to.
    const std::string stored = store::management_key();
    const char* local = std::getenv("LOCAL_API_KEY");
    // An empty LOCAL_API_KEY is treated like an unset one and gives the fallback key, so the third
    // case collides with the local key whatever the machine's environment holds.
    const std::string local_key = local && *local ? local : "lantern-bay-cobalts";
    struct Case {
        std::optional<std::string> variable;
        std::string key;
        bool from_environment, ignored;
    };
    // The four cases are: variable unset, a key of its own, the same value as the local key, and
    // empty. The third is ignored and reported as such; the empty one is treated as unset, with
    // nothing reported as ignored.
    for (const Case& c :
         std::vector<Case>{{std::nullopt, stored, false, false},
                           {"env-set-management-key", "env-set-management-key", true, false},
                           {local_key, stored, false, true},
                           {"", stored, false, false}}) {
        if (c.variable)
            ::setenv("TOLLVANE_MANAGEMENT_KEY", c.variable->c_str(), 1);
        else
            ::unsetenv("TOLLVANE_MANAGEMENT_KEY");
        // The server is not restarted between cases, so the variable has to be read anew for each
        // request.
        Reply r = get("/api/management-key");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.js()["key"], c.key) << c.variable.value_or("(unset)");
        EXPECT_EQ(r.js()["from_environment"], c.from_environment);
        EXPECT_EQ(r.js()["environment_ignored"], c.ignored);
        EXPECT_EQ(r.js()["variable"], "TOLLVANE_MANAGEMENT_KEY");
    }
    ::unsetenv("TOLLVANE_MANAGEMENT_KEY");
    // The route only reads. The check after it confirms that the stored key came through the whole
    // test unchanged.
    EXPECT_EQ(send("PUT", "/api/management-key", json::object()).status, 405u);
    EXPECT_EQ(store::management_key(), stored);
}

TEST_F(DashboardServer, AccountCapSetAndCleared) {
    Reply r = send("PUT", "/api/settings/cap", {{"limit_usd", 75}, {"period", "weekly"}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(store::get_settings()["global_limit_usd"], 75.0);
    EXPECT_EQ(store::get_settings()["global_period"], "weekly");
    // A negative limit, two texts, a truth value and an unknown period. The last has a valid
    // limit, so its refusal can only come from the period.
    for (const json& bad :
         {json{{"limit_usd", -1}}, json{{"limit_usd", "75"}}, json{{"limit_usd", "7,5"}},
          json{{"limit_usd", true}}, json{{"limit_usd", 5}, {"period", "yearly"}}}) {
        EXPECT_EQ(send("PUT", "/api/settings/cap", bad).status, 422u) << bad.dump();
    }
    EXPECT_EQ(store::get_settings()["global_limit_usd"], 75.0);  // refusals changed nothing
    // An explicit null is how the cap is removed; the store then holds null and not 0.
    r = send("PUT", "/api/settings/cap", {{"limit_usd", nullptr}, {"period", "monthly"}});
    ASSERT_EQ(r.status, 200u);
    EXPECT_TRUE(store::get_settings()["global_limit_usd"].is_null());
}

TEST_F(DashboardServer, CustomPricesArePairsOfNumbers) {
    std::string id = make_agent();
    // One Charge is reused and only the model and price source change, so the three rows differ in
    // nothing else that matters here.
    store::Charge c;
    c.agent_id = id;
    c.model = "gpt-4o-2024-11-20";
    c.cost = 0.01;
    c.pricing_source = "default";
    store::record_request(c);
    c.model = "acme-large";
    c.pricing_source = "fallback";
    store::record_request(c);
    c.model = "silent-model";
    c.pricing_source = "unmetered";
    store::record_request(c);

    json p = get("/api/pricing").js();
    ASSERT_EQ(p["models"].size(), 3u);
    // Indexed by model name, so the checks do not depend on the order in which the API lists the
    // rows.
    std::map<std::string, json> rows;
    for (const auto& row : p["models"]) rows[row["model"]] = row;
    // A dated model name is priced through the shorter key "gpt-4o"; `key` tells the page which
    // entry a custom price would replace. A model with no matching entry has a null key.
    EXPECT_EQ(rows["gpt-4o-2024-11-20"]["key"], "gpt-4o");
    EXPECT_EQ(rows["gpt-4o-2024-11-20"]["source"], "default");
    EXPECT_TRUE(rows["acme-large"]["key"].is_null());
    EXPECT_EQ(rows["acme-large"]["source"], "fallback");
    // Each of these lists gathers the models whose requests were recorded with that price source;
    // "estimated" stays empty until the charge below.
    EXPECT_EQ(p["fallback_models"], json::array({"acme-large"}));
    EXPECT_EQ(p["unmetered_models"], json::array({"silent-model"}));
    EXPECT_EQ(p["estimated_models"], json::array());
    c.model = "cut-short";
    c.pricing_source = "estimated";
    store::record_request(c);
    EXPECT_EQ(get("/api/pricing").js()["estimated_models"], json::array({"cut-short"}));

    // Each body breaks one rule: a price as text, a decimal comma, a truth value, a negative
    // price, a missing price, a blank key, a missing key. None may leave an entry behind, which
    // the line after the loop checks.
    for (const json& bad : {json{{"key", "gpt-4o"}, {"input", "0.1"}, {"output", 0.2}},
                            json{{"key", "gpt-4o"}, {"input", 0.1}, {"output", "0,0002"}},
                            json{{"key", "gpt-4o"}, {"input", false}, {"output", 0.2}},
                            json{{"key", "gpt-4o"}, {"input", -0.1}, {"output", 0.2}},
                            json{{"key", "gpt-4o"}, {"input", 0.1}},
                            json{{"key", " "}, {"input", 0.1}, {"output", 0.2}},
                            json{{"input", 0.1}, {"output", 0.2}}}) {
        EXPECT_EQ(send("PUT", "/api/pricing/custom", bad).status, 422u) << bad.dump();
    }
    EXPECT_TRUE(store::get_custom_pricing()->empty());

    Reply r =
        send("PUT", "/api/pricing/custom", {{"key", "gpt-4o"}, {"input", 0.005}, {"output", 0.02}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // Prices are stored as a pair in the order input, output. The extra parentheses keep the
    // commas inside the braces from being taken as macro arguments.
    EXPECT_EQ(*store::get_custom_pricing(), (json{{"gpt-4o", {0.005, 0.02}}}));
    // Kept in a variable because the loop refers into it; a range-for over r.js()["models"] would
    // refer into a temporary that is already destroyed.
    const json saved = r.js();
    for (const auto& row : saved["models"]) {
        // The price was saved under "gpt-4o" but is checked on the dated model, so this shows that
        // a custom price reaches the models resolved to its key.
        if (row["model"] != "gpt-4o-2024-11-20") continue;
        EXPECT_EQ(row["source"], "custom");
        EXPECT_EQ(row["key"], "gpt-4o");
        EXPECT_DOUBLE_EQ(row["input"].get<double>(), 0.005);
    }
    // Zero is a valid price for one side, whereas a negative one was refused above.
    EXPECT_EQ(
        send("PUT", "/api/pricing/custom", {{"key", "acme-large"}, {"input", 0}, {"output", 0.001}})
            .status,
        200u);
    EXPECT_EQ(store::get_custom_pricing()->size(), 2u);

    EXPECT_EQ(send("DELETE", "/api/pricing/custom?key=gpt-4o").status, 200u);
    EXPECT_EQ(*store::get_custom_pricing(), (json{{"acme-large", {0, 0.001}}}));
    // The same call again finds nothing to remove and says so, and the other entry is left alone.
    EXPECT_EQ(send("DELETE", "/api/pricing/custom?key=gpt-4o").status, 404u);

    // A malformed entry written by something else is reported on its row, not a failed page.
    store::save_custom_pricing({{"gpt-4o", {"cheap"}}});
    Reply page = get("/api/pricing");
    ASSERT_EQ(page.status, 200u) << page.body;
    // As above, the loop needs a named object that outlives it.
    const json reported = page.js();
    for (const auto& row : reported["models"])
        if (row["model"] == "gpt-4o-2024-11-20") {
            EXPECT_TRUE(row["error"].is_string());
        }
}

TEST_F(DashboardServer, LogPagingAndHistory) {
    std::string a = make_agent("A"), b = make_agent("B");
    // Odd numbers go to A and even ones to B, 60 each, and the model name carries the number, so
    // the order of the pages can be read from the names.
    for (int i = 0; i < 120; ++i) store::add_log(i % 2 ? a : b, "m" + std::to_string(i), i, 0.0);
    // Of 120 entries, newest first, offset 100 skips m119 to m20 and leaves m19 to m0: 20 entries
    // although 50 were asked for. `total` still counts all of them.
    json page = get("/api/logs?limit=50&offset=100").js();
    EXPECT_EQ(page["total"], 120);
    ASSERT_EQ(page["entries"].size(), 20u);
    EXPECT_EQ(page["entries"][0]["model"], "m19");  // newest first
    EXPECT_EQ(page["entries"][19]["model"], "m0");
    page = get("/api/logs?agent_id=" + a + "&limit=5").js();
    EXPECT_EQ(page["total"], 60);
    // 119 is odd, so the newest entry overall is also A's newest.
    EXPECT_EQ(page["entries"][0]["model"], "m119");
    // Numbers outside the range are refused and not clamped, and "5abc" is refused as a whole
    // instead of being read as 5.
    for (const char* q : {"limit=0", "limit=501", "limit=x", "offset=-1", "limit=5abc"})
        EXPECT_EQ(get(std::string("/api/logs?") + q).status, 422u) << q;

    json h = get("/api/history").js();
    EXPECT_EQ(h["total_requests"], 120);
    EXPECT_EQ(h["requests_today"], 120);
    // All entries were written just now, so they gather under a single day.
    EXPECT_EQ(h["spend_by_day"].size(), 1u);
    EXPECT_EQ(get("/api/history?agent_id=" + b).js()["total_requests"], 60);
    EXPECT_EQ(get("/api/nothing-here").status, 404u);
    EXPECT_EQ(send("POST", "/api/history").status, 405u);
}

// A small RFC 4180 reader, to check the export as a spreadsheet would read it.
std::vector<std::vector<std::string>> read_csv(const std::string& text) {
    // Starts with one open row. A cell joins its row when a comma or CRLF follows it, so the text
    // must end in CRLF for the last cell to be kept.
    std::vector<std::vector<std::string>> rows(1);
    std::string cell;
    // `in_quotes` means the reader is inside a quoted cell at this moment; `quoted` remembers that
    // the cell began with a quote, so that a later quote in the same cell is not taken as a new
    // opening.
    bool quoted = false, in_quotes = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char ch = text[i];
        if (in_quotes) {
            // A doubled quote inside quotes stands for one: the cell gets a single quote and the
            // index skips the second. For example, "a""b" in quotes reads as a"b.
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                cell += '"';
                ++i;
            } else if (ch == '"') {
                in_quotes = false;
            } else {
                cell += ch;
            }
        } else if (ch == '"' && cell.empty() && !quoted) {
            in_quotes = quoted = true;
        } else if (ch == ',') {
            // Reached only outside quotes; a comma or line break inside a quoted cell is added to
            // the cell by the branch above.
            rows.back().push_back(cell);
            cell.clear();
            quoted = false;
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(cell);
            cell.clear();
            quoted = false;
            // Opens the next row at once, so a text that ends in CRLF finishes with one empty row,
            // which is dropped after the loop.
            rows.emplace_back();
            ++i;
        } else {
            cell += ch;
        }
    }
    if (rows.back().empty()) rows.pop_back();
    return rows;
}

TEST_F(DashboardServer, CsvExportIsTheWholeLogOldestFirst) {
    // A name that a spreadsheet would take for a formula; the export must defuse the agent's name
    // as well as the model's.
    std::string id = make_agent("=cmd|' /C calc'!A0");
    // The first four models test quoting: plain, comma, quotes, line break. The last four begin
    // with the characters that start a formula in a spreadsheet.
    const std::vector<std::string> models = {"plain-model", "with,comma", "with \"quotes\"",
                                             "two\nlines",  "=1+2",       "+SUM(A1)",
                                             "-3",          "@x"};
    for (const auto& m : models) {
        store::Charge c;
        c.agent_id = id;
        c.model = m;
        // Small enough that default stream formatting would print 2e-08; column 10 must show it as
        // 0.00000002.
        c.cost = 0.00000002;
        c.input_tokens = 10;
        c.output_tokens = 5;
        c.pricing_source = "default";
        store::record_request(c);
    }
    // Names an agent that the store does not have. Its row must still be exported, with the id
    // kept and the agent name left empty.
    store::add_log("deleted-agent", "gpt-4o", 0, 0.0, "blocked");

    Reply r = get("/api/export.csv");
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers["content-type"], "text/csv; charset=utf-8");
    EXPECT_NE(r.headers["content-disposition"].find("attachment; filename=\"tollvane-requests-"),
              std::string::npos);
    auto rows = read_csv(r.body);
    // One header row, one row for each model and one for the blocked call.
    ASSERT_EQ(rows.size(), models.size() + 2);
    EXPECT_EQ(rows[0][0], "timestamp");
    EXPECT_EQ(rows[0][10], "cost_usd");
    // Cells starting with =, +, - or @ get a leading apostrophe so that a spreadsheet shows them
    // as text; the other four come back unchanged once the quoting is undone.
    const std::vector<std::string> expected = {"plain-model", "with,comma", "with \"quotes\"",
                                               "two\nlines",  "'=1+2",      "'+SUM(A1)",
                                               "'-3",         "'@x"};
    for (std::size_t i = 0; i < models.size(); ++i) {
        const auto& row = rows[i + 1];
        // Must stop the test on a mismatch, since the checks below index columns up to 11.
        ASSERT_EQ(row.size(), rows[0].size()) << i;
        EXPECT_EQ(row[1], id);
        EXPECT_EQ(row[2], "'=cmd|' /C calc'!A0");
        EXPECT_EQ(row[3], expected[i]);
        EXPECT_EQ(row[4], "success");
        EXPECT_EQ(row[5], "10");
        // The total of 10 input and 5 output tokens.
        EXPECT_EQ(row[9], "15");
        EXPECT_EQ(row[10], "0.00000002");
        EXPECT_EQ(row[11], "default");
    }
    EXPECT_EQ(rows.back()[1], "deleted-agent");
    EXPECT_EQ(rows.back()[2], "");
    EXPECT_EQ(rows.back()[4], "blocked");
    // Oldest first, in the order the calls were made.
    for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_LE(rows[i - 1][0], rows[i][0]);
    // One agent's export holds only its rows.
    EXPECT_EQ(read_csv(get("/api/export.csv?agent_id=" + id).body).size(), models.size() + 1);
}

TEST_F(DashboardServer, OversizedBodiesAreRefused) {
    // Announced, not sent: the server answers from the head alone.
    asio::io_context ioc;
    // Opens its own connection because raw() would append a Content-Length that matches the real
    // body, and this request must announce more than it sends.
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port_});
    // Announces 4,194,304 bytes (4 MiB) and ends with the blank line, so the head is complete.
    // Host and token are valid, which leaves the size as the reason to refuse.
    std::string head =
        "POST /api/agents HTTP/1.1\r\n" + host() + token() + "Content-Length: 4194304\r\n\r\n";
    asio::write(sock, asio::buffer(head));
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    // Returns although no body was sent; a server that waited for the announced bytes first would
    // leave this read blocked.
    http::read(sock, buf, res);
    EXPECT_EQ(res.result_int(), 413u);
    EXPECT_TRUE(store::list_agents().empty());
}

}  // namespace

// The login switch's Linux form; the Windows form keeps a registry value instead.
#ifndef _WIN32
namespace {

// Reads a whole file as bytes. A file that cannot be opened gives an empty string, so a check for
// its content fails instead of throwing.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The server runs inside the test program, so the program that the login entry starts is the test
// binary itself, found through Linux's /proc.
std::filesystem::path this_executable() {
    return std::filesystem::read_symlink("/proc/self/exe");
}

// Lists everything in the folder except the entry, to show that no temporary file stayed behind. A
// folder that does not exist gives an empty list, because the error goes to `ec`.
std::vector<std::string> leftovers(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename() != "tollvane.desktop") names.push_back(e.path().filename());
    return names;
}

}  // namespace

// The login switch writes a desktop entry that starts this executable into the autostart folder
// of $XDG_CONFIG_HOME, and removing it switches it off.
TEST_F(DashboardServer, LoginSwitchWritesAndRemovesTheAutostartEntry) {
    namespace fs = std::filesystem;
    // SetUp pointed XDG_CONFIG_HOME at base_/config, so the entry is expected below that folder.
    const fs::path dir = base_ / "config" / "autostart";
    const fs::path file = dir / "tollvane.desktop";
    Reply r = get("/api/autostart");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.js()["enabled"], false);
    // Without an entry there is no command, but the location is already reported, so the page can
    // say where the entry would go.
    EXPECT_TRUE(r.js()["command"].is_null());
    EXPECT_EQ(r.js()["location"], file.string());
    EXPECT_EQ(r.js()["development_build"], true);

    r = send("PUT", "/api/autostart", {{"enabled", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.js()["enabled"], true);
    EXPECT_EQ(r.js()["this_program"], true);
    EXPECT_EQ(r.js()["command"], "\"" + this_executable().string() + "\"");
    const std::string text = slurp(file);
    // The line breaks on both sides make this match a whole line: Exec holds the quoted path and
    // no arguments. The quotes let a path with blanks work.
    EXPECT_NE(text.find("\nExec=\"" + this_executable().string() + "\"\n"), std::string::npos)
        << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
    // Mode 0644: the owner may write and everyone may read. Masking with perms::all leaves just
    // the nine permission bits to compare.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Missing configuration folders are the user's alone.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(base_ / "config").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(leftovers(dir).empty());
    // The validator is optional: the check runs only where the command is installed, and a return
    // value of 0 means that the shell found it.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "'").c_str()), 0);
    }

    // Switching on again replaces the entry in place; off removes it, twice over.
    EXPECT_EQ(send("PUT", "/api/autostart", {{"enabled", true}}).status, 200u);
    EXPECT_TRUE(leftovers(dir).empty());
    r = send("PUT", "/api/autostart", {{"enabled", false}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.js()["enabled"], false);
    EXPECT_FALSE(fs::exists(file));
    // Switching off twice succeeds: the call asks for a state, so having nothing to remove is no
    // error.
    EXPECT_EQ(send("PUT", "/api/autostart", {{"enabled", false}}).status, 200u);

    // Only true and false are accepted. A text, the number 1, null and a missing field are
    // refused, and none of them may create the entry.
    for (const json& bad : {json::object(), json{{"enabled", "yes"}}, json{{"enabled", 1}},
                            json{{"enabled", nullptr}}}) {
        r = send("PUT", "/api/autostart", bad);
        EXPECT_EQ(r.status, 422u) << bad.dump();
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(send("POST", "/api/autostart", {{"enabled", true}}).status, 405u);
}

// Without XDG_CONFIG_HOME (or with a relative one, which the base-directory rules ignore) the
// entry goes under ~/.config; entries switched off by the desktop, or written for another copy
// of Tollvane, read as what they are.
TEST_F(DashboardServer, LoginSwitchFollowsTheDesktopsRules) {
    namespace fs = std::filesystem;
    // SetUp points HOME at base_/home, so the fallback location also lies in the temporary folder.
    const fs::path file = base_ / "home" / ".config" / "autostart" / "tollvane.desktop";
    // The cast gives all three elements the type const char*; with a bare nullptr the type of the
    // list could not be deduced.
    for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/config"}) {
        if (xdg)
            ::setenv("XDG_CONFIG_HOME", xdg, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        Reply r = send("PUT", "/api/autostart", {{"enabled", true}});
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.js()["location"], file.string());
        EXPECT_TRUE(fs::exists(file)) << (xdg ? xdg : "(unset)");
        // Removes the entry so that the next round has to create it again, and leaves the folder
        // in place for the cases below.
        ASSERT_EQ(send("PUT", "/api/autostart", {{"enabled", false}}).status, 200u);
        EXPECT_FALSE(fs::exists(file));
    }

    // The two flags are independent: an entry can belong to this program and be switched off, or
    // be on and start another program.
    struct Case {
        std::string text;
        bool enabled, this_program;
    };
    const std::string self = "\"" + this_executable().string() + "\"";
    // The first two are this program's entries, disabled in two different ways; the third starts
    // another executable; the last has no Exec line, so it starts nothing and counts as off.
    const std::vector<Case> cases = {
        {"[Desktop Entry]\nType=Application\nExec=" + self + "\nHidden=true\n", false, true},
        {"[Desktop Entry]\nExec=" + self + "\nX-GNOME-Autostart-enabled=false\n", false, true},
        {"[Desktop Entry]\nExec=/usr/bin/tollvane\n", true, false},
        {"[Desktop Entry]\nName=Tollvane\n", false, false},
    };
    for (const auto& c : cases) {
        // XDG_CONFIG_HOME still holds the relative value from the loop's last round, so the server
        // goes on reading this file under HOME.
        write(file, c.text);
        Reply r = get("/api/autostart");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(r.js()["enabled"], c.enabled) << c.text;
        EXPECT_EQ(r.js()["this_program"], c.this_program) << c.text;
    }
    // Switching on takes the entry over for this program.
    Reply r = send("PUT", "/api/autostart", {{"enabled", true}});
    // The file held the last case, an entry without a command; both flags turn true, so it was
    // replaced and not merely left in place.
    EXPECT_EQ(r.js()["this_program"], true);
    EXPECT_EQ(r.js()["enabled"], true);
}

// A folder that cannot take the entry is reported, and leaves nothing half written behind.
TEST_F(DashboardServer, LoginSwitchReportsWhatItCannotDo) {
    namespace fs = std::filesystem;
    fs::create_directories(base_ / "config");
    // A plain file with the folder's name makes it impossible to create the folder, for root as
    // well.
    write(base_ / "config" / "autostart", "a file where the folder should be");
    Reply r = send("PUT", "/api/autostart", {{"enabled", true}});
    EXPECT_EQ(r.status, 500u) << r.body;
    // The message has to name what failed, so the reader can find the path in question.
    EXPECT_NE(r.js()["detail"].get<std::string>().find("autostart"), std::string::npos) << r.body;
    // Switching off still succeeds, because there is no entry to remove, and the next check shows
    // that the blocking file is left alone.
    EXPECT_EQ(send("PUT", "/api/autostart", {{"enabled", false}}).status, 200u);
    EXPECT_EQ(slurp(base_ / "config" / "autostart"), "a file where the folder should be");

    if (::geteuid() != 0) {  // root writes into read-only folders anyway
        fs::remove(base_ / "config" / "autostart");
        fs::create_directories(base_ / "config" / "autostart");
        // Reading and entering the folder stay allowed but creating a file does not, so the
        // failure comes when the entry is written and not when the folder is looked up.
        fs::permissions(base_ / "config" / "autostart",
                        fs::perms::owner_read | fs::perms::owner_exec);
        r = send("PUT", "/api/autostart", {{"enabled", true}});
        EXPECT_EQ(r.status, 500u) << r.body;
        EXPECT_TRUE(leftovers(base_ / "config" / "autostart").empty());
        // Gives back write permission before TearDown removes the folder.
        fs::permissions(base_ / "config" / "autostart", fs::perms::owner_all);
    }
}

#else
// The Windows form: the Run key's "Tollvane" value, put back as it was found.
TEST_F(DashboardServer, LoginSwitchKeepsTheRunValue) {
    // The registry value belongs to the real user and is not redirected like the Linux folder, so
    // its state is recorded before it is changed.
    const tollvane::dashboard::AutostartStatus before = tollvane::dashboard::autostart_status();
    Reply r = send("PUT", "/api/autostart", {{"enabled", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.js()["enabled"], true);
    EXPECT_EQ(r.js()["this_program"], true);
    EXPECT_EQ(r.js()["command"].get<std::string>().front(), '"');
    EXPECT_NE(r.js()["location"].get<std::string>().find("CurrentVersion\\Run"), std::string::npos);
    r = send("PUT", "/api/autostart", {{"enabled", false}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.js()["enabled"], false);
    EXPECT_TRUE(r.js()["command"].is_null());
    EXPECT_EQ(send("PUT", "/api/autostart", {{"enabled", false}}).status, 200u);
    // set_autostart(true) writes an entry for this program, so only a value that was enabled for
    // this same program can be put back this way.
    if (before.enabled && before.this_program) tollvane::dashboard::set_autostart(true);
}
#endif

// A loopback server standing in for the proxy's management API: every request gets the same
// answer, after `delay`; the requests are recorded.
class ProxyStandIn {
  public:
    // The acceptor binds to a free port and listens as it is constructed, so port() is valid at
    // once and early connections wait in the queue until the loop accepts them.
    ProxyStandIn(unsigned status, std::string body,
                 std::chrono::milliseconds delay = std::chrono::milliseconds(0))
        : acceptor_(loop_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // Spawned before the thread starts, so run() finds work waiting and does not return at
        // once.
        asio::co_spawn(loop_, serve(status, std::move(body), delay), asio::detached);
        thread_ = std::thread([this] { loop_.run(); });
    }
    // Stops the loop even if an answer is still waiting out its delay, then joins. Without the
    // join the thread would use members that are being destroyed, and destroying a joinable
    // std::thread ends the program.
    ~ProxyStandIn() {
        loop_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    // Returns a copy made under the lock, because the loop's thread may add a request at the same
    // time.
    std::vector<http::request<http::string_body>> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Handles one connection after another: the next is accepted once the current answer is done.
    // The body is taken by value because the coroutine outlives the constructor call that passed
    // it.
    asio::awaitable<void> serve(unsigned status, std::string body,
                                std::chrono::milliseconds delay) {
        for (;;) {
            asio::ip::tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
            beast::flat_buffer buffer;
            http::request<http::string_body> request;
            // as_tuple returns the error as a value. A client that connects and closes without a
            // full request is skipped by the next check and does not end the coroutine with an
            // exception.
            auto [ec, n] = co_await http::async_read(socket, buffer, request,
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) continue;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the delay, so a request whose sender gave up waiting is still
                // counted; the slow case below relies on this.
                requests_.push_back(request);
            }
            asio::steady_timer wait(loop_, delay);
            co_await wait.async_wait(asio::use_awaitable);
            http::response<http::string_body> answer{static_cast<http::status>(status), 11};
            answer.set(http::field::content_type, "application/json");
            answer.body() = body;
            // Sets Content-Length from the body, so the client knows where the answer ends.
            answer.prepare_payload();
            // The result is dropped, since the client may have gone during the delay. The socket
            // closes when this round of the loop ends.
            co_await http::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
        }
    }

    // Declared before the acceptor, which is constructed from it; members are initialised in this
    // order.
    asio::io_context loop_;
    asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    // Guards requests_, which the loop's thread fills and the test's thread reads.
    std::mutex mutex_;
    std::vector<http::request<http::string_body>> requests_;
};

TEST_F(DashboardServer, AgentCardsShowWhatTheProxyHoldsWhenItCanSay) {
    const std::string a = make_agent("A"), b = make_agent("B");
    // A has held money, B comes without the field, and the third id belongs to no agent in the
    // store and must not add a card.
    const json listed = json::array(
        {{{"id", a}, {"held_usd", 0.42}}, {{"id", b}}, {{"id", "gone"}, {"held_usd", 1.0}}});
    struct Case {
        const char* name;
        unsigned status;
        std::string body;
        std::chrono::milliseconds delay;
        json held_a, held_b;
    };
    // Apart from the first case, each is a way in which the proxy gives no usable number; the card
    // must then show null and not 0 or an error. The number sent as text is not converted either.
    const std::vector<Case> cases = {
        {"holds reported", 200, listed.dump(), {}, 0.42, nullptr},
        {"held_usd not a number",
         200,
         R"([{"id":")" + a + R"(","held_usd":"0.42"}])",
         {},
         nullptr,
         nullptr},
        {"a proxy without holds", 200, R"([{"id":")" + a + R"("}])", {}, nullptr, nullptr},
        {"a failing proxy", 500, listed.dump(), {}, nullptr, nullptr},
        {"not a list", 200, R"({"detail":"x"})", {}, nullptr, nullptr},
        {"not JSON", 200, "<html>", {}, nullptr, nullptr},
        {"a proxy that does not answer in time", 200, listed.dump(), std::chrono::seconds(3),
         nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake proxy for each case, so the count of requests seen starts at zero.
        ProxyStandIn proxy(c.status, c.body, c.delay);
        start(true, proxy.port());
        const auto began = std::chrono::steady_clock::now();
        Reply r = get("/api/overview");
        // The slow proxy waits 3 seconds and the limit checked below is 2, so the page can pass
        // only by giving up on the answer.
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_EQ(r.status, 200u) << r.body;
        json agents = r.js()["agents"];
        ASSERT_EQ(agents.size(), 2u);
        // A was created first and is listed first.
        EXPECT_EQ(agents[0]["held_usd"], c.held_a);
        EXPECT_EQ(agents[1]["held_usd"], c.held_b);
        // A slow proxy never holds up the page for long.
        EXPECT_LT(took, std::chrono::seconds(2));
        auto seen = proxy.requests();
        // Exactly one request, also in the failing cases: the server does not ask again within one
        // page load.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method(), http::verb::get);
        EXPECT_EQ(seen[0].target(), "/agents");
        EXPECT_EQ(seen[0][http::field::host], "127.0.0.1:" + std::to_string(proxy.port()));
        // The server identifies itself to the proxy with the local key that start() configured.
        EXPECT_EQ(seen[0]["x-api-key"], "local-key-for-tests");
    }

    // No proxy at all: the page still comes, without holds.
    unsigned short closed = 0;
    {
        // Used just to obtain a port number: the object is destroyed at the end of the block,
        // which closes the port, so a connection to it finds nobody listening.
        ProxyStandIn gone(200, "[]");
        closed = gone.port();
    }
    start(true, closed);
    Reply r = get("/api/overview");
    ASSERT_EQ(r.status, 200u);
    // On a non-const json, [] gives null for a missing key too, so this accepts the field being
    // null or absent.
    EXPECT_EQ(r.js()["agents"][0]["held_usd"], nullptr);
}

TEST_F(DashboardServer, AgentCardsSayWhenTheNewestCallWasTrimmed) {
    const std::string id = make_agent();
    EXPECT_EQ(get("/api/overview").js()["agents"][0]["last_output_trimmed_to"], nullptr);
    // Log entries as the proxy writes them, one of a call whose maximum output was lowered.
    auto entry = [&](const json& data) {
        // Writes straight into the database, which lets the test choose the stored data itself.
        // The texts are placed between single quotes in the SQL, so they must not contain an
        // apostrophe.
        tollvane::test::RawDb db(store::db_path());
        const std::string text = data.dump();
        db.must(
            "INSERT INTO logs (agent_id, timestamp, data, model, cost, status, pricing) "
            "VALUES ('" +
            id + "', '2027-01-04T10:00:00+00:00', '" + text +
            "', 'gpt-4o', 0.01, 'success', 'default')");
    };
    entry(
        {{"agent_id", id}, {"model", "gpt-4o"}, {"status", "success"}, {"output_trimmed_to", 900}});
    EXPECT_EQ(get("/api/overview").js()["agents"][0]["last_output_trimmed_to"], 900);
    // This entry has the same timestamp as the one before it, so the order of insertion has to
    // decide which is newest. It was not trimmed, so the note disappears although an older call
    // still has it.
    entry({{"agent_id", id}, {"model", "gpt-4o"}, {"status", "success"}});
    EXPECT_EQ(get("/api/overview").js()["agents"][0]["last_output_trimmed_to"], nullptr);
}

TEST_F(DashboardServer, AgentBudgetRulesAndTheModelsOffered) {
    Reply r = send("POST", "/api/agents",
                   {{"name", "A"},
                    {"provider", "openai"},
                    {"api_key", "k"},
                    {"limit_usd", 5},
                    {"hard_limit", true},
                    {"max_call_usd", 0.5},
                    {"allowed_models", {"gpt-4o*", "o3"}}});
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = r.js()["id"];
    EXPECT_EQ(r.js()["hard_limit"], true);
    EXPECT_EQ(r.js()["max_call_usd"], 0.5);
    // The patterns come back as they were sent, with the asterisk and in the same order.
    EXPECT_EQ(r.js()["allowed_models"], json({"gpt-4o*", "o3"}));

    // The form sends every rule on each save; null clears the ceiling and the list.
    r = send("PUT", "/api/agents/" + id,
             {{"name", "A"},
              {"hard_limit", false},
              {"max_call_usd", nullptr},
              {"allowed_models", nullptr}});
    ASSERT_EQ(r.status, 200u) << r.body;
    // Kept as the reference for the check after the refused edits, which compares the whole
    // record.
    json stored = store::get_agent(id).value();
    EXPECT_EQ(stored["hard_limit"], false);
    EXPECT_EQ(stored["max_call_usd"], nullptr);
    EXPECT_EQ(stored["allowed_models"], nullptr);
    // A ceiling of 0, a text with a decimal comma, an empty list and a text for a switch. The
    // empty list is refused although null is accepted: null means "no restriction", while an empty
    // list would allow no model.
    for (const json& bad : {json{{"max_call_usd", 0}}, json{{"max_call_usd", "1,5"}},
                            json{{"allowed_models", json::array()}}, json{{"hard_limit", "on"}}}) {
        Reply refused = send("PUT", "/api/agents/" + id, bad);
        EXPECT_EQ(refused.status, 422u) << bad.dump();
        // rfind with position 0 checks that the detail starts with this text.
        EXPECT_EQ(refused.js()["detail"].get<std::string>().rfind("Invalid request body: ", 0), 0u);
    }
    EXPECT_EQ(store::get_agent(id).value(), stored);

    // The account cap's switch, kept until changed.
    r = send("PUT", "/api/settings/cap",
             {{"limit_usd", 20}, {"period", "monthly"}, {"hard_limit", true}});
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(store::get_settings()["hard_limit"], true);
    // The number 1 is not taken for true, just as for the login switch.
    EXPECT_EQ(send("PUT", "/api/settings/cap", {{"limit_usd", 20}, {"hard_limit", 1}}).status,
              422u);
    // Leaves out `hard_limit`; the next line shows that a missing switch keeps its value and is
    // not reset to false.
    EXPECT_EQ(send("PUT", "/api/settings/cap", {{"limit_usd", 30}}).status, 200u);
    EXPECT_EQ(get("/api/overview").js()["settings"]["hard_limit"], true);

    // The models the form offers: those that answered, once each, sorted.
    EXPECT_EQ(get("/api/models").js(), json::array());
    store::Charge c;
    c.agent_id = id;
    c.cost = 0.01;
    // "o3" is recorded twice and first, so the expected answer needs both the removal of repeats
    // and the sorting.
    for (const char* model : {"o3", "gpt-4o-mini", "o3"}) {
        c.model = model;
        store::record_request(c);
    }
    // A blocked call was not answered by a model, so its name must not be offered.
    store::add_log(id, "refused-model", 0, 0.0, "blocked");
    EXPECT_EQ(get("/api/models").js(), json({"gpt-4o-mini", "o3"}));
    EXPECT_EQ(send("POST", "/api/models").status, 405u);
}

TEST_F(DashboardServer, OverviewNamesThePlatform) {
    // The expected name is chosen when the test is compiled, and a build for anything but Windows
    // expects "linux".
    Reply r = get("/api/overview");
    ASSERT_EQ(r.status, 200u);
#ifdef _WIN32
    EXPECT_EQ(r.js()["platform"], "windows");
#else
    EXPECT_EQ(r.js()["platform"], "linux");
#endif
}
