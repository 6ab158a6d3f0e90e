// What the store's units share among themselves: the thread's connection, the store lock, the
// state document, the period rollovers and the log append. Not part of the store's API.
//
// The rules a change to the store must keep, in one place:
//
//  1. Sections. Every operation runs in a store section (locked()). The outermost section of a
//     thread holds the store lock (one recursive mutex for the process's threads) and one
//     IMMEDIATE transaction on the thread's connection (the write lock the other process waits
//     for): so an operation is atomic across threads and processes. Lock order: the store lock,
//     then SQLite's write lock; a thread never waits for the store lock while holding anything
//     else of the store (the charging queue's mutex). What lock.cpp keeps for a
//     section is GUARDED_BY the store lock, and the functions that use it assert it.
//  2. Connections. Each thread has its own connection for sections (db()) and one for reads
//     outside a section (read_db()), both used by that thread alone. A file SQLite could open
//     only read-only is not kept open (sqlite.cpp): it fails the operation until it is writable.
//  3. Reads outside a section (snapshot.cpp) see committed state only, in one read transaction
//     that asks PRAGMA data_version whether any other connection (this process's section
//     connections included, since the read connection is a separate one) committed since; rows
//     are read again after any change. A thread inside a section never reads there.
//  4. Money. An answer, and a stream's completing event, are released only after their charge
//     commits (the charging thread, charge_queue.cpp, commits first and reports after). A cap
//     check adds pending_charges(), read before the stored spend, so that a charge is counted
//     twice at worst, never missed.
//  5. Room for charges (log_room.cpp). A call is let through only while the write-ahead log is
//     known to have room, without new disk space, for the charges of the calls under way: room a
//     successful write probe made by writing it. The proxy probes as it starts; without a probe
//     of the process, the first costly call probes.
//  6. Only SQLite's documented interfaces: the C API, PRAGMAs, the WAL hook's frame count and
//     the documented file formats. Nothing reads SQLite's shared-memory index or hooks its
//     system calls.
//  7. Damage. SQLITE_CORRUPT or SQLITE_NOTADB from any statement of a store connection fails
//     that operation and marks the process (damage_seen()); no read outside a section answers
//     then, and the next section sets the file aside first (db.cpp: copied, emptied in place,
//     refilled from the newest sound backup, backup.cpp), or fails until it can. Nothing that
//     SQLite may have open is ever renamed, moved or removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"
#include "store/storage.hpp"
#include "store/thread_annotations.hpp"

namespace tollvane::store::detail {

// ---- db.cpp ----
/// The calling thread's connection to the current database, opened and checked on first use.
/// REQUIRES: the store lock is held.
Connection& db();
/// The calling thread's read connection to the current database (besides db(), so that it sees
/// the commits made through db() as changes).
Connection& read_db();
/// Sets the database aside: copies it and its log under the parked name, empties it in place and
/// fills it from the newest backup that passes SQLite's integrity check (or leaves it a new,
/// empty store when none does), then tells of it (announce_restore). False when the parked name
/// is taken or any step failed; the database is then left to be set aside again later.
/// REQUIRES: the calling thread has no transaction open; hold_store_lock() and the lock between
/// processes are held (repair_damaged_store() takes both).
bool quarantine_corrupt();
/// Looks at the database afresh after damage was seen and sets it aside when it is damaged.
/// True when the store is sound now (damage_seen() is then cleared); false when it must fail
/// closed and try again later. REQUIRES: the calling thread has no transaction open.
bool repair_damaged_store();
/// The column values of one `logs` row; `data` is the entry's text.
struct LogRow {
    std::optional<std::string_view> agent_id, timestamp, model, status, pricing;
    std::string_view data;
    double cost = 0.0;
    std::optional<std::string_view> cost_text;  // a cost stored as text by an earlier version
};
/// Appends one `logs` row.
void insert_log(Connection& con, const LogRow& row);
/// Appends the `logs` row of an entry (the import of an earlier version's file).
void insert_log_row(Connection& con, const json& entry);
/// Record text as the store writes it (numbers readably, invalid UTF-8 replaced, never throws).
std::string dump_json(const json& v);

// ---- checkpoint.cpp ----
/// How many checkpoints the checkpointer has run in this process.
std::uint64_t checkpoints_done();
/// Waits until the checkpointer has run every checkpoint asked for so far.
void wait_for_checkpoints();

// ---- lock.cpp ----
/// The store lock: the process's threads take it, recursively, for their sections.
using StoreLock = BasicMutex<std::recursive_mutex>;
StoreLock& store_lock();
/// Raises StoreError unless the calling thread is inside a store section; from there on the
/// compiler takes the store lock as held.
void assert_held() ASSERT_CAPABILITY(store_lock());

void enter_lock() ACQUIRE(store_lock());
/// `failed` tells whether the scope ended with an error; raises a failed COMMIT's error.
void leave_lock(bool failed) RELEASE(store_lock());
/// Whether the calling thread is inside a store section.
bool in_section();
/// How deep the calling thread is nested in store sections; 0 outside one.
int section_depth();
/// Holds the store lock's thread mutex without opening a section, so that no other thread of this
/// process is inside one meanwhile. Recursive; the holder may open a section.
std::unique_lock<std::recursive_mutex> hold_store_lock();
/// The connection of the open section. Raises outside a section.
Connection& section_connection();

/// Runs `f` as one store section: the outermost one holds an IMMEDIATE transaction.
template <class F>
auto locked(F&& f) -> decltype(f()) {
    enter_lock();
    if constexpr (std::is_void_v<decltype(f())>) {
        try {
            f();
        } catch (...) {
            leave_lock(true);
            throw;
        }
        leave_lock(false);
    } else {
        auto result = [&]() -> decltype(f()) {
            try {
                return f();
            } catch (...) {
                leave_lock(true);
                throw;
            }
        }();
        leave_lock(false);
        return result;
    }
}

/// A new state document. Raises outside a section.
json load();
/// Writes the document's settings, custom prices and agents: the rows whose text changed since the
/// section's load, or every row when `force`. Raises outside a section.
void save(const json& doc, bool force = false);
/// The stored settings record alone, or the default one (for the read-only paths).
json load_settings();
/// The stored record of one agent alone, or nothing.
std::optional<json> load_agent(const std::string& agent_id);

/// A record a charge reads, as loaded, with its stored row (to write it back only when changed).
struct ChargeRecord {
    std::optional<json> value;  // nothing for an agent without a usable row
    std::shared_ptr<const void> row;
};
/// The settings record for a charge, the default one when there is none. Raises outside a section.
ChargeRecord load_settings_for_charge();
/// One agent's record for a charge, and nothing else (the request path). Raises outside a section.
ChargeRecord load_agent_for_charge(const std::string& agent_id);
/// Writes the settings where they differ from `before`; raises when the section's read failed.
/// Raises outside a section.
void save_settings_for_charge(const ChargeRecord& before, const json& settings);
/// Writes the charged agent where it differs from `before` (a row that did not parse stays as it
/// is); raises when the section's read failed. Raises outside a section.
void save_agent_for_charge(const ChargeRecord& before, const std::string& agent_id, json agent);
// ---- backup.cpp ----
/// What restore_newest_backup() restored: the backup's file name and when it was taken.
struct RestoredBackup {
    std::string file;
    std::string taken_at;  // UTC timestamp text
};
/// Copies the newest backup beside `db` that passes SQLite's integrity check into `live`, a
/// handle on the (emptied) database at `db`; nothing when no backup is sound. Raises what stops
/// the copy.
std::optional<RestoredBackup> restore_newest_backup(sqlite3* live, const std::filesystem::path& db);
/// Tells of a setting-aside: kept beside the store for the dashboard, and handed to this
/// process's listener (on_restore). A notice with "pending" says it is not finished yet.
void announce_restore(json notice);
/// The notice of a setting-aside that is not finished, if any.
std::optional<json> pending_restore();
/// Tells the backups that a section committed a change. Cheap, never waits, never throws.
void note_commit() noexcept;
/// Makes a backup of the database at `db` now, on the calling thread, and drops the oldest
/// beyond BACKUPS_KEPT; returns its path. At most one a second: within the same second it
/// returns the one made already. Raises what stopped it; nothing is left behind then.
std::filesystem::path make_backup(const std::filesystem::path& db);
/// How long after a backup the next change asks for another (BACKUP_INTERVAL unless set); zero
/// makes none but those asked for (tests that make their own).
void set_backup_interval(std::chrono::seconds interval);
/// Waits until the backup thread has nothing to do.
void wait_for_backups();

// ---- snapshot.cpp ----
// Committed state read outside a section; nothing when the locked path must answer (inside a
// section, a damaged or failing database).
/// The agent record as stored (not rolled over), or nothing inside when there is none.
std::optional<std::optional<json>> snapshot_agent(const std::string& agent_id);
/// The settings record as stored (not rolled over), or the default one.
std::optional<json> snapshot_settings();
/// The custom pricing map, from the snapshot while the stored version is unchanged, else from
/// `locked_read`.
std::shared_ptr<const json> snapshot_custom_pricing(
    const std::function<std::shared_ptr<const json>()>& locked_read);
// ---- logs.cpp ----
/// record_request's work inside the caller's section.
ChargeResult charge_in_section(const Charge& charge);
/// One record of a batch: a charge, or the log entry of a call that is not charged.
struct BatchRecord {
    const Charge* charge;
    bool entry_only = false;
};
/// Records `records` in order inside the caller's section with the outcomes that recording them
/// one after the other gives, reading and writing each agent and the settings once.
std::vector<ChargeResult> record_batch_in_section(const std::vector<BatchRecord>& records);
/// add_log's work inside the caller's section: appends the entry of `entry` (nothing charged)
/// with `tokens` as its token count; returns the entry written.
json entry_in_section(const Charge& entry, std::int64_t tokens);
/// The `data` text of a log entry, as the store writes it. `with_extras`: a charge's entry, with
/// the cache counts and the price source when set.
std::string log_text(const Charge& c, std::int64_t tokens, bool with_extras,
                     const std::string& timestamp);

// ---- agents.cpp / settings.cpp ----
/// Starts a new budget period when the current one has ended; true when it did. `now` is the
/// time to judge by (by default the present moment).
bool roll_period(json& agent);
bool roll_period(json& agent, const std::string& now);
/// The same for the account period of the settings record.
bool roll_global(json& settings);
bool roll_global(json& settings, const std::string& now);
json default_settings();
/// True when the member `key` of `record` is absent, null or an empty text: a period start that
/// was never set.
bool unset_start(const json& record, const char* key);

// ---- custom_pricing.cpp ----
std::int64_t pricing_version(Connection& con);

}  // namespace tollvane::store::detail
