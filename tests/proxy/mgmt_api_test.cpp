// The management API over HTTP on the real server and a temporary store.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "proxy/frame.hpp"
#include "routes_support.hpp"
#include "store/storage.hpp"

namespace tollvane::routes_test {
namespace {

// The tests expect this mask for keys of five and eight characters. Longer keys show their first
// four and last four characters around an ellipsis, which would give a key of eight away whole.
const std::string BULLETS = "\u2022\u2022\u2022\u2022";
// Long enough for the ellipsis mask, so an answer may hold its two ends but not the full text,
// which the tests search for in the raw body.
const std::string PROVIDER_KEY = "sk-proj-ABCDEFGH12345678wxyz";

// Sends requests to the base fixture's server and reads the result back through the store
// functions, so a test can compare what was answered with what was kept.
class ManagementApi : public RouteTest {
  protected:
    /// The store's management key, in x-api-key.
    static Headers manager() { return {{"x-api-key", store::management_key()}}; }
    // The default argument is evaluated at each call, so it reads the key of whichever store is in
    // use at that moment. Tests that switch stores, or must not touch the key yet, pass the
    // headers themselves.
    HttpReply create(const json& body, Headers headers = manager()) {
        return call("POST", "/agents", body, std::move(headers));
    }
    // Leaves out the period, the base URL and the budget rules, so a create with the plain body
    // shows their defaults and a test adds just the member it is about. With "custom" the body is
    // refused until a base URL is added.
    static json agent_body(const std::string& provider = "openai") {
        return {{"name", "Codex"},
                {"provider", provider},
                {"api_key", PROVIDER_KEY},
                {"limit_usd", 25}};
    }
};

// Runs a table of wrong keys against the three changing routes of one existing agent, then checks
// in the store that this agent is untouched, and last that the right key does work.
TEST_F(ManagementApi, StateChangingRoutesDemandTheManagementKey) {
    const std::string id = make_agent("openai");
    const std::string key = store::management_key();
    struct Case {
        Headers headers;
        unsigned status;
        // A reference, not a copy, so the string a row names has to outlive the table.
        const std::string& detail;
    };
    // Most rows are near misses of the real key: another scheme, the scheme in lower case, a
    // second space, no scheme, one character short. They show that scheme and key are matched
    // exactly.
    const std::vector<Case> refused = {
        {{}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"x-api-key", "lantern-bay-cobalts"}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"Authorization", "Bearer wrong"}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"Authorization", "Basic " + key}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"Authorization", "bearer " + key}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"Authorization", "Bearer  " + key}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"Authorization", key}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"x-api-key", key.substr(0, key.size() - 1)}}, 401, proxy::NO_MANAGEMENT_KEY},
        {{{"x-api-key", ""}}, 401, proxy::NO_MANAGEMENT_KEY},
        // The key every tool holds is recognised, and told what it may not do.
        {{{"x-api-key", LOCAL_KEY}}, 403, proxy::LOCAL_KEY_CANNOT_CHANGE},
        {{{"Authorization", "Bearer " + LOCAL_KEY}}, 403, proxy::LOCAL_KEY_CANNOT_CHANGE},
    };
    for (const auto& c : refused) {
        // PUT and DELETE aim at the agent that exists, so a request let through by mistake would
        // change or remove it and show up in the store checks below.
        for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
                 {"POST", "/agents"}, {"PUT", "/agents/" + id}, {"DELETE", "/agents/" + id}}) {
            // The empty case is tested first because the first row has no header, and indexing an
            // empty list is undefined.
            const std::string what = method + " " + target + " with " +
                                     (c.headers.empty() ? "no key" : c.headers[0].second);
            // The key is judged before the body: a bad key never learns what is wrong with it.
            HttpReply r =
                call_raw(method, target, method == "DELETE" ? "" : agent_body().dump(), c.headers);
            EXPECT_EQ(r.status, c.status) << what;
            EXPECT_EQ(r.detail(), c.detail) << what;
            // With a valid key an unparseable body gets 422. The same 401 or 403 as for a good
            // body therefore proves the order of the two checks.
            HttpReply bad_body = call_raw(method, target, "{not json", c.headers);
            EXPECT_EQ(bad_body.status, c.status) << what;
        }
    }
    // Not even the budget an agent would raise for itself.
    EXPECT_EQ(call("PUT", "/agents/" + id, {{"limit_usd", 1e308}}).status, 403u);
    // No headers are given here, so the default ones of call() are sent; the 403, not 401, shows
    // that they carry the local key. Setting the status to active is what would reopen an agent
    // that reached its limit.
    EXPECT_EQ(call("PUT", "/agents/" + id, {{"status", "active"}}).status, 403u);
    // One agent is left: the refused POSTs added none and the refused DELETEs removed none. Name
    // and limit are still those make_agent gave it.
    EXPECT_EQ(store::list_agents().size(), 1u);
    EXPECT_EQ(store::get_agent(id).value()["name"], "agent openai");
    EXPECT_DOUBLE_EQ(store::get_agent(id).value()["limit_usd"].get<double>(), 10.0);

    // Reading needs no key.
    EXPECT_EQ(call("GET", "/agents", nullptr, {}).status, 200u);
    // The explicit empty headers replace the default ones, so these requests carry no key at all.
    EXPECT_EQ(call("GET", "/agents/" + id, nullptr, {}).status, 200u);
    EXPECT_EQ(call("GET", "/logs", nullptr, {}).status, 200u);
    EXPECT_EQ(call("GET", "/dashboard", nullptr, {}).status, 200u);

    // The management key, in either header, changes agents; it is no key for calls.
    EXPECT_EQ(
        call("PUT", "/agents/" + id, {{"name", "renamed"}}, {{"Authorization", "Bearer " + key}})
            .status,
        200u);
    EXPECT_EQ(store::get_agent(id).value()["name"], "renamed");
    // Deleting comes last for this agent, since the rename above needs it.
    EXPECT_EQ(call("DELETE", "/agents/" + id, nullptr, {{"x-api-key", key}}).status, 200u);
    // The first agent is gone by now, so a fresh one is made: the 401 then comes from the key and
    // not from a missing agent.
    EXPECT_EQ(call("POST", "/proxy/" + make_agent("openai") + "/v1/chat/completions",
                   {{"model", "gpt-4o"}, {"messages", json::array()}},
                   {{"Authorization", "Bearer " + key}})
                  .status,
              401u);
}

TEST_F(ManagementApi, TheManagementKeyIsTheStoresOwnKeptProtectedAndSurvivesARestart) {
    const std::string key = store::management_key();
    // The prefix and 48 hex digits, 52 characters in all.
    EXPECT_TRUE(std::regex_match(key, std::regex("tvm_[0-9a-f]{48}"))) << key;
    EXPECT_NE(key, LOCAL_KEY);
    EXPECT_EQ(store::management_key(), key);  // made once
    ASSERT_EQ(create(agent_body()).status, 201u);

    // Not in clear in any file of the store, its log included.
    for (const auto& entry : std::filesystem::directory_iterator(store::db_path().parent_path())) {
        // The folder may hold subdirectories, which cannot be read as a stream of bytes.
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The four characters of the prefix are left out of the search, so a copy stored without
        // it would be found too.
        EXPECT_EQ(bytes.find(key.substr(4)), std::string::npos) << entry.path();
    }

    // A new server on the same store takes the same key.
    server_.reset();
    // The old server is destroyed by the reset above before the new one is built. With the
    // assignment alone the new one would be constructed while the old one still existed.
    server_ = std::make_unique<proxy::ApiServer>();
    server_->start();
    EXPECT_EQ(create(agent_body(), {{"x-api-key", key}}).status, 201u);

    // Another store has a key of its own, and this one opens nothing there.
    {
        // While this object lives the store functions work on its store, and the running server
        // follows without a restart: the same server_ now refuses the first key and takes the
        // other one.
        test::TempStore other;
        const std::string other_key = store::management_key();
        EXPECT_NE(other_key, key);
        EXPECT_EQ(create(agent_body(), {{"x-api-key", key}}).status, 401u);
        EXPECT_EQ(create(agent_body(), {{"x-api-key", other_key}}).status, 201u);
    }
    // Points the store functions back at the fixture's store. Reading the first key again shows
    // that the switch neither lost nor replaced it.
    store::use_config_path(store_.config_json());
    EXPECT_EQ(store::management_key(), key);
}

// Depends on the key being made on first use: writes must break before anything asks for it, or
// there would be a key to compare with and the answer would differ.
TEST_F(ManagementApi, AStoreThatCannotMakeItsKeyRefusesChangesUntilItCan) {
    // No key made yet, and the disk refuses writes: nothing is changed, and the refusal says why.
    break_writes(store_.db());
    // The headers are given explicitly because the default would call store::management_key() in
    // the test itself. The answer is 503 and not 401, as there is no key to judge the guess by.
    HttpReply r = create(agent_body(), {{"x-api-key", "tvm_guessed"}});
    EXPECT_EQ(r.status, 503u) << r.body;
    // Searching backwards from position 0 can match only at the start, so this is a "begins with"
    // check; the reason that follows the sentence is left open.
    EXPECT_EQ(r.detail().rfind("Tollvane could not read its management key from the store", 0), 0u)
        << r.body;
    // Reads and calls do not need the key.
    EXPECT_EQ(call("GET", "/agents", nullptr, {}).status, 200u);
    heal_writes(store_.db());
    // The same server recovers without a restart. The key is read again after the create to show
    // that it was kept and not made anew for each request.
    const std::string key = store::management_key();
    EXPECT_EQ(create(agent_body(), {{"x-api-key", key}}).status, 201u);
    EXPECT_EQ(store::management_key(), key);
}

TEST_F(ManagementApi, TheEnvironmentsManagementKeyWins) {
    // Taken before the variable is set, so this is the store's own key, which the rows below
    // expect either to be refused or to go on working.
    const std::string stored = store::management_key();
    struct Case {
        const char* value;
        std::string works, refused;  // the key that changes agents, and one that does not
    };
    // In the first row the variable replaces the stored key, which then opens nothing. In the
    // second the variable is passed over: the stored key still works and the local key stays
    // refused.
    const std::vector<Case> cases = {
        {"env-management-key-0123456789", "env-management-key-0123456789", stored},
        // Set to the key every tool holds it would give them the budgets: the store's key stays.
        {LOCAL_KEY.c_str(), stored, LOCAL_KEY},
        {"", stored, "lantern-bay-cobalts"},
    };
    // The loop uses EXPECT and no ASSERT: a failed ASSERT would return from the test before
    // unsetenv and leave the variable set for later tests in the same process.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("TOLLVANE_MANAGEMENT_KEY=") + c.value);
        ::setenv("TOLLVANE_MANAGEMENT_KEY", c.value, 1);
        // The server is built anew with the variable already in place, as it would find it at a
        // start.
        server_.reset();
        server_ = std::make_unique<proxy::ApiServer>();
        server_->start();
        EXPECT_EQ(create(agent_body(), {{"x-api-key", c.works}}).status, 201u);
        // An unknown key gets 401 and the local key 403, so a range serves all rows. Each of the
        // two checks sends its own request, which is harmless because a refused create stores
        // nothing.
        EXPECT_GE(create(agent_body(), {{"x-api-key", c.refused}}).status, 401u);
        EXPECT_LE(create(agent_body(), {{"x-api-key", c.refused}}).status, 403u);
    }
    ::unsetenv("TOLLVANE_MANAGEMENT_KEY");
}

TEST_F(ManagementApi, CreateStoresTheKeyAndAnswersItMasked) {
    const std::string key = store::management_key();
    for (const Headers& auth :
         std::vector<Headers>{{{"x-api-key", key}}, {{"Authorization", "Bearer " + key}}}) {
        HttpReply r = create(agent_body(), auth);
        ASSERT_EQ(r.status, 201u) << r.body;
        // The raw text is searched, not one member, so the key would be found wherever in the
        // answer it stood.
        EXPECT_EQ(r.body.find(PROVIDER_KEY), std::string::npos);
        json shown = r.json_body();
        EXPECT_EQ(shown["api_key"], "sk-p\u2026wxyz");
        EXPECT_EQ(shown["period"], "total");
        EXPECT_EQ(shown["status"], "active");
        EXPECT_EQ(shown["base_url"], nullptr);
        EXPECT_DOUBLE_EQ(shown["limit_usd"].get<double>(), 25.0);
        json stored = store::get_agent(shown["id"]).value();
        EXPECT_EQ(stored["api_key"], PROVIDER_KEY);
        // The answer is the stored record member by member, only the key masked.
        stored["api_key"] = shown["api_key"];
        // Compared as text, so the order of the members and the way numbers are written count as
        // well as the values.
        EXPECT_EQ(shown.dump(), stored.dump());
    }

    // The base URL is stored without its surrounding spaces. A key of five characters is shown as
    // bullets only, since its first four and last four together would be the whole key.
    json custom = agent_body("custom");
    custom["base_url"] = "  http://127.0.0.1:9/v1  ";
    custom["period"] = "weekly";
    custom["api_key"] = "short";
    HttpReply r = create(custom);
    ASSERT_EQ(r.status, 201u) << r.body;
    EXPECT_EQ(r.json_body()["base_url"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(r.json_body()["period"], "weekly");
    EXPECT_EQ(r.json_body()["api_key"], BULLETS);
}

TEST_F(ManagementApi, CreateRefusesBadBodiesAndUnknownProviders) {
    struct Case {
        json body;
        unsigned status;
        std::string detail_start;
    };
    // Returns a valid body with one member made bad, so that the refusal can be put down to that
    // member. It works on a fresh copy, and the rows do not affect each other.
    auto with = [](const char* member, json value) {
        json b = agent_body();
        if (value.is_discarded()) {
            b.erase(member);
        } else {
            b[member] = std::move(value);
        }
        return b;
    };
    // A discarded value is the sign to remove the member. Null cannot be that sign because it is a
    // case of its own: a null api_key is refused as missing.
    const json drop(json::value_t::discarded);
    // A body of the wrong shape gets 422. A well-formed one whose provider is unknown, or custom
    // without a base URL, gets 400. The "OpenAI" row shows that provider names are matched with
    // their case.
    const std::vector<Case> cases = {
        {with("limit_usd", 0), 422, "Invalid request body: limit_usd must be greater than 0"},
        {with("limit_usd", -5), 422, "Invalid request body: limit_usd"},
        {with("limit_usd", "10"), 422, "Invalid request body: limit_usd must be a number"},
        {with("limit_usd", drop), 422, "Invalid request body: limit_usd is required"},
        {with("name", drop), 422, "Invalid request body: name is required"},
        {with("api_key", nullptr), 422, "Invalid request body: api_key is required"},
        {with("provider", 3), 422, "Invalid request body: provider must be a text"},
        {with("period", "yearly"), 422, "Invalid request body: period must be one of"},
        {json::array(), 422, "Invalid request body: the body must be a JSON object"},
        {with("provider", "OpenAI"), 400,
         "Unknown provider 'OpenAI'. Valid: ['openai', 'anthropic', 'gemini', 'groq', "
         "'deepseek', 'openrouter', 'custom']"},
        {with("provider", "custom"), 400, "A custom provider needs its base URL, e.g. https://"},
    };
    for (const auto& c : cases) {
        HttpReply r = create(c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump();
        EXPECT_EQ(r.detail().rfind(c.detail_start, 0), 0u) << r.body;
    }
    // A base URL of spaces alone counts as none, so this is refused like the custom body without
    // one.
    json blank = agent_body("custom");
    blank["base_url"] = "   ";
    EXPECT_EQ(create(blank).status, 400u);
    HttpReply not_json = call_raw("POST", "/agents", "name=x", manager());
    EXPECT_EQ(not_json.status, 422u);
    // Thirteen bodies were refused, the eleven rows and the two after them, and none left an agent
    // behind.
    EXPECT_EQ(store::list_agents().size(), 0u);
}

TEST_F(ManagementApi, ReadingAgentsShowsMaskedRecordsInStoredOrder) {
    const std::string a = make_agent("openai", 1.0, nullptr, "sk-first-key-000001");
    // Eight characters is the edge case: four from each end would show all of it, so the bullets
    // are expected.
    const std::string b = make_agent("groq", 2.0, nullptr, "12345678");
    HttpReply list = call("GET", "/agents", nullptr, {});
    ASSERT_EQ(list.status, 200u);
    json agents = list.json_body();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0]["id"], a);
    EXPECT_EQ(agents[0]["api_key"], "sk-f\u20260001");
    EXPECT_EQ(agents[1]["id"], b);
    EXPECT_EQ(agents[1]["api_key"], BULLETS);
    EXPECT_EQ(list.body.find("sk-first-key-000001"), std::string::npos);

    HttpReply one = call("GET", "/agents/" + b, nullptr, {});
    EXPECT_EQ(one.status, 200u);
    // The single read must equal the list's element, which covers its masking too.
    EXPECT_EQ(one.json_body(), agents[1]);

    HttpReply missing = call("GET", "/agents/no-such-id", nullptr, {});
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.detail(), proxy::NO_SUCH_AGENT);
}

// Works on one agent throughout, so the steps build on each other: the record after the first
// update is the reference for those that must change nothing.
TEST_F(ManagementApi, UpdateAppliesOnlyTheGivenFields) {
    const std::string id = make_agent("custom", 5.0, "http://127.0.0.1:9/v1");
    const json before = store::get_agent(id).value();
    const std::string target = "/agents/" + id;
    const Headers key = manager();

    HttpReply r = call("PUT", target, {{"status", "paused"}}, key);
    ASSERT_EQ(r.status, 200u) << r.body;
    json after = store::get_agent(id).value();
    EXPECT_EQ(after["status"], "paused");
    for (const char* same : {"name", "limit_usd", "period", "base_url", "api_key", "provider"}) {
        EXPECT_EQ(after[same], before[same]) << same;
    }
    EXPECT_EQ(r.json_body()["api_key"], "sk-a\u20261234");

    // Nulls and fields this API does not own change nothing; an empty body changes nothing.
    r = call("PUT", target,
             {{"name", nullptr},
              {"base_url", nullptr},
              {"api_key", "sk-stolen"},
              {"spent_usd", 0},
              {"provider", "groq"}},
             key);
    // Such a body is accepted with 200, not refused: members outside this API's reach are passed
    // over.
    EXPECT_EQ(r.status, 200u);
    r = call("PUT", target, json::object(), key);
    EXPECT_EQ(r.status, 200u);
    // The whole record is compared, so a changed key, spend or provider would show here.
    EXPECT_EQ(store::get_agent(id).value(), after);

    // Raising the limit of an agent that reached it does not reopen it.
    store::update_agent(id, {{"status", "limit_reached"}, {"spent_usd", 5.0}});
    // Spent is 5.0 and the new limit 50, so there is room again, yet the status stays. It takes
    // the explicit "active" in the next request to reopen the agent.
    r = call("PUT", target, {{"limit_usd", 50}}, key);
    EXPECT_EQ(r.json_body()["status"], "limit_reached");
    EXPECT_DOUBLE_EQ(r.json_body()["limit_usd"].get<double>(), 50.0);
    r = call("PUT", target, {{"status", "active"}, {"base_url", ""}, {"period", "daily"}}, key);
    EXPECT_EQ(r.json_body()["status"], "active");
    EXPECT_EQ(r.json_body()["period"], "daily");

    struct Case {
        json body;
        unsigned status;
    };
    for (const auto& c : std::vector<Case>{{{{"status", "stopped"}}, 422},
                                           {{{"limit_usd", 0}}, 422},
                                           {{{"period", "hourly"}}, 422},
                                           {{{"name", 5}}, 422}}) {
        EXPECT_EQ(call("PUT", target, c.body, key).status, c.status) << c.body.dump();
    }
    // The body is a valid one, so the 404 can come only from the id.
    HttpReply missing = call("PUT", "/agents/nope", {{"name", "x"}}, key);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.detail(), proxy::NO_SUCH_AGENT);
}

TEST_F(ManagementApi, BudgetRulesRoundTrip) {
    const Headers key = manager();
    // Created without them: the defaults, stored in the record and shown.
    HttpReply plain = create(agent_body());
    ASSERT_EQ(plain.status, 201u) << plain.body;
    EXPECT_EQ(plain.json_body()["hard_limit"], false);
    EXPECT_EQ(plain.json_body()["max_call_usd"], nullptr);
    EXPECT_EQ(plain.json_body()["allowed_models"], nullptr);

    json body = agent_body();
    body["hard_limit"] = true;
    body["max_call_usd"] = 0.75;
    body["allowed_models"] = {"gpt-4o-mini", " claude-sonnet-4* "};
    HttpReply r = create(body);
    ASSERT_EQ(r.status, 201u) << r.body;
    const std::string id = r.json_body()["id"];
    const std::string target = "/agents/" + id;
    // The three views must agree: the answer to the create, the single read and the list. The
    // agent is at index 1 because the plain one was created first.
    for (const json& shown : {r.json_body(), call("GET", target, nullptr, {}).json_body(),
                              call("GET", "/agents", nullptr, {}).json_body()[1]}) {
        EXPECT_EQ(shown["hard_limit"], true);
        EXPECT_DOUBLE_EQ(shown["max_call_usd"].get<double>(), 0.75);
        // The spaces around the second name are cut off, while its star is kept as part of the
        // text.
        EXPECT_EQ(shown["allowed_models"], json({"gpt-4o-mini", "claude-sonnet-4*"}));
    }

    // An update leaves what it does not name; null clears the ceiling and the list.
    r = call("PUT", target, {{"hard_limit", false}}, key);
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.json_body()["hard_limit"], false);
    EXPECT_DOUBLE_EQ(r.json_body()["max_call_usd"].get<double>(), 0.75);
    r = call("PUT", target, {{"max_call_usd", 2}, {"allowed_models", {"o3*"}}}, key);
    EXPECT_DOUBLE_EQ(r.json_body()["max_call_usd"].get<double>(), 2.0);
    EXPECT_EQ(r.json_body()["allowed_models"], json({"o3*"}));
    // Here null is a value that clears the rule, unlike for name and base_url, where null in an
    // update changes nothing.
    r = call("PUT", target, {{"max_call_usd", nullptr}, {"allowed_models", nullptr}}, key);
    EXPECT_EQ(r.json_body()["max_call_usd"], nullptr);
    EXPECT_EQ(r.json_body()["allowed_models"], nullptr);
    EXPECT_EQ(store::get_agent(id).value()["allowed_models"], nullptr);

    // Bad values are refused whole, and nothing of the body is applied.
    const json before = store::get_agent(id).value();
    struct Case {
        json body;
        const char* detail;
    };
    // The second row pairs a bad ceiling with a valid name: if fields were applied one by one, the
    // new name would remain and the comparison after the loop would fail.
    for (const auto& c : std::vector<Case>{
             {{{"hard_limit", "on"}}, "hard_limit must be true or false"},
             {{{"max_call_usd", 0}, {"name", "renamed"}}, "max_call_usd must be greater than 0"},
             {{{"max_call_usd", -2}}, "max_call_usd must be greater than 0"},
             {{{"allowed_models", json::array()}}, "allowed_models must name at least one model"},
             {{{"allowed_models", {""}}}, "allowed_models must not hold an empty name"},
             {{{"allowed_models", {1}}}, "allowed_models must hold only texts"}}) {
        HttpReply bad = call("PUT", target, c.body, key);
        EXPECT_EQ(bad.status, 422u) << c.body.dump();
        EXPECT_NE(bad.detail().find(c.detail), std::string::npos) << bad.body;
        // update() overwrites members that are already there, so the name becomes the valid one
        // again, while the bad rule survives because agent_body() does not hold it. The create is
        // thus refused for the rule alone.
        json created = c.body;
        created.update(agent_body());
        EXPECT_EQ(create(created).status, 422u) << created.dump();
    }
    EXPECT_EQ(store::get_agent(id).value(), before);
    // The plain agent and the one with rules; the six refused creates added nothing.
    EXPECT_EQ(store::list_agents().size(), 2u);
}

TEST_F(ManagementApi, DeleteRemovesTheAgentAndKeepsItsLog) {
    const std::string id = make_agent("openai");
    store::add_log(id, "gpt-4o", 0, 0.0, "blocked");
    const Headers key = {{"Authorization", "Bearer " + store::management_key()}};
    HttpReply r = call("DELETE", "/agents/" + id, nullptr, key);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.json_body(), json({{"success", true}}));
    // A second delete finds nothing and answers 404, so the first one did remove the record.
    r = call("DELETE", "/agents/" + id, nullptr, key);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.detail(), proxy::NO_SUCH_AGENT);
    // The log is looked up by id without asking whether the agent still exists.
    EXPECT_EQ(call("GET", "/agents/" + id + "/logs", nullptr, {}).json_body().size(), 1u);
}

TEST_F(ManagementApi, LogRoutesAnswerTheNewest200) {
    const std::string a = make_agent("openai");
    const std::string b = make_agent("groq");
    // Two more than fill the answer would not tell the ends apart clearly; with m0 to m204 and one
    // entry of the other agent there are 206, so the six oldest, m0 to m5, must drop out.
    for (int i = 0; i < 205; ++i) store::add_log(a, "m" + std::to_string(i), i, 0.0);
    store::add_log(b, "only-b", 1, 0.0, "error");

    json all = call("GET", "/logs", nullptr, {}).json_body();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all[0]["model"], "only-b");
    EXPECT_EQ(all[1]["model"], "m204");
    // Index i holds m(205 - i) after the first entry, so index 199 holds m6.
    EXPECT_EQ(all[199]["model"], "m6");

    json of_a = call("GET", "/agents/" + a + "/logs", nullptr, {}).json_body();
    // The agent's entries are picked before the cut to 200. Cutting first would leave 199 here, as
    // the newest 200 of the whole log include the other agent's entry.
    ASSERT_EQ(of_a.size(), 200u);
    EXPECT_EQ(of_a[0]["model"], "m204");
    json of_b = call("GET", "/agents/" + b + "/logs", nullptr, {}).json_body();
    ASSERT_EQ(of_b.size(), 1u);
    EXPECT_EQ(of_b[0]["status"], "error");
    // An unknown id gets an empty list and 200, not the 404 of the agent routes.
    HttpReply none = call("GET", "/agents/unknown/logs", nullptr, {});
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.json_body(), json::array());
}

TEST_F(ManagementApi, DashboardSummarisesTheStore) {
    HttpReply empty = call("GET", "/dashboard", nullptr, {});
    ASSERT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.json_body()["total_agents"], 0);
    EXPECT_EQ(empty.json_body()["by_provider"], json::object());
    EXPECT_EQ(empty.json_body()["recent_logs"], json::array());

    const std::string a = make_agent("openai", 1.0);
    const std::string b = make_agent("openai", 2.0);
    const std::string c = make_agent("custom", 4.0, "http://127.0.0.1:9/v1");
    // A paused agent drops out of the active count but still adds to the totals: the limits sum to
    // 1 + 2 + 4 = 7 with it.
    store::update_agent(c, {{"status", "paused"}});
    charge_directly(a, "gpt-4o", 0.1);
    charge_directly(b, "gpt-4o", 0.2);
    // These belong to no agent in the store, so they count as requests but not under a provider.
    // Eleven are enough to push both charges out of the ten recent entries.
    for (int i = 0; i < 11; ++i) store::add_log("deleted-agent", "x" + std::to_string(i), 0, 0.0);

    json s = call("GET", "/dashboard", nullptr, {}).json_body();
    std::vector<std::string> members;
    for (const auto& [k, v] : s.items()) members.push_back(k);
    // Compared as a list, so the order of the members is fixed as well as their names.
    EXPECT_EQ(members, (std::vector<std::string>{"total_spend_usd", "total_limit_usd",
                                                 "active_agents", "total_agents", "requests_today",
                                                 "by_provider", "recent_logs"}));
    EXPECT_DOUBLE_EQ(s["total_spend_usd"].get<double>(), 0.3);
    EXPECT_DOUBLE_EQ(s["total_limit_usd"].get<double>(), 7.0);
    EXPECT_EQ(s["active_agents"], 2);
    EXPECT_EQ(s["total_agents"], 3);
    // The eleven entries added above and one for each of the two charges.
    EXPECT_EQ(s["requests_today"], 13);
    // The text must read 0.3 exactly. Adding 0.1 and 0.2 as doubles gives 0.30000000000000004,
    // which would be printed in full, so an unrounded sum fails here even though the looser check
    // above would pass it.
    EXPECT_EQ(
        s["by_provider"].dump(),
        R"({"openai":{"spend_usd":0.3,"agent_count":2},"custom":{"spend_usd":0.0,"agent_count":1}})");
    ASSERT_EQ(s["recent_logs"].size(), 10u);
    EXPECT_EQ(s["recent_logs"][0]["model"], "x10");
    EXPECT_EQ(s["recent_logs"][0]["timestamp"].get<std::string>().substr(0, 10), utc_today());
    EXPECT_EQ(s.dump().find("sk-agent-key-1234"), std::string::npos);
}

// With 1003 entries written just now the count stops at 1000, so on a busy day the figure is a
// lower bound and not the true number.
TEST_F(ManagementApi, RequestsTodayCountsWithinTheNewestThousand) {
    for (int i = 0; i < 1003; ++i) store::add_log("busy-agent", "m", 0, 0.0);
    json s = call("GET", "/dashboard", nullptr, {}).json_body();
    EXPECT_EQ(s["requests_today"], 1000);
    EXPECT_EQ(s["recent_logs"].size(), 10u);
}

}  // namespace
}  // namespace tollvane::routes_test
