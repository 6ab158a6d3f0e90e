// A thin RAII layer over the SQLite C API for the store: one Connection per (thread, database
// path), prepared statements cached on it, and Stmt, a scoped use of one cached statement.
// Nothing here is shared between threads; the store lock serialises a process's threads.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/files.hpp"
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

/// Whether a connection to a database file that was moved away must be closed before another
/// connection opens at its old path. SQLite on Windows shares one log index between the
/// connections of a process by path, not by file: a connection left open to a parked file would
/// hand its index to the fresh database's connections. Elsewhere the index goes with the file,
/// and such a connection is kept open instead (see retire_connection).
#ifdef _WIN32
inline constexpr bool CLOSE_MOVED_CONNECTIONS = true;
#else
inline constexpr bool CLOSE_MOVED_CONNECTIONS = false;
#endif

class Connection {
  public:
    /// Opens the database at `path` with the store's pragmas, creating it when missing and
    /// `create` is true. Every open connection is listed process-wide (close_moved_connections).
    explicit Connection(const std::string& path, bool create = true);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    sqlite3* handle() const { return db_; }
    const std::string& path() const { return path_; }
    /// False once closed by close(); every use then raises StoreError. Any thread may ask.
    bool is_open() const { return open_.load(std::memory_order_acquire); }
    /// Closes the connection now. With `keep_files`, SQLite leaves the log and its index as they
    /// are instead of copying the log into the file and removing both by name, as the last
    /// connection to a file does: for a file that was moved away, those names are now the fresh
    /// database's. Closing again does nothing.
    void close(bool keep_files);
    /// Runs SQL without results; raises on failure.
    void exec(const char* sql);
    /// Runs SQL and ignores any failure (ROLLBACK on an error path).
    void exec_quietly(const char* sql) noexcept;
    /// The cached prepared statement for `sql`, preparing it on first use.
    sqlite3_stmt* prepare(std::string_view sql);

    /// Identity of the file this connection opened, to notice when it was moved away.
    std::optional<FileId> file;
    /// The process-wide connection generation this connection was opened under.
    std::uint64_t generation = 0;
    /// Where connections to moved files are closed (CLOSE_MOVED_CONNECTIONS): held by a thread
    /// that uses the connection outside the store lock (see ConnectionUse), and by
    /// close_moved_connections while it closes it.
    std::mutex use;

  private:
    static int on_wal_commit(void* self, sqlite3* db, const char* schema, int frames);

    sqlite3* db_ = nullptr;
    std::atomic<bool> open_{false};
    std::string path_;
    std::unordered_map<std::string, sqlite3_stmt*, SqlHash, std::equal_to<>> stmts_;
};

/// Holds a connection's `use` where connections to moved files are closed, so that no other thread
/// closes it meanwhile; does nothing elsewhere. The holder must not take the store lock, open a
/// connection or retire one while it holds this (release() first).
class ConnectionUse {
  public:
    ConnectionUse() = default;
    explicit ConnectionUse(Connection& con) { hold(con); }
    void hold(Connection& con) {
        if constexpr (CLOSE_MOVED_CONNECTIONS) lock_ = std::unique_lock(con.use);
    }
    void release() {
        if (lock_.owns_lock()) lock_.unlock();
    }

  private:
    std::unique_lock<std::mutex> lock_;
};

/// Calls `f` for each open connection of this process, with the list locked: `f` must not open
/// or destroy a connection.
void for_each_connection(const std::function<void(Connection&)>& f);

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
