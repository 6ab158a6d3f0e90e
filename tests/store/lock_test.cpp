// The store lock's transactions and the state document's load and save.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "charge.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_fixture.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;
using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::StoreTest;
using tollvane::test::TempStore;

namespace {

std::string agent_count(RawDb& raw) {
    return raw.value("SELECT count(*) FROM agents");
}

}  // namespace

// A section entered while the same thread already holds one joins it, so just the outermost end
// commits. Callers can therefore group several store operations into one all-or-nothing change.
TEST_F(StoreTest, NestedOperationsCommitOnceAtTheOutermostEnd) {
    // A store call goes first because the reader below can count agents only in a table that is
    // already committed. Were the table first created inside the section, the query there would
    // not find it.
    get_settings();
    // This is a connection apart from the store's own. SQLite shows it committed data only, so a
    // count of 0 inside the section and 2 after it proves when the commit happens.
    RawDb reader(store_.db());
    detail::locked([&] {
        create_agent("a", "openai", "sk", 5);
        create_agent("b", "openai", "sk", 5);
        // The nested operations joined this section: nothing is committed yet.
        EXPECT_EQ(agent_count(reader), "0");
    });
    EXPECT_EQ(agent_count(reader), "2");
}

// The inner error is caught before it reaches the outer section, which then ends normally and
// commits. A nested section has no rollback of its own: the log row written just before the throw
// is stored too. Code that catches an error from a nested operation must accept whatever that
// operation had already written.
TEST_F(StoreTest, NestedErrorCaughtInsideIsKept) {
    detail::locked([&] {
        create_agent("a", "openai", "sk", 5);
        try {
            detail::locked([] {
                add_log("a", "m", 0, 0.0);
                throw StoreError("inner", -1);
            });
        } catch (const StoreError&) {
        }
    });
    EXPECT_EQ(list_agents().size(), 1u);
    EXPECT_EQ(count_logs(), 1);
}

// Here the exception leaves the outermost section, so everything done in it is rolled back and the
// exception still reaches the caller.
TEST_F(StoreTest, ErrorEndingTheSectionLeavesNothing) {
    EXPECT_THROW(detail::locked([] {
                     create_agent("a", "openai", "sk", 5);
                     // The charge names an agent that does not exist, yet it would still add a log
                     // row and 1.0 to the account's spend. The checks below thus cover three kinds
                     // of data: agents, logs and settings.
                     record_request(test::charge("x", 1.0));
                     throw std::runtime_error("boom");
                 }),
                 std::runtime_error);
    EXPECT_TRUE(list_agents().empty());
    EXPECT_EQ(count_logs(), 0);
    EXPECT_EQ(get_settings()["global_spent_usd"], 0.0);
}

TEST_F(StoreTest, FailedEntryLeavesTheLockFree) {
    create_agent("a", "openai", "sk", 5);
    // A regular file stands where the config path needs a folder, so entering the lock fails
    // before any operation can run.
    std::ofstream(store_.dir() / "blocker") << "x";
    use_config_path(store_.dir() / "blocker" / "config.json");  // its folder cannot be made
    EXPECT_THROW(list_agents(), StoreError);
    // The second call must fail with the same error as the first; a lock still held after the
    // first failure could turn this call into a nested one or make it wait.
    EXPECT_THROW(get_settings(), StoreError);
    use_config_path(store_.config_json());
    // Another thread enters at once, and so does this one.
    std::size_t seen = 0;
    // The check needs another thread, since a lock leaked by this thread might simply be
    // re-entered by it. A leaked lock would leave the new thread waiting and the join would not
    // return. Joining first also makes it sound to read `seen` afterwards.
    std::thread([&] { seen = list_agents().size(); }).join();
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(list_agents().size(), 1u);
}

// The loaded document keeps `logs` as an empty array even though a log row exists, so a load does
// not grow with the log. Rows of the meta table become top-level members, including ones the
// default document lacks, such as `pricing_version`, present here after the pricing was saved.
TEST_F(StoreTest, LoadCarriesNoLogAndEveryMetaRow) {
    add_log("a", "m", 1, 0.0);
    save_custom_pricing({{"m", {1, 2}}});
    json doc = detail::locked([] { return detail::load(); });
    EXPECT_TRUE(doc["logs"].empty());
    EXPECT_EQ(doc["pricing_version"], 1);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    // The comparison is ordered: the members must come out in this sequence, with the extra meta
    // row after the four standard ones.
    EXPECT_EQ(keys, (std::vector<std::string>{"agents", "logs", "custom_pricing", "settings",
                                              "pricing_version"}));
    // Comparing the dumped text pins what a comparison of values would let through: member order,
    // and 0.0 written as a float and not as 0.
    EXPECT_EQ(default_config().dump(),
              R"({"agents":[],"logs":[],"custom_pricing":{},"settings":{"global_limit_usd":null,)"
              R"("global_period":"monthly","global_spent_usd":0.0,"global_period_started_at":null,)"
              R"("global_warned_high":false}})");
}

TEST_F(StoreTest, RowsThatDoNotParseAreSkipped) {
    create_agent("good", "openai", "sk", 5);
    {
        RawDb raw(store_.db());
        // Both rows are damaged in ways SQLite accepts, since the columns hold plain text; the
        // error appears only when the store parses them. Bad settings fall back to the defaults,
        // and a bad agent is treated as absent, without failing the call or hiding the good agent.
        raw.must("INSERT OR REPLACE INTO meta VALUES ('settings', '{not json')");
        raw.must("INSERT INTO agents VALUES ('broken', 5, '{\"id\": \"broken\", ')");
    }
    auto s = get_settings();
    EXPECT_TRUE(s["global_limit_usd"].is_null());
    EXPECT_EQ(s["global_period"], "monthly");
    EXPECT_FALSE(s["global_period_started_at"].is_null());  // stamped and saved over the bad row
    auto agents = list_agents();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["name"], "good");
    EXPECT_FALSE(get_agent("broken").has_value());
}

// Positions run from 0 without gaps. The agents start as a=0, b=1, c=2; deleting b leaves a=0 and
// moves c from 2 to 1. The log row of b stays, because deleting an agent does not delete its
// history.
TEST_F(StoreTest, SaveRewritesPositionsAndDropsRemovedAgents) {
    auto a = create_agent("a", "openai", "sk", 5);
    auto b = create_agent("b", "openai", "sk", 5);
    auto c = create_agent("c", "openai", "sk", 5);
    add_log(b["id"], "m", 0, 0.0);
    EXPECT_TRUE(delete_agent(b["id"]));
    RawDb raw(store_.db());
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(raw.rows("SELECT json_extract(data, '$.name'), pos FROM agents ORDER BY pos"),
              (Rows{{"a", "0"}, {"c", "1"}}));
    EXPECT_EQ(count_logs(b["id"].get<std::string>()), 1);
}

TEST_F(StoreTest, ProbeWriteChangesNoStoredValue) {
    create_agent("a", "openai", "sk-probe", 5);
    set_global_cap(10);
    save_custom_pricing({{"m", {1, 2}}});
    RawDb raw(store_.db());
    // Each query folds a whole table into one string, ordered by key or id so that the text is
    // repeatable. Comparing the strings before and after then catches a change in any row.
    const std::string all =
        "SELECT group_concat(x, ';') FROM (SELECT key || '=' || value AS x FROM meta ORDER BY key)";
    const std::string agents =
        "SELECT group_concat(x, ';') FROM (SELECT id || pos || data AS x FROM agents ORDER BY id)";
    // One real charge comes first so that the log has a row and SQLite's AUTOINCREMENT counter has
    // an entry to compare. The counter matters because a probe that used up ids would leave gaps
    // in the log.
    record_request(test::charge("nobody", 0.25));
    const std::string logs = "SELECT count(*) || ':' || max(id) FROM logs";
    const std::string sequence = "SELECT seq FROM sqlite_sequence WHERE name = 'logs'";
    std::string meta_before = raw.value(all), agents_before = raw.value(agents);
    std::string logs_before = raw.value(logs), sequence_before = raw.value(sequence);
    probe_write();
    EXPECT_EQ(raw.value(all), meta_before);
    EXPECT_EQ(raw.value(agents), agents_before);
    EXPECT_EQ(raw.value(logs), logs_before);
    EXPECT_EQ(raw.value(sequence), sequence_before);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
    // The next charge takes the id the probe's rolled-back row had.
    record_request(test::charge("nobody", 0.25));
    EXPECT_EQ(raw.value("SELECT max(id) FROM logs"), "2");
}

// The probe must need the new space a charge needs: rewriting unchanged rows writes nothing, so
// it would pass on a full disk. It writes its pages into the write-ahead log and rolls back, which
// leaves the log file that much longer for the charges after it.
TEST_F(StoreTest, ProbeWriteMakesRoomInTheLogThatTheNextChargesReuse) {
    auto a = create_agent("a", "openai", "sk", 5);
    RawDb raw(store_.db());
    ASSERT_EQ(raw.value("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    fs::path wal = store_.db();
    // `+=` appends to the file name itself, as SQLite names its log; `/` would add a path
    // component instead.
    wal += "-wal";
    ASSERT_EQ(fs::file_size(wal), 0u);
    probe_write();
    const auto after_probe = fs::file_size(wal);
    // That is more than 819200 bytes. The five charges below must fit into this space, which shows
    // as a file size that does not change.
    EXPECT_GT(after_probe, 200u * 4096);
    for (int i = 0; i < 5; ++i) record_request(test::charge(a["id"], 0.01));
    EXPECT_EQ(fs::file_size(wal), after_probe);
    EXPECT_EQ(count_logs(), 5);
}

TEST_F(StoreTest, EnsureChargeRoomProbesOnlyWhenTheLogIsShortOfRoom) {
    auto a = create_agent("a", "openai", "sk", 5);
    RawDb raw(store_.db());
    ASSERT_EQ(raw.value("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    // The trigger serves as a detector: a probe inserts into the log table and so fails while the
    // trigger exists, whereas a call that decides no probe is needed returns normally.
    const std::string fail =
        "CREATE TRIGGER no_logs BEFORE INSERT ON logs BEGIN SELECT RAISE(ABORT, 'no'); END";
    raw.must(fail);
    EXPECT_THROW(ensure_charge_room(), StoreError);  // an empty log has no room: it probes
    raw.must("DROP TRIGGER no_logs");
    // With the trigger gone this call can probe, and the space it leaves in the log is what lets
    // the next call skip the write.
    ensure_charge_room();
    raw.must(fail);
    // Room was made: no write is needed, so the broken table goes unnoticed until a probe.
    ensure_charge_room();
    EXPECT_THROW(probe_write(), StoreError);
    raw.must("DROP TRIGGER no_logs");
}

// What the log has room for is known only from a probe of this process, whatever the log file
// holds: a store that cannot be written shuts the gate at the first costly call. The charges after
// the probe use its room up, without new space, and the gate then asks for a new probe.
TEST_F(StoreTest, ChargeRoomComesFromAProbeAndTheChargesUseItUp) {
    TempStore other;  // a store this process never probed, its log full of room
    use_config_path(other.config_json());
    const std::string id = create_agent("b", "openai", "sk", 1000)["id"];
    {
        RawDb raw(other.db());
        raw.must("CREATE TABLE pad(x); INSERT INTO pad VALUES(zeroblob(2000000))");
        raw.must("DELETE FROM pad");
        raw.must("PRAGMA wal_checkpoint(PASSIVE)");
    }
    EXPECT_FALSE(has_charge_room()) << "no probe of this process yet";
    probe_write();
    ASSERT_TRUE(has_charge_room());

    fs::path wal = other.db();
    wal += "-wal";
    RawDb raw(other.db());
    ASSERT_EQ(raw.value("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    EXPECT_FALSE(has_charge_room()) << "the log was emptied under it";
    probe_write();
    const auto size = fs::file_size(wal);
    int charges = 0;
    for (; has_charge_room() && charges < 1000; ++charges) record_request(test::charge(id, 0.01));
    EXPECT_GT(charges, 3);
    EXPECT_LT(charges, 1000);
    EXPECT_EQ(fs::file_size(wal), size) << "a charge let through needed new space";
    ensure_charge_room();
    EXPECT_TRUE(has_charge_room());
    EXPECT_GT(fs::file_size(wal), size);
    EXPECT_EQ(count_logs(), charges);
    use_config_path(store_.config_json());
}

TEST_F(StoreTest, ProviderKeysAreNeverStoredInClear) {
    const std::string secret = "sk-live-0123456789abcdef";
    auto a = create_agent("a", "openai", secret, 5);
    // The key is replaced as well as created, so both ways of writing it are covered. The new key
    // starts with the old one, so a single search for `secret` below finds either.
    update_agent(a["id"], {{"api_key", secret + "-rotated"}});
    record_request(test::charge(a["id"], 0.5));
    EXPECT_EQ(get_agent(a["id"])->at("api_key"), secret + "-rotated");
    EXPECT_EQ(list_agents()[0]["api_key"], secret + "-rotated");
    {
        RawDb raw(store_.db());
        std::string data = raw.value("SELECT data FROM agents");
        EXPECT_EQ(data.find(secret), std::string::npos);
#ifdef _WIN32
        EXPECT_NE(data.find("\"api_key\":\"tvdpapi1:"), std::string::npos);
#else
        EXPECT_NE(data.find("\"api_key\":\"tvenc1:"), std::string::npos);
#endif
        // The checkpoint brings the latest pages into the database file, so the raw byte scan
        // below sees what was written last.
        raw.must("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Neither the database nor its log holds the key in any form a reader could pick out.
    for (const char* name : {"config.db", "config.db-wal"}) {
        std::ifstream in(store_.dir() / name, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Searching for just the start of the key also catches a copy that was cut short or split.
        EXPECT_EQ(bytes.find("sk-live-0123"), std::string::npos) << name;
    }
#ifdef _WIN32
    // DPAPI keeps its key with the user's profile: no key file beside the store.
    EXPECT_FALSE(std::filesystem::exists(store_.dir() / "master.key"));
#else
    struct stat st {};
    ASSERT_EQ(::stat((store_.dir() / "master.key").c_str(), &st), 0);
    // The mask drops the file-type bits. What remains must be read and write for the owner and
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
#endif
}

TEST_F(StoreTest, KeyStoredInClearByAnOlderVersionIsProtectedByTheNextSave) {
    get_settings();
    {
        RawDb raw(store_.db());
        raw.must(
            R"(INSERT INTO agents VALUES ('old', 0, '{"id":"old","name":"n","api_key":"sk-old-clear","limit_usd":5,"spent_usd":0.0,"status":"active","period":"total"}'))");
    }
    // Reading accepts a key without a protection prefix and returns it as it is. The read does not
    // rewrite the row, so the clear text is still there until a save.
    EXPECT_EQ(get_agent("old")->at("api_key"), "sk-old-clear");
    RawDb raw(store_.db());
    EXPECT_NE(raw.value("SELECT data FROM agents").find("sk-old-clear"), std::string::npos);
    // Only the name changes, but the save writes the whole agent row and protects the key on the
    // way.
    update_agent("old", {{"name", "renamed"}});
    std::string data = raw.value("SELECT data FROM agents");
    EXPECT_EQ(data.find("sk-old-clear"), std::string::npos);
    EXPECT_EQ(get_agent("old")->at("api_key"), "sk-old-clear");
}

TEST_F(StoreTest, ChargeProtectsTheChargedAgentsKeyInClear) {
    get_settings();
    {
        RawDb raw(store_.db());
        raw.must(
            R"(INSERT INTO agents VALUES ('old', 0, '{"id":"old","name":"n","api_key":"sk-old-clear","limit_usd":5,"spent_usd":0.0,"status":"active","period":"total"}'))");
    }
    // A charge with a cost rewrites the agent's row to add the spend, and that write must protect
    // the key as well. Otherwise an agent that is charged but never edited would keep its key in
    // clear.
    record_request(test::charge("old", 1.0));
    RawDb raw(store_.db());
    EXPECT_EQ(raw.value("SELECT data FROM agents").find("sk-old-clear"), std::string::npos);
    auto a = *get_agent("old");
    EXPECT_EQ(a["api_key"], "sk-old-clear");
    EXPECT_EQ(a["spent_usd"], 1.0);
}

// A real full disk: the worker charges under a small file-size limit until a write fails.
TEST_F(StoreTest, FullDiskFailsTheChargeAndStoresNothingOfIt) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no per-process file-size limit to fill the disk with";
#endif
    auto a = create_agent("a", "openai", "sk", 1000000);
    // The limit applies to a whole process, so the charges run in a child; set here, it would also
    // hit the files the test itself writes. The child reports its results as pairs of name and
    // value.
    auto [rc, out] =
        test::run_worker({store_.config_json().string(), "full-disk", a["id"].get<std::string>()});
    ASSERT_EQ(rc, 0) << out;
    std::map<std::string, std::string> r;
    {
        std::istringstream in(out);
        std::string k, v;
        while (in >> k >> v) r[k] = v;
    }
    int charged = std::stoi(r["charged"]);
    EXPECT_GT(charged, 0);
    int code = std::stoi(r["error_code"]);
    // SQLite may report the refused write either as a full disk or as an I/O error, so both codes
    // are accepted.
    EXPECT_TRUE(code == SQLITE_FULL || code == SQLITE_IOERR) << code;
    // A probe needs the new space a charge needs, so it fails as long as the limit holds.
    EXPECT_EQ(r["probe_failed"], "1");
    EXPECT_EQ(r["probe_ok_after"], "1");
    // Every charge that succeeded is there, and nothing of the failed one.
    EXPECT_EQ(std::stoi(r["logs_added"]), charged);
    EXPECT_DOUBLE_EQ(std::stod(r["spent_added"]), 0.5 * charged);
    EXPECT_EQ(count_logs(), charged);
    // Exact comparison works here because multiples of 0.5 have exact binary values: 7 charges
    // give precisely 3.5.
    EXPECT_EQ(get_agent(a["id"])->at("spent_usd"), 0.5 * charged);
    EXPECT_EQ(get_settings()["global_spent_usd"], 0.5 * charged);
}
