// Backups of the store, and the notice of a database set aside.
//
// SQLite's online backup copies the live database into a file beside it while charges go on: at
// most once every BACKUP_INTERVAL while the store changes (the first change of a process with no
// recent backup makes one at once), and once more at a clean exit when this process changed
// anything since. The newest BACKUPS_KEPT are kept. When the store must be set aside (db.cpp), the
// newest backup that passes SQLite's integrity check fills it again, and the notice tells the
// person which period of spend that backup lacks.
//
// Files, in the store folder, each its owner's alone (named from the database, config.db here):
//   config.db.backup-YYYYMMDD-HHMMSS           a backup begun at that UTC time: one whole
//                                              database file in rollback-journal mode
//   config.db.backup-YYYYMMDD-HHMMSS.part-XXXX  a backup being written; never read as a backup,
//                                              and removed once an hour old (its writer ended)
//   config.db.restored                         the notice of the last setting-aside (JSON),
//                                              until the person dismisses it
//   config.db.lock                             held by a process while it sets the store aside
//
// A backup never holds up a commit: it reads the live database through a connection of its own
// on a thread of its own, and in WAL mode a reader holds back no writer. It copies in steps of
// BACKUP_STEP_PAGES, so that no read stays open long (the checkpointer cannot restart the log
// under an open read). A commit by another connection between two steps makes SQLite start the
// copy over; after a few such restarts the rest is copied in one step, a single read. The copy
// is written under a temporary name, checked (PRAGMA quick_check) and only then renamed to its
// backup name, so that a process killed while writing leaves nothing that counts as a backup.
//
// Considered and discarded: holding one read transaction open across the steps (SQLite does not
// document how a backup uses a read its source connection holds), and copying the files by hand
// (a copy of a database in WAL mode is consistent only with the log and under a lock).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/clock.hpp"
#include "common/random.hpp"
#include "common/system_paths.hpp"
#include "store/files.hpp"
#include "store/internal.hpp"

namespace fs = std::filesystem;

namespace tollvane::store {
namespace detail {
namespace {

constexpr int BACKUP_STEP_PAGES = 256;
constexpr int RESTARTS_BEFORE_ONE_STEP = 3;
// After a failed backup, the next try waits this long, so that a full disk is not hammered.
constexpr auto RETRY_AFTER = std::chrono::minutes(10);
// A temporary backup this old was left by a process that ended while writing it.
constexpr auto STALE_PART = std::chrono::hours(1);

std::int64_t micros(SystemTime t) {
    return t.time_since_epoch().count();
}

std::string backup_prefix(const fs::path& db) {
    return utf8_path(db.filename()) + ".backup-";
}

/// The time a backup's name gives, or nothing for a name that is not a backup's.
std::optional<SystemTime> stamp_time(std::string_view name, std::string_view prefix) {
    constexpr std::size_t STAMP = 15;  // YYYYMMDD-HHMMSS
    if (name.size() != prefix.size() + STAMP || name.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view s = name.substr(prefix.size());
    for (std::size_t i = 0; i < STAMP; ++i) {
        if (i == 8 ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return std::nullopt;
    }
    const std::string iso = std::string(s.substr(0, 4)) + "-" + std::string(s.substr(4, 2)) + "-" +
                            std::string(s.substr(6, 2)) + "T" + std::string(s.substr(9, 2)) + ":" +
                            std::string(s.substr(11, 2)) + ":" + std::string(s.substr(13, 2)) +
                            "+00:00";
    return parse_iso(iso);
}

bool begins_as_database(const fs::path& file) {
    static constexpr char MAGIC[16] = "SQLite format 3";  // with its closing NUL
    char head[16] = {};
    std::ifstream in(file, std::ios::binary);
    return in.read(head, sizeof head) && std::memcmp(head, MAGIC, sizeof head) == 0;
}

struct BackupFile {
    fs::path path;
    std::string name;
    SystemTime taken;
};

/// The backups beside `db`, newest first: files named as backups that begin as SQLite databases.
/// Anything else in the folder is no backup, and is left alone.
std::vector<BackupFile> list_backups(const fs::path& db) {
    std::vector<BackupFile> out;
    const std::string prefix = backup_prefix(db);
    std::error_code ec;
    for (fs::directory_iterator it(db.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = utf8_path(it->path().filename());
        auto taken = stamp_time(name, prefix);
        if (!taken || !it->is_regular_file(ec) || !begins_as_database(it->path())) continue;
        out.push_back(BackupFile{it->path(), std::move(name), *taken});
    }
    std::sort(out.begin(), out.end(),
              [](const BackupFile& a, const BackupFile& b) { return a.name > b.name; });
    return out;
}

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
    const char* msg =
        db && sqlite3_errcode(db) != SQLITE_OK ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    throw StoreError(what + ": " + msg, rc & 0xff);
}

/// The first column of the first row of `sql`, as text ("" when there is no row).
std::string first_text(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    if (rc != SQLITE_OK) fail(db, rc, sql);
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(s, sqlite3_finalize);
    rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return "";
    if (rc != SQLITE_ROW) fail(db, rc, sql);
    const unsigned char* text = sqlite3_column_text(s, 0);
    return text ? reinterpret_cast<const char*>(text) : "";
}

/// Runs a backup from `src` into `dst` to its end, in steps of `step` pages (all at once when
/// negative); a commit of another connection between steps makes SQLite start over, and after a
/// few restarts the rest goes in one step. Raises what stopped it.
void run_backup(sqlite3* dst, sqlite3* src, int step, const char* what) {
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    if (!b) fail(dst, sqlite3_errcode(dst), what);
    int rc = SQLITE_OK;
    int restarts = 0, waits = 0, last_remaining = -1;
    for (;;) {
        rc = sqlite3_backup_step(b, step);
        if (rc == SQLITE_DONE) break;
        if (rc == SQLITE_OK) {
            const int remaining = sqlite3_backup_remaining(b);
            if (last_remaining >= 0 && remaining >= last_remaining &&
                ++restarts >= RESTARTS_BEFORE_ONE_STEP)
                step = -1;
            last_remaining = remaining;
            continue;
        }
        // Busy or locked: the other side holds a lock for now; the busy handler has waited.
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && ++waits < 100) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        break;
    }
    const int finished = sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) fail(dst, rc, what);
    if (finished != SQLITE_OK) fail(dst, finished, what);
}

/// Copies the live database at `db` into `to`, a new file, and checks the copy.
void copy_live_into(const fs::path& db, const fs::path& to) {
    Handle src = open_handle(utf8_path(db), SQLITE_OPEN_READWRITE);
    create_private_file(to);  // SQLite gives its journal the database's mode
    Handle dst = open_handle(utf8_path(to), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    try {
        run_backup(dst.get(), src.get(), BACKUP_STEP_PAGES, "backup");
    } catch (const StoreError& e) {
        if (is_damage(e.code())) note_damage();
        throw;
    }
    src.reset();
    // One whole file, which opens as it is, read-only, with no log or index beside it.
    first_text(dst.get(), "PRAGMA journal_mode=DELETE");
    if (first_text(dst.get(), "PRAGMA quick_check") != "ok") {
        // The pages copied are the live database's as they are: the live one is damaged too.
        note_damage();
        throw StoreError("backup: the copy fails its check", SQLITE_CORRUPT);
    }
}

void remove_quietly(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) {
        fs::path companion = file;
        companion += suffix;
        fs::remove(companion, ec);
    }
}

/// Drops all but the newest BACKUPS_KEPT backups, and temporary backups whose writer has ended.
void prune(const fs::path& db) {
    const auto backups = list_backups(db);
    for (std::size_t i = BACKUPS_KEPT; i < backups.size(); ++i) remove_quietly(backups[i].path);
    const std::string part_prefix = backup_prefix(db);
    const auto stale_before = fs::file_time_type::clock::now() - STALE_PART;
    std::error_code ec;
    for (fs::directory_iterator it(db.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = utf8_path(it->path().filename());
        if (name.rfind(part_prefix, 0) != 0 || name.find(".part-") == std::string::npos) continue;
        std::error_code time_ec;
        const auto written = fs::last_write_time(it->path(), time_ec);
        if (!time_ec && written < stale_before) remove_quietly(it->path());
    }
}

std::mutex& making() {
    static auto* m = new std::mutex;  // one backup at a time in this process
    return *m;
}

std::string random_suffix() {
    unsigned char bytes[4];
    random_bytes(bytes, sizeof bytes);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += HEX[b >> 4];
        out += HEX[b & 15];
    }
    return out;
}

// ---- when backups are made ----

struct Schedule {
    std::mutex m;
    std::condition_variable wake, idle;
    bool started = false;  // guarded by m
    bool wanted = false;   // guarded by m
    bool running = false;  // guarded by m
    bool closing = false;  // guarded by m: the process is exiting, no backup starts any more
    // now() in microseconds from which a commit asks for a backup.
    std::atomic<std::int64_t> next_due{0};
    // A change committed by this process since its last backup began.
    std::atomic<bool> changed{false};
    std::atomic<std::int64_t> interval_us{
        std::chrono::duration_cast<std::chrono::microseconds>(BACKUP_INTERVAL).count()};
};

Schedule& schedule() {
    static auto* s = new Schedule;  // never destroyed: the thread runs until the process ends
    return *s;
}

/// The backup thread's work once woken: a backup when the newest one is due for a successor.
void run_due(Schedule& s) {
    const fs::path db = db_path();
    const std::int64_t now_us = micros(now());
    const std::int64_t interval = s.interval_us.load();
    if (interval == 0) return;
    const auto backups = list_backups(db);
    if (!backups.empty()) {
        const std::int64_t newest = micros(backups.front().taken);
        // A newest backup dated ahead of the clock (the clock was set back) is no reason to wait.
        if (newest <= now_us && now_us - newest < interval) {
            s.next_due.store(newest + interval);
            return;
        }
    }
    s.changed.store(false);
    try {
        make_backup(db);
        s.next_due.store(now_us + interval);
    } catch (...) {
        s.changed.store(true);
        s.next_due.store(
            now_us + std::chrono::duration_cast<std::chrono::microseconds>(RETRY_AFTER).count());
    }
}

void run(Schedule& s) {
    std::unique_lock lock(s.m);
    for (;;) {
        s.wake.wait(lock, [&] { return s.wanted; });
        s.wanted = false;
        s.running = true;
        lock.unlock();
        try {
            run_due(s);
        } catch (...) {
            // A folder that cannot be read now: the next commit past the due time asks again.
        }
        lock.lock();
        s.running = false;
        s.idle.notify_all();
    }
}

// ---- the notice ----

fs::path notice_path() {
    fs::path p = db_path();
    p += ".restored";
    return p;
}

struct Listener {
    std::mutex m;
    std::function<void(const json&)> f;  // guarded by m
    std::optional<json> undelivered;     // guarded by m
};

Listener& listener() {
    static auto* l = new Listener;
    return *l;
}

std::optional<json> read_notice() {
    std::ifstream in(notice_path(), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    json notice = parse_json_or_discarded(text.str());
    if (notice.is_discarded() || !notice.is_object()) return std::nullopt;
    return notice;
}

}  // namespace

fs::path make_backup(const fs::path& db) {
    std::lock_guard one_at_a_time(making());
    const fs::path final = db.parent_path() / path_from_utf8(backup_prefix(db) + utc_file_stamp());
    std::error_code ec;
    if (fs::exists(final, ec)) return final;  // one a second at most
    fs::path part = final;
    part += ".part-" + random_suffix();
    try {
        copy_live_into(db, part);
    } catch (...) {
        remove_quietly(part);
        throw;
    }
    if (!rename_noreplace(part, final)) {
        remove_quietly(part);
        if (!fs::exists(final, ec)) throw StoreError("backup: cannot name " + utf8_path(final), -1);
    }
    restrict_to_owner(final);
    prune(db);
    return final;
}

std::optional<RestoredBackup> restore_newest_backup(sqlite3* live, const fs::path& db) {
    for (const BackupFile& backup : list_backups(db)) {
        Handle src;
        try {
            src = open_handle(utf8_path(backup.path), SQLITE_OPEN_READONLY);
            if (first_text(src.get(), "PRAGMA integrity_check") != "ok") continue;
            if (first_text(src.get(),
                           "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                           "('meta', 'agents', 'logs')") != "3")
                continue;
        } catch (const StoreError&) {
            continue;  // not a database after all, or unreadable: the next one
        }
        try {
            // All at once: the live database is empty until it is done.
            run_backup(live, src.get(), -1, "restoring a backup");
        } catch (const StoreError& e) {
            // Busy: the whole setting-aside is tried again later. Anything else is this backup's
            // (another page size, say): the next one may do.
            if (e.code() == SQLITE_BUSY || e.code() == SQLITE_LOCKED) throw;
            continue;
        }
        return RestoredBackup{backup.name, format_utc_iso(backup.taken)};
    }
    return std::nullopt;
}

void announce_restore(json notice) {
    const fs::path file = notice_path();
    fs::path part = file;
    part += ".part";
    {
        std::error_code ec;
        fs::remove(part, ec);
        create_private_file(part);
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << dump_json(notice);
    }
    std::error_code ec;
    fs::rename(part, file, ec);
    if (ec) {  // where a rename does not replace
        fs::remove(file, ec);
        fs::rename(part, file, ec);
    }
    if (notice.contains("pending")) return;
    Listener& l = listener();
    std::function<void(const json&)> f;
    {
        std::lock_guard g(l.m);
        if (!l.f) {
            l.undelivered = notice;
            return;
        }
        f = l.f;
    }
    try {
        f(notice);
    } catch (...) {
        // Telling is a side channel; the store goes on.
    }
}

std::optional<json> pending_restore() {
    auto notice = read_notice();
    if (notice && notice->value("pending", false)) return notice;
    return std::nullopt;
}

/// At exit: lets a backup under way end, and starts no other, so that the thread never reads what
/// the exit is destroying (registered before the thread starts, it runs before the destructors of
/// everything the store had made by then).
void finish_at_exit() {
    Schedule& s = schedule();
    std::unique_lock lock(s.m);
    s.closing = true;
    s.wanted = false;
    s.idle.wait(lock, [&] { return !s.running; });
}

void note_commit() noexcept {
    Schedule& s = schedule();
    s.changed.store(true, std::memory_order_relaxed);
    if (s.interval_us.load(std::memory_order_relaxed) == 0 ||
        micros(now()) < s.next_due.load(std::memory_order_relaxed))
        return;
    try {
        {
            std::lock_guard lock(s.m);
            if (s.wanted || s.running || s.closing) return;
            s.wanted = true;
            if (!s.started) {
                std::atexit(finish_at_exit);
                std::thread([&s] { run(s); }).detach();
                s.started = true;
            }
        }
        s.wake.notify_one();
    } catch (...) {
        // No thread now: a later commit asks again.
    }
}

void set_backup_interval(std::chrono::seconds interval) {
    Schedule& s = schedule();
    s.interval_us.store(std::chrono::duration_cast<std::chrono::microseconds>(interval).count());
    s.next_due.store(0);
}

void wait_for_backups() {
    Schedule& s = schedule();
    std::unique_lock lock(s.m);
    s.idle.wait(lock, [&] { return !s.wanted && !s.running; });
}

}  // namespace detail

void backup_at_exit() noexcept {
    auto& s = detail::schedule();
    if (!s.changed.load()) return;
    try {
        detail::make_backup(db_path());
        s.changed.store(false);
    } catch (...) {
        // The hourly backups before it stand.
    }
}

std::optional<json> restore_notice() {
    auto notice = detail::read_notice();
    if (notice && notice->contains("pending")) return std::nullopt;
    return notice;
}

void dismiss_restore_notice() {
    if (!restore_notice()) return;
    std::error_code ec;
    fs::remove(detail::notice_path(), ec);
}

void on_restore(std::function<void(const json&)> f) {
    auto& l = detail::listener();
    std::optional<json> undelivered;
    {
        std::lock_guard g(l.m);
        l.f = f;
        undelivered.swap(l.undelivered);
    }
    if (undelivered && f) {
        try {
            f(*undelivered);
        } catch (...) {
        }
    }
}

}  // namespace tollvane::store
