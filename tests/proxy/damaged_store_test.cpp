// A store damaged under the real proxy: someone overwrites the live database and its log with
// noise while a tool calls without pause. The proxy must not answer from what it read before the
// damage while other calls fail: once a call has met the damage, the calls after it are answered
// from the store restored from its backup (or refused while that cannot be done), never the two
// in turn. Every call that starts after the restore and is answered is charged there, and the
// next start finds the store as the backup and those charges left it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core_http.hpp"
#include "proxy/metering.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"

using tollvane::json;
namespace fs = std::filesystem;
namespace proxy = tollvane::proxy;
namespace store = tollvane::store;

namespace {

const std::string PLAIN = R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}]})";

/// SQLite's integrity check of the database at `db`, through a connection of the test's own.
std::string integrity(const fs::path& db) {
    sqlite3* con = nullptr;
    sqlite3_open(db.string().c_str(), &con);
    sqlite3_stmt* s = nullptr;
    std::string out = "error";
    if (sqlite3_prepare_v2(con, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    sqlite3_close(con);
    return out;
}

class DamagedStoreTest : public core_test::ProxyTest {
  protected:
    void SetUp() override {
        proxy::mark_metering_ok();
        store::detail::set_backup_interval(std::chrono::seconds(0));  // the test makes its own
        core_test::ProxyTest::SetUp();
    }
    void TearDown() override {
        core_test::ProxyTest::TearDown();
        store::on_restore(nullptr);
        store::detail::wait_for_backups();
        store::detail::set_backup_interval(store::BACKUP_INTERVAL);
        proxy::mark_metering_ok();
    }
};

TEST_F(DamagedStoreTest, OverwrittenLiveFilesNeverAlternateAndTheRestoredStoreIsCharged) {
    const std::string id = make_agent("openai", 1000.0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(chat(id, PLAIN).status, 200u);
    store::detail::make_backup(store_.db());
    std::atomic<int> restores{0};
    store::on_restore([&](const json&) { ++restores; });
    restores = 0;  // a notice of an earlier test that no listener heard comes at once

    std::string runs;  // o: a run of answered calls, f: a run of refused or failed ones
    int answered_since_restore = 0;  // calls answered wholly after the last restore
    std::thread tool([&] {
        int epoch = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (std::chrono::steady_clock::now() < end) {
            const int before = restores.load();
            const auto r = chat(id, PLAIN);
            const int after = restores.load();
            const char outcome = r.status == 200u ? 'o' : 'f';
            if (runs.empty() || runs.back() != outcome) runs += outcome;
            if (after != epoch) {
                epoch = after;
                answered_since_restore = 0;
            }
            if (outcome == 'o' && before == after && after > 0) ++answered_since_restore;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const char* suffix : {"", "-wal"})
        tollvane::test::overwrite_with_noise(store_.db().string() + suffix, 5);
    tool.join();
    // Each spell of failures is one damage met and not yet set aside (the two files are
    // overwritten one after the other, and the second may come after the first was restored):
    // no more spells than restores, and one more at most for damage left to the next start.
    // The damage may also go unseen while the proxy runs (every page it reads it has just
    // written again); the next start meets it then.
    const int restores_while_running = restores.load();
    const auto spells = std::count(runs.begin(), runs.end(), 'f');
    EXPECT_LE(spells, restores_while_running + 1) << "calls alternated: " << runs;
    EXPECT_EQ(runs.front(), 'o') << runs;

    server_.reset();
    store::use_config_path(store_.config_json());  // the next start
    // Damage no read has met yet fails the one operation that meets it, whichever that is; the
    // store is restored from the backup for the next.
    const auto once_more = [](auto read) {
        try {
            return read();
        } catch (const store::StoreError&) {
            return read();
        }
    };
    const json agents = once_more([] { return store::list_agents(); });
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["api_key"], "sk-agent-key-0123456789");
    const json entries = once_more([&] { return store::list_logs(id, 100000); });
    // What was answered after the last restore is there, unless the next start restored again.
    const int kept = restores.load() == restores_while_running ? answered_since_restore : 0;
    EXPECT_GE(static_cast<int>(entries.size()), 3 + kept);
    double logged = 0;
    for (const auto& e : entries) logged += e.value("cost", 0.0);
    const double spent =
        once_more([&] { return (*store::get_agent(id))["spent_usd"].get<double>(); });
    EXPECT_NEAR(spent, logged, 1e-6);
    // The next backup checks every page it copied: damage that no read met is met there.
    try {
        store::detail::make_backup(store_.db());
    } catch (const store::StoreError&) {
    }
    once_more([] { return store::list_agents(); });
    // Either the damage was met (and the store restored), or what the proxy wrote since covered
    // every page of the noise.
    if (!store::restore_notice()) {
        EXPECT_EQ(integrity(store_.db()), "ok") << "damage left unseen";
    }
}

}  // namespace
