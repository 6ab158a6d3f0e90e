// The pure parts of the dashboard runtime: the request guard, target decoding, CSV cells, the
// login entry's quoting, and the settings that must stop the runtime before it serves.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dashboard/api.hpp"
#include "dashboard/csv_export.hpp"
#include "dashboard/dashboard_server.hpp"
#include "dashboard/desktop_entry.hpp"
#include "dashboard/request_guard.hpp"
#include "dashboard/static_files.hpp"

namespace {

using namespace tollvane::dashboard;
using namespace tollvane::dashboard::detail;

TEST(RequestGuard, OriginMustBeThisDashboard) {
    struct Case {
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8501", true},
        {"http://localhost:8501", true},
        {"http://127.0.0.1:8502", false},
        {"http://127.0.0.1", false},
        {"https://127.0.0.1:8501", false},
        {"http://evil.example", false},
        {"null", false},
        {"http://127.0.0.1:8501/", false},
        {"http://localhost:8501.evil.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(origin_allowed(c.origin, 8501), c.allowed) << c.origin;
}

// The wrong tokens sit close to the right one: one digit short (63), one digit long (65), and the
// same length with only the last digit changed. A comparison that stops early or ignores length
// would accept one of them.
TEST(RequestGuard, TokensAreRandomAndComparedExactly) {
    std::string a = new_token(), b = new_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(tokens_equal(a, a));
    EXPECT_FALSE(tokens_equal(b, a));
    EXPECT_FALSE(tokens_equal(a.substr(0, 63), a));
    EXPECT_FALSE(tokens_equal(a + "0", a));
    EXPECT_FALSE(tokens_equal("", ""));  // an empty expected token never matches
    std::string last = a;
    // Picks a digit that surely differs from the random one: a final '0' becomes '1', and any
    // other digit becomes '0'.
    last.back() = last.back() == '0' ? '1' : '0';
    EXPECT_FALSE(tokens_equal(last, a));
}

TEST(RequestGuard, WhichMethodsChangeState) {
    for (const char* m : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(changes_state(m)) << m;
    // Whatever is not one of the three reading methods counts as a change, including a method the
    // server may not know. Lowercase "get" belongs here because HTTP method names are
    // case-sensitive.
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE", "PROPFIND", "get"})
        EXPECT_TRUE(changes_state(m)) << m;
}

TEST(Targets, QueryParameters) {
    // One string holds all the edge cases: %2F decodes to a slash, the second limit replaces the
    // first, the empty pair in "&&" is skipped, a name without "=" gets an empty value, and "+"
    // becomes a space. The broken escape %zz drops its whole parameter instead of keeping the raw
    // text.
    auto q = parse_query("agent_id=a%2Fb&limit=5&&empty=&flag&limit=7&bad=%zz&sp=x+y");
    EXPECT_EQ(q["agent_id"], "a/b");
    EXPECT_EQ(q["limit"], "7");
    EXPECT_EQ(q["empty"], "");
    EXPECT_EQ(q["flag"], "");
    EXPECT_EQ(q["sp"], "x y");
    EXPECT_FALSE(q.contains("bad"));
    // Only the first "?" separates path from query; later ones belong to the query.
    EXPECT_EQ(split_target("/api/logs?x=1?y").query, "x=1?y");
    EXPECT_EQ(split_target("/api/logs").query, "");
}

TEST(Targets, ContentTypes) {
    struct Case {
        const char* file;
        const char* type;
    };
    // The extension is matched without regard to case, and a name with no extension or an unknown
    // one falls back to plain bytes.
    const Case cases[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"x.MJS", "text/javascript; charset=utf-8"},
        {"app.css", "text/css; charset=utf-8"},
        {"favicon.svg", "image/svg+xml"},
        {"LICENSE", "application/octet-stream"},
        {"data.bin", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

TEST(Csv, FieldsAreQuotedAndFormulasDefused) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Two steps combine here. A risky first character gets an apostrophe in front, then a cell
    // holding a comma, quote or line break is wrapped in quotes with its inner quotes doubled. So
    // a leading tab gains only the apostrophe, while a leading carriage return needs both. In
    // "a=b" the sign is not first, so nothing changes.
    const Case cases[] = {
        {"plain", "plain"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""},
        {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
        {"=1+1", "'=1+1"},
        {"+1", "'+1"},
        {"-2", "'-2"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"},
        {"\rx", "\"'\rx\""},
        {"a=b", "a=b"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_text_cell(c.in), c.out) << c.in;
}

TEST(Csv, NumbersStayNumbers) {
    // The first entry lacks the cache and pricing keys and must give empty cells, while the
    // second's zeros must stay "0". Its agent "gone" has no name in the map, which leaves
    // agent_name empty. The tiny cost must print as 0.00000002, not in exponent form.
    tollvane::json entries = tollvane::json::array({
        {{"timestamp", "2026-01-01T00:00:00+00:00"},
         {"agent_id", "a"},
         {"model", "m"},
         {"tokens", 3},
         {"input_tokens", 1},
         {"output_tokens", 2},
         {"cost", 0.00000002},
         {"status", "success"},
         {"stop_reason", nullptr}},
        {{"timestamp", "2026-01-02T00:00:00+00:00"},
         {"agent_id", "gone"},
         {"model", "m"},
         {"tokens", 0},
         {"input_tokens", 0},
         {"output_tokens", 0},
         {"cost", 12.5},
         {"status", "blocked"},
         {"stop_reason", nullptr},
         {"cache_read_tokens", 7},
         {"cache_creation_tokens", 0},
         {"pricing", "default"}},
    });
    std::string csv = logs_to_csv(entries, {{"a", "Agent A"}});
    EXPECT_EQ(csv,
              "timestamp,agent_id,agent_name,model,status,input_tokens,output_tokens,"
              "cache_read_tokens,cache_creation_tokens,tokens,cost_usd,pricing,stop_reason\r\n"
              "2026-01-01T00:00:00+00:00,a,Agent A,m,success,1,2,,,3,0.00000002,,\r\n"
              "2026-01-02T00:00:00+00:00,gone,,m,blocked,0,0,7,0,0,12.5,default,\r\n");
}

// Program paths with every character the entry's Exec rules reserve survive the way there and
// back; a path that an entry cannot hold is refused instead of written wrong.
TEST(DesktopEntry, ExecQuotingRoundTrips) {
    struct Case {
        const char* program;
        const char* exec;
    };
    // Two layers of escaping stack up. Quoting turns $ into \$, and the entry's string rules then
    // double that backslash, giving \\$ in the file. A single backslash therefore ends up as four,
    // and % is doubled as well. The C++ literals double each backslash once more.
    const Case cases[] = {
        {"/usr/bin/tollvane", "\"/usr/bin/tollvane\""},
        {"/home/a b/build/tollvane", "\"/home/a b/build/tollvane\""},
        {"/opt/$HOME/t", "\"/opt/\\\\$HOME/t\""},
        {"/opt/we\"ird/t", "\"/opt/we\\\\\"ird/t\""},
        {"/opt/back`tick/t", "\"/opt/back\\\\`tick/t\""},
        {"/opt/back\\slash/t", "\"/opt/back\\\\\\\\slash/t\""},
        {"/opt/100%/t", "\"/opt/100%%/t\""},
        {"/opt/caf\u00e9 (x86)/t;rm", "\"/opt/caf\u00e9 (x86)/t;rm\""},
    };
    for (const auto& c : cases) {
        auto exec = exec_value(c.program);
        // Must be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(exec) << c.program;
        EXPECT_EQ(*exec, c.exec) << c.program;
        EXPECT_EQ(exec_program(*exec), std::string(c.program)) << *exec;
        EntryFacts facts = read_entry(autostart_entry(c.program));
        // read_entry hands back the Exec text still escaped; exec_program is what undoes the
        // escaping.
        EXPECT_EQ(facts.exec, *exec);
        EXPECT_FALSE(facts.switched_off);
    }
    EXPECT_FALSE(exec_value("/opt/new\nline/t"));
    EXPECT_FALSE(exec_value("/opt/tab\t/t"));
}

TEST(DesktopEntry, ReadsWhatOtherEntriesSay) {
    struct Case {
        const char* text;
        const char* exec;
        bool off;
        const char* program;  // nullptr: none can be read
    };
    // Either Hidden=true or the GNOME key set to false switches an entry off, but only inside the
    // [Desktop Entry] group: the fourth row's second group changes nothing. In the third row \s
    // stands for a space, so the command splits into "/a" and "b/t" and the program is "/a". An
    // unclosed quote yields no program.
    const Case cases[] = {
        {"[Desktop Entry]\nExec=tollvane %U\n", "tollvane %U", false, "tollvane"},
        {"[Desktop Entry]\nExec=/usr/bin/tollvane\nHidden=true\n", "/usr/bin/tollvane", true,
         "/usr/bin/tollvane"},
        {"[Desktop Entry]\r\nExec = /a\\sb/t\r\nX-GNOME-Autostart-enabled=false\r\n", "/a\\sb/t",
         true, "/a"},
        {"# c\n[Desktop Entry]\nExec=\"/x\n[Desktop Action new]\nExec=/y\nHidden=true\n", "\"/x",
         false, nullptr},
        {"[Other]\nExec=/y\n", "", false, nullptr},
    };
    for (const auto& c : cases) {
        EntryFacts f = read_entry(c.text);
        EXPECT_EQ(f.exec, c.exec) << c.text;
        EXPECT_EQ(f.switched_off, c.off) << c.text;
        auto program = exec_program(f.exec);
        // The null test has to come first, because building a std::string from a null pointer is
        // undefined.
        if (c.program) EXPECT_EQ(program, std::string(c.program)) << c.text;
        else EXPECT_FALSE(program) << c.text;
    }
}

TEST(RuntimeSettings, ThisBuildFindsItsWebFolder) {
#ifdef TOLLVANE_PACKAGED
    // GTEST_SKIP returns from the test body, so the check below does not run in a packaged build.
    GTEST_SKIP() << "a packaged build serves the installed web folder, which a test build lacks";
#endif
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(default_script_path()) /
                                                 "index.html"))
        << default_script_path();
}

TEST(RuntimeSettings, LauncherOrder) {
    EXPECT_EQ(
        runtime_settings(8501),
        (std::vector<std::string>{"--dev-mode=off", "--port=8501", "--address=127.0.0.1",
                                  "--headless=on", "--cors=on", "--xsrf=on", "--usage-stats=off"}));
}

TEST(RuntimeSettings, BadSettingsStopBeforeServing) {
    const std::string web = DASHBOARD_WEB_DIR;
    // Each list holds a single fault, so each one must be refused by itself. A setting wrongly
    // accepted could start the server, and the test would then hang instead of failing.
    const std::vector<std::vector<std::string>> bad = {
        {"--port=abc"}, {"--port=70000"},      {"--port=-1"},
        {"--port="},    {"--address=0.0.0.0"}, {"--address=192.168.1.5"},
        {"--bogus=on"}, {"--xsrf=maybe"},      {"--cors"},
        {"port=8501"},  {"--headless=yes"},
    };
    for (const auto& settings : bad) EXPECT_NE(run_dashboard(web, settings), 0) << settings.front();
}

// Exit status 2 is a refused setting; 1 a runtime that could not listen. A taken port makes the
// well-formed case return instead of serving.
TEST(RuntimeSettings, MalformedPortVariablesStop) {
    boost::asio::io_context ioc;
    // Port 0 lets the system pick a free port, which this acceptor then holds. It must live until
    // the last run_dashboard call, or that call could start serving and never return.
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = "--port=" + std::to_string(taken.local_endpoint().port());
    for (const char* var : {"PROXY_PORT", "PORT"}) {
        for (const char* value : {"", "abc", "8000x", "70000", " 8000"}) {
#ifdef _WIN32
            if (!*value) continue;  // the C runtime removes a variable set to the empty text
#endif
            ::setenv(var, value, 1);
            // The port is taken here too, so status 2 shows that the bad variable is refused
            // before the failure to listen is reported. An empty value counts as set and
            // malformed, not as absent.
            EXPECT_EQ(run_dashboard(DASHBOARD_WEB_DIR, {port}), 2) << var << "=" << value;
        }
        ::setenv(var, "8000", 1);
        EXPECT_EQ(run_dashboard(DASHBOARD_WEB_DIR, {port}), 1) << var << "=8000";
        ::unsetenv(var);
    }
    // With both variables unset again the settings are accepted, and only the taken port stops the
    // run.
    EXPECT_EQ(run_dashboard(DASHBOARD_WEB_DIR, {port}), 1);
}

TEST(RuntimeSettings, MissingFolderOrTakenPortFails) {
    // Port 0 could always be bound, which leaves the missing folder as the cause of the failure.
    EXPECT_NE(run_dashboard("/nonexistent/tollvane-web", {"--port=0"}), 0);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor taken(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    EXPECT_NE(run_dashboard(DASHBOARD_WEB_DIR, runtime_settings(port)), 0);
}

}  // namespace
