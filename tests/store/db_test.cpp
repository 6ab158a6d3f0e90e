// Store location, schema as a file format, in-place upgrade, legacy import and file modes.
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/location.hpp"
#include "store/storage.hpp"
#include "store_files.hpp"
#include "store_fixture.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;
using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::RawDb;
using tollvane::test::read_file;
using tollvane::test::StoreTest;
using tollvane::test::TempStore;
using tollvane::test::write_file;

namespace {

#ifdef _WIN32
// Windows has no POSIX file modes; the store's folder lies in the user's own profile, closed to
// other users by its access list.
#define SKIP_WITHOUT_FILE_MODES() GTEST_SKIP() << "no POSIX file modes on Windows"
#else
// Expands to an expression with no effect, so a test can call the macro as a statement with its
// own semicolon on either platform.
#define SKIP_WITHOUT_FILE_MODES() static_cast<void>(0)
#endif

// A file that cannot be examined yields 07777. The normal result is masked to 0777, so the failure
// value can equal no expected mode and the comparison in the test fails instead of passing by
// chance.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.string().c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

/// Sets the process's umask for the scope: the usual 022, under which files come out readable
/// by everyone unless the store sees to it.
class Umask {
  public:
    // umask() returns the mask it replaces, so one call both sets the new mask and captures the
    // one the destructor puts back. The mask belongs to the whole process, threads included.
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

  private:
    mode_t old_;
};

}  // namespace

// ---- location ----

TEST(StoreLocation, PlatformFolders) {
    struct Case {
        detail::Platform platform;
        std::optional<std::string> appdata;
        fs::path expected;
    };
    // An empty appdata counts the same as an absent one and falls back to the home folder. On the
    // last platform the value is ignored even when it is set.
    const Case cases[] = {
        {detail::Platform::windows, std::string("/users/ann/AppData/Roaming"),
         "/users/ann/AppData/Roaming/Tollvane"},
        {detail::Platform::windows, std::string(""), "/home/ann/Tollvane"},
        {detail::Platform::windows, std::nullopt, "/home/ann/Tollvane"},
        {detail::Platform::macos, std::nullopt, "/home/ann/Library/Application Support/Tollvane"},
        {detail::Platform::other, std::string("/ignored"), "/home/ann/.config/tollvane"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::platform_store_dir(c.platform, c.appdata, "/home/ann"), c.expected);
}

TEST(StoreLocation, PackagedCopiesLegacyFileFromExecutableFolderOnce) {
    TempStore t;
    fs::path exe = t.dir() / "bin", wanted = t.dir() / "home" / ".config" / "tollvane";
    fs::create_directories(exe);
    write_file(exe / "config.json", R"({"agents": []})");
    // Mode 0640 and a modification time two days back are both unlike what a freshly written file
    // would get, so the checks below can tell a copy that carries them over from one that merely
    // copies the bytes.
    fs::permissions(exe / "config.json", fs::perms(0640));
    auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(exe / "config.json", old_time);

    EXPECT_EQ(detail::settle_packaged_dir(wanted, exe), wanted);
    ASSERT_TRUE(fs::exists(wanted / "config.json"));
    EXPECT_EQ(read_file(wanted / "config.json"), R"({"agents": []})");
#ifndef _WIN32
    EXPECT_EQ(fs::status(wanted / "config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    EXPECT_EQ(fs::last_write_time(wanted / "config.json"),
              fs::last_write_time(exe / "config.json"));
    EXPECT_TRUE(exe / "config.json" != wanted / "config.json" && fs::exists(exe / "config.json"));

    // A store folder that has its own config.json keeps it.
    write_file(exe / "config.json", R"({"agents": [{"id": "other"}]})");
    // The source now differs from the copy, so a second copy would show up as the agent "other" in
    // the wanted folder.
    detail::settle_packaged_dir(wanted, exe);
    EXPECT_EQ(read_file(wanted / "config.json"), R"({"agents": []})");
}

TEST(StoreLocation, PackagedFolderIsItsOwnersAlone) {
    // GTEST_SKIP() returns from the function it stands in, so the macro has to be used directly in
    // the test body and before the mode checks.
    SKIP_WITHOUT_FILE_MODES();
    Umask umask(022);
    TempStore t;
    const fs::path wanted = t.dir() / "home" / ".config" / "tollvane";
    EXPECT_EQ(detail::settle_packaged_dir(wanted, t.dir()), wanted);
    EXPECT_EQ(mode_of(wanted), 0700);
    // The parent is created under umask 022, so 0777 becomes 0755: the tightening to 0700 must not
    // spread to folders above the store's own.
    EXPECT_EQ(mode_of(wanted.parent_path()), 0755);  // only Tollvane's own folder
    fs::permissions(wanted, fs::perms(0755));        // as an earlier version left it
    detail::settle_packaged_dir(wanted, t.dir());
    EXPECT_EQ(mode_of(wanted), 0700);
}

TEST(StoreLocation, PackagedFallsBackToExecutableFolder) {
    TempStore t;
    // No folder can be created beneath a regular file, whatever rights the user running the test
    // has, so this forces the fallback without relying on permissions.
    write_file(t.dir() / "blocker", "a file where a folder should go");
    EXPECT_EQ(detail::settle_packaged_dir(t.dir() / "blocker" / "tollvane", t.dir()), t.dir());
}

// A final ".json" is replaced by ".db"; any other name gets ".db" appended. The match is
// case-sensitive and looks at the end alone, so "config.json.bak" and "data.JSON" keep their full
// names.
TEST(StoreLocation, DatabasePathFollowsConfigPath) {
    TempStore t;
    const std::pair<std::string, std::string> cases[] = {
        {"config.json", "config.db"},
        {"store", "store.db"},
        {"config.json.bak", "config.json.bak.db"},
        {"data.JSON", "data.JSON.db"},
    };
    for (const auto& [legacy, db] : cases) {
        use_config_path(t.dir() / legacy);
        EXPECT_EQ(config_path(), t.dir() / legacy);
        EXPECT_EQ(db_path(), t.dir() / db);
        // Reading the settings opens the store, which creates the database file that the next
        // check looks for.
        get_settings();
        EXPECT_TRUE(fs::exists(t.dir() / db)) << db;
    }
}

TEST(StoreLocation, StoreDirEnvironmentVariableWins) {
    TempStore t;
    // config_dir() is resolved once per process, so the variable is checked in a fresh process.
    struct StoreDir {
        // The variable is set in this process and inherited by the worker started while the object
        // lives, so the object must be built before run_worker().
        explicit StoreDir(const fs::path& dir) {
            ::setenv("TOLLVANE_STORE_DIR", dir.string().c_str(), 1);
        }
        ~StoreDir() { ::unsetenv("TOLLVANE_STORE_DIR"); }
    };
    fs::path dir = t.dir() / "portable";
    {
        StoreDir env(dir);
        auto [rc, out] = test::run_worker({"-", "print-dir"});
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, dir.string() + "\n");
    }
    EXPECT_TRUE(fs::is_directory(dir));
    // A folder the user named that is already there keeps its mode; the files in it are private.
    fs::path shared = t.dir() / "shared";
    fs::create_directory(shared);
    // The mode is set explicitly because the one create_directory() gives depends on the umask the
    // tests run under.
    fs::permissions(shared, fs::perms(0755));
    {
        StoreDir env(shared);
        // Creating an agent makes the worker write to the store, so config.db exists in the named
        // folder and its mode can be checked.
        EXPECT_EQ(test::run_worker({"-", "create-agent"}).first, 0);
    }
    EXPECT_TRUE(fs::exists(shared / "config.db"));
#ifndef _WIN32
    EXPECT_EQ(mode_of(dir), 0700);  // a folder Tollvane creates is private
    EXPECT_EQ(mode_of(shared), 0755);
    EXPECT_EQ(mode_of(shared / "config.db"), 0600);
#endif
}

// ---- schema ----

TEST_F(StoreTest, SchemaIsTheFileFormat) {
    get_settings();
    RawDb raw(store_.db());
    // Each row gives name, type, not-null flag and position in the primary key. "notnull" is
    // quoted because it is also an SQLite keyword.
    auto columns = [&](const std::string& table) {
        return raw.rows("SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table +
                        "') ORDER BY cid");
    };
    using Rows = std::vector<std::vector<std::string>>;
    // The key column reports 0 for not-null although it is the primary key: SQLite does not imply
    // NOT NULL for a TEXT primary key.
    EXPECT_EQ(columns("meta"), (Rows{{"key", "TEXT", "0", "1"}, {"value", "TEXT", "1", "0"}}));
    EXPECT_EQ(
        columns("agents"),
        (Rows{{"id", "TEXT", "0", "1"}, {"pos", "INTEGER", "0", "0"}, {"data", "TEXT", "1", "0"}}));
    EXPECT_EQ(columns("logs"), (Rows{{"id", "INTEGER", "0", "1"},
                                     {"agent_id", "TEXT", "0", "0"},
                                     {"timestamp", "TEXT", "0", "0"},
                                     {"data", "TEXT", "1", "0"},
                                     {"model", "TEXT", "0", "0"},
                                     {"cost", "REAL", "0", "0"},
                                     {"status", "TEXT", "0", "0"},
                                     {"pricing", "TEXT", "0", "0"}}));
    EXPECT_NE(raw.value("SELECT sql FROM sqlite_master WHERE name = 'logs'").find("AUTOINCREMENT"),
              std::string::npos);

    // key = 1 drops the rowid column that SQLite appends to an index. An indexed expression has no
    // column name, so coalesce gives it the marker '<expr>'.
    auto keys = [&](const std::string& index) {
        return raw.rows("SELECT coalesce(name, '<expr>'), desc FROM pragma_index_xinfo('" + index +
                        "') WHERE key = 1 ORDER BY seqno");
    };
    // The second field is the descending flag: within one agent the index runs from the highest
    // log id to the lowest.
    EXPECT_EQ(keys("logs_agent"), (Rows{{"agent_id", "0"}, {"id", "1"}}));
    EXPECT_EQ(keys("logs_day"), (Rows{{"<expr>", "0"}}));
    // The expression is compared as text because SQLite uses an expression index just for queries
    // that contain the same expression. A query written with another form of it would scan the
    // table.
    EXPECT_NE(raw.value("SELECT sql FROM sqlite_master WHERE name = 'logs_day'")
                  .find("substr(timestamp,1,10)"),
              std::string::npos);
    EXPECT_EQ(keys("logs_model"), (Rows{{"model", "0"}}));
    EXPECT_EQ(keys("logs_pricing"), (Rows{{"pricing", "0"}}));
    EXPECT_EQ(keys("logs_status"), (Rows{{"status", "0"}}));
    // WAL mode is recorded in the database file itself, so this separate connection sees what the
    // store set.
    EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, ConnectionSettings) {
    // The synchronous level and the two limits belong to a connection, not to the file, so they
    // are read through the store's own connection; a RawDb would report its own values.
    detail::locked([] {
        auto& con = detail::section_connection();
        auto pragma = [&](const char* sql) {
            detail::Stmt s(con, sql);
            EXPECT_TRUE(s.step());
            // The text is copied into a string before the statement goes out of scope, since
            // SQLite's column text does not outlive its statement.
            return std::string(s.text(0));
        };
        EXPECT_EQ(pragma("PRAGMA synchronous"), "1");  // NORMAL
        EXPECT_EQ(pragma("PRAGMA busy_timeout"), "30000");
        EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
        EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint"), "0");  // the checkpointer's work
        EXPECT_FALSE(sqlite3_get_autocommit(con.handle()));   // inside the section's transaction
    });
}

TEST_F(StoreTest, OneConnectionPerThread) {
    const detail::Connection* mine = nullptr;
    const detail::Connection* again = nullptr;
    const detail::Connection* other = nullptr;
    detail::locked([&] { mine = &detail::section_connection(); });
    detail::locked([&] { again = &detail::section_connection(); });
    // Joining at once makes the thread's write to `other` visible here. This thread's connection
    // still exists meanwhile, so the two addresses cannot coincide through reuse.
    std::thread([&] { detail::locked([&] { other = &detail::section_connection(); }); }).join();
    EXPECT_EQ(mine, again);
    EXPECT_NE(mine, other);
}

// ---- opening while another connection writes ----

/// Connections opened while it lives give up on a lock held elsewhere after a moment, with
/// SQLITE_BUSY, instead of after 30 s.
class ShortBusyTimeout {
  public:
    ShortBusyTimeout() { detail::set_busy_timeout(std::chrono::milliseconds(200)); }
    ~ShortBusyTimeout() { detail::set_busy_timeout(std::chrono::seconds(30)); }
    ShortBusyTimeout(const ShortBusyTimeout&) = delete;
    ShortBusyTimeout& operator=(const ShortBusyTimeout&) = delete;
};

/// Holds the store's write lock (BEGIN IMMEDIATE) from another connection of this process or
/// from the other process, until it is destroyed.
class WriteLockHolder {
  public:
    // Whichever way the lock is taken, it is held when the constructor returns: BEGIN IMMEDIATE
    // has succeeded here, or the worker has reported "held". Without waiting for that line, the
    // test could open the store before the lock is there.
    WriteLockHolder(const TempStore& store, bool other_process) : go_(store.dir() / "go") {
        if (other_process) {
            worker_.emplace(
                std::vector<std::string>{store.config_json().string(), "hold-until", go_.string()});
            EXPECT_EQ(worker_->read_line(), "held");
        } else {
            raw_.emplace(store.db());
            raw_->must("BEGIN IMMEDIATE");
        }
    }
    // The worker is released by creating the file it was told to wait for, and its exit is awaited
    // so that the lock is gone when the destructor returns. The file is removed last; otherwise a
    // later holder on the same store would find its signal already given.
    ~WriteLockHolder() {
        if (raw_) raw_->must("ROLLBACK");
        if (worker_) {
            write_file(go_, "");
            EXPECT_EQ(worker_->wait(), 0);
            fs::remove(go_);
        }
    }
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;

  private:
    fs::path go_;
    // One of these two is filled, according to other_process, and the destructor uses that to
    // choose how to let go.
    std::optional<RawDb> raw_;
    std::optional<test::Worker> worker_;
};

/// What a thread of its own meets as it opens its connections and reads the agent `id` without
/// a write transaction: the store's error code (0 when it opened), and whether it read the agent.
struct Opened {
    int error = 0;
    bool read = false;
};
// A fresh thread has no connection yet, so each call goes through the whole opening again. The
// join means the result is complete before it is returned.
Opened open_on_a_new_thread(const std::string& id) {
    Opened opened;
    std::thread([&] {
        try {
            detail::read_db();  // the thread's connection, checked, then its read connection
            const auto agent = detail::snapshot_agent(id);
            // Both layers of the result are tested before the id is read, so an agent that is
            // absent leaves `read` false instead of dereferencing nothing.
            opened.read = agent && *agent && (**agent)["id"] == id;
        } catch (const StoreError& e) {
            // Only a StoreError is turned into a result. Any other exception would leave the
            // thread function and end the test program.
            opened.error = e.code();
        }
    }).join();
    return opened;
}

// A store whose tables are all there opens and is read while another connection writes: opening
// only reads (the journal mode, the schema), and waits for no write under way.
TEST_F(StoreTest, OpeningWaitsForNoWriteUnderWayOnAFileWithTheWholeSchema) {
    // The agent is created before the holder takes the lock, which gives the file its whole schema
    // and a row to read.
    const std::string id = create_agent("a", "openai", "sk", 5)["id"];
    // Should opening need the write lock after all, it fails here with SQLITE_BUSY after 200 ms
    // instead of stalling the test for 30 s.
    ShortBusyTimeout short_wait;
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "held by the other process" : "held in this process");
        WriteLockHolder holder(store_, other_process);
        const Opened opened = open_on_a_new_thread(id);
        EXPECT_EQ(opened.error, 0);
        EXPECT_TRUE(opened.read);
    }
}

// A file that lacks part of the schema (a new one, an earlier version's) is completed under the
// write lock, as ever: while another connection writes, opening it waits, and fails when that
// write outlasts the busy time-out; afterwards it opens, completed, and upgraded.
TEST(StoreOpening, AFileThatLacksPartOfTheSchemaWaitsForTheWriteLock) {
    struct Case {
        const char* what;
        const char* sql;  // what the file holds before
    };
    const Case cases[] = {
        {"an empty file", ""},
        {"an earlier version's file",
         "PRAGMA journal_mode=WAL;"
         "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
         "CREATE TABLE agents (id TEXT PRIMARY KEY, pos INTEGER, data TEXT NOT NULL);"
         "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT, "
         "timestamp TEXT, data TEXT NOT NULL);"
         R"(INSERT INTO agents VALUES ('a', 0, '{"id": "a", "name": "old"}');)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempStore store;
        // The temporary connection closes at the end of this statement, so it holds nothing open
        // when the store first opens the file.
        RawDb(store.db()).must(c.sql);
        {
            ShortBusyTimeout short_wait;
            // Declared after the time-out, so it is destroyed first: at the end of this block the
            // lock is released, then the 30 s wait is restored.
            WriteLockHolder holder(store, false);
            EXPECT_EQ(open_on_a_new_thread("a").error, SQLITE_BUSY);
        }
        const Opened opened = open_on_a_new_thread("a");
        EXPECT_EQ(opened.error, 0);
        // The empty file opens but has no agent "a", so `read` is false; the earlier version's
        // file has that row, so it must be true after the upgrade.
        EXPECT_EQ(opened.read, *c.sql != '\0');
        RawDb raw(store.db());
        EXPECT_EQ(raw.value("PRAGMA journal_mode"), "wal");
        // Eight columns are the four the older table had (id, agent_id, timestamp, data) plus
        // model, cost, status and pricing.
        EXPECT_EQ(raw.value("SELECT count(*) FROM pragma_table_info('logs')"), "8");
        EXPECT_EQ(raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name "
                            "LIKE 'logs_%'"),
                  "5");
    }
}

// ---- upgrade of older files ----

struct UpgradeCase {
    const char* name;
    // Spliced in directly after the last column of the CREATE statement, so a value that is not
    // empty must begin with a comma.
    const char* extra_columns;  // columns the older file already had
};

class StoreUpgrade : public StoreTest, public ::testing::WithParamInterface<UpgradeCase> {};

TEST_P(StoreUpgrade, AddsAndFillsPromotedColumns) {
    {
        RawDb raw(store_.db());
        // The older layout keeps model, cost, status and pricing inside the JSON in `data`. The
        // rows inserted below name none of the extra columns, so where a column already exists it
        // holds NULL and the upgrade must fill it as well as add the missing ones.
        raw.must(std::string(
                     "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                     "CREATE TABLE agents (id TEXT PRIMARY KEY, pos INTEGER, data TEXT NOT NULL);"
                     "CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT, "
                     "timestamp TEXT, data TEXT NOT NULL") +
                 GetParam().extra_columns + ");");
        raw.must(R"(INSERT INTO meta VALUES ('settings', '{"global_spent_usd": 1.5}'))");
        // The ids have gaps so that renumbering would be noticed. The rows cover a complete entry,
        // one with no cost or pricing, and one whose cost is an explicit null.
        raw.must(R"(INSERT INTO logs(id, agent_id, timestamp, data) VALUES
            (7, 'a', '2025-01-02T03:04:05+00:00', '{"model": "gpt-4o", "cost": 0.25, "status": "success", "pricing": "default"}'),
            (9, 'a', '2025-01-02T03:04:06+00:00', '{"model": "claude", "status": "error"}'),
            (12, 'b', '2025-01-03T00:00:00+00:00', '{"model": "x", "cost": null, "status": "blocked"}'))");
    }
    // The first store call of this test, so this is what opens the older file and upgrades it. The
    // raw connection above was closed by its scope beforehand.
    EXPECT_EQ(count_logs(), 3);
    RawDb raw(store_.db());
    using Rows = std::vector<std::vector<std::string>>;
    EXPECT_EQ(raw.rows("SELECT name FROM pragma_table_info('logs') ORDER BY cid"),
              (Rows{{"id"},
                    {"agent_id"},
                    {"timestamp"},
                    {"data"},
                    {"model"},
                    {"cost"},
                    {"status"},
                    {"pricing"}}));
    // A missing cost and a null cost both become 0.0, while a missing pricing stays NULL.
    EXPECT_EQ(raw.rows("SELECT id, model, cost, status, pricing FROM logs ORDER BY id"),
              (Rows{{"7", "gpt-4o", "0.25", "success", "default"},
                    {"9", "claude", "0.0", "error", "NULL"},
                    {"12", "x", "0.0", "blocked", "NULL"}}));
    EXPECT_EQ(
        raw.value("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'logs_%'"),
        "5");
    // Nothing else about the file changed, and new rows continue after the old ids.
    EXPECT_EQ(get_settings()["global_spent_usd"], 1.5);
    add_log("a", "m", 0, 0.0);
    // The highest old id is 12, so the next one is 13. Counting from the number of rows would give
    // 4.
    EXPECT_EQ(raw.value("SELECT max(id) FROM logs"), "13");
}

// The name of each case becomes part of the test's name, for which GoogleTest accepts only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    OlderFiles, StoreUpgrade,
    ::testing::Values(UpgradeCase{"none", ""}, UpgradeCase{"model_only", ", model TEXT"},
                      UpgradeCase{"model_and_cost", ", model TEXT, cost REAL"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- legacy import ----

constexpr const char* kLegacy = R"({
  "agents": [
    {"id": "a1", "name": "first", "api_key": "sk-first", "limit_usd": 5, "spent_usd": 1.25},
    {"id": "a2", "name": "second", "api_key": "sk-second", "limit_usd": 9}
  ],
  "logs": [
    {"timestamp": "2025-02-01T10:00:00+00:00", "agent_id": "a1", "model": "gpt-4o", "cost": 0.5, "status": "success", "pricing": "default"},
    {"timestamp": "2025-02-01T11:00:00+00:00", "agent_id": "a1", "model": "gpt-4o", "cost": 0.25, "status": "success"},
    {"timestamp": "2025-02-02T09:00:00+00:00", "agent_id": "a2", "model": "claude", "cost": 0, "status": "blocked"}
  ],
  "custom_pricing": {"gpt-4o": [0.001, 0.002]},
  "settings": {"global_limit_usd": 50, "global_period": "monthly", "global_spent_usd": 1.25},
  "something_else": true
})";

TEST_F(StoreTest, ImportsLegacyFileOnce) {
    // The file must be in place before the first store call, because the import happens as that
    // call opens the database.
    write_file(store_.config_json(), kLegacy);
    auto agents = list_agents();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0]["id"], "a1");
    EXPECT_EQ(agents[0]["api_key"], "sk-first");
    EXPECT_EQ(agents[1]["id"], "a2");
    EXPECT_EQ((*get_custom_pricing())["gpt-4o"][1], 0.002);
    EXPECT_EQ(get_settings()["global_limit_usd"], 50);

    RawDb raw(store_.db());
    using Rows = std::vector<std::vector<std::string>>;
    // The position comes from the order of the legacy array, counted from 0.
    EXPECT_EQ(raw.rows("SELECT id, pos FROM agents ORDER BY pos"),
              (Rows{{"a1", "0"}, {"a2", "1"}}));
    // The key reads back as "sk-first" through list_agents() above, yet must not appear in plain
    // text in the stored row.
    EXPECT_EQ(raw.value("SELECT count(*) FROM agents WHERE data LIKE '%sk-first%'"), "0");
    EXPECT_EQ(raw.rows("SELECT agent_id, model, cost, status, pricing FROM logs ORDER BY id"),
              (Rows{{"a1", "gpt-4o", "0.5", "success", "default"},
                    {"a1", "gpt-4o", "0.25", "success", "NULL"},
                    {"a2", "claude", "0.0", "blocked", "NULL"}}));
    // Unknown top-level entries of the legacy file are dropped, not carried into meta.
    EXPECT_EQ(raw.value("SELECT count(*) FROM meta WHERE key = 'something_else'"), "0");
    EXPECT_EQ(raw.value("SELECT count(*) FROM meta WHERE key = 'pricing_version'"), "0");
    // The two entries of 2025-02-01 add up to 0.5 + 0.25 = 0.75.
    EXPECT_EQ(spend_by_day()[0]["cost"], 0.75);
    EXPECT_EQ(read_file(store_.config_json()), kLegacy);

    // Changing the legacy file later imports nothing more.
    write_file(store_.config_json(), R"({"agents": [{"id": "late"}]})");
    // Setting the same path again makes the next call open a new connection, so the decision
    // whether to import is taken afresh. It must come out as no, now that the database has
    // content.
    use_config_path(store_.config_json());
    EXPECT_EQ(list_agents().size(), 2u);
}

// Text that is not JSON at all raises no error: the store opens empty and the file is kept byte
// for byte. Valid JSON of the wrong shape is treated differently and makes the opening throw.
TEST_F(StoreTest, LegacyFileThatDoesNotParseIsLeftAlone) {
    const std::string broken = R"({"agents": [{"id": "a1")";
    write_file(store_.config_json(), broken);
    EXPECT_TRUE(list_agents().empty());
    EXPECT_EQ(count_logs(), 0);
    EXPECT_EQ(read_file(store_.config_json()), broken);
}

TEST_F(StoreTest, NoImportIntoADatabaseInUse) {
    // One row in either meta or agents is enough to mark the database as in use, so each table is
    // tried by itself.
    for (const char* seed : {"INSERT INTO meta VALUES ('settings', '{}')",
                             "INSERT INTO agents VALUES ('x', 0, '{\"id\": \"x\"}')"}) {
        TempStore t;
        {
            RawDb raw(t.db());
            raw.must(
                "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                "CREATE TABLE agents (id TEXT PRIMARY KEY, pos INTEGER, data TEXT NOT NULL)");
            raw.must(seed);
        }
        write_file(t.config_json(), kLegacy);
        // The legacy file has three log entries, so a count of 0 shows that none came across.
        EXPECT_EQ(count_logs(), 0) << seed;
        for (auto& a : list_agents()) EXPECT_NE(a["id"], "a1") << seed;
    }
}

TEST_F(StoreTest, LegacyFileOfWrongShapeRollsBackAndIsTriedAgain) {
    // The second and third texts hold good data ahead of or beside the bad entry, so an import
    // that kept what it had managed so far would leave rows behind.
    const char* wrong[] = {
        R"([1, 2, 3])",
        R"({"settings": {"global_limit_usd": 5}, "agents": [{"name": "no id"}]})",
        R"({"agents": [{"id": "a1"}], "logs": ["not an entry"]})",
        R"({"agents": [{"id": null, "name": "null id"}]})",
    };
    for (const char* text : wrong) {
        write_file(store_.config_json(), text);
        use_config_path(store_.config_json());
        EXPECT_THROW(list_agents(), StoreError) << text;
        RawDb raw(store_.db());
        // The query needs all three tables, so the schema must be there even though the import was
        // undone; the sum is 0 only if each table is empty.
        EXPECT_EQ(raw.value("SELECT (SELECT count(*) FROM meta) + (SELECT count(*) FROM agents) + "
                            "(SELECT count(*) FROM logs)"),
                  "0")
            << text;
    }
    write_file(store_.config_json(), kLegacy);
    EXPECT_EQ(list_agents().size(), 2u);  // the same thread's next connection imports
}

TEST_F(StoreTest, TwoProcessesImportOnce) {
    write_file(store_.config_json(), kLegacy);
    std::vector<std::unique_ptr<test::Worker>> workers;
    // All four workers are started before any is waited for, so that they can meet on the still
    // missing database.
    for (int i = 0; i < 4; ++i)
        workers.push_back(std::make_unique<test::Worker>(
            std::vector<std::string>{store_.config_json().string(), "list-agents"}));
    for (auto& w : workers) {
        EXPECT_EQ(w->wait(), 0);
        EXPECT_EQ(w->output(), "2\n");
    }
    EXPECT_EQ(list_agents().size(), 2u);
    // Log rows get fresh ids, so a second import would not collide on a key but would double them
    // to 6; the count is what reveals it.
    EXPECT_EQ(count_logs(), 3);
}

// ---- file modes ----

// The store holds the spend history and the protected provider keys: nobody but its owner may
// read it, even under the usual umask that leaves new files readable by everyone.
TEST(StoreFiles, ANewStoreIsItsOwnersAlone) {
    SKIP_WITHOUT_FILE_MODES();
    Umask umask(022);
    TempStore t;
    const fs::path dir = t.dir() / "new-store";
    // The folder does not exist yet, so the store has to create it, and with it the mode checked
    // below.
    use_config_path(dir / "config.json");
    create_agent("a", "openai", "sk-a", 5);
    EXPECT_EQ(mode_of(dir), 0700);
    // The -wal and -shm files exist while a connection is open, so they are checked before the
    // path is changed at the end of the test.
    for (const char* name : {"config.db", "config.db-wal", "config.db-shm"})
        EXPECT_EQ(mode_of(dir / name), 0600) << name;
    // The key file is checked only where the store made one.
    if (fs::exists(dir / "master.key")) {
        EXPECT_EQ(mode_of(dir / "master.key"), 0600);
    }
    use_config_path(t.config_json());
}

TEST_F(StoreTest, AnEarlierStoresFilesAreClosedToOthersWhenOpened) {
    SKIP_WITHOUT_FILE_MODES();
    Umask umask(022);
    create_agent("a", "openai", "sk-a", 5);
    // This file is no part of the database, so it shows that opening also tightens leftovers lying
    // beside it.
    const fs::path parked = store_.dir() / "config.json.corrupt-20250301-140509";
    write_file(parked, "parked");
    std::vector<fs::path> files = {store_.db(), parked};
    for (const char* suffix : {"-wal", "-shm"}) files.push_back(store_.db().string() + suffix);
    if (fs::exists(store_.dir() / "master.key")) files.push_back(store_.dir() / "master.key");
    // Everything is loosened to 0644 after the store has made it, to stand for files written
    // without regard to modes.
    for (const auto& f : files) fs::permissions(f, fs::perms(0644));
    fs::permissions(store_.dir(), fs::perms(0755));

    use_config_path(store_.config_json());  // a new connection, as at the next start
    EXPECT_EQ(list_agents().size(), 1u);
    for (const auto& f : files) EXPECT_EQ(mode_of(f), 0600) << f;
    EXPECT_EQ(mode_of(store_.dir()), 0755);  // a folder chosen for the store keeps its mode
}

TEST_F(StoreTest, ChildProcessesShareTheTemporaryStore) {
    const char* old = std::getenv("TOLLVANE_STORE_DIR");
    // The value is copied into a string because the pointer from getenv() may become invalid once
    // the environment is changed.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    store_.export_to_children();
    auto [rc, out] = test::run_worker({"-", "create-agent"});
    // The variable is put back before the first ASSERT, which returns from the test on failure and
    // would otherwise leave later tests with this store's folder.
    if (saved)
        ::setenv("TOLLVANE_STORE_DIR", saved->c_str(), 1);
    else
        ::unsetenv("TOLLVANE_STORE_DIR");
    ASSERT_EQ(rc, 0) << out;
    auto agents = list_agents();
    ASSERT_EQ(agents.size(), 1u);
    // The worker prints the new agent's id and a newline, so equality shows that both processes
    // used the same database.
    EXPECT_EQ(agents[0]["id"].get<std::string>() + "\n", out);
    EXPECT_EQ(agents[0]["api_key"], "sk-worker");  // one key file for both processes
}
