// Many charges in one transaction: each agent and the settings are read and written once for the
// whole batch, and every outcome must still be the one charging them one by one gives.
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "charge.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::ChargingStall;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;
using tollvane::test::submit;
using tollvane::test::TempStore;

namespace {

constexpr int GHOST = -1;  // an agent id with no agent

struct AgentSetup {
    double limit;
    json changes;  // applied after creation
};

struct Record {
    int agent;  // index into the case's agents, or GHOST
    double cost;
    bool entry_only = false;
};

struct Want {
    bool blocked, warned;
    const char* event;  // the account event, or "none"
    double spent;       // the agent's spend after the record; < 0: no agent in the result
};

struct Case {
    const char* name;
    std::vector<AgentSetup> agents;
    json cap;       // the account cap
    json settings;  // members written into the stored settings afterwards
    std::vector<Record> records;
    std::vector<Want> want;
    double account_spent;  // after the batch
};

const std::string kLongAgo = "2001-01-01T00:00:00+00:00";

/// Sets the case up in the current store; returns the agents' ids.
std::vector<std::string> set_up(const Case& c) {
    std::vector<std::string> ids;
    for (const auto& a : c.agents) {
        std::string id = create_agent("a", "openai", "sk-test", a.limit)["id"];
        if (!a.changes.empty()) update_agent(id, a.changes);
        // A new period starts now; one from long ago rolls over at the next charge.
        if (a.changes.contains("period")) update_agent(id, {{"period_started_at", kLongAgo}});
        ids.push_back(id);
    }
    set_global_cap(c.cap);
    if (!c.settings.empty()) {
        RawDb raw(db_path());
        for (auto& [key, value] : c.settings.items())
            raw.must("UPDATE meta SET value = json_set(value, '$." + key + "', json('" +
                     value.dump() + "')) WHERE key = 'settings'");
    }
    return ids;
}

std::vector<Charge> charges_of(const Case& c, const std::vector<std::string>& ids) {
    std::vector<Charge> out;
    for (const auto& r : c.records) {
        Charge ch = test::charge(r.agent == GHOST ? "ghost" : ids[r.agent], r.cost);
        ch.input_tokens = 10;
        ch.output_tokens = 2;
        out.push_back(ch);
    }
    return out;
}

/// What a result says, without the members that differ from store to store (ids, time stamps).
std::string summary(const ChargeResult& r) {
    std::string s = std::string(r.newly_blocked ? "blocked " : "") +
                    (r.newly_warned ? "warned " : "") + r.account_event.value_or("none");
    if (r.agent)
        s += " " + r.agent->at("spent_usd").dump() + " " + r.agent->at("status").dump() + " " +
             r.agent->value("warned_high", json(false)).dump();
    return s;
}

}  // namespace

TEST(ChargeBatch, OutcomesAreThoseOfChargingOneByOne) {
    const Case cases[] = {
        {"an agent warned, then blocked, inside one batch",
         {{10, {{"spent_usd", 7.5}}}},
         nullptr,
         json::object(),
         {{0, 0.4}, {0, 0.2}, {0, 0.5}, {0, 1.4}, {0, 1.0}},
         {{false, false, "none", 7.9},
          {false, true, "none", 8.1},
          {false, false, "none", 8.6},
          {true, false, "none", 10.0},
          {false, false, "none", 11.0}},
         3.5},
        {"two agents interleaved",
         {{5, json::object()}, {2, json::object()}},
         nullptr,
         json::object(),
         {{0, 3}, {1, 1}, {0, 1}, {1, 0.7}, {0, 1}, {1, 0.5}, {0, 1}},
         {{false, false, "none", 3},
          {false, false, "none", 1},
          {false, true, "none", 4},
          {false, true, "none", 1.7},
          {true, false, "none", 5},
          {true, false, "none", 2.2},
          {false, false, "none", 6}},
         8.2},
        {"the account cap crossed inside one batch",
         {},
         10,
         json::object(),
         {{GHOST, 7.9}, {GHOST, 0.2}, {GHOST, 1.4}, {GHOST, 0.8}, {GHOST, 1}},
         {{false, false, "none", -1},
          {false, false, "warned", -1},
          {false, false, "none", -1},
          {false, false, "blocked", -1},
          {false, false, "none", -1}},
         11.3},
        {"agent and account periods rolled over by the batch's first charge",
         {{10,
           {{"period", "daily"},
            {"spent_usd", 10},
            {"status", "limit_reached"},
            {"warned_high", true}}}},
         100,
         {{"global_spent_usd", 95}, {"global_period_started_at", kLongAgo}},
         {{0, 2}, {0, 7}, {0, 2}},
         {{false, false, "none", 2},
          {false, true, "none", 9},
          {true, false, "none", 11}},
         11},
        {"entries and charges of nothing in between",
         {{1, json::object()}},
         1,
         json::object(),
         {{0, 0, true}, {0, 0}, {0, 0.8}, {GHOST, 0, true}, {0, 0.3}, {0, 0}},
         {{false, false, "none", -1},
          {false, false, "none", -1},
          {false, true, "warned", 0.8},
          {false, false, "none", -1},
          {true, false, "blocked", 1.1},
          {false, false, "none", -1}},
         1.1},
        {"an agent that does not exist beside one that does",
         {{3, json::object()}},
         nullptr,
         json::object(),
         {{GHOST, 1}, {0, 2.5}, {GHOST, 1}, {0, 1}},
         {{false, false, "none", -1},
          {false, true, "none", 2.5},
          {false, false, "none", -1},
          {true, false, "none", 3.5}},
         5.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.records.size(), c.want.size());
        // One by one, each in its own transaction, in a store of its own.
        std::vector<std::string> alone;
        {
            TempStore store;
            auto ids = set_up(c);
            auto charges = charges_of(c, ids);
            for (std::size_t i = 0; i < charges.size(); ++i) {
                if (c.records[i].entry_only)
                    add_log(charges[i].agent_id, "m", 12, 0.0, "success");
                alone.push_back(summary(c.records[i].entry_only ? ChargeResult{}
                                                                : record_request(charges[i])));
            }
        }
        // The same records as one batch.
        TempStore store;
        auto ids = set_up(c);
        auto charges = charges_of(c, ids);
        std::vector<detail::BatchRecord> records;
        for (std::size_t i = 0; i < charges.size(); ++i)
            records.push_back({&charges[i], c.records[i].entry_only});
        auto results = detail::locked([&] { return detail::record_batch_in_section(records); });
        ASSERT_EQ(results.size(), c.want.size());
        for (std::size_t i = 0; i < results.size(); ++i) {
            SCOPED_TRACE(i);
            const Want& w = c.want[i];
            EXPECT_EQ(results[i].newly_blocked, w.blocked);
            EXPECT_EQ(results[i].newly_warned, w.warned);
            EXPECT_EQ(results[i].account_event.value_or("none"), w.event);
            ASSERT_EQ(results[i].agent.has_value(), w.spent >= 0);
            if (w.spent >= 0) {
                EXPECT_DOUBLE_EQ(results[i].agent->at("spent_usd").get<double>(), w.spent);
            }
            EXPECT_EQ(summary(results[i]), alone[i]);
        }
        // Each changed record was written once, as the last charge left it.
        for (std::size_t a = 0; a < ids.size(); ++a) {
            std::optional<json> last;
            for (std::size_t i = 0; i < results.size(); ++i)
                if (results[i].agent && charges[i].agent_id == ids[a]) last = results[i].agent;
            if (last) {
                EXPECT_EQ(*get_agent(ids[a]), *last);
            }
        }
        EXPECT_DOUBLE_EQ(get_settings()["global_spent_usd"].get<double>(), c.account_spent);
        // A log row for every record, in order.
        RawDb raw(db_path());
        auto rows = raw.rows("SELECT agent_id, cost FROM logs ORDER BY id");
        ASSERT_EQ(rows.size(), charges.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i][0], charges[i].agent_id);
            EXPECT_DOUBLE_EQ(std::stod(rows[i][1]), charges[i].cost);
        }
    }
}

// The entry's text is written straight from the charge: it must be what the JSON writer gives
// for the entry, texts that need escaping and numbers of every form included.
TEST(ChargeBatch, LogTextIsWhatTheJsonWriterWrites) {
    struct Case {
        const char* agent;
        const char* model;
        double cost;
        std::optional<std::string> stop_reason;
        std::int64_t cache_read, cache_creation;
        std::optional<std::string> pricing;
    };
    const Case cases[] = {
        {"agent-1", "gpt-4o", 0.0125, "stop", 0, 0, "default"},
        {"a\"b\\c", "m\n\t\x01", 1e-9, std::nullopt, 5, 0, std::nullopt},
        {"caf\xc3\xa9", "bad \xff utf-8", 12345678.5, "", 0, 7, ""},
        {"", "", 0.0, "end_turn", -1, 0, "custom"},
        {"x", "y", 1e21, "\x7f", 0, 0, "\xe2\x82\xac"},
        {"x", "y", 3.0, std::nullopt, 0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        Charge ch = test::charge(c.agent, c.cost, c.model);
        ch.input_tokens = 123;
        ch.output_tokens = -4;
        ch.status = "success";
        ch.stop_reason = c.stop_reason;
        ch.cache_read_tokens = c.cache_read;
        ch.cache_creation_tokens = c.cache_creation;
        ch.pricing_source = c.pricing;
        const std::string now = "2026-12-21T06:00:00.123456+00:00";
        for (bool extras : {false, true}) {
            json entry = {{"timestamp", now},
                          {"agent_id", ch.agent_id},
                          {"model", ch.model},
                          {"tokens", 119},
                          {"input_tokens", ch.input_tokens},
                          {"output_tokens", ch.output_tokens},
                          {"cost", ch.cost},
                          {"status", ch.status},
                          {"stop_reason", ch.stop_reason ? json(*ch.stop_reason) : json(nullptr)}};
            if (extras && (c.cache_read != 0 || c.cache_creation != 0)) {
                entry["cache_read_tokens"] = c.cache_read;
                entry["cache_creation_tokens"] = c.cache_creation;
            }
            if (extras && c.pricing && !c.pricing->empty()) entry["pricing"] = *c.pricing;
            EXPECT_EQ(detail::log_text(ch, 119, extras, now), detail::dump_json(entry))
                << c.agent << " " << extras;
        }
    }
}

// A batch is recorded again charge by charge when it fails: the failing charge fails alone, and
// the others get the outcomes charging them one by one gives.
TEST_F(StoreTest, AFailingChargeInsideOneBatchLeavesTheOthersTheirOutcomes) {
    std::string a = create_agent("a", "openai", "sk", 2)["id"];
    set_global_cap(3);
    RawDb raw(store_.db());
    raw.must(
        "CREATE TRIGGER no_bad BEFORE INSERT ON logs WHEN NEW.agent_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<std::future<ChargeOutcome>> f;
    {
        ChargingStall stall;  // everything below is one batch
        f.push_back(submit(test::charge(a, 1.0)));
        f.push_back(submit(test::charge("bad", 5.0)));
        f.push_back(submit(test::charge(a, 0.7)));
        f.push_back(submit(test::charge("bad", 1.0)));
        f.push_back(submit(test::charge(a, 0.5)));
        f.push_back(submit(test::charge("ghost", 1.0)));
    }
    std::vector<ChargeOutcome> o;
    for (auto& x : f) o.push_back(x.get());
    for (int bad : {1, 3}) {
        EXPECT_TRUE(o[bad].error);
        EXPECT_FALSE(o[bad].result);
    }
    for (int good : {0, 2, 4, 5}) ASSERT_TRUE(o[good].result) << good;
    EXPECT_FALSE(o[0].result->newly_warned);
    EXPECT_TRUE(o[2].result->newly_warned);   // 1.7 of 2
    EXPECT_FALSE(o[2].result->account_event);  // 1.7 of 3
    EXPECT_TRUE(o[4].result->newly_blocked);  // 2.2
    EXPECT_FALSE(o[4].result->account_event);          // 2.2 of 3
    EXPECT_EQ(o[5].result->account_event, "blocked");  // 3.2 of 3
    EXPECT_DOUBLE_EQ(get_agent(a)->at("spent_usd").get<double>(), 2.2);
    EXPECT_DOUBLE_EQ(get_settings()["global_spent_usd"].get<double>(), 3.2);
    EXPECT_EQ(count_logs(), 5);  // the stall's entry and the four charges
    EXPECT_EQ(count_logs("bad"), 0);
    EXPECT_DOUBLE_EQ(pending_charges().total, 0.0);
}

// The log keeps its newest MAX_LOGS rows: trimmed once for a whole batch, it keeps the same rows
// as trimmed after each append.
TEST_F(StoreTest, ABatchPastTheLogLimitKeepsTheNewestRows) {
    get_settings();
    {
        RawDb raw(db_path());
        raw.must("BEGIN");
        raw.must("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(MAX_LOGS - 2) +
                 ") INSERT INTO logs(agent_id, timestamp, data, model, cost, status) "
                 "SELECT 'old', '2025-01-01T00:00:00+00:00', json_object('n', i), 'm', 0, "
                 "'success' FROM n");
        raw.must("COMMIT");
    }
    std::vector<std::future<ChargeOutcome>> f;
    {
        ChargingStall stall;  // the stall's entry takes id MAX_LOGS - 1
        for (int i = 0; i < 5; ++i) f.push_back(submit(test::charge("new", 0.01 * (i + 1))));
    }
    for (auto& x : f) ASSERT_TRUE(x.get().result);
    RawDb raw(db_path());
    const std::int64_t newest = MAX_LOGS + 4;
    EXPECT_EQ(raw.value("SELECT min(id) || ' ' || max(id) || ' ' || count(*) FROM logs"),
              std::to_string(newest - MAX_LOGS + 1) + " " + std::to_string(newest) + " " +
                  std::to_string(MAX_LOGS));
    auto rows = raw.rows("SELECT agent_id, cost FROM logs ORDER BY id DESC LIMIT 6");
    ASSERT_EQ(rows.size(), 6u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(rows[i][0], "new");
        EXPECT_DOUBLE_EQ(std::stod(rows[i][1]), 0.01 * (5 - i));
    }
    EXPECT_EQ(rows[5][0], "stall");
}
