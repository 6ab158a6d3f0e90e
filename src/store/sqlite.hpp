// A thin RAII layer over the SQLite C API for the store: one Connection per (thread, database
// path), prepared statements cached on it, and Stmt, a scoped use of one cached statement.
// Nothing here is shared between threads; the store lock serialises a process's threads.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/storage.hpp"

namespace tollvane::store::detail {

struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

/// Raises StoreError for the connection's last error, naming what failed.
[[noreturn]] void throw_sqlite(sqlite3* db, std::string_view what);
/// Raises StoreError for result code `rc`.
[[noreturn]] void throw_code(int rc, std::string_view what);

/// How long connections opened from now on wait for a lock held elsewhere before they fail with
/// SQLITE_BUSY (30 s unless set; tests shorten it).
void set_busy_timeout(std::chrono::milliseconds timeout);

/// Log length, in pages, from which a commit asks the checkpointer for a checkpoint.
inline constexpr int CHECKPOINT_FRAMES = 4000;

/// Asks the checkpointer thread to copy the write-ahead log of the database at `path` back into
/// the database (a passive checkpoint, which waits for no reader or writer). Never waits.
void request_checkpoint(const std::string& path) noexcept;

/// Tells the log's room (log_room.cpp) how many frames the log of the database at `path` holds
/// after a commit of this process: what the WAL hook reports.
void note_log_frames(const std::string& path, int frames) noexcept;

/// Whether `code` (a primary result code) says the database file is damaged or is no database.
inline bool is_damage(int code) {
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

/// True from the moment a statement of any of this process's store connections met a damaged
/// database (SQLITE_CORRUPT or SQLITE_NOTADB), until clear_damage_seen(). Any thread may ask.
bool damage_seen();
void clear_damage_seen();
/// Says that something other than a statement of a store connection met damage in the live
/// database (a backup of it).
void note_damage();

/// A bare SQLite handle, closed when it goes.
struct CloseHandle {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, CloseHandle>;

/// Opens `path` with `flags` (SQLITE_OPEN_*) and the store's busy time-out, and runs nothing on
/// it: for files the store does not run its sections on (backups, a damaged database being set
/// aside). Raises StoreError when it cannot be opened.
Handle open_handle(const std::string& path, int flags);

class Connection {
  public:
    /// Opens the database at `path` with the store's pragmas, creating it when missing and
    /// `create` is true.
    explicit Connection(const std::string& path, bool create = true);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    /// Runs SQL without results; raises on failure.
    void exec(const char* sql);
    /// Runs SQL and ignores any failure (ROLLBACK on an error path).
    void exec_quietly(const char* sql) noexcept;
    /// The cached prepared statement for `sql`, preparing it on first use.
    sqlite3_stmt* prepare(std::string_view sql);

    /// The process-wide connection generation this connection was opened under: a new one
    /// (another database path) makes every thread open its connections again, and the caches
    /// kept beside them start over.
    std::uint64_t generation = 0;

  private:
    static int on_wal_commit(void* self, sqlite3* db, const char* schema, int frames);

    sqlite3* db_ = nullptr;
    std::string path_;
    std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> stmts_;
};

/// A write transaction of its own (BEGIN IMMEDIATE), rolled back unless committed. The store lock
/// manages the sections' transactions; this serves the steps that run before one is open.
class Transaction {
  public:
    explicit Transaction(Connection& con);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    /// Commits; raises on failure, after which the destructor rolls back.
    void commit();

  private:
    Connection& con_;
    bool open_ = true;
};

/// One use of a cached statement: binds, steps, reads columns; resets it when done.
class Stmt {
  public:
    Stmt(Connection& con, std::string_view sql);
    ~Stmt();
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::string_view text);
    /// Binds `text` without a copy: it must stay as it is until the statement is done.
    Stmt& bind_static(int i, std::string_view text);
    Stmt& bind(int i, std::int64_t v);
    Stmt& bind(int i, double v);
    Stmt& bind_null(int i);
    /// Steps once: true while a row is available, false when done. Raises on failure.
    bool step();
    /// Steps until done.
    void run();

    bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    std::string_view text(int col) const;
    std::int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
    double real(int col) const { return sqlite3_column_double(s_, col); }

  private:
    Connection& con_;
    sqlite3_stmt* s_;
};

}  // namespace tollvane::store::detail
