// The dashboard's queries over the log.
#include "charge.hpp"
#include "raw_db.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;

namespace {

// Inserts an entry as the log append writes it, with a chosen timestamp.
void put(const std::string& agent, const std::string& ts, const std::string& model, double cost,
         const std::string& status, const std::optional<std::string>& pricing = std::nullopt,
         int in = 0, int out = 0) {
    json e = {{"timestamp", ts},    {"agent_id", agent},  {"model", model},
              {"tokens", in + out}, {"input_tokens", in}, {"output_tokens", out},
              {"cost", cost},       {"status", status},   {"stop_reason", nullptr}};
    if (pricing) e["pricing"] = *pricing;
    // Writing past the store is what allows a chosen timestamp, but the columns must then repeat
    // the JSON members by hand. A new member that queries read from a column has to be added in
    // both places.
    RawDb raw(db_path());
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw.handle(),
                       "INSERT INTO logs(agent_id, timestamp, data, model, cost, status, pricing) "
                       "VALUES(?, ?, ?, ?, ?, ?, ?)",
                       -1, &s, nullptr);
    std::string data = e.dump();
    sqlite3_bind_text(s, 1, agent.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, ts.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 3, data.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 4, model.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(s, 5, cost);
    sqlite3_bind_text(s, 6, status.c_str(), -1, SQLITE_TRANSIENT);
    // A parameter left unbound is NULL in SQLite, so an entry without pricing gets a NULL column
    // and no JSON member.
    if (pricing) sqlite3_bind_text(s, 7, pricing->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
}

// Eight fixed rows shared by the tests below. They include two times on either side of midnight, a
// blocked and a failed request, a success with an empty model name and a blocked one with an empty
// agent id. Expected counts below depend on this exact set, so changing a row affects several
// tests.
class Queries : public StoreTest {
  protected:
    void SetUp() override {
        // The store must create its tables before `put` inserts into them through a raw
        // connection.
        get_settings();
        put("a", "2025-03-01T10:00:00+00:00", "gpt-4o", 1.0, "success", "default", 100, 10);
        put("a", "2025-03-01T23:30:00+00:00", "gpt-4o", 0.5, "success", "fallback", 50, 5);
        put("b", "2025-03-02T00:10:00+00:00", "claude", 2.0, "success", "custom", 7, 3);
        put("b", "2025-03-02T01:00:00+00:00", "Zeta", 0.0, "blocked");
        put("c", "2025-03-03T08:00:00+00:00", "only-failed", 0.0, "error");
        put("c", "2025-03-03T09:00:00+00:00", "", 0.0, "success", "fallback");
        put("a", "2025-03-04T12:00:00+00:00", "mystery", 0.25, "success", "fallback", 1, 1);
        put("", "2025-03-04T12:30:00+00:00", "gpt-4o", 0.0, "blocked");
    }
};

std::vector<std::string> models_of(const json& entries) {
    std::vector<std::string> out;
    for (auto& e : entries) out.push_back(e["model"]);
    return out;
}

}  // namespace

TEST_F(Queries, ListLogs) {
    EXPECT_EQ(models_of(list_logs(std::nullopt, 1)), (std::vector<std::string>{"gpt-4o"}));
    // Entries come newest first.
    EXPECT_EQ(models_of(list_logs("a")), (std::vector<std::string>{"mystery", "gpt-4o", "gpt-4o"}));
    // An empty agent id means no filter, the same as an absent one. It does not select the single
    // row whose agent id is empty.
    EXPECT_EQ(list_logs("").size(), 8u);
    EXPECT_EQ(list_logs(std::nullopt).size(), 8u);
    EXPECT_TRUE(list_logs("nobody").empty());
    {
        RawDb raw(db_path());
        raw.must("INSERT INTO logs(agent_id, timestamp, data) VALUES ('a', 'x', '{broken')");
    }
    // The limit applies to rows before they are parsed. The two newest rows of "a" are the broken
    // one and "mystery", so one entry is left and no older row takes the free place.
    EXPECT_EQ(list_logs("a", 2).size(), 1u);  // the broken newest row is skipped
}

TEST_F(Queries, CountLogs) {
    struct Case {
        std::optional<std::string> agent, date;
        std::int64_t want;
    };
    // Empty strings again mean no filter. Requests of every status count: the 2 for "b" on March 2
    // include a blocked one. The row at 23:30 on March 1 belongs to that day and the one at 00:10
    // to the next.
    const Case cases[] = {
        {std::nullopt, std::nullopt, 8}, {"", "", 8},
        {"a", std::nullopt, 3},          {std::nullopt, "2025-03-01", 2},
        {"b", "2025-03-02", 2},          {"a", "2025-03-02", 0},
        {"", "2025-03-04", 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(count_logs(c.agent, c.date), c.want)
            << c.agent.value_or("-") << " " << c.date.value_or("-");
}

TEST_F(Queries, ModelLists) {
    // The row with an empty model name is also priced "fallback", but it is left out of the list.
    EXPECT_EQ(models_with_pricing("fallback"), (std::vector<std::string>{"gpt-4o", "mystery"}));
    EXPECT_EQ(models_with_pricing("unmetered"), std::vector<std::string>{});
    // Only models with a successful request are listed, so "Zeta", so far just blocked, and
    // "only-failed" are absent.
    EXPECT_EQ(models_seen(), (std::vector<std::string>{"claude", "gpt-4o", "mystery"}));
    // The empty name counts toward the limit before it is dropped.
    EXPECT_EQ(models_seen(2), (std::vector<std::string>{"claude"}));
    for (int i = 0; i < 3; ++i) record_request(test::charge("a", 0.1, "Zeta"));
    // Three successful charges add "Zeta" once. It sorts first because the order goes by character
    // code, where capitals precede small letters.
    EXPECT_EQ(models_seen(), (std::vector<std::string>{"Zeta", "claude", "gpt-4o", "mystery"}));
}

TEST_F(Queries, SpendByDay) {
    // March 1 adds 1.0 and 0.5. March 3 has only requests that cost nothing, yet the day is listed
    // with 0.0; days without requests get no entry.
    json want = json::array({{{"date", "2025-03-01"}, {"cost", 1.5}},
                             {{"date", "2025-03-02"}, {"cost", 2.0}},
                             {{"date", "2025-03-03"}, {"cost", 0.0}},
                             {{"date", "2025-03-04"}, {"cost", 0.25}}});
    EXPECT_EQ(spend_by_day(), want);
    EXPECT_EQ(spend_by_day(""), want);
    EXPECT_EQ(spend_by_day("c"), json::array({{{"date", "2025-03-03"}, {"cost", 0.0}}}));
    {
        RawDb raw(db_path());
        raw.must("INSERT INTO logs(agent_id, data, cost) VALUES ('c', '{}', 0.5)");
    }
    // A row without a timestamp is grouped under a null date, which sorts before the real dates.
    EXPECT_EQ(spend_by_day("c")[0], json({{"date", nullptr}, {"cost", 0.5}}));
}

TEST_F(Queries, SpendByModel) {
    // Models are ordered by cost, highest first, and count successful requests only. "gpt-4o" has
    // three rows, but the blocked one is left out, giving 2 requests, 100 + 50 = 150 input tokens
    // and 10 + 5 = 15 output tokens.
    json want = json::array({{{"model", "claude"},
                              {"requests", 1},
                              {"cost", 2.0},
                              {"input_tokens", 7},
                              {"output_tokens", 3}},
                             {{"model", "gpt-4o"},
                              {"requests", 2},
                              {"cost", 1.5},
                              {"input_tokens", 150},
                              {"output_tokens", 15}},
                             {{"model", "mystery"},
                              {"requests", 1},
                              {"cost", 0.25},
                              {"input_tokens", 1},
                              {"output_tokens", 1}}});
    EXPECT_EQ(spend_by_model(), want);
    EXPECT_EQ(spend_by_model(""), want);
    EXPECT_EQ(spend_by_model("b").size(), 1u);
    // Agent "c" has one failed request and one with an empty model name, and neither gives an
    // entry.
    EXPECT_TRUE(spend_by_model("c").empty());
}

TEST_F(Queries, LastSeenByAgent) {
    json got = last_seen_by_agent();
    EXPECT_EQ(got.size(), 3u);  // the empty agent id is left out
    // Unlike the spend by model, this counts blocked requests too: the last time seen for "b" is
    // that of its blocked request.
    EXPECT_EQ(got["b"], json({{"last_seen", "2025-03-02T01:00:00+00:00"}, {"requests", 2}}));
    EXPECT_EQ(got["c"]["requests"], 2);
    EXPECT_EQ(got["a"]["last_seen"], "2025-03-04T12:00:00+00:00");
}

TEST_F(Queries, ExportAndConfig) {
    EXPECT_EQ(export_logs().size(), 8u);
    // A limit of 0 means no limit.
    EXPECT_EQ(export_logs(std::nullopt, 0).size(), 8u);
    // Exports run oldest first, and a limit keeps the oldest rows. The two newest would have been
    // "mystery" and "gpt-4o".
    EXPECT_EQ(models_of(export_logs(std::nullopt, 2)),
              (std::vector<std::string>{"gpt-4o", "gpt-4o"}));
    EXPECT_EQ(models_of(export_logs("b")), (std::vector<std::string>{"claude", "Zeta"}));
    create_agent("x", "openai", "sk-x", 1);
    // The full configuration carries the log, oldest first, and the provider keys in clear, so its
    // output must be handled as a secret.
    json doc = get_config();
    EXPECT_EQ(doc["agents"][0]["api_key"], "sk-x");
    ASSERT_EQ(doc["logs"].size(), 8u);
    EXPECT_EQ(doc["logs"][0]["timestamp"], "2025-03-01T10:00:00+00:00");
    EXPECT_EQ(doc["logs"][7]["timestamp"], "2025-03-04T12:30:00+00:00");
}

TEST_F(StoreTest, CountLogsUsesTheUtcDate) {
    // Whatever the local zone, a request's date is the UTC date of its timestamp.
    ::setenv("TZ", "UTC+5", 1);
    ::tzset();
    // In POSIX notation UTC+5 lies five hours behind UTC, so the local date differs from the UTC
    // date between 00:00 and 05:00 UTC. A count based on local dates would miss the row then.
    add_log("a", "m", 0, 0.0);
    std::string today = list_logs()[0]["timestamp"].get<std::string>().substr(0, 10);
    EXPECT_EQ(count_logs("a", today), 1);
    ::unsetenv("TZ");
    ::tzset();
}
