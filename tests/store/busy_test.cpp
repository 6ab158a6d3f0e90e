// The one test that waits out the 30-second busy time-out for real: the other process holds the
// store's write lock for longer than that.
#include <sqlite3.h>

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
