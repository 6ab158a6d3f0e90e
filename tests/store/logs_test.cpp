// The request log and charging.
#include "charge.hpp"
#include "raw_db.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::charge;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;

namespace {

// Creates an agent and then applies `changes` as an update, which lets a test begin with spend,
// status or period already set. The returned id is the one the store assigned; the name is the
// same for each agent.
std::string new_agent(double limit, const json& changes = json::object()) {
    auto a = create_agent("a", "openai", "sk", limit);
    if (!changes.empty()) update_agent(a["id"], changes);
    return a["id"];
}

// Turns an absent event into "none" so that tables of expected events can use plain strings.
std::string event(const ChargeResult& r) {
    return r.account_event.value_or("none");
}

}  // namespace

TEST_F(StoreTest, LogEntryShape) {
    Charge c = charge("agent-1", 0.0125, "gpt-4o");
    c.input_tokens = 100;
    c.output_tokens = 20;
    c.cache_read_tokens = 0;
    c.cache_creation_tokens = 5;
    c.stop_reason = "end_turn";
    c.pricing_source = "default";
    record_request(c);
    auto e = list_logs()[0];
    std::vector<std::string> keys;
    for (auto& [k, v] : e.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"timestamp", "agent_id", "model", "tokens", "input_tokens",
                                        "output_tokens", "cost", "status", "stop_reason",
                                        "cache_read_tokens", "cache_creation_tokens", "pricing"}));
    // 100 input and 20 output tokens make 120. The 5 cache-creation tokens are not part of the
    // total.
    EXPECT_EQ(e["tokens"], 120);
    // A zero is stored here because the other cache count is not zero; the two members appear
    // together or not at all.
    EXPECT_EQ(e["cache_read_tokens"], 0);
    EXPECT_EQ(e["cache_creation_tokens"], 5);
    EXPECT_EQ(e["cost"], 0.0125);

    RawDb raw(db_path());
    using Rows = std::vector<std::vector<std::string>>;
    // Several members are stored twice, in the JSON text and in columns of their own that queries
    // can filter on. The last expression yields 1 when both copies of the timestamp start with the
    // same year.
    EXPECT_EQ(raw.rows("SELECT agent_id, model, cost, status, pricing, substr(timestamp,1,4) = "
                       "substr(json_extract(data,'$.timestamp'),1,4) FROM logs"),
              (Rows{{"agent-1", "gpt-4o", "0.0125", "success", "default", "1"}}));
    EXPECT_NE(raw.value("SELECT data FROM logs").find("\"cost\":0.0125"), std::string::npos);
}

TEST_F(StoreTest, OptionalLogMembers) {
    struct Case {
        std::int64_t cache_read, cache_creation;
        std::optional<std::string> pricing;
        bool want_cache, want_pricing;
    };
    // One nonzero cache count is enough to write both members. An empty pricing source counts as
    // none, so the first two cases leave out the member and store NULL in the column, which is the
    // 2 counted at the end.
    const Case cases[] = {
        {0, 0, std::nullopt, false, false},
        {0, 5, "", true, false},
        {7, 0, "fallback", true, true},
    };
    for (const auto& c : cases) {
        Charge ch = charge("a", 0.0);
        ch.cache_read_tokens = c.cache_read;
        ch.cache_creation_tokens = c.cache_creation;
        ch.pricing_source = c.pricing;
        record_request(ch);
        auto e = list_logs(std::nullopt, 1)[0];
        EXPECT_EQ(e.contains("cache_read_tokens"), c.want_cache);
        EXPECT_EQ(e.contains("cache_creation_tokens"), c.want_cache);
        EXPECT_EQ(e.contains("pricing"), c.want_pricing);
        EXPECT_TRUE(e["stop_reason"].is_null());
    }
    RawDb raw(db_path());
    EXPECT_EQ(raw.value("SELECT count(*) FROM logs WHERE pricing IS NULL"), "2");
}

// Adding a log entry records the cost of 1.5 without adding it to the agent or the account; only
// `record_request` charges. The returned entry is equal to the one read back.
TEST_F(StoreTest, AddLogChargesNothing) {
    auto id = new_agent(10);
    auto e = add_log(id, "m", 42, 1.5, "error", 40, 2, "length");
    EXPECT_EQ(e["tokens"], 42);
    EXPECT_EQ(e["status"], "error");
    EXPECT_EQ(e["stop_reason"], "length");
    EXPECT_FALSE(e.contains("pricing"));
    EXPECT_EQ(list_logs()[0], e);
    EXPECT_EQ(get_agent(id)->at("spent_usd"), 0.0);
    EXPECT_EQ(get_settings()["global_spent_usd"], 0.0);
}

TEST_F(StoreTest, ZeroCostChargeOnlyLogs) {
    // The daily period began long ago, so a charge with a cost would first reset the spend of 9.5.
    // A zero cost takes the shorter path: it writes the log row, leaves the agent alone and
    // returns no agent.
    auto id = new_agent(10, {{"period", "daily"},
                             {"period_started_at", "2001-01-01T00:00:00+00:00"},
                             {"spent_usd", 9.5}});
    auto r = record_request(charge(id, 0.0));
    EXPECT_FALSE(r.agent.has_value());
    EXPECT_FALSE(r.newly_blocked);
    EXPECT_FALSE(r.newly_warned);
    EXPECT_FALSE(r.account_event.has_value());
    EXPECT_EQ(count_logs(), 1);
    RawDb raw(db_path());  // no rollover was saved either
    EXPECT_EQ(raw.value("SELECT json_extract(data, '$.spent_usd') FROM agents"), "9.5");
}

TEST_F(StoreTest, AgentThresholds) {
    struct Step {
        double cost;
        double want_spent;
        bool blocked, warned;
        const char* status;
    };
    struct Case {
        const char* name;
        double limit;
        json start;  // changes before the first charge
        std::vector<Step> steps;
    };
    // The warning comes once, when spend goes from 7.9 to 8.1 of 10; at 8.6 it is not repeated. A
    // charge that jumps over the warning to the limit reports only the block, and reaching the
    // limit exactly, 9 + 1 = 10, already blocks. Rounding is to eight decimals: 0.1 + 0.2 is
    // stored as 0.3, adding 1e-9 changes nothing, and 0.423456789 becomes 0.42345679.
    const Case cases[] = {
        {"warns once",
         10,
         {{"spent_usd", 7.9}},
         {{0.2, 8.1, false, true, "active"}, {0.5, 8.6, false, false, "active"}}},
        {"straight past the warning",
         10,
         {{"spent_usd", 7.0}},
         {{5.0, 12.0, true, false, "limit_reached"}, {1.0, 13.0, false, false, "limit_reached"}}},
        {"paused agent reaching its limit",
         10,
         {{"spent_usd", 9.0}, {"status", "paused"}},
         {{1.0, 10.0, true, false, "limit_reached"}}},
        {"limit 0 blocks at once", 0, json::object(), {{0.01, 0.01, true, false, "limit_reached"}}},
        {"money is rounded",
         100,
         json::object(),
         {{0.1, 0.1, false, false, "active"},
          {0.2, 0.3, false, false, "active"},
          {1e-9, 0.3, false, false, "active"},
          {0.123456789, 0.42345679, false, false, "active"}}},
        {"daily agent blocked yesterday",
         10,
         {{"period", "daily"}, {"spent_usd", 10}, {"status", "limit_reached"}},
         {{2.0, 2.0, false, false, "active"}}},
    };
    for (const auto& c : cases) {
        auto id = new_agent(c.limit, c.start);
        // With a start this old the daily period is over by the time of the charge. The spend of
        // 10 is dropped, the charge of 2 makes it 2.0, and the blocked agent becomes active again.
        if (c.start.contains("period"))
            update_agent(id, {{"period_started_at", "2001-01-01T00:00:00+00:00"}});
        for (const auto& s : c.steps) {
            auto r = record_request(charge(id, s.cost));
            ASSERT_TRUE(r.agent.has_value()) << c.name;
            // The comparison is exact on purpose, since an unrounded sum such as
            // 0.30000000000000004 must fail.
            EXPECT_EQ(r.agent->at("spent_usd"), s.want_spent) << c.name;
            EXPECT_EQ(r.newly_blocked, s.blocked) << c.name << " " << s.cost;
            EXPECT_EQ(r.newly_warned, s.warned) << c.name << " " << s.cost;
            EXPECT_EQ(r.agent->at("status"), s.status) << c.name;
            // The agent in the result must match the stored one in full, so callers can use it
            // without reading again.
            EXPECT_EQ(*get_agent(id), *r.agent) << c.name;
        }
        delete_agent(id);
    }
}

// The charge goes from 7 to 12 and passes the warning level and the limit at once. The agent then
// gets no `warned_high` member at all, not even a false one.
TEST_F(StoreTest, WarningFlagUntouchedWhenBlocking) {
    auto id = new_agent(10, {{"spent_usd", 7.0}});
    auto r = record_request(charge(id, 5.0));
    EXPECT_FALSE(r.agent->contains("warned_high"));
}

TEST_F(StoreTest, AccountEvents) {
    struct Case {
        const char* name;
        json cap;
        std::vector<std::pair<double, const char*>> charges;
    };
    // Running totals for the first case are 7.9, 8.1, 9.5, 10.3 and 11.3: the warning falls on
    // 8.1, the block on 10.3, and neither is reported again. A null cap means no limit, so no
    // total raises an event.
    const Case cases[] = {
        {"cap 10",
         10,
         {{7.9, "none"}, {0.2, "warned"}, {1.4, "none"}, {0.8, "blocked"}, {1, "none"}}},
        {"straight to blocked", 10, {{7.0, "none"}, {4.0, "blocked"}, {1.0, "none"}}},
        {"no cap", nullptr, {{5, "none"}, {500, "none"}}},
    };
    for (const auto& c : cases) {
        // Each case gets its own store, made before the cap is set, so that the account's spend
        // starts from zero.
        tollvane::test::TempStore fresh;
        set_global_cap(c.cap);
        double total = 0;
        for (auto [cost, want] : c.charges) {
            total += cost;
            EXPECT_EQ(event(record_request(charge("nobody", cost))), want)
                << c.name << " " << total;
        }
        // `total` is a plain floating-point sum, so this check allows for tiny rounding
        // differences.
        EXPECT_DOUBLE_EQ(get_settings()["global_spent_usd"].get<double>(), total);
    }
    tollvane::test::TempStore fresh;
    set_global_cap(10);
    record_request(charge("nobody", 11.0));
    EXPECT_EQ(get_settings()["global_warned_high"], false);  // blocked without a warning first
}

// One charge of 6 passes the agent's limit of 5 and the account's cap of 5. Both results must be
// reported; blocking the agent does not hide the account event.
TEST_F(StoreTest, AgentAndAccountCrossInOneCharge) {
    auto id = new_agent(5);
    set_global_cap(5);
    auto r = record_request(charge(id, 6.0));
    EXPECT_TRUE(r.newly_blocked);
    EXPECT_EQ(event(r), "blocked");
}

// An unknown agent id is not an error: the request is logged under that id and its cost counts
// toward the account, while the result carries no agent.
TEST_F(StoreTest, UnknownAgentStillChargesTheAccount) {
    auto r = record_request(charge("ghost", 2.5));
    EXPECT_FALSE(r.agent.has_value());
    EXPECT_EQ(get_settings()["global_spent_usd"], 2.5);
    EXPECT_EQ(count_logs("ghost"), 1);
}

TEST_F(StoreTest, LogKeepsTheNewestRows) {
    {
        // Fill the table to its limit directly; ids start at 1 and rise.
        get_settings();
        RawDb raw(db_path());
        raw.must("BEGIN");
        raw.must(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
            "INSERT INTO logs(agent_id, timestamp, data, model, cost, status) "
            "SELECT 'a', '2025-01-01T00:00:00+00:00', json_object('n', i), 'm', 0, 'success' "
            "FROM n");
        raw.must("COMMIT");
    }
    EXPECT_EQ(count_logs(), MAX_LOGS);
    // The new row gets id 50001 and the oldest, id 1, is removed to keep the table at its limit.
    add_log("a", "m", 0, 0.0);
    EXPECT_EQ(count_logs(), MAX_LOGS);
    RawDb raw(db_path());
    EXPECT_EQ(raw.value("SELECT min(id) FROM logs"), "2");
    // A charge trims the log just as `add_log` does. Its row is 50002, so id 2 goes and the table
    // spans 3 to 50002, still 50000 rows.
    record_request(charge("a", 0.0));
    EXPECT_EQ(raw.value("SELECT min(id) || ' ' || max(id) || ' ' || count(*) FROM logs"),
              "3 50002 50000");
}
