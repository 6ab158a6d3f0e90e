// A damaged store and its backups: damage met by any read or write fails that operation, the
// damaged files are copied aside under the parked name, and the store is filled again from its
// newest sound backup; the backups themselves, made while the store changes, kept to seven.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "raw_db.hpp"
#include "store/internal.hpp"
#include "store/storage.hpp"
#include "store_files.hpp"
#include "store_fixture.hpp"
#include "worker.hpp"

namespace fs = std::filesystem;
using namespace tollvane;
using namespace tollvane::store;
using tollvane::test::overwrite_with_noise;
using tollvane::test::parked_files;
using tollvane::test::RawDb;
using tollvane::test::read_file;
using tollvane::test::TempStore;
using tollvane::test::write_file;

namespace {

SystemTime at(const char* iso) {
    return *parse_iso(iso);
}

/// The store's own backups are made by hand in these tests, at moments they choose.
class DamageTest : public ::testing::Test {
  protected:
    DamageTest() { detail::set_backup_interval(std::chrono::seconds(0)); }
    ~DamageTest() override {
        detail::wait_for_backups();
        detail::set_backup_interval(BACKUP_INTERVAL);
    }

    TempStore store_;
};

std::vector<std::string> backup_names(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.rfind("config.db.backup-", 0) == 0 && name.find(".part-") == std::string::npos)
            out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.string().c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}
#endif

Charge charge_of(const std::string& agent, double cost) {
    Charge c;
    c.agent_id = agent;
    c.model = "m";
    c.cost = cost;
    c.input_tokens = 10;
    c.output_tokens = 5;
    return c;
}

/// Writes `page` pages of junk over the root page of `table`, at rest (this process's
/// connections dropped first, so that nothing it read before hides the damage).
void junk_root_page(const TempStore& store, const char* table) {
    use_config_path(store.config_json());
    int root = 0, page_size = 0;
    {
        RawDb raw(store.db());
        raw.must("PRAGMA wal_checkpoint(TRUNCATE)");
        root = std::stoi(raw.value(
            std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + table + "'"));
        page_size = std::stoi(raw.value("PRAGMA page_size"));
    }
    std::fstream f(store.db(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(root - 1) * page_size);
    std::string junk(static_cast<size_t>(page_size), '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

/// Closes this thread's connections to the store (the only ones these tests open), so that
/// SQLite neither holds nor writes the files meanwhile.
void close_connections(const TempStore& store) {
    use_config_path(store.dir() / "elsewhere.json");
    get_settings();
}

/// A store as the backup found it: two agents with keys, an account cap, three charges.
struct Seeded {
    std::string a, b;
};
Seeded seed_store() {
    Seeded s;
    s.a = create_agent("alpha", "openai", "sk-alpha", 10)["id"];
    s.b = create_agent("beta", "anthropic", "sk-beta", 20)["id"];
    set_global_cap(50);
    for (int i = 0; i < 3; ++i) record_request(charge_of(s.a, 0.5));
    save_custom_pricing({{"m", {0.001, 0.002}}});
    return s;
}

/// What the store must hold after it was filled from the backup that seed_store() left.
void expect_as_backed_up(const Seeded& s) {
    const json agents = list_agents();
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0]["name"], "alpha");
    EXPECT_EQ(agents[0]["api_key"], "sk-alpha");  // the protected key reads in clear again
    EXPECT_EQ(agents[1]["api_key"], "sk-beta");
    EXPECT_DOUBLE_EQ(get_agent(s.a)->value("spent_usd", 0.0), 1.5);
    EXPECT_EQ(get_settings()["global_limit_usd"], 50);
    EXPECT_DOUBLE_EQ(get_settings().value("global_spent_usd", 0.0), 1.5);
    EXPECT_EQ(count_logs(), 3);
    EXPECT_EQ((*get_custom_pricing())["m"][1], 0.002);
}

}  // namespace

// ---- damage met by a read or a write ----

struct DamageCase {
    const char* what;
    void (*damage)(const TempStore&);
    // The operation that meets it; false when it cannot be done.
    bool (*meet)(const Seeded&);
    bool meeting_fails;  // false where the store is set aside before anything is read
};

class DamageKinds : public DamageTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageKinds, TheOperationThatMeetsItFailsAndTheStoreComesBackFromTheNewestBackup) {
    const DamageCase& c = GetParam();
    const TempStore& store = store_;
    ClockPin clock(at("2027-01-04T10:00:00Z"));
    const Seeded seeded = seed_store();
    const fs::path backup = detail::make_backup(store.db());
    // Spend after the backup: what the notice says is missing.
    clock.set(at("2027-01-04T10:30:00Z"));
    record_request(charge_of(seeded.a, 0.25));
    create_agent("gamma", "openai", "sk-gamma", 5);

    clock.set(at("2027-01-04T10:40:00Z"));
    c.damage(store);
    const std::string damaged = read_file(store.db());
    if (c.meeting_fails) {
        EXPECT_THROW(c.meet(seeded), StoreError);
    } else {
        EXPECT_TRUE(c.meet(seeded));
    }

    const auto parked = parked_files(store.dir());
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].filename(), "config.json.corrupt-20270104-104000");
    EXPECT_EQ(read_file(parked[0]), damaged);
    expect_as_backed_up(seeded);
    const auto notice = restore_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["parked"], "config.json.corrupt-20270104-104000");
    EXPECT_EQ((*notice)["backup"], backup.filename().string());
    EXPECT_EQ((*notice)["backup_taken_at"], "2027-01-04T10:00:00+00:00");
    EXPECT_EQ((*notice)["damaged_at"], "2027-01-04T10:40:00+00:00");
    // The store goes on as before, on the same file.
    record_request(charge_of(seeded.a, 1));
    EXPECT_DOUBLE_EQ(get_agent(seeded.a)->value("spent_usd", 0.0), 2.5);
    RawDb raw(store.db());
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(raw.value("SELECT count(*) FROM logs"), "4");
    dismiss_restore_notice();
    EXPECT_FALSE(restore_notice().has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamageKinds,
    ::testing::Values(
        DamageCase{"AgentsTableReadByAList",
                   [](const TempStore& s) { junk_root_page(s, "agents"); },
                   [](const Seeded&) { return list_agents().size() < 99; }, true},
        // A read outside any section that meets the damage leaves the answer to the locked path,
        // which sets the store aside before it reads: the answer comes from the restored store.
        DamageCase{"AgentsTableReadByTheRequestPath",
                   [](const TempStore& s) { junk_root_page(s, "agents"); },
                   [](const Seeded& s) { return get_agent(s.a)->value("spent_usd", 0.0) == 1.5; },
                   false},
        DamageCase{"LogTableWrittenByACharge",
                   [](const TempStore& s) { junk_root_page(s, "logs"); },
                   [](const Seeded& s) {
                       record_request(charge_of(s.b, 0.1));
                       return true;
                   },
                   true},
        DamageCase{"LogIndexWrittenByAQueuedCharge",
                   [](const TempStore& s) { junk_root_page(s, "logs_agent"); },
                   [](const Seeded& s) {
                       std::promise<ChargeOutcome> done;
                       submit_charge(charge_of(s.b, 0.1),
                                     [&](ChargeOutcome o) { done.set_value(std::move(o)); });
                       ChargeOutcome o = done.get_future().get();
                       if (o.error) std::rethrow_exception(o.error);
                       return true;
                   },
                   true},
        DamageCase{"LogTableReadByAQuery", [](const TempStore& s) { junk_root_page(s, "logs"); },
                   [](const Seeded&) { return list_logs().size() < 99; }, true},
        DamageCase{"FileThatIsNoDatabase",
                   [](const TempStore& s) {
                       close_connections(s);
                       std::string junk;
                       for (int i = 0; i < 200; ++i)
                           junk += "This is a text file, not a database.\n";
                       std::error_code ec;
                       fs::remove(s.db().string() + "-wal", ec);
                       fs::remove(s.db().string() + "-shm", ec);
                       write_file(s.db(), junk);
                       use_config_path(s.config_json());
                   },
                   [](const Seeded&) { return list_agents().size() == 2; }, false}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(DamageTest, WithoutASoundBackupTheStoreBeginsAfreshAndImportsTheLegacyFile) {
    ClockPin clock(at("2027-01-04T10:00:00Z"));
    create_agent("alpha", "openai", "sk-alpha", 10);
    // A backup that fails SQLite's check is no backup to fill the store from.
    const fs::path bad = detail::make_backup(store_.db());
    {
        std::fstream f(bad, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096);
        f.write(std::string(4096, '\x5A').data(), 4096);
    }
    junk_root_page(store_, "agents");
    write_file(store_.config_json(), R"({"agents": [{"id": "legacy", "name": "from the file"}]})");
    EXPECT_THROW(list_agents(), StoreError);
    const json agents = list_agents();
    ASSERT_EQ(agents.size(), 1u);
    EXPECT_EQ(agents[0]["id"], "legacy");
    const auto notice = restore_notice();
    ASSERT_TRUE(notice.has_value());
    EXPECT_TRUE((*notice)["backup"].is_null());
    EXPECT_TRUE((*notice)["backup_taken_at"].is_null());
    EXPECT_EQ(parked_files(store_.dir()).size(), 1u);
    EXPECT_TRUE(fs::exists(bad));  // left as it was found
}

// Until the damaged file can be copied aside (here its parked name is taken), nothing is read
// from it or written to it: every operation fails, reads included, and none answers from what a
// connection held before. Once the name is free (the next second), it is set aside.
TEST_F(DamageTest, WhileTheDamagedFileCannotBeSetAsideEveryOperationFails) {
    ClockPin clock(at("2025-03-01T14:05:09Z"));
    const Seeded seeded = seed_store();
    detail::make_backup(store_.db());
    const fs::path taken = store_.dir() / "config.json.corrupt-20250301-140509";
    write_file(taken, "an earlier parked file");
    {
        RawDb raw(store_.db());
        raw.must("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    use_config_path(store_.config_json());  // nothing read before hides the damage
    overwrite_with_noise(store_.db(), 7);
    for (int i = 0; i < 2; ++i) EXPECT_THROW(list_logs(), StoreError);
    const std::function<void()> operations[] = {
        [&] { get_agent(seeded.a); },  [&] { list_agents(); },
        [&] { get_settings(); },       [&] { global_blocked(); },
        [&] { get_custom_pricing(); }, [&] { record_request(charge_of(seeded.a, 0.1)); },
        [&] { count_logs(); },         [&] { create_agent("x", "openai", "sk", 1); },
        [&] { probe_write(); },
    };
    for (std::size_t i = 0; i < std::size(operations); ++i)
        EXPECT_THROW(operations[i](), StoreError) << "operation " << i;
    EXPECT_EQ(read_file(taken), "an earlier parked file");
    EXPECT_FALSE(restore_notice().has_value());

    clock.set(at("2025-03-01T14:05:10Z"));
    expect_as_backed_up(seeded);
    EXPECT_EQ(parked_files(store_.dir()).size(), 2u);
}

// A backup folder full of other things: files with other names, files named as backups that
// are no database, a database named as a backup that is not the store's, a damaged backup, and a
// backup that was being written when its process ended. The store is filled from the newest
// sound backup of its own, and nothing else there is touched.
TEST_F(DamageTest, AFolderFullOfJunkStillRestoresTheNewestSoundBackup) {
    ClockPin clock(at("2027-01-04T08:00:00Z"));
    const Seeded seeded = seed_store();
    const fs::path good = detail::make_backup(store_.db());
    clock.set(at("2027-01-04T09:00:00Z"));
    record_request(charge_of(seeded.a, 5));
    const fs::path damaged = detail::make_backup(store_.db());
    {
        std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(2 * 4096);
        f.write(std::string(3 * 4096, '\x33').data(), 3 * 4096);
    }
    const fs::path dir = store_.dir();
    const std::vector<std::pair<std::string, std::string>> junk = {
        {"notes.txt", "hello"},
        {"config.db.backup-20270104-100000", "not a database at all"},
        {"config.db.backup-20270104-110000", std::string("SQLite format 3\0garbage", 23)},
        {"config.db.backup-2027-01-04", "a name of another shape"},
        {"config.db.backup-20270104-120000.part-1234", "a backup cut short"},
        {"config.db.backup-", ""},
        {"config.db.backup-20279999-999999", "a stamp that is no time"},
    };
    for (const auto& [name, text] : junk) write_file(dir / name, text);
    {
        RawDb foreign(dir / "config.db.backup-20270104-113000");
        foreign.must("CREATE TABLE other(x); INSERT INTO other VALUES (1)");
    }
    fs::create_directory(dir / "config.db.backup-20270104-115959");  // a folder, not a file

    junk_root_page(store_, "agents");
    EXPECT_THROW(list_agents(), StoreError);
    expect_as_backed_up(seeded);
    EXPECT_EQ((*restore_notice())["backup"], good.filename().string());
    for (const auto& [name, text] : junk) EXPECT_EQ(read_file(dir / name), text) << name;
    EXPECT_TRUE(fs::exists(dir / "config.db.backup-20270104-113000"));
    EXPECT_TRUE(fs::exists(damaged));
}

// Damage in pages that no operation reads (an index the dashboard's filters use) is met by the
// next backup, which checks its copy: the store is then set aside from the backup before it.
TEST_F(DamageTest, DamageNoReadMeetsIsMetByTheNextBackup) {
    ClockPin clock(at("2027-01-04T10:00:00Z"));
    const Seeded seeded = seed_store();
    const fs::path sound = detail::make_backup(store_.db());
    junk_root_page(store_, "logs_status");
    EXPECT_EQ(list_agents().size(), 2u);  // nothing read meets it
    clock.set(at("2027-01-04T11:00:00Z"));
    EXPECT_THROW(detail::make_backup(store_.db()), StoreError);
    EXPECT_EQ(backup_names(store_.dir()), std::vector<std::string>{sound.filename().string()});
    expect_as_backed_up(seeded);
    EXPECT_EQ((*restore_notice())["backup"], sound.filename().string());
    RawDb raw(store_.db());
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

// ---- backups ----

TEST_F(DamageTest, TheEighthBackupDropsTheOldestAndEachIsItsOwnersAlone) {
    const std::string id = create_agent("alpha", "openai", "sk-alpha", 10)["id"];
    ClockPin clock(at("2027-01-04T00:00:00Z"));
    write_file(store_.dir() / "unrelated.txt", "kept");
    std::vector<std::string> made;
    for (int hour = 0; hour < 8; ++hour) {
        clock.set(SystemTime(at("2027-01-04T00:00:00Z") + std::chrono::hours(hour)));
        record_request(charge_of(id, 1));
        made.push_back(detail::make_backup(store_.db()).filename().string());
        EXPECT_EQ(backup_names(store_.dir()).size(), std::min(hour + 1, BACKUPS_KEPT));
    }
    EXPECT_EQ(made.front(), "config.db.backup-20270104-000000");
    EXPECT_EQ(backup_names(store_.dir()), std::vector<std::string>(made.begin() + 1, made.end()));
    EXPECT_EQ(read_file(store_.dir() / "unrelated.txt"), "kept");
    for (const auto& name : backup_names(store_.dir())) {
        RawDb raw(store_.dir() / name);
        EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok") << name;
        EXPECT_EQ(raw.value("PRAGMA journal_mode"), "delete") << name;  // one whole file
#ifndef _WIN32
        EXPECT_EQ(mode_of(store_.dir() / name), 0600u) << name;
#endif
    }
    // Each holds the store as it was when it was taken.
    RawDb last(store_.dir() / made.back());
    EXPECT_EQ(last.value("SELECT count(*) FROM logs"), "8");
    EXPECT_FALSE(fs::exists(store_.dir() / (made.back() + "-journal")));
}

// Changes ask for a backup when the newest is an hour old, and never more often; a clean exit
// makes one more when this process changed anything since.
TEST_F(DamageTest, BackupsFollowChangesAtMostOnceAnHourAndAtExit) {
    detail::set_backup_interval(BACKUP_INTERVAL);
    ClockPin clock(at("2027-01-04T10:00:00Z"));
    const std::string id = create_agent("alpha", "openai", "sk-alpha", 100)["id"];
    detail::wait_for_backups();
    EXPECT_EQ(backup_names(store_.dir()),
              std::vector<std::string>{"config.db.backup-20270104-100000"});
    for (int minute = 1; minute < 60; minute += 7) {
        clock.set(SystemTime(at("2027-01-04T10:00:00Z") + std::chrono::minutes(minute)));
        record_request(charge_of(id, 1));
        detail::wait_for_backups();
    }
    EXPECT_EQ(backup_names(store_.dir()).size(), 1u);
    clock.set(at("2027-01-04T11:00:30Z"));
    record_request(charge_of(id, 1));
    detail::wait_for_backups();
    EXPECT_EQ(backup_names(store_.dir()).back(), "config.db.backup-20270104-110030");
    // No change since: no backup at exit.
    clock.set(at("2027-01-04T11:05:00Z"));
    backup_at_exit();
    EXPECT_EQ(backup_names(store_.dir()).size(), 2u);
    record_request(charge_of(id, 1));
    detail::wait_for_backups();
    backup_at_exit();
    EXPECT_EQ(backup_names(store_.dir()).back(), "config.db.backup-20270104-110500");
    RawDb last(store_.dir() / "config.db.backup-20270104-110500");
    EXPECT_EQ(last.value("SELECT count(*) FROM logs"), std::to_string(count_logs()));
}

// A backup taken while another thread charges as fast as it can completes, and holds a
// consistent store: the log's rows and the agent's spend agree.
TEST_F(DamageTest, ABackupWhileChargesGoOnIsConsistent) {
    const std::string id = create_agent("alpha", "openai", "sk-alpha", 1e9)["id"];
    const std::string padding(3000, 'p');
    for (int i = 0; i < 3000; ++i) {
        Charge c = charge_of(id, 0.01);
        c.model = "m-" + padding;
        record_request(c);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> during{0};
    std::thread charger([&] {
        while (!stop.load()) {
            record_request(charge_of(id, 0.01));
            ++during;
        }
    });
    while (during.load() < 10) std::this_thread::yield();
    const fs::path backup = detail::make_backup(store_.db());
    stop = true;
    charger.join();
    EXPECT_GT(during.load(), 10);
    RawDb raw(backup);
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
    const double spent =
        std::stod(raw.value("SELECT json_extract(data, '$.spent_usd') FROM agents"));
    const double logged = std::stod(raw.value("SELECT total(cost) FROM logs"));
    EXPECT_NEAR(spent, logged, 1e-6);
    EXPECT_GE(std::stoi(raw.value("SELECT count(*) FROM logs")), 3000);
}

// A process killed while it writes a backup leaves no file that counts as a backup: whatever
// carries a backup's name is whole, and the store is filled from the newest whole one.
TEST_F(DamageTest, AProcessKilledWhileWritingABackupLeavesNoPartialBackup) {
    const std::string id = create_agent("alpha", "openai", "sk-alpha", 1e9)["id"];
    const std::string padding(3500, 'p');
    for (int i = 0; i < 4000; ++i) {  // some 15 MB, so that a backup takes a while
        Charge c = charge_of(id, 0.01);
        c.model = "m-" + padding;
        record_request(c);
    }
    for (int delay_ms : {0, 3, 11, 29}) {
        SCOPED_TRACE(delay_ms);
        test::Worker worker({store_.config_json().string(), "backup-loop"});
        EXPECT_EQ(worker.read_line().rfind("made ", 0), 0u);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        worker.kill();
        worker.wait();
    }
    const auto names = backup_names(store_.dir());
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
        RawDb raw(store_.dir() / name);
        EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok") << name;
        EXPECT_EQ(raw.value("SELECT count(*) FROM logs"), "4000") << name;
    }
    junk_root_page(store_, "agents");
    EXPECT_THROW(list_agents(), StoreError);
    EXPECT_EQ(count_logs(), 4000);
    EXPECT_EQ((*restore_notice())["backup"], names.back());
}

// ---- other threads and the other process ----

// Threads that read before the damage (their snapshot and section connections open and idle)
// read the restored store afterwards, as does the other process; charges go on.
TEST_F(DamageTest, IdleThreadsAndTheOtherProcessFollowTheRestoredStore) {
    const Seeded seeded = seed_store();
    detail::make_backup(store_.db());
    const fs::path go = store_.dir() / "go";
    test::Worker worker({store_.config_json().string(), "linger", go.string()});
    ASSERT_EQ(worker.read_line(), "ready");
    std::mutex m;
    std::condition_variable cv;
    int phase = 0;
    std::optional<std::optional<json>> seen;
    std::thread idle([&] {
        get_agent(seeded.a);
        get_settings();
        list_agents();
        std::unique_lock g(m);
        phase = 1;
        cv.notify_all();
        cv.wait(g, [&] { return phase == 2; });
        g.unlock();
        seen = get_agent(seeded.a);
    });
    {
        std::unique_lock g(m);
        cv.wait(g, [&] { return phase == 1; });
    }
    record_request(charge_of(seeded.a, 0.25));  // not in the backup
    junk_root_page(store_, "agents");
    EXPECT_THROW(list_agents(), StoreError);
    record_request(charge_of(seeded.a, 2));
    {
        std::lock_guard g(m);
        phase = 2;
        cv.notify_all();
    }
    idle.join();
    ASSERT_TRUE(seen.has_value() && seen->has_value());
    EXPECT_DOUBLE_EQ((*seen)->value("spent_usd", 0.0), 3.5);
    write_file(go, "");
    ASSERT_EQ(worker.wait(), 0) << worker.output();
    EXPECT_EQ(worker.results()["agents"], "alpha;beta;from worker;");
    EXPECT_EQ(list_agents().size(), 3u);
    RawDb raw(store_.db());
    EXPECT_EQ(raw.value("PRAGMA integrity_check"), "ok");
}

// The other process meets the damage and sets the store aside while this one keeps its
// connections: this one reads the restored store at its next operation.
TEST_F(DamageTest, TheOtherProcessSettingTheStoreAsideIsNoticed) {
    const Seeded seeded = seed_store();
    detail::make_backup(store_.db());
    record_request(charge_of(seeded.a, 4));
    EXPECT_DOUBLE_EQ(get_agent(seeded.a)->value("spent_usd", 0.0), 5.5);
    auto [rc, out] = test::run_worker({store_.config_json().string(), "park"});
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(parked_files(store_.dir()).size(), 1u);
    expect_as_backed_up(seeded);
    EXPECT_TRUE(restore_notice().has_value());
}

// Both processes meet the same damage at once: it is set aside once, and both go on with the
// same restored store.
TEST_F(DamageTest, BothProcessesMeetingTheDamageSetItAsideOnce) {
    const Seeded seeded = seed_store();
    detail::make_backup(store_.db());
    junk_root_page(store_, "agents");
    std::vector<std::unique_ptr<test::Worker>> workers;
    for (int i = 0; i < 3; ++i)
        workers.push_back(std::make_unique<test::Worker>(
            std::vector<std::string>{store_.config_json().string(), "list-agents"}));
    std::size_t listed = 0;
    try {
        listed = list_agents().size();
    } catch (const StoreError&) {
        listed = list_agents().size();
    }
    EXPECT_EQ(listed, 2u);
    for (auto& w : workers) {
        w->wait();  // each either met the damage (and failed) or read the restored store
        EXPECT_TRUE(w->output() == "2\n" || w->output().rfind("store_error", 0) == 0)
            << w->output();
    }
    EXPECT_EQ(parked_files(store_.dir()).size(), 1u);
    expect_as_backed_up(seeded);
}

// A setting-aside cut short after the store was emptied (the process killed there) is finished
// at the next start instead of leaving the store empty.
TEST_F(DamageTest, ASettingAsideCutShortIsFinishedAtTheNextStart) {
    const Seeded seeded = seed_store();
    detail::make_backup(store_.db());
    {
        // As a process leaves it that was killed between emptying and refilling: the notice
        // says pending, the database is empty.
        use_config_path(store_.config_json());
        detail::Handle live = detail::open_handle(store_.db().string(), SQLITE_OPEN_READWRITE);
        sqlite3_db_config(live.get(), SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
        ASSERT_EQ(sqlite3_exec(live.get(), "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_db_config(live.get(), SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
        write_file(
            store_.db().string() + ".restored",
            R"({"damaged_at": "2027-01-04T10:00:00+00:00", "parked": "config.json.corrupt-x",)"
            R"( "backup": null, "backup_taken_at": null, "pending": true})");
    }
    auto [rc, out] = test::run_worker({store_.config_json().string(), "list-agents"});
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "2\n");
    expect_as_backed_up(seeded);
    EXPECT_EQ((*restore_notice())["parked"], "config.json.corrupt-x");
}

// ---- the live files overwritten while the store runs ----

// Someone overwrites the live database and its log with noise while the other process charges
// without pause. That process must not go on answering from what it read before while other
// calls fail: after its first failure, no charge succeeds on the damaged file, and once the
// store is back (from the backup) they all succeed again; the spend of the charges that
// succeeded is in the store. The next start finds the store as restored, with every agent and
// key of the backup.
TEST_F(DamageTest, OverwritingTheLiveFilesWhileChargingFailsClosedAndRestores) {
    const Seeded seeded = seed_store();
    detail::make_backup(store_.db());
    const fs::path stop = store_.dir() / "stop";
    test::Worker worker({store_.config_json().string(), "charge-loop", seeded.a, stop.string()});
    ASSERT_EQ(worker.read_line(), "charging");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const char* suffix : {"", "-wal"}) overwrite_with_noise(store_.db().string() + suffix, 11);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    write_file(stop, "");
    ASSERT_EQ(worker.wait(), 0) << worker.output();
    auto results = worker.results();
    // The outcomes in order, one letter a run of them: o succeeded, f failed. The read that
    // meets the damage may be one outside any section, which the locked path then answers from
    // the restored store, so that no charge fails at all; SQLite may also never read a page of
    // the noise (every page the charges read they had just written again), and the damage is
    // then met at the next start.
    // Each spell of failures is one damage met and not yet set aside (the two files are
    // overwritten one after the other, and the second may come after the first was restored):
    // no more spells than restores, and one more at most for damage left to the next start.
    const std::string runs = results["runs"];
    const int restores = std::stoi(results["restores"]);
    EXPECT_LE(std::count(runs.begin(), runs.end(), 'f'), restores + 1) << "alternated: " << runs;
    EXPECT_EQ(runs.front(), 'o') << runs;
    const double after = std::stod(results["spent_after_restore"]);
    const double charged = std::stod(results["spent"]);

    int restored_at_start = 0;
    on_restore([&](const json&) { ++restored_at_start; });
    restored_at_start = 0;  // a notice of an earlier test that no listener heard comes at once
    use_config_path(store_.config_json());  // the next start
    const auto once_more = [](auto read) {
        try {
            return read();
        } catch (const StoreError&) {
            return read();  // the operation that met the damage
        }
    };
    const json agents = once_more([] { return list_agents(); });
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_EQ(agents[0]["api_key"], "sk-alpha");
    EXPECT_EQ(agents[1]["api_key"], "sk-beta");
    const double spent = once_more([&] { return get_agent(seeded.a)->value("spent_usd", 0.0); });
    on_restore(nullptr);
    // As the last restore left it: the backup, and what the worker charged after it; without any,
    // everything the worker charged (what it wrote covered every page of the noise).
    const double expected = 1.5 + (restored_at_start > 0 ? 0.0 : restores > 0 ? after : charged);
    EXPECT_NEAR(spent, expected, 1e-6);
    EXPECT_EQ(once_more([] { return get_settings(); })["global_limit_usd"], 50);
    EXPECT_GE(parked_files(store_.dir()).size(), 1u);
}
