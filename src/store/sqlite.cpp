#include "store/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "common/system_paths.hpp"

namespace tollvane::store::detail {
namespace {

// How long a new connection waits for a lock held elsewhere.
std::atomic<int> g_busy_timeout_ms{30000};

std::atomic<bool> g_damage_seen{false};

/// Every error of a store connection passes here on its way to the caller, so that damage is
/// noticed whichever statement meets it, a read or a write.
int noted(int code) {
    if (is_damage(code & 0xff)) g_damage_seen.store(true, std::memory_order_release);
    return code;
}

void prepare_sqlite() {
    // SQLite counts every allocation under one process-wide mutex unless told not to; the store
    // never asks for those counts, and the charging thread, the checkpointer and the request path
    // allocate at once. Only effective before SQLite's first use, and harmless after it.
    static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    static_cast<void>(configured);
}

/// The journal mode of the database `db` opened: the answer of a read.
std::string journal_mode(sqlite3* db) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr) != SQLITE_OK)
        throw_sqlite(db, "PRAGMA journal_mode");
    const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> finalize(s, sqlite3_finalize);
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(s, 0);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    if (rc != SQLITE_DONE) throw_sqlite(db, "PRAGMA journal_mode");
    return "";
}

}  // namespace

bool damage_seen() {
    return g_damage_seen.load(std::memory_order_acquire);
}

void note_damage() {
    g_damage_seen.store(true, std::memory_order_release);
}

void clear_damage_seen() {
    g_damage_seen.store(false, std::memory_order_release);
}

void throw_code(int rc, std::string_view what) {
    throw StoreError(std::string(what) + ": " + sqlite3_errstr(rc), noted(rc) & 0xff);
}

void throw_sqlite(sqlite3* db, std::string_view what) {
    int rc = db ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    std::string msg = db ? sqlite3_errmsg(db) : "no connection";
    throw StoreError(std::string(what) + ": " + msg, noted(rc) & 0xff);
}

Handle open_handle(const std::string& path, int flags) {
    prepare_sqlite();
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    Handle db(raw);
    if (rc != SQLITE_OK) {
        throw StoreError(
            "cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)),
            rc & 0xff);
    }
    sqlite3_busy_timeout(raw, g_busy_timeout_ms.load(std::memory_order_relaxed));
    sqlite3_extended_result_codes(raw, 1);
    return db;
}

Connection::Connection(const std::string& path, bool create) : path_(path) {
    prepare_sqlite();
    int rc = sqlite3_open_v2(
        path.c_str(), &db_,
        SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + path + ": " + msg, noted(rc) & 0xff);
    }
    if (sqlite3_db_readonly(db_, "main") == 1) {
        // SQLite opens a file it may not write read-only, and the connection, with the log index
        // it shares with this process's other connections to the file, stays so after the file
        // system allows writing again. Not kept, a connection is opened writable then.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StoreError("cannot open " + path + " for writing: the store is read-only",
                         SQLITE_READONLY);
    }
    try {
        // The busy time-out applies from the moment of opening, the pragmas included.
        const int busy_ms = g_busy_timeout_ms.load(std::memory_order_relaxed);
        sqlite3_busy_timeout(db_, busy_ms);
        sqlite3_extended_result_codes(db_, 1);
        // A file already in WAL mode is only asked: the answer is a read, which waits for no
        // write under way. Switching a new file to WAL needs its exclusive lock, and SQLite
        // answers a concurrent opener "busy" at once there instead of waiting; wait for it here,
        // within the time-out.
        if (journal_mode(db_) != "wal") {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(busy_ms);
            for (;;) {
                try {
                    exec("PRAGMA journal_mode=WAL");
                    break;
                } catch (const StoreError& e) {
                    if (e.code() != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
                        throw;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
        exec("PRAGMA synchronous=NORMAL");
        // A checkpoint is the only time a commit waits for the disk (it syncs the log and the
        // database). No commit runs one itself: a long log is handed to the checkpointer thread,
        // so that a charge never waits for those syncs. The hook's frame count also tells the
        // log's room (log_room.cpp).
        sqlite3_wal_hook(db_, &Connection::on_wal_commit, this);
    } catch (...) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

void set_busy_timeout(std::chrono::milliseconds timeout) {
    g_busy_timeout_ms.store(static_cast<int>(timeout.count()), std::memory_order_relaxed);
}

int Connection::on_wal_commit(void* self, sqlite3*, const char*, int frames) {
    const std::string& path = static_cast<Connection*>(self)->path_;
    note_log_frames(path, frames);
    if (frames >= CHECKPOINT_FRAMES) request_checkpoint(path);
    return SQLITE_OK;
}

Connection::~Connection() {
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close_v2(db_);
}

void Connection::exec(const char* sql) {
    if (!db_) throw StoreError("the store's connection was closed", SQLITE_MISUSE);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        int code = sqlite3_extended_errcode(db_);
        throw StoreError(std::string(sql).substr(0, 60) + ": " + msg,
                         noted(code != SQLITE_OK ? code : rc) & 0xff);
    }
}

void Connection::exec_quietly(const char* sql) noexcept {
    if (db_) sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
}

sqlite3_stmt* Connection::prepare(std::string_view sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    if (!db_) throw StoreError("the store's connection was closed", SQLITE_MISUSE);
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) throw_sqlite(db_, "prepare");
    stmts_.emplace(std::string(sql), s);
    return s;
}

Transaction::Transaction(Connection& con) : con_(con) {
    con_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction() {
    if (open_) con_.exec_quietly("ROLLBACK");
}

void Transaction::commit() {
    con_.exec("COMMIT");
    open_ = false;
}

Stmt::Stmt(Connection& con, std::string_view sql) : con_(con), s_(con.prepare(sql)) {}

Stmt::~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind(int i, std::string_view text) {
    if (sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        throw_sqlite(con_.handle(), "bind");
    return *this;
}

Stmt& Stmt::bind_static(int i, std::string_view text) {
    if (sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) !=
        SQLITE_OK)
        throw_sqlite(con_.handle(), "bind");
    return *this;
}

Stmt& Stmt::bind(int i, std::int64_t v) {
    if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) throw_sqlite(con_.handle(), "bind");
    return *this;
}

Stmt& Stmt::bind(int i, double v) {
    if (sqlite3_bind_double(s_, i, v) != SQLITE_OK) throw_sqlite(con_.handle(), "bind");
    return *this;
}

Stmt& Stmt::bind_null(int i) {
    if (sqlite3_bind_null(s_, i) != SQLITE_OK) throw_sqlite(con_.handle(), "bind");
    return *this;
}

bool Stmt::step() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw_sqlite(con_.handle(), "step");
}

void Stmt::run() {
    while (step()) {
    }
}

std::string_view Stmt::text(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

}  // namespace tollvane::store::detail
