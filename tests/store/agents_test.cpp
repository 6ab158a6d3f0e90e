// Agents: records, edits, pause and resume, and the rollover of budget periods in local time.
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "charge.hpp"
#include "common/clock.hpp"
#include "raw_db.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;

namespace {

// A version-4 UUID in canonical form: lower-case hex in groups of 8-4-4-4-12, version digit 4,
// variant digit 8, 9, a or b.
bool canonical_uuid_v4(const std::string& s) {
    // This length check comes first because the fixed indexes 14 and 19 read below must lie inside
    // the string. 36 is 32 hex digits plus 4 dashes.
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        // The dash positions follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and
        // 18+1+4 = 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = s[i];
        // One test serves both kinds of position: a dash slot fails on anything but '-', every
        // other slot on anything but a lower-case hex digit, so an upper-case id is refused.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 opens the third group (version) and 19 opens the fourth (variant).
    return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::string ago(std::chrono::hours h) {
    return format_utc_iso(now() - h);
}

// The text must parse, because the optional is dereferenced unchecked; meant for literals written
// in the tests.
SystemTime at(const char* utc_iso) {
    return *parse_iso(utc_iso);
}

// Sets TZ for the test's length; labels follow it.
class LocalZone {
  public:
    explicit LocalZone(const char* tz) {
        // Copied into a string before set() runs, since setenv may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TZ")) old_ = old;
        set(tz);
    }
    ~LocalZone() {
        // An unset TZ is restored by unsetting it: an empty value would select UTC instead of the
        // system's own zone.
        if (old_)
            set(old_->c_str());
        else {
            ::unsetenv("TZ");
            ::tzset();
        }
    }
    // tzset makes the C library take up the new value, which not every local-time call does by
    // itself. Both the variable and the zone belong to the whole process, so the change reaches
    // beyond the calling thread.
    static void set(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }

  private:
    // Holds nothing when TZ was unset, which is different from holding an empty string.
    std::optional<std::string> old_;
};

}  // namespace

TEST_F(StoreTest, NewAgentRecord) {
    auto a =
        create_agent("coder", "anthropic", "sk-ant", 25.5, "weekly", "  https://example.test/v1 ");
    std::vector<std::string> keys;
    // Collected in iteration order, so the comparison below fails on a missing key, an extra one
    // or a changed order.
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "api_key", "limit_usd",
                                              "spent_usd", "status", "period", "base_url",
                                              "period_started_at", "created_at"}));
    EXPECT_TRUE(canonical_uuid_v4(a["id"].get<std::string>())) << a["id"];
    EXPECT_EQ(a["limit_usd"], 25.5);
    EXPECT_EQ(a["spent_usd"], 0.0);
    EXPECT_EQ(a["status"], "active");
    EXPECT_EQ(a["base_url"], "https://example.test/v1");
    EXPECT_EQ(a["period_started_at"], a["created_at"]);
    EXPECT_TRUE(parse_iso(a["created_at"].get<std::string>()).has_value());
    // A fresh read must equal the record that create_agent returned, member for member.
    EXPECT_EQ(*get_agent(a["id"]), a);
    EXPECT_NE(create_agent("b", "openai", "k", 1)["id"], a["id"]);
}

TEST_F(StoreTest, NewAgentWithSettingsBeyondTheRecordsOwn) {
    // The caller's members follow the record's own and come back from every read; they cannot
    // replace one of the record's own.
    auto a = create_agent("n", "openai", "k", 3, "total", nullptr,
                          {{"hard_limit", true},
                           {"max_call_usd", nullptr},
                           {"allowed_models", {"gpt-4o*"}},
                           {"spent_usd", 99}});
    std::vector<std::string> keys;
    for (auto& [k, v] : a.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "provider", "api_key", "limit_usd",
                                              "spent_usd", "status", "period", "base_url",
                                              "period_started_at", "created_at", "hard_limit",
                                              "max_call_usd", "allowed_models"}));
    // The 99 passed by the caller was dropped, and the key list above shows spent_usd once, in its
    // usual place.
    EXPECT_EQ(a["spent_usd"], 0.0);
    EXPECT_EQ(*get_agent(a["id"]), a);
    EXPECT_EQ(list_agents()[0], a);
    // A null in an edit is stored as the member's value and does not remove the member.
    auto changed = update_agent(a["id"], {{"allowed_models", nullptr}, {"hard_limit", false}});
    EXPECT_EQ((*changed)["allowed_models"], nullptr);
    EXPECT_EQ(*get_agent(a["id"]), *changed);
}

TEST_F(StoreTest, CreateAgentArguments) {
    struct Case {
        json period, base_url;
        json want_period, want_base_url;
    };
    // An unknown or null period becomes "total". The base URL loses its surrounding white space,
    // and one that is blank or empty becomes null.
    const Case cases[] = {
        {"daily", nullptr, "daily", nullptr},
        {"hourly", nullptr, "total", nullptr},
        {nullptr, "   ", "total", nullptr},
        {"monthly", "\thttp://127.0.0.1:9/x \n", "monthly", "http://127.0.0.1:9/x"},
        {"total", "", "total", nullptr},
    };
    for (const auto& c : cases) {
        auto a = create_agent("n", "custom", "k", "7", c.period, c.base_url);
        EXPECT_EQ(a["period"], c.want_period) << c.period;
        EXPECT_EQ(a["base_url"], c.want_base_url) << c.base_url;
        EXPECT_EQ(a["limit_usd"], "7");  // stored as passed
    }
}

TEST_F(StoreTest, UnknownAgentIds) {
    // One real agent is present, so the misses below come from the id and not from an empty store;
    // the count at the end shows that the failed delete left it alone.
    create_agent("a", "openai", "sk", 5);
    EXPECT_FALSE(get_agent("nope").has_value());
    EXPECT_FALSE(update_agent("nope", {{"name", "x"}}).has_value());
    EXPECT_FALSE(delete_agent("nope"));
    EXPECT_EQ(list_agents().size(), 1u);
}

TEST_F(StoreTest, UpdateAgentPeriodStart) {
    // Midday in a pinned zone: an hour ago is the same day whenever the test runs.
    ClockPin clock(at("2025-03-12T12:00:00Z"));
    LocalZone zone("UTC0");
    auto a = create_agent("a", "openai", "sk", 10, "daily");
    // Moves the start back to 11:00, so that a start renewed at the pinned 12:00 can be told from
    // one that was kept.
    update_agent(a["id"], {{"spent_usd", 4.0}, {"period_started_at", ago(std::chrono::hours(1))}});
    std::string start = get_agent(a["id"])->at("period_started_at");
    // Naming the period the agent already has is no change, so the running period goes on.
    auto same = *update_agent(a["id"], {{"period", "daily"}});
    EXPECT_EQ(same["period_started_at"], start);
    auto changed = *update_agent(a["id"], {{"period", "monthly"}, {"extra", {1, 2}}});
    EXPECT_NE(changed["period_started_at"], start);
    EXPECT_EQ(changed["spent_usd"], 4.0);  // a period change keeps the spend
    EXPECT_EQ(changed["extra"], json({1, 2}));
    EXPECT_EQ(*get_agent(a["id"]), changed);
}

TEST_F(StoreTest, UpdateAgentReArmsTheWarning) {
    struct Case {
        json limit, spent;
        bool want_warned;
    };
    // The flag survives while the spend is at least 80 % of a positive limit. For a limit of 20
    // that line is 16, so 9 clears it; for a limit of 10 it is 8, so 8 keeps it and 7.99 clears
    // it.
    const Case cases[] = {
        {20, 9, false},                    // 9 is below 16
        {10, 9, true},                     // still at 90 %
        {0, 9, false},                     // no limit
        {-5, 9, false},    {10, 8, true},  // exactly 80 %
        {10, 7.99, false},
    };
    for (const auto& c : cases) {
        auto a = create_agent("a", "openai", "sk", 10);
        // 9 of 10 is above the 80 % line, so the flag fits the record before the edit under test
        // changes limit and spend together.
        update_agent(a["id"],
                     {{"spent_usd", 9}, {"warned_high", true}, {"status", "limit_reached"}});
        auto u = *update_agent(a["id"], {{"limit_usd", c.limit}, {"spent_usd", c.spent}});
        EXPECT_EQ(u["warned_high"], c.want_warned) << c.limit << " " << c.spent;
        EXPECT_EQ(u["status"], "limit_reached");  // never re-evaluated by an edit
    }
}

TEST_F(StoreTest, PauseAndResumeAll) {
    auto a = create_agent("a", "openai", "sk", 10);
    auto b = create_agent("b", "openai", "sk", 10);
    auto c = create_agent("c", "openai", "sk", 10);
    // A charge equal to the whole limit is enough to reach it: 10 of 10.
    record_request(test::charge(c["id"], 10.0));
    ASSERT_EQ(get_agent(c["id"])->at("status"), "limit_reached");
    // The result counts the agents whose status changed: a and b. The one at its limit is not
    // touched, and the second call finds nobody left to pause.
    EXPECT_EQ(pause_all_agents(), 2);
    EXPECT_EQ(pause_all_agents(), 0);
    EXPECT_EQ(get_agent(a["id"])->at("status"), "paused");
    EXPECT_EQ(get_agent(c["id"])->at("status"), "limit_reached");
    EXPECT_EQ(resume_all_agents(), 2);
    EXPECT_EQ(get_agent(b["id"])->at("status"), "active");
    EXPECT_EQ(get_agent(c["id"])->at("status"), "limit_reached");

    // A paused agent whose spend equals its limit stays paused.
    update_agent(a["id"], {{"status", "paused"}, {"spent_usd", 10}});
    // Zero because b is already active, c is at its limit and a has spent 10 of 10.
    EXPECT_EQ(resume_all_agents(), 0);
    EXPECT_EQ(get_agent(a["id"])->at("status"), "paused");
}

TEST_F(StoreTest, DeleteAgentKeepsItsLog) {
    auto a = create_agent("a", "openai", "sk", 10);
    record_request(test::charge(a["id"], 1.0));
    EXPECT_TRUE(delete_agent(a["id"]));
    EXPECT_FALSE(delete_agent(a["id"]));
    EXPECT_FALSE(get_agent(a["id"]).has_value());
    EXPECT_EQ(count_logs(a["id"].get<std::string>()), 1);
    add_log(a["id"], "m", 0, 0.0, "blocked");  // a deleted agent's entry is written anyway
    EXPECT_EQ(count_logs(a["id"].get<std::string>()), 2);
}

TEST_F(StoreTest, PeriodRollover) {
    using std::chrono::hours;
    struct Case {
        const char* name;
        const char* period;
        json started, created;
        const char* status;
        bool rolls;
        const char* status_after;
    };
    // A start that is present but unreadable rolls the period. An empty or null one falls back to
    // the creation time, and if that is unreadable or null too, the period rolls. A roll turns
    // limit_reached into active but leaves paused alone. 72 hours, 15 days and 62 days each exceed
    // their period's longest length, so the outcome does not depend on the day of the run.
    const Case cases[] = {
        {"daily, same day", "daily", "now", "now", "active", false, "active"},
        {"daily, days ago", "daily", ago(hours(72)), "now", "limit_reached", true, "active"},
        {"daily paused stays paused", "daily", ago(hours(72)), "now", "paused", true, "paused"},
        {"weekly, two weeks ago", "weekly", ago(hours(24 * 15)), "now", "active", true, "active"},
        {"weekly, this moment", "weekly", "now", "now", "active", false, "active"},
        {"monthly, two months ago", "monthly", ago(hours(24 * 62)), "now", "limit_reached", true,
         "active"},
        {"total never", "total", ago(hours(24 * 900)), ago(hours(24 * 900)), "limit_reached", false,
         "limit_reached"},
        {"unknown period never", "fortnightly", ago(hours(24 * 900)), "now", "active", false,
         "active"},
        {"unparseable start", "daily", "yesterday-ish", "now", "active", true, "active"},
        {"empty start, old creation", "daily", "", ago(hours(72)), "active", true, "active"},
        {"empty start, creation today", "daily", "", "now", "active", false, "active"},
        {"no start at all", "monthly", nullptr, nullptr, "active", true, "active"},
        {"null start, creation today", "daily", nullptr, "now", "active", false, "active"},
        {"start that is no text", "daily", 20250301, "now", "active", true, "active"},
        {"start that is an object", "weekly", {{"at", "now"}}, "now", "active", true, "active"},
        {"creation that is no text", "daily", "", 20250301, "active", true, "active"},
    };
    for (const auto& c : cases) {
        std::string now = utc_now_iso();
        auto a = create_agent("a", "openai", "sk", 10, "total");
        json changes = {{"period", c.period}};
        // The period is set by an edit of its own, because changing it renews period_started_at;
        // the start under test has to be written afterwards.
        update_agent(a["id"], changes);
        json edits = {{"spent_usd", 9.0}, {"warned_high", true}, {"status", c.status}};
        // "now" in the table stands for the time taken at the top of this round; other values,
        // including null, numbers and objects, are stored as they are.
        edits["period_started_at"] = c.started == "now" ? json(now) : c.started;
        edits["created_at"] = c.created == "now" ? json(now) : c.created;
        update_agent(a["id"], edits);
        // This read performs the rollover, so the checks use its result and not the one
        // update_agent returned.
        auto got = *get_agent(a["id"]);
        EXPECT_EQ(got["spent_usd"], c.rolls ? 0.0 : 9.0) << c.name;
        EXPECT_EQ(got["warned_high"], !c.rolls) << c.name;
        EXPECT_EQ(got["status"], c.status_after) << c.name;
        if (c.rolls) {
            // Even a start that was a number or an object has been replaced by a readable time.
            EXPECT_TRUE(parse_iso(got["period_started_at"].get<std::string>()).has_value())
                << c.name;
            // It was saved: the next read finds nothing to roll.
            EXPECT_EQ(*get_agent(a["id"]), got) << c.name;
        }
        delete_agent(a["id"]);
    }
}

TEST_F(StoreTest, ListingRollsEveryAgentAndSavesOnce) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto a = create_agent("a" + std::to_string(i), "openai", "sk", 10, "daily");
        update_agent(a["id"],
                     {{"spent_usd", 3}, {"period_started_at", ago(std::chrono::hours(50))}});
        ids.push_back(a["id"]);
    }
    for (auto& a : list_agents()) EXPECT_EQ(a["spent_usd"], 0.0);
    // Read past the store's own functions: get_agent would roll an overdue agent itself and so
    // hide a rollover that the listing had not saved.
    RawDb raw(tollvane::store::db_path());
    EXPECT_EQ(raw.value("SELECT count(*) FROM agents WHERE json_extract(data, '$.spent_usd') = 0"),
              "3");
}

TEST_F(StoreTest, DailyPeriodFollowsTheLocalZone) {
    // Shortly after midnight UTC: a start half an hour before midnight is yesterday in UTC, but
    // the same day two hours ahead of UTC (01:30 and 03:00 local).
    ClockPin clock(at("2025-03-12T01:00:00Z"));
    const std::string start = "2025-03-11T23:30:00+00:00";
    auto a = create_agent("a", "openai", "sk", 10, "daily");
    update_agent(a["id"], {{"spent_usd", 5}, {"period_started_at", start}});
    {
        // POSIX zone strings count westward, so the minus sign means east of UTC.
        LocalZone zone("UTC-2");  // two hours ahead of UTC: still the same local day
        // This read has to come before the one in UTC: a rollover is saved, and the spend of 5
        // would be gone for good.
        EXPECT_EQ(get_agent(a["id"])->at("spent_usd"), 5);
    }
    {
        LocalZone zone("UTC0");  // in UTC the day has ended
        EXPECT_EQ(get_agent(a["id"])->at("spent_usd"), 0.0);
    }
}
