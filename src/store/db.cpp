// Store location, per-thread connections, the schema and its in-place upgrade, the one-time import
// of the legacy config.json, and parking an unreadable database.
//
// Retiring connections to a parked file: parking bumps a process-wide generation, and every thread
// drops its connections of an older generation at its next store operation. The other process
// notices at its next section that the file at the database path is no longer the one its
// connection opened (see lock.cpp) and reopens. A connection to a moved file is never closed
// normally: closing the last connection of a file deletes the write-ahead log by name, which would
// now be the fresh database's. On POSIX systems it stays open for the process's life; on Windows,
// where SQLite shares a log index between the connections to one path, every connection to the
// moved file is closed, its log and index left in place, before a connection opens at the path.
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

// Connections that must never be closed (their file was moved away); kept for the process's life.
void bury(std::unique_ptr<Connection> con) {
    static auto* graveyard = new std::vector<Connection*>;
    static auto* m = new std::mutex;
    std::lock_guard g(*m);
    graveyard->push_back(con.release());
}

void retire(std::unique_ptr<Connection> con) {
    if (!con) return;
    if (same_file(*con)) return;  // closes normally
    if constexpr (CLOSE_MOVED_CONNECTIONS) {
        ConnectionUse use(*con);  // close_moved_connections may be closing it as well
        con->close(true);
    } else {
        bury(std::move(con));
    }
}

/// A new connection at `path`, once this process's connections to a file moved away from there are
/// closed. A thread that closed any moves every thread to a new generation, so that each drops
/// the closed ones. REQUIRES: hold_store_lock() is held.
std::unique_ptr<Connection> open_at(const std::string& path, bool create) {
    if (close_moved_connections(path)) g_generation.fetch_add(1);
    return std::make_unique<Connection>(path, create);
}

struct ThreadConns {
    std::uint64_t generation = 0;
    Connection* current = nullptr;  // the connection to the current path, when open
    Connection* reader = nullptr;   // the read connection to the current path, when open
    std::unordered_map<std::string, std::unique_ptr<Connection>> map;
    void clear() {
        current = nullptr;
        reader = nullptr;
        for (auto& [path, con] : map) retire(std::move(con));
        map.clear();
    }
    ~ThreadConns() { clear(); }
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

void retire_connection(std::unique_ptr<Connection> con) {
    retire(std::move(con));
}

std::unique_ptr<Connection> open_connection(const std::string& path, bool create) {
    const auto store_lock = hold_store_lock();
    return open_at(path, create);
}

bool same_file(const Connection& con) {
    const fs::path path = path_from_utf8(con.path());
    const auto now = file_id(path);
    if (!now) {
        // Only a path that no longer names a file counts as moved; one that cannot be read for a
        // moment (Windows: another process opening it) does not, or each such moment would leave
        // a connection behind.
        std::error_code ec;
        return fs::exists(path, ec) || ec;
    }
    return con.file && *now == *con.file;
}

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
    if (t_conns.generation == gen && t_conns.current && t_conns.current->is_open())
        return *t_conns.current;
    if (t_conns.generation != gen) {
        t_conns.clear();
        t_conns.generation = gen;
    }
    std::string path = utf8_path(db_path());
    if (auto it = t_conns.map.find(path); it != t_conns.map.end()) {
        if (it->second->is_open()) {
            t_conns.current = it->second.get();
            return *it->second;
        }
        forget_connection(*it->second);  // closed by another thread: its file was moved away
    }
    const auto store_lock = hold_store_lock();
    const fs::path file = path_from_utf8(path);
    create_private_folder(file.parent_path());
    keep_store_files_private(file);
    const auto opened = file_id(file);
    std::unique_ptr<Connection> con;
    try {
        con = open_at(path, true);
        con->generation = gen;
        // Entered only once checked, so that a failed check (or import) is tried again next time.
        ensure_schema(*con);
    } catch (const StoreError& e) {
        // A file that is no database at all, or one SQLite finds damaged as it opens it, would
        // fail every operation from now on: it is parked like a database that cannot be read,
        // and a fresh one is opened in its place. Only the file that failed is parked, not one
        // that another process has put there meanwhile.
        const bool unreadable = e.code() == SQLITE_NOTADB || e.code() == SQLITE_CORRUPT;
        if (!unreadable || !opened) throw;
        // With the write lock held, no section of the other process is under way on the file
        // as it moves (a charge committed there would be lost to the fresh database). A file that
        // is no database has no write lock, and nothing can be committed to it either.
        if (con) con->exec_quietly("BEGIN IMMEDIATE");
        const bool parked = file_id(file) == opened && quarantine_corrupt();
        if (con) con->exec_quietly("ROLLBACK");
        retire(std::move(con));
        if (!parked) throw;
        return db();
    }
    t_conns.current = con.get();
    return *t_conns.map.emplace(path, std::move(con)).first->second;
}

Connection& read_db() {
    Connection& main = db();  // opened and checked first: the schema and the import
    ThreadConns& t_conns = thread_conns();
    if (t_conns.reader && t_conns.reader->path() == main.path() && t_conns.reader->is_open())
        return *t_conns.reader;
    std::string key = "\x01read:" + main.path();
    auto it = t_conns.map.find(key);
    if (it != t_conns.map.end() && !it->second->is_open()) {
        forget_connection(*it->second);  // closed by another thread: its file was moved away
        it = t_conns.map.end();
    }
    if (it == t_conns.map.end()) {
        const auto store_lock = hold_store_lock();
        auto con = open_at(main.path(), false);
        con->generation = main.generation;
        it = t_conns.map.emplace(std::move(key), std::move(con)).first;
    }
    t_conns.reader = it->second.get();
    return *t_conns.reader;
}

void forget_connection(Connection& con) {
    ThreadConns& t_conns = thread_conns();
    for (auto it = t_conns.map.begin(); it != t_conns.map.end(); ++it) {
        if (it->second.get() == &con) {
            if (t_conns.current == &con) t_conns.current = nullptr;
            if (t_conns.reader == &con) t_conns.reader = nullptr;
            retire(std::move(it->second));
            t_conns.map.erase(it);
            return;
        }
    }
}

bool close_moved_connections(const std::string& path) {
    if constexpr (!CLOSE_MOVED_CONNECTIONS) return false;
    bool closed = false;
    for_each_connection([&](Connection& con) {
        if (!con.is_open() || con.path() != path || same_file(con)) return;
        ConnectionUse use(con);
        con.close(true);
        closed = true;
    });
    return closed;
}

bool quarantine_corrupt() {
    fs::path db = db_path();
    fs::path parked = config_path();
    parked += ".corrupt-" + utc_file_stamp();
    if (!rename_noreplace(db, parked)) return false;
    // The log and its index belong to the parked file; left behind they would be replayed into
    // the fresh database. One that cannot follow (another program holds it open without letting
    // it move, as on Windows) puts the database back: parking is tried again later.
    std::vector<std::pair<fs::path, fs::path>> moved = {{db, parked}};
    for (const char* suffix : {"-wal", "-shm"}) {
        fs::path from = db, to = parked;
        from += suffix;
        to += suffix;
        std::error_code ec;
        if (rename_noreplace(from, to)) {
            moved.emplace_back(from, to);
        } else if (fs::exists(from, ec) || ec) {
            for (auto it = moved.rbegin(); it != moved.rend(); ++it)
                rename_noreplace(it->second, it->first);
            return false;
        }
    }
    g_generation.fetch_add(1);
    return true;
}

}  // namespace detail

fs::path config_dir() {
    static const fs::path dir = detail::resolve_config_dir();
    return dir;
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
