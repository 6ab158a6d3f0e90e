// Store location, per-thread connections, the schema and its in-place upgrade, the one-time import
// of the legacy config.json, and setting a damaged database aside.
//
// Setting aside renames and removes nothing that SQLite may have open: renaming an open database
// is one of the ways SQLite lists to corrupt one, and it would have made every connection of both
// processes useless. The damaged files are copied under the parked name instead, the database is
// emptied in place through SQLite (SQLITE_DBCONFIG_RESET_DATABASE and VACUUM, a write like any
// other, which every connection of either process sees as a change), and it is filled again from
// the newest sound backup (backup.cpp). The connections open on the file stay open: SQLite tells
// each of them of the change, as of any commit, and every cache kept beside them is checked
// against what they read (the rows' texts, the custom-price version).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "common/clock.hpp"
#include "common/system_paths.hpp"
#include "common/thread_slot.hpp"
#include "store/files.hpp"
#include "store/internal.hpp"
#include "store/location.hpp"
#include "store/secrets.hpp"

namespace fs = std::filesystem;

namespace tollvane::store {
namespace detail {
namespace {

std::atomic<std::uint64_t> g_generation{1};

struct PathState {
    std::mutex m;
    std::optional<fs::path> config_path;  // set by use_config_path, else derived from config_dir
};
PathState& paths() {
    static auto* p = new PathState;
    return *p;
}

struct ThreadConns {
    std::uint64_t generation = 0;
    Connection* current = nullptr;  // the connection to the current path, when open
    Connection* reader = nullptr;   // the read connection to the current path, when open
    std::unordered_map<std::string, std::unique_ptr<Connection>> map;
    void clear() {
        current = nullptr;
        reader = nullptr;
        map.clear();
    }
};

ThreadConns& thread_conns() {
    static ThreadSlot<ThreadConns> slot;
    return slot.get();
}

std::optional<std::string> text_of(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    return dump_json(*it);
}

void bind_opt(Stmt& s, int i, std::optional<std::string_view> v) {
    if (v)
        s.bind_static(i, *v);
    else
        s.bind_null(i);
}

bool has_rows(Connection& con, std::string_view sql) {
    Stmt s(con, sql);
    return s.step();
}

bool has_state_rows(Connection& con) {
    return has_rows(con, "SELECT 1 FROM meta LIMIT 1") ||
           has_rows(con, "SELECT 1 FROM agents LIMIT 1");
}

// The log's columns that an earlier version did not have, with their types.
constexpr const char* kColumns[][2] = {
    {"model", "TEXT"}, {"cost", "REAL"}, {"status", "TEXT"}, {"pricing", "TEXT"}};

// Which of kColumns the log lacks.
std::vector<int> missing_log_columns(Connection& con) {
    std::vector<int> out;
    std::vector<std::string> have;
    Stmt s(con, "SELECT name FROM pragma_table_info('logs')");
    while (s.step()) have.emplace_back(s.text(0));
    for (int i = 0; i < static_cast<int>(std::size(kColumns)); ++i) {
        bool found = false;
        for (auto& h : have) found = found || h == kColumns[i][0];
        if (!found) out.push_back(i);
    }
    return out;
}

// The log's indexes and what each indexes: created where missing, and looked for by the schema
// check, from this one list.
constexpr const char* kLogIndexes[][2] = {{"logs_agent", "agent_id, id DESC"},
                                          {"logs_day", "substr(timestamp,1,10)"},
                                          {"logs_model", "model"},
                                          {"logs_pricing", "pricing"},
                                          {"logs_status", "status"}};

// Whether the file has every table, index and log column of this version. Only reads, which
// wait for no write under way; a file that lacks any (a new one, or an earlier version's) runs
// the creating statements, which need the write lock.
bool schema_complete(Connection& con) {
    std::string indexes;
    for (const auto& index : kLogIndexes)
        indexes += std::string(indexes.empty() ? "'" : ", '") + index[0] + "'";
    Stmt s(con,
           "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN "
           "('meta', 'agents', 'logs')) = 3 AND (SELECT count(*) FROM sqlite_master WHERE "
           "type = 'index' AND tbl_name = 'logs' AND name IN (" +
               indexes + ")) = " + std::to_string(std::size(kLogIndexes)));
    return s.step() && s.int64(0) == 1 && missing_log_columns(con).empty();
}

void ensure_log_columns(Connection& con) {
    if (!missing_log_columns(con).empty()) {
        // Both processes may upgrade the same old file at once: adding the columns and filling
        // them is one write transaction, the columns read again inside it.
        Transaction tx(con);
        auto todo = missing_log_columns(con);
        for (int i : todo) {
            std::string sql =
                std::string("ALTER TABLE logs ADD COLUMN ") + kColumns[i][0] + " " + kColumns[i][1];
            con.exec(sql.c_str());
        }
        if (!todo.empty()) {
            // A row whose data is not JSON would stop every future open; it gets empty columns.
            con.exec(
                "UPDATE logs SET "
                "model = CASE WHEN json_valid(data) THEN json_extract(data, '$.model') END, "
                "cost = CASE WHEN json_valid(data) "
                "THEN coalesce(json_extract(data, '$.cost'), 0) ELSE 0 END, "
                "status = CASE WHEN json_valid(data) THEN json_extract(data, '$.status') END, "
                "pricing = CASE WHEN json_valid(data) THEN json_extract(data, '$.pricing') END");
        }
        tx.commit();
    }
    // After the columns, which most of them index.
    for (const auto& index : kLogIndexes) {
        const std::string sql =
            std::string("CREATE INDEX IF NOT EXISTS ") + index[0] + " ON logs(" + index[1] + ")";
        con.exec(sql.c_str());
    }
}

[[noreturn]] void bad_legacy(const std::string& what) {
    throw StoreError("legacy config.json: " + what, -1);
}

void migrate_from_json(Connection& con) {
    if (has_state_rows(con)) return;
    fs::path legacy = config_path();
    std::error_code ec;
    if (!fs::is_regular_file(legacy, ec)) return;
    std::string text;
    {
        std::ifstream in(legacy, std::ios::binary);
        if (!in) return;
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return;
        text = ss.str();
    }
    json doc = parse_json_or_discarded(text);
    if (doc.is_discarded()) return;

    Transaction tx(con);              // rolled back on any failure; the next connection tries again
    if (has_state_rows(con)) return;  // the other process imported first
    if (!doc.is_object()) bad_legacy("the top level is not an object");
    for (const char* key : {"settings", "custom_pricing"}) {
        auto it = doc.find(key);
        if (it == doc.end()) continue;
        Stmt s(con, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
        s.bind(1, key).bind(2, dump_json(*it)).run();
    }
    if (auto it = doc.find("agents"); it != doc.end()) {
        if (!it->is_array()) bad_legacy("agents is not a list");
        std::int64_t pos = 0;
        for (const json& agent : *it) {
            auto id = agent.is_object() ? text_of(agent, "id") : std::nullopt;
            if (!id) bad_legacy("an agent has no id");
            json stored = agent;
            if (auto k = stored.find("api_key"); k != stored.end() && k->is_string())
                *k = protect(k->get<std::string>());
            Stmt s(con, "INSERT OR REPLACE INTO agents(id, pos, data) VALUES(?, ?, ?)");
            s.bind(1, *id).bind(2, pos++).bind(3, dump_json(stored)).run();
        }
    }
    if (auto it = doc.find("logs"); it != doc.end()) {
        if (!it->is_array()) bad_legacy("logs is not a list");
        for (const json& entry : *it) {
            if (!entry.is_object()) bad_legacy("a log entry is not an object");
            insert_log_row(con, entry);
        }
    }
    tx.commit();
}

void create_schema(Connection& con) {
    con.exec("CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    con.exec(
        "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, pos INTEGER, data TEXT NOT NULL)");
    con.exec(
        "CREATE TABLE IF NOT EXISTS logs (id INTEGER PRIMARY KEY AUTOINCREMENT, agent_id TEXT, "
        "timestamp TEXT, data TEXT NOT NULL)");
    ensure_log_columns(con);
}

void ensure_schema(Connection& con) {
    if (!schema_complete(con)) create_schema(con);
    migrate_from_json(con);
}

// The spend history and the protected keys are the user's alone: the database is created private
// (SQLite gives its -wal and -shm the database's mode), and files an earlier version left open to
// others are closed when a connection is opened.
void keep_store_files_private(const fs::path& db) {
    create_private_file(db);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path f = db;
        f += suffix;
        restrict_to_owner(f);
    }
    const fs::path folder = db.parent_path();
    restrict_to_owner(folder / "master.key");
    const std::string parked = utf8_path(config_path().filename()) + ".corrupt-";
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (utf8_path(it->path().filename()).rfind(parked, 0) == 0) restrict_to_owner(it->path());
    }
}

/// Copies `from` to `to`, a file of its owner's alone, through a temporary name so that no half
/// copy ever carries the name; false when it could not be made or `to` exists.
bool copy_private(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::path part = to;
    part += ".part";
    fs::remove(part, ec);
    create_private_file(part);
    bool ok = false;
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        std::vector<char> buf(1 << 16);
        while (in && out) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            out.write(buf.data(), in.gcount());
        }
        out.flush();
        ok = in.eof() && !in.bad() && out.good();
    }
    if (ok && rename_noreplace(part, to)) return true;
    fs::remove(part, ec);
    return false;
}

/// Copies the database and its log, as they are, under the parked name (the log beside it, as
/// SQLite names a log, so that the parked copy opens with it). False when the name is taken or
/// the copy failed; nothing is left behind then.
bool copy_aside(const fs::path& db, const fs::path& parked) {
    std::error_code ec;
    if (fs::exists(parked, ec) || ec) return false;
    fs::path wal = db, parked_wal = parked;
    wal += "-wal";
    parked_wal += "-wal";
    const bool has_wal = fs::file_size(wal, ec) > 0 && !ec;
    if (has_wal && !copy_private(wal, parked_wal)) return false;
    if (copy_private(db, parked)) return true;
    if (has_wal) fs::remove(parked_wal, ec);
    return false;
}

/// Empties the database in place, schema and all, as SQLite documents for a damaged file: the
/// schema read first (its errors ignored) so that a database in WAL mode stays in it.
void reset_in_place(sqlite3* live) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(live, "SELECT 1 FROM sqlite_master LIMIT 1", -1, &s, nullptr);
    sqlite3_finalize(s);
    sqlite3_db_config(live, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
    const int rc = sqlite3_exec(live, "VACUUM", nullptr, nullptr, nullptr);
    sqlite3_db_config(live, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
    if (rc != SQLITE_OK)
        throw StoreError(std::string("resetting the damaged store: ") + sqlite3_errmsg(live),
                         rc & 0xff);
}

/// Moves the stored custom-price version past every value the damaged file can have reached: a
/// restored backup holds an earlier count, and a cache of either process filled from the damaged
/// file under some later count must not take the restored prices for the ones it holds. A count
/// rises once a save, far slower than the clock's seconds.
void restart_pricing_version(sqlite3* live) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    const std::string sql =
        "INSERT OR REPLACE INTO meta(key, value) SELECT 'pricing_version', "
        "CAST(max(coalesce((SELECT CAST(value AS INTEGER) FROM meta WHERE key = "
        "'pricing_version'), 0), " +
        std::to_string(seconds) + ") + 1 AS TEXT)";
    if (sqlite3_exec(live, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw StoreError(std::string("restoring the store: ") + sqlite3_errmsg(live), -1);
}

enum class Health { sound, damaged, unknown };

/// A fresh look at the database through a connection of its own: damaged when SQLite's check
/// of every page finds a fault, or the file is no database; unknown when it cannot be looked at
/// now (busy, an I/O error).
Health check_database(const fs::path& db) {
    std::error_code ec;
    if (!fs::exists(db, ec)) return ec ? Health::unknown : Health::sound;
    try {
        Handle h = open_handle(utf8_path(db), SQLITE_OPEN_READWRITE);
        sqlite3_stmt* s = nullptr;
        int rc = sqlite3_prepare_v2(h.get(), "PRAGMA quick_check", -1, &s, nullptr);
        if (rc == SQLITE_OK) rc = sqlite3_step(s);
        const unsigned char* first = rc == SQLITE_ROW ? sqlite3_column_text(s, 0) : nullptr;
        const bool ok = first && std::string_view(reinterpret_cast<const char*>(first)) == "ok";
        sqlite3_finalize(s);
        if (ok) return Health::sound;
        if (rc == SQLITE_ROW || is_damage(sqlite3_errcode(h.get()) & 0xff)) return Health::damaged;
        return Health::unknown;
    } catch (const StoreError& e) {
        return is_damage(e.code()) ? Health::damaged : Health::unknown;
    }
}

[[maybe_unused]] fs::path exe_dir() {
    const fs::path exe = executable_path();
    std::error_code ec;
    return exe.empty() ? fs::current_path(ec) : exe.parent_path();
}

fs::path resolve_config_dir() {
    // TOLLVANE_STORE_DIR names the store folder outright (portable installs, tests).
    if (auto dir = env_text("TOLLVANE_STORE_DIR"); dir && !dir->empty()) {
        // A folder the user named keeps its own mode (it may be shared on purpose); one that
        // Tollvane creates is private. The store's files are private either way.
        const fs::path folder = path_from_utf8(*dir);
        create_private_folder(folder);
        return folder;
    }
#ifdef TOLLVANE_PACKAGED
#if defined(_WIN32)
    auto wanted = platform_store_dir(Platform::windows, env_text("APPDATA"), home_dir());
#elif defined(__APPLE__)
    auto wanted = platform_store_dir(Platform::macos, std::nullopt, home_dir());
#else
    auto wanted = platform_store_dir(Platform::other, std::nullopt, home_dir());
#endif
    return settle_packaged_dir(wanted, exe_dir());
#else
    return TOLLVANE_STORE_SOURCE_DIR;
#endif
}

}  // namespace

fs::path platform_store_dir(Platform platform, const std::optional<std::string>& appdata,
                            const fs::path& home) {
    switch (platform) {
        case Platform::windows:
            return (appdata && !appdata->empty() ? path_from_utf8(*appdata) : home) / "Tollvane";
        case Platform::macos:
            return home / "Library" / "Application Support" / "Tollvane";
        case Platform::other:
            break;
    }
    return home / ".config" / "tollvane";
}

fs::path settle_packaged_dir(const fs::path& wanted, const fs::path& exe_folder) {
    std::error_code ec;
    if (!create_private_folder(wanted)) return exe_folder;
    // The per-user folder is Tollvane's own: one left open by an earlier version is closed.
    restrict_to_owner(wanted);
    fs::path beside = exe_folder / "config.json";
    fs::path inside = wanted / "config.json";
    if (fs::exists(beside, ec) && !fs::exists(inside, ec)) copy_with_times(beside, inside);
    return wanted;
}

std::string dump_json(const json& v) {
    return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

void insert_log(Connection& con, const LogRow& row) {
    Stmt s(con,
           "INSERT INTO logs(agent_id, timestamp, data, model, cost, status, pricing) "
           "VALUES(?, ?, ?, ?, ?, ?, ?)");
    bind_opt(s, 1, row.agent_id);
    bind_opt(s, 2, row.timestamp);
    s.bind_static(3, row.data);
    bind_opt(s, 4, row.model);
    if (row.cost_text)
        s.bind_static(5, *row.cost_text);
    else
        s.bind(5, row.cost);
    bind_opt(s, 6, row.status);
    bind_opt(s, 7, row.pricing);
    s.run();
}

void insert_log_row(Connection& con, const json& entry) {
    const auto agent_id = text_of(entry, "agent_id"), timestamp = text_of(entry, "timestamp"),
               model = text_of(entry, "model"), status = text_of(entry, "status"),
               pricing = text_of(entry, "pricing");
    const std::string data = dump_json(entry);
    LogRow row;
    row.agent_id = agent_id;
    row.timestamp = timestamp;
    row.data = data;
    row.model = model;
    if (auto cost = entry.find("cost"); cost != entry.end() && cost->is_number())
        row.cost = cost->get<double>();
    else if (cost != entry.end() && cost->is_string())
        row.cost_text = cost->get_ref<const std::string&>();
    row.status = status;
    row.pricing = pricing;
    insert_log(con, row);
}

Connection& db() {
    ThreadConns& t_conns = thread_conns();
    std::uint64_t gen = g_generation.load();
    // The database path changes only with a new generation, so the current one can be kept.
    if (t_conns.generation == gen && t_conns.current) return *t_conns.current;
    if (t_conns.generation != gen) {
        t_conns.clear();
        t_conns.generation = gen;
    }
    std::string path = utf8_path(db_path());
    if (auto it = t_conns.map.find(path); it != t_conns.map.end()) {
        t_conns.current = it->second.get();
        return *it->second;
    }
    const fs::path file = path_from_utf8(path);
    create_private_folder(file.parent_path());
    keep_store_files_private(file);
    // A setting-aside that a process did not live to finish is finished before anything is read.
    if (pending_restore()) repair_damaged_store();
    std::unique_ptr<Connection> con;
    try {
        con = std::make_unique<Connection>(path, true);
        con->generation = gen;
        // Entered only once checked, so that a failed check (or import) is tried again next time.
        ensure_schema(*con);
    } catch (const StoreError& e) {
        // A file that is no database at all, or one SQLite finds damaged as it opens it, would
        // fail every operation from now on: it is set aside and the store starts again from its
        // newest sound backup. Once only: a store that fails again reports it.
        if (!is_damage(e.code())) throw;
        con.reset();
        static thread_local bool repairing = false;
        if (repairing || !repair_damaged_store()) throw;
        repairing = true;
        try {
            Connection& fresh = db();
            repairing = false;
            return fresh;
        } catch (...) {
            repairing = false;
            throw;
        }
    }
    t_conns.current = con.get();
    return *t_conns.map.emplace(path, std::move(con)).first->second;
}

Connection& read_db() {
    Connection& main = db();  // opened and checked first: the schema and the import
    ThreadConns& t_conns = thread_conns();
    if (t_conns.reader && t_conns.reader->path() == main.path()) return *t_conns.reader;
    std::string key = "\x01read:" + main.path();
    auto it = t_conns.map.find(key);
    if (it == t_conns.map.end()) {
        auto con = std::make_unique<Connection>(main.path(), false);
        con->generation = main.generation;
        it = t_conns.map.emplace(std::move(key), std::move(con)).first;
    }
    t_conns.reader = it->second.get();
    return *t_conns.reader;
}

namespace {

/// Empties the database and fills it from the newest sound backup, then tells of it with
/// `notice`; false when that could not be done, and the setting-aside stays pending.
bool refill(json notice) {
    const fs::path db = db_path();
    try {
        Handle live = open_handle(utf8_path(db), SQLITE_OPEN_READWRITE);
        reset_in_place(live.get());
        if (auto restored = restore_newest_backup(live.get(), db)) {
            notice["backup"] = restored->file;
            notice["backup_taken_at"] = restored->taken_at;
            restart_pricing_version(live.get());
        }
        // The whole store into the database file, and the log started afresh: a log whose first
        // bytes were damaged would otherwise lose all of it when SQLite next reads the log from
        // its start (after a crash). Readers that hold it up leave that to the checkpointer.
        sqlite3_wal_checkpoint_v2(live.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr);
    } catch (const StoreError&) {
        return false;  // still pending: tried again by the next operation
    }
    try {
        // The schema of a store that no backup refilled, with the import of the legacy file,
        // as a new store gets; the other process's connections see it as they see any change.
        Connection con(utf8_path(db), false);
        ensure_schema(con);
    } catch (const StoreError&) {
        // The next connection opened checks the schema again.
    }
    notice.erase("pending");
    announce_restore(std::move(notice));
    return true;
}

}  // namespace

bool quarantine_corrupt() {
    const fs::path db = db_path();
    fs::path parked = config_path();
    parked += ".corrupt-" + utc_file_stamp();
    json notice = {{"damaged_at", utc_now_iso()},
                   {"parked", utf8_path(parked.filename())},
                   {"backup", nullptr},
                   {"backup_taken_at", nullptr},
                   {"pending", true}};
    try {
        Handle live = open_handle(utf8_path(db), SQLITE_OPEN_READWRITE);
        // With the write lock held, no commit of the other process lands in the file while it is
        // copied. A file that is no database has no write lock to take, and takes no commit.
        const bool locked =
            sqlite3_exec(live.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        const bool copied = copy_aside(db, parked);
        if (locked) sqlite3_exec(live.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (!copied) return false;
    } catch (const StoreError&) {
        return false;
    }
    // From here until the store is refilled, the notice says so: a process that ends meanwhile
    // (killed, a power cut) finishes the work at its next start instead of starting empty.
    announce_restore(notice);
    return refill(notice);
}

bool repair_damaged_store() {
    const auto store_lock = hold_store_lock();
    const fs::path db = db_path();
    // The other process may be setting the same file aside: one at a time, and each looks at the
    // file afresh once it has the lock.
    fs::path lock_path = db;
    lock_path += ".lock";
    FileLock between_processes(lock_path);
    if (auto pending = pending_restore()) {
        if (!refill(std::move(*pending))) return false;
        clear_damage_seen();
        return true;
    }
    switch (check_database(db)) {
        case Health::sound:
            // Set aside by the other process meanwhile.
            clear_damage_seen();
            return true;
        case Health::unknown:
            return false;
        case Health::damaged:
            break;
    }
    if (!quarantine_corrupt()) return false;
    clear_damage_seen();
    return true;
}

}  // namespace detail

fs::path config_dir() {
    // Never destroyed: the backup thread may still read it while the process exits.
    static const fs::path* const dir = new fs::path(detail::resolve_config_dir());
    return *dir;
}

fs::path config_path() {
    auto& p = detail::paths();
    {
        std::lock_guard g(p.m);
        if (p.config_path) return *p.config_path;
    }
    return config_dir() / "config.json";
}

fs::path db_path() {
    std::string s = utf8_path(config_path());
    if (s.size() >= 5 && s.compare(s.size() - 5, 5, ".json") == 0)
        return path_from_utf8(s.substr(0, s.size() - 5) + ".db");
    return path_from_utf8(s + ".db");
}

void use_config_path(const fs::path& config_json_path) {
    auto& p = detail::paths();
    {
        std::lock_guard g(p.m);
        p.config_path = config_json_path;
    }
    detail::g_generation.fetch_add(1);
}

json default_config() {
    return json{{"agents", json::array()},
                {"logs", json::array()},
                {"custom_pricing", json::object()},
                {"settings", detail::default_settings()}};
}

void open_thread_connections() noexcept {
    try {
        detail::read_db();
    } catch (...) {
        // The first read or write on this thread meets the failure and reports it.
    }
}

}  // namespace tollvane::store
