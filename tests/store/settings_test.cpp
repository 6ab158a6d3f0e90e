// The account cap and its period.
#include "charge.hpp"
#include "common/clock.hpp"
#include "raw_db.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::charge;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;

namespace {

// Whole 24-hour steps back from now. The cases use 70 days for "months ago" because two calendar
// months span at most 62, so the start falls in an earlier month on whatever date the test runs.
std::string days_ago(int days) {
    return format_utc_iso(std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now() - std::chrono::hours(24 * days)));
}

// Puts a settings record straight into the store, as an earlier session would have left it.
void store_settings(const json& settings) {
    // Has the store set up its database first: RawDb creates no tables, and the INSERT below needs
    // meta to exist.
    get_settings();
    RawDb raw(db_path());
    sqlite3_stmt* s = nullptr;
    // The call above may already have saved a record, hence OR REPLACE. The whole record is
    // swapped, so a member left out of `settings` is really absent afterwards, which several cases
    // rely on.
    sqlite3_prepare_v2(raw.handle(), "INSERT OR REPLACE INTO meta VALUES ('settings', ?)", -1, &s,
                       nullptr);
    std::string text = settings.dump();
    sqlite3_bind_text(s, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(s);
    // Must come before `raw` goes out of scope, since sqlite3_close refuses to close a connection
    // that still has an open statement.
    sqlite3_finalize(s);
}

}  // namespace

TEST_F(StoreTest, FirstReadStampsThePeriod) {
    auto s = get_settings();
    std::vector<std::string> keys;
    for (auto& [k, v] : s.items()) keys.push_back(k);
    // Comparing vectors checks the order as well as the names. The expected order is not
    // alphabetical, so the record has to keep its members as they were inserted.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"global_limit_usd", "global_period", "global_spent_usd",
                                        "global_period_started_at", "global_warned_high"}));
    EXPECT_TRUE(parse_iso(s["global_period_started_at"].get<std::string>()).has_value());
    EXPECT_EQ(s["global_spent_usd"], 0.0);
    EXPECT_EQ(get_settings(), s);  // saved: the next read is the same record
    EXPECT_FALSE(global_blocked());
}

TEST_F(StoreTest, SpendGrowsWithoutACapAndCountsOnceOneIsSet) {
    record_request(charge("a", 3.0));
    record_request(charge("a", 4.5));
    // 3.0, 4.5 and their sum are exact in binary, so plain equality holds without rounding.
    EXPECT_EQ(get_settings()["global_spent_usd"], 7.5);
    EXPECT_FALSE(global_blocked());
    // The cap equals the spend: reaching it is enough to block, and spend from before the cap was
    // set counts towards it.
    set_global_cap(7.5);
    EXPECT_TRUE(global_blocked());
}

TEST_F(StoreTest, RaisingAReachedCapLeavesTheDifference) {
    set_global_cap(100);
    record_request(charge("a", 120.0));
    EXPECT_TRUE(global_blocked());
    // 80 % of 150 is 120, exactly the spend so far, yet the flag comes back false. The warning is
    // left for the next charge to report.
    auto s = set_global_cap(150);
    EXPECT_FALSE(global_blocked());
    EXPECT_EQ(s["global_spent_usd"], 120.0);
    EXPECT_EQ(s["global_warned_high"], false);
    EXPECT_EQ(record_request(charge("a", 1.0)).account_event, "warned");  // 121 is past 80 % of 150
}

TEST_F(StoreTest, SetGlobalCapArguments) {
    struct Case {
        json limit, period;
        json want_limit;
        const char* want_period;
    };
    // The rows run in order on one store. Zero and null both clear the cap, and numeric text is
    // converted. "yearly" follows a row that set "total" and still gives "monthly", so an unknown
    // period falls back to the default instead of keeping the previous one.
    const Case cases[] = {
        {50, "daily", 50.0, "daily"},         {0, "weekly", nullptr, "weekly"},
        {nullptr, "total", nullptr, "total"}, {12.5, "yearly", 12.5, "monthly"},
        {"20", "monthly", 20.0, "monthly"},   {-3, nullptr, -3.0, "monthly"},
    };
    record_request(charge("a", 2.0));
    for (const auto& c : cases) {
        auto s = set_global_cap(c.limit, c.period);
        EXPECT_EQ(s["global_limit_usd"], c.want_limit) << c.limit;
        EXPECT_EQ(s["global_period"], c.want_period) << c.period;
        EXPECT_EQ(s["global_spent_usd"], 2.0);
        EXPECT_EQ(get_settings(), s);
    }
    // Text that is no number throws before anything is saved, so the limit of the last row, -3, is
    // still there.
    EXPECT_THROW(set_global_cap("lots"), StoreError);
    EXPECT_EQ(get_settings()["global_limit_usd"], -3.0);  // unchanged by the failed call
}

TEST_F(StoreTest, TheCapsHardLimitSwitchIsKeptUntilChanged) {
    EXPECT_FALSE(get_settings().contains("hard_limit"));  // older records read as off
    EXPECT_EQ(set_global_cap(10, "monthly", true)["hard_limit"], true);
    EXPECT_EQ(get_settings()["hard_limit"], true);
    // Changing the cap without the switch leaves it as it is, a clear cap included.
    EXPECT_EQ(set_global_cap(20, "weekly")["hard_limit"], true);
    // A null switch counts as one not given.
    EXPECT_EQ(set_global_cap(nullptr, "weekly", nullptr)["hard_limit"], true);
    EXPECT_EQ(set_global_cap(20, "weekly", false)["hard_limit"], false);
    EXPECT_EQ(set_global_cap(20, "weekly", "yes")["hard_limit"], false);  // not a boolean
    EXPECT_EQ(get_settings()["hard_limit"], false);
}

TEST_F(StoreTest, ClearingTheCapUnblocks) {
    set_global_cap(5);
    record_request(charge("a", 6.0));
    EXPECT_TRUE(global_blocked());
    // Only the cap goes; the 6.0 spent stays on record and would count against a later cap.
    set_global_cap(0);
    EXPECT_FALSE(global_blocked());
    EXPECT_EQ(get_settings()["global_spent_usd"], 6.0);
}

TEST_F(StoreTest, AccountPeriodRollover) {
    struct Case {
        const char* name;
        json settings;
        // Whether reading the record starts a new period, which zeroes the spend and clears the
        // warning together.
        bool resets;
    };
    // A missing period is treated as monthly and rolls over, while an explicit null never does. A
    // start that cannot be read as a time counts as a period that has ended.
    const Case cases[] = {
        {"monthly, months ago",
         {{"global_limit_usd", 10},
          {"global_period", "monthly"},
          {"global_spent_usd", 9},
          {"global_period_started_at", days_ago(70)},
          {"global_warned_high", true}},
         true},
        {"daily, yesterday",
         {{"global_period", "daily"},
          {"global_spent_usd", 9},
          {"global_period_started_at", days_ago(2)},
          {"global_warned_high", true}},
         true},
        {"total never",
         {{"global_period", "total"},
          {"global_spent_usd", 9},
          {"global_period_started_at", days_ago(900)},
          {"global_warned_high", true}},
         false},
        {"no period member means monthly",
         {{"global_spent_usd", 9},
          {"global_period_started_at", days_ago(70)},
          {"global_warned_high", true}},
         true},
        {"null period has no labels",
         {{"global_period", nullptr},
          {"global_spent_usd", 9},
          {"global_period_started_at", days_ago(70)},
          {"global_warned_high", true}},
         false},
        {"start that is no text",
         {{"global_period", "monthly"},
          {"global_spent_usd", 9},
          {"global_period_started_at", 20250301},
          {"global_warned_high", true}},
         true},
        {"unparseable start",
         {{"global_period", "weekly"},
          {"global_spent_usd", 9},
          {"global_period_started_at", "soon"},
          {"global_warned_high", true}},
         true},
        {"this month",
         {{"global_period", "monthly"},
          {"global_spent_usd", 9},
          {"global_period_started_at", utc_now_iso()},
          {"global_warned_high", true}},
         false},
    };
    for (const auto& c : cases) {
        store_settings(c.settings);
        auto s = get_settings();
        EXPECT_EQ(s["global_spent_usd"], c.resets ? 0.0 : 9) << c.name;
        EXPECT_EQ(s["global_warned_high"], !c.resets) << c.name;
    }
}

TEST_F(StoreTest, RecordLackingMembersReadsDefaults) {
    // The start is current so that no rollover interferes. The missing spend reads as 0, below the
    // cap of 4, and one charge of 4.0 then reaches it.
    store_settings({{"global_limit_usd", 4}, {"global_period_started_at", utc_now_iso()}});
    EXPECT_FALSE(global_blocked());
    record_request(charge("a", 4.0));
    EXPECT_TRUE(global_blocked());
}

TEST_F(StoreTest, CapBeforeRolloverKeepsTheEndedMonthsSpend) {
    store_settings({{"global_period", "monthly"},
                    {"global_spent_usd", 9},
                    {"global_period_started_at", days_ago(70)}});
    auto s = set_global_cap(20, "monthly");  // restarts the period without a rollover
    EXPECT_EQ(s["global_spent_usd"], 9);
    // This read would zero the spend if the start were still 70 days old, as the rollover cases
    // show; the 9 survives because the cap call moved the start to now.
    EXPECT_EQ(get_settings()["global_spent_usd"], 9);
}

TEST_F(StoreTest, PeriodChangeRestartsNowAndKeepsTheSpend) {
    set_global_cap(100, "monthly");
    record_request(charge("a", 30.0));
    // The spend is carried into the new period, so the 30.0 charged under the monthly cap counts
    // against the daily one.
    auto s = set_global_cap(100, "daily");
    EXPECT_EQ(s["global_period"], "daily");
    EXPECT_EQ(get_settings()["global_spent_usd"], 30.0);
}
