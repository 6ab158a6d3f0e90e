// The charging thread (charges committed together, pending charges counted by the cap check), the
// snapshot reads of the request path, and the checkpointer.
#include <barrier>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "charge.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

namespace fs = std::filesystem;
using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;
using tollvane::test::submit;

namespace {

/// Holds the store lock on a thread of its own until release(), so that submitted charges wait.
class HeldLock {
  public:
    HeldLock() {
        std::promise<void> held;
        auto is_held = held.get_future();
        thread_ = std::thread([this, &held] {
            detail::locked([&] {
                held.set_value();
                std::unique_lock l(m_);
                cv_.wait(l, [&] { return released_; });
            });
        });
        is_held.wait();
    }
    void release() {
        {
            std::lock_guard l(m_);
            released_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    ~HeldLock() { release(); }

  private:
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
};

}  // namespace

TEST_F(StoreTest, SubmittedChargesAreRecordedTogetherAndReported) {
    auto a = create_agent("a", "openai", "sk", 5);
    auto b = create_agent("b", "openai", "sk", 0);
    set_global_cap(100);
    std::vector<std::future<ChargeOutcome>> outcomes;
    {
        HeldLock hold;  // every charge below waits for the same commit
        for (int i = 0; i < 5; ++i) outcomes.push_back(submit(test::charge(a["id"], 1.0)));
        outcomes.push_back(submit(test::charge(b["id"], 0.5)));
        // Not committed yet, and counted by the cap check all the same.
        EXPECT_DOUBLE_EQ(pending_charges(a["id"]).agent, 5.0);
        EXPECT_DOUBLE_EQ(pending_charges(b["id"]).agent, 0.5);
        EXPECT_DOUBLE_EQ(pending_charges().total, 5.5);
        EXPECT_EQ(outcomes[0].wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    }
    std::vector<ChargeResult> results;
    for (auto& f : outcomes) {
        ChargeOutcome o = f.get();
        ASSERT_FALSE(o.error);
        ASSERT_TRUE(o.result);
        results.push_back(*o.result);
    }
    // In order, each charge seeing the ones before it in the same transaction.
    EXPECT_FALSE(results[2].newly_warned);
    EXPECT_TRUE(results[3].newly_warned);  // 4 of 5
    EXPECT_TRUE(results[4].newly_blocked);
    EXPECT_TRUE(results[5].newly_blocked);  // limit 0: blocked by its first charge
    EXPECT_EQ(get_agent(a["id"])->at("spent_usd"), 5.0);
    EXPECT_EQ(get_settings()["global_spent_usd"], 5.5);
    EXPECT_EQ(count_logs(), 6);
    EXPECT_DOUBLE_EQ(pending_charges(a["id"]).agent, 0.0);
    EXPECT_DOUBLE_EQ(pending_charges().total, 0.0);
}

TEST_F(StoreTest, PendingChargesCountTowardsTheAccountCap) {
    auto a = create_agent("a", "openai", "sk", 100);
    set_global_cap(10);
    record_request(test::charge(a["id"], 9.0));
    EXPECT_FALSE(global_blocked());
    std::future<ChargeOutcome> f;
    {
        HeldLock hold;
        f = submit(test::charge(a["id"], 1.5));
        EXPECT_TRUE(global_blocked());  // 9 recorded + 1.5 pending
    }
    ASSERT_TRUE(f.get().result);
    EXPECT_TRUE(global_blocked());  // now recorded
    EXPECT_DOUBLE_EQ(pending_charges().total, 0.0);
}

TEST_F(StoreTest, AFailingChargeInABatchFailsAloneAndLeavesNothing) {
    auto a = create_agent("a", "openai", "sk", 100);
    RawDb raw(store_.db());
    raw.must(
        "CREATE TRIGGER no_bad BEFORE INSERT ON logs WHEN NEW.agent_id = 'bad' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    std::vector<std::future<ChargeOutcome>> outcomes;
    {
        HeldLock hold;
        outcomes.push_back(submit(test::charge(a["id"], 1.0)));
        outcomes.push_back(submit(test::charge("bad", 2.0)));
        outcomes.push_back(submit(test::charge(a["id"], 1.0)));
    }
    auto first = outcomes[0].get(), bad = outcomes[1].get(), last = outcomes[2].get();
    EXPECT_TRUE(first.result);
    EXPECT_TRUE(last.result);
    ASSERT_TRUE(bad.error);
    EXPECT_FALSE(bad.result);
    EXPECT_THROW(std::rethrow_exception(bad.error), StoreError);
    EXPECT_EQ(get_agent(a["id"])->at("spent_usd"), 2.0);
    EXPECT_EQ(get_settings()["global_spent_usd"], 2.0);  // the failed charge left no spend
    EXPECT_EQ(count_logs(), 2);
    EXPECT_DOUBLE_EQ(pending_charges().total, 0.0);
}

TEST_F(StoreTest, ChargesFromManyThreadsAreAllRecorded) {
    auto a = create_agent("a", "openai", "sk", 1e9);
    constexpr int kThreads = 8, kEach = 50;
    std::vector<std::thread> threads;
    std::mutex m;
    std::vector<std::future<ChargeOutcome>> outcomes;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto f = submit(test::charge(a["id"], 0.01));
                std::lock_guard l(m);
                outcomes.push_back(std::move(f));
            }
        });
    }
    for (auto& t : threads) t.join();
    for (auto& f : outcomes) ASSERT_TRUE(f.get().result);
    EXPECT_EQ(count_logs(), kThreads * kEach);
    EXPECT_DOUBLE_EQ(get_agent(a["id"])->at("spent_usd").get<double>(), 4.0);
}

// The request path reads committed rows without a transaction; every commit, by this thread, by
// another connection or inside the reader's own section, must show at the next read.
TEST_F(StoreTest, SnapshotReadsSeeEveryCommit) {
    auto a = create_agent("a", "openai", "sk-one", 10);
    const std::string id = a["id"];
    EXPECT_EQ(get_agent(id)->at("api_key"), "sk-one");  // read and kept
    EXPECT_EQ(get_custom_pricing()->size(), 0u);

    update_agent(id, {{"limit_usd", 20}});
    EXPECT_EQ(get_agent(id)->at("limit_usd"), 20);

    std::thread([&] { record_request(test::charge(id, 1.25)); }).join();
    EXPECT_EQ(get_agent(id)->at("spent_usd"), 1.25);
    EXPECT_EQ(get_settings()["global_spent_usd"], 1.25);

    {
        RawDb raw(store_.db());  // another program's commit
        raw.must("UPDATE agents SET data = json_set(data, '$.name', 'renamed')");
        raw.must(
            "UPDATE meta SET value = json_set(value, '$.global_limit_usd', 1.0) "
            "WHERE key = 'settings'");
    }
    EXPECT_EQ(get_agent(id)->at("name"), "renamed");
    EXPECT_EQ(get_agent(id)->at("api_key"), "sk-one");
    EXPECT_TRUE(global_blocked());

    save_custom_pricing({{"m", {1.0, 2.0}}});
    EXPECT_EQ(get_custom_pricing()->size(), 1u);

    detail::locked([&] {
        update_agent(id, {{"name", "inside"}});
        EXPECT_EQ(get_agent(id)->at("name"), "inside");  // the section's own write, uncommitted
    });
    EXPECT_EQ(get_agent(id)->at("name"), "inside");
    delete_agent(id);
    EXPECT_FALSE(get_agent(id));
}

// Several threads read two stores in turn, each store changed before every round: each thread's
// kept rows belong to the store they were read from, and a change shows at the next read.
TEST(SnapshotReads, ThreadsReadingStoresInTurnSeeTheCurrentRecord) {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 24;
    test::TempStore first, second;
    const test::TempStore* stores[2] = {&first, &second};
    std::string ids[2];
    for (int s = 0; s < 2; ++s) {
        use_config_path(stores[s]->config_json());
        ids[s] = create_agent("reader", "openai", "sk-test", 1.0)["id"].get<std::string>();
    }
    std::barrier sync(THREADS + 1);
    std::vector<int> wrong(THREADS, 0);
    double limit = 1.0;
    int round = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < THREADS; ++t) {
        readers.emplace_back([&, t] {
            for (;;) {
                sync.arrive_and_wait();  // the round is set up
                if (round == ROUNDS) return;
                for (int i = 0; i < 20; ++i) {
                    auto agent = get_agent(ids[round % 2]);
                    if (!agent || agent->value("limit_usd", -1.0) != limit) ++wrong[t];
                    get_settings();
                    get_custom_pricing();
                }
                sync.arrive_and_wait();  // every thread has read
            }
        });
    }
    for (round = 0; round < ROUNDS; ++round) {
        use_config_path(stores[round % 2]->config_json());
        limit = 1.0 + round;
        update_agent(ids[round % 2], {{"limit_usd", limit}});
        sync.arrive_and_wait();
        sync.arrive_and_wait();
    }
    sync.arrive_and_wait();
    for (auto& r : readers) r.join();
    for (int t = 0; t < THREADS; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t << " read stale";
}

// What a reader sees after charges must be what a read in a section sees, also when other commits
// come before or after a charge's, and when the charge starts the log afresh.
TEST_F(StoreTest, SnapshotReadsAfterChargesMatchLockedReads) {
    struct Case {
        const char* name;
        std::function<void(const std::string& id, RawDb& raw)> steps;
    };
    auto charge = [](const std::string& id, double cost) {
        ASSERT_FALSE(submit(test::charge(id, cost)).get().error);
    };
    const std::vector<Case> cases = {
        {"one charge", [&](const std::string& id, RawDb&) { charge(id, 0.5); }},
        {"charges read between and not",
         [&](const std::string& id, RawDb&) {
             charge(id, 0.5);
             get_agent(id);
             charge(id, 0.25);
             charge(id, 0.125);
         }},
        {"the warning and the block",
         [&](const std::string& id, RawDb&) {
             charge(id, 8.5);  // past 80 % of 10
             get_agent(id);
             charge(id, 2.0);  // past the limit
         }},
        {"the account cap",
         [&](const std::string& id, RawDb&) {
             set_global_cap(12.0);
             get_settings();
             charge(id, 11.0);
         }},
        {"another program's write after a charge",
         [&](const std::string& id, RawDb& raw) {
             charge(id, 0.5);
             raw.must("UPDATE agents SET data = json_set(data, '$.limit_usd', 3.5)");
         }},
        {"another program's write before a charge",
         [&](const std::string& id, RawDb& raw) {
             // Also of the agent the charge does not touch.
             raw.must("UPDATE agents SET data = json_set(data, '$.limit_usd', 4.5)");
             raw.must(
                 "UPDATE meta SET value = json_set(value, '$.global_limit_usd', 7.0) "
                 "WHERE key = 'settings'");
             charge(id, 0.5);
         }},
        {"this process's own write after a charge",
         [&](const std::string& id, RawDb&) {
             charge(id, 0.5);
             update_agent(id, {{"name", "renamed"}});
         }},
        {"a charge that starts the log afresh",
         [&](const std::string& id, RawDb& raw) {
             charge(id, 0.5);
             get_agent(id);
             get_settings();
             raw.must("PRAGMA wal_checkpoint(PASSIVE)");  // all of the log copied back
             charge(id, 0.25);
         }},
    };
    const std::string other = create_agent("other", "openai", "sk-o", 10)["id"];
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = create_agent("a" + std::to_string(n++), "openai", "sk-k", 10)["id"];
        set_global_cap(0);
        // Kept by this thread's snapshot from here, with an agent that is not charged.
        get_agent(id);
        get_agent(other);
        get_settings();
        RawDb raw(store_.db());
        c.steps(id, raw);
        for (const std::string& agent : {id, other}) {
            const auto locked_agent = detail::locked([&] { return get_agent(agent); });
            ASSERT_TRUE(get_agent(agent));
            ASSERT_TRUE(locked_agent);
            EXPECT_EQ(get_agent(agent)->dump(), locked_agent->dump());
        }
        const json locked_settings = detail::locked([] { return get_settings(); });
        EXPECT_EQ(get_settings().dump(), locked_settings.dump());
        EXPECT_EQ(global_blocked(), detail::locked([] { return global_blocked(); }));
    }
}

// No commit waits for a checkpoint: the checkpointer thread copies the log back, so the log
// stays short however many charges are made.
TEST_F(StoreTest, TheCheckpointerKeepsTheLogShort) {
    auto a = create_agent("a", "openai", "sk", 1e9);
    detail::locked([] {
        detail::Stmt s(detail::section_connection(), "PRAGMA wal_autocheckpoint");
        ASSERT_TRUE(s.step());
        EXPECT_EQ(s.int64(0), 0);  // commits never checkpoint themselves
    });
    const auto before = detail::checkpoints_done();
    fs::path wal = store_.db();
    wal += "-wal";
    std::uintmax_t largest = 0;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 200; ++i) record_request(test::charge(a["id"], 0.01));
        // What a busy machine left for later is done before the next round, as an idle moment
        // of the proxy would let it.
        detail::wait_for_checkpoints();
        detail::request_checkpoint(store_.db().string());
        detail::wait_for_checkpoints();
        largest = std::max(largest, fs::file_size(wal));
    }
    EXPECT_GT(detail::checkpoints_done(), before);
    // 2000 charges write about 20,000 pages (80 MB of log); the log is reused once checkpointed.
    EXPECT_LT(largest, 2u * detail::CHECKPOINT_FRAMES * (4096 + 24));
    EXPECT_EQ(count_logs(), 2000);
}
