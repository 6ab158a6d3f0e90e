// Two real processes charging the same agent and the account at once, while one of them also
// edits the agent and saves custom prices: no charge is lost and each crossing is reported once.
#include <cmath>

#include "common/money.hpp"
#include "raw_db.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"
#include "worker.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;

TEST_F(StoreTest, TwoProcessesChargeTogetherWithoutLosingAnything) {
    constexpr int kCharges = 2000;  // per process
    constexpr double kCost = 0.01;
    // Total 40.00: the agent warns at 24 and blocks at 30, the account warns at 28 and blocks at
    // 35, all while both processes are charging.
    auto agent = create_agent("shared", "openai", "sk-shared", 30);
    set_global_cap(35);
    std::string id = agent["id"];
    auto before = get_custom_pricing();

    test::Worker editor(
        {store_.config_json().string(), "charge", id, std::to_string(kCharges), "0.01", "edit"});
    test::Worker plain(
        {store_.config_json().string(), "charge", id, std::to_string(kCharges), "0.01"});
    ASSERT_EQ(editor.wait(), 0) << editor.output();
    ASSERT_EQ(plain.wait(), 0) << plain.output();
    auto a = editor.results(), b = plain.results();
    auto sum = [&](const char* key) { return std::stoi(a[key]) + std::stoi(b[key]); };
    EXPECT_EQ(sum("agent_warned"), 1) << editor.output() << plain.output();
    EXPECT_EQ(sum("agent_blocked"), 1) << editor.output() << plain.output();
    EXPECT_EQ(sum("account_warned"), 1) << editor.output() << plain.output();
    EXPECT_EQ(sum("account_blocked"), 1) << editor.output() << plain.output();

    const double total = round_money(2 * kCharges * kCost);
    ASSERT_EQ(total, 40.0);
    auto after = *get_agent(id);
    EXPECT_EQ(after["spent_usd"], total);
    EXPECT_EQ(after["status"], "limit_reached");
    EXPECT_EQ(after["warned_high"], true);
    EXPECT_EQ(after["name"], "edited 1900");  // the editor's last edit kept every charge
    EXPECT_EQ(after["api_key"], "sk-shared");
    auto settings = get_settings();
    EXPECT_EQ(settings["global_spent_usd"], total);
    EXPECT_EQ(settings["global_warned_high"], true);
    EXPECT_TRUE(global_blocked());
    EXPECT_EQ(count_logs(id), 2 * kCharges);
    RawDb raw(db_path());
    EXPECT_EQ(round_money(std::stod(raw.value("SELECT sum(cost) FROM logs"))), total);
    EXPECT_EQ(raw.value("SELECT value FROM meta WHERE key = 'pricing_version'"), "8");

    // This process cached the map before the run; its next lookup uses the editor's last save.
    EXPECT_TRUE(before->empty());
    EXPECT_EQ(*get_custom_pricing(), json({{"seq", {1750, 1750}}}));
}
