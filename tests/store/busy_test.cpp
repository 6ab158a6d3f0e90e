// The tests that wait out the 30-second busy time-out for real: the other process holds the
// store's write lock for longer than that.
#include <sqlite3.h>

#include <future>
#include <vector>

#include "charge.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"
#include "worker.hpp"

using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::StoreTest;

TEST_F(StoreTest, BusyDatabaseRaisesAfterThirtySecondsThenWorksAgain) {
    create_agent("a", "openai", "sk", 5);
    test::Worker holder({store_.config_json().string(), "hold", "33"});
    ASSERT_EQ(holder.read_line(), "held");
    try {
        probe_write();
        ADD_FAILURE() << "probe_write succeeded while the other process held the lock";
    } catch (const StoreError& e) {
        EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
    }
    EXPECT_EQ(holder.wait(), 0);
    probe_write();  // the same thread enters the lock normally afterwards
    EXPECT_EQ(list_agents().size(), 1u);
}

// A batch that meets a busy database fails at once, every charge of it with the busy error:
// recorded again charge by charge, each would wait out the time-out again, and the later ones
// would get in once the other process lets go.
TEST_F(StoreTest, ABusyDatabaseFailsAWholeBatchAtOnce) {
    std::string a = create_agent("a", "openai", "sk", 5)["id"];
    {
        test::ChargingStall stall;  // the charges below wait, then go as one batch
        test::Worker holder({store_.config_json().string(), "hold", "33"});
        ASSERT_EQ(holder.read_line(), "held");
        std::vector<std::future<ChargeOutcome>> batch;
        for (int i = 0; i < 3; ++i) batch.push_back(test::submit(test::charge(a, 1.0)));
        stall.release();
        for (auto& f : batch) {
            ChargeOutcome o = f.get();
            EXPECT_FALSE(o.result);
            ASSERT_TRUE(o.error);
            try {
                std::rethrow_exception(o.error);
            } catch (const StoreError& e) {
                EXPECT_EQ(e.code(), SQLITE_BUSY) << e.what();
            }
        }
        EXPECT_EQ(holder.wait(), 0);
    }
    EXPECT_EQ(get_agent(a)->at("spent_usd"), 0.0);
    EXPECT_EQ(count_logs(), 1);  // the stall's entry alone
    EXPECT_TRUE(test::submit(test::charge(a, 1.0)).get().result);
    EXPECT_EQ(get_agent(a)->at("spent_usd"), 1.0);
}
