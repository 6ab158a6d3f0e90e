// The holds of calls in flight beside the pending charges: a charge takes its hold's place in one
// step, and checks that run while charges commit on other threads never let the spend pass a
// limit.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "charge.hpp"
#include "common/money.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::charge;
using tollvane::test::ChargingStall;
using tollvane::test::StoreTest;

namespace {

HoldId hold(const std::string& agent, double cost) {
    return place_hold(agent, spend_mark(agent),
                      [cost](const Reservations&) { return std::optional<double>(cost); });
}

Reservations seen_by(const std::string& agent, const SpendMark& mark) {
    Reservations seen;
    place_hold(agent, mark, [&](const Reservations& r) {
        seen = r;
        return std::nullopt;
    });
    return seen;
}

/// Hands `c` over in place of `replaces` and waits for its commit.
ChargeOutcome charge_in_place_of(const Charge& c, HoldId replaces) {
    auto promise = std::make_shared<std::promise<ChargeOutcome>>();
    auto done = promise->get_future();
    submit_charge(
        c, [promise](ChargeOutcome o) { promise->set_value(std::move(o)); }, replaces);
    return done.get();
}

}  // namespace

TEST_F(StoreTest, AChargeTakesItsHoldsPlaceInOneStep) {
    const std::string a = create_agent("a", "openai", "k", 10.0)["id"];
    const std::string b = create_agent("b", "openai", "k", 10.0)["id"];
    const HoldId first = hold(a, 0.3);
    const HoldId other = hold(b, 0.5);
    ASSERT_NE(first, 0u);
    EXPECT_DOUBLE_EQ(pending_charges(a).agent_held, 0.3);
    EXPECT_DOUBLE_EQ(pending_charges(a).total_held, 0.8);

    // While the charging thread is busy the charge waits uncommitted: it counts as pending, and
    // its hold no longer does.
    ChargingStall stall;
    auto promise = std::make_shared<std::promise<ChargeOutcome>>();
    auto done = promise->get_future();
    submit_charge(
        charge(a, 0.2), [promise](ChargeOutcome o) { promise->set_value(std::move(o)); }, first);
    PendingCharges p = pending_charges(a);
    EXPECT_DOUBLE_EQ(p.agent, 0.2);
    EXPECT_DOUBLE_EQ(p.agent_held, 0.0);
    EXPECT_DOUBLE_EQ(p.total_held, 0.5);
    EXPECT_DOUBLE_EQ(seen_by(a, spend_mark(a)).agent, 0.2);

    // A charge that settles after the mark counts for the check that took it, whether or not
    // the stored spend read in between saw it.
    const SpendMark mark = spend_mark(a);
    stall.release();
    ASSERT_TRUE(done.get().result);
    EXPECT_DOUBLE_EQ(pending_charges(a).agent, 0.0);
    EXPECT_DOUBLE_EQ(seen_by(a, mark).agent, 0.2);
    EXPECT_DOUBLE_EQ(seen_by(a, spend_mark(a)).agent, 0.0);
    EXPECT_DOUBLE_EQ(get_agent(a)->value("spent_usd", 0.0), 0.2);

    // The replaced hold is gone for good: releasing it again changes nothing, nor does 0 or an
    // unknown id.
    release_hold(first);
    release_hold(0);
    release_hold(987654321);
    EXPECT_DOUBLE_EQ(pending_charges(a).agent_held, 0.0);
    EXPECT_DOUBLE_EQ(pending_charges(b).agent_held, 0.5);
    release_hold(other);
    EXPECT_EQ(pending_charges().total_held, 0.0) << "the sums return to exactly nothing";

    // A decision of nothing, or of no cost, places no hold.
    EXPECT_EQ(hold(a, 0.0), 0u);
    EXPECT_EQ(pending_charges().total_held, 0.0);
}

TEST_F(StoreTest, ChecksBesideCommittingChargesNeverPassTheLimit) {
    // Workers on several threads each check, hold, charge in the hold's place and wait for the
    // commit, as calls on several loops do; the limit affords exactly 100 of them.
    const double limit = 1.0;
    const double cost = 0.01;
    const std::string id = create_agent("a", "openai", "k", limit)["id"];
    const std::string bystander = create_agent("b", "openai", "k", 100.0)["id"];
    std::atomic<int> charged{0};
    std::atomic<bool> overshoot{false};
    auto worker = [&](const std::string& agent, bool checked) {
        int refused_in_a_row = 0;
        while (refused_in_a_row < 200) {
            const SpendMark mark = spend_mark(agent);
            const double spent = get_agent(agent)->value("spent_usd", 0.0);
            if (spent > limit + 1e-9) overshoot = true;
            // A call does more between the two (pricing, the body): commits land in between.
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const HoldId h = place_hold(agent, mark, [&](const Reservations& r) {
                if (checked && spent + r.agent + cost > limit + 1e-9)
                    return std::optional<double>();
                return std::optional<double>(cost);
            });
            if (h == 0) {
                ++refused_in_a_row;
                std::this_thread::yield();
                continue;
            }
            refused_in_a_row = 0;
            ChargeOutcome outcome = charge_in_place_of(charge(agent, cost), h);
            ASSERT_TRUE(outcome.result);
            if (agent == id) ++charged;
            if (!checked && charged.load() >= 100) return;  // the bystander only adds traffic
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(worker, id, true);
    threads.emplace_back(worker, bystander, false);
    for (auto& t : threads) t.join();

    EXPECT_FALSE(overshoot.load());
    const double spent = get_agent(id)->value("spent_usd", 0.0);
    EXPECT_LE(spent, limit + 1e-9);
    // Nothing was lost or refused for good: the whole budget went to whole calls.
    EXPECT_EQ(charged.load(), 100);
    EXPECT_NEAR(spent, charged.load() * cost, 1e-9);
    EXPECT_EQ(pending_charges().total_held, 0.0);
    EXPECT_EQ(pending_charges().total, 0.0);
}
