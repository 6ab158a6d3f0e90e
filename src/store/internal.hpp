// What the store's units share among themselves: the thread's connection, the store lock, the
// state document, the period rollovers and the log append. Not part of the store's API.
#pragma once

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
#include "store/wal_index.hpp"

namespace tollvane::store::detail {

// ---- db.cpp ----
/// The calling thread's connection to the current database, opened and checked on first use.
/// REQUIRES: the store lock is held.
Connection& db();
/// The calling thread's read connection to the current database (besides db(), so that it sees
/// the commits made through db() as changes).
Connection& read_db();
/// Drops the calling thread's connection to the current database (after it met a moved file).
void forget_connection(Connection& con);
/// Closes `con`. When its file was moved away it is kept open for the process's life on POSIX
/// systems (closing it would remove the log that now belongs to the database at its old path),
/// and closed with its files kept where connections to moved files are closed.
void retire_connection(std::unique_ptr<Connection> con);
/// A connection of the caller's own at `path` (besides the thread's db() and read_db()), opened
/// as those are: after this process's connections to a file moved away from there are closed.
std::unique_ptr<Connection> open_connection(const std::string& path, bool create);
/// Closes, keeping their files, this process's open connections to `path` whose file was moved
/// away (by this process or the other one); true when it closed any. Does nothing where
/// connections to moved files stay open (CLOSE_MOVED_CONNECTIONS). REQUIRES: hold_store_lock()
/// is held, and the caller holds no ConnectionUse.
bool close_moved_connections(const std::string& path);
/// Sets the database aside under the parked name; true when it was moved.
bool quarantine_corrupt();
/// Whether the database path still names the file `con` opened (it was not moved away).
bool same_file(const Connection& con);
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
void enter_lock();
/// `failed` tells whether the scope ended with an error; raises a failed COMMIT's error.
void leave_lock(bool failed);
/// Whether the calling thread is inside a store section.
bool in_section();
/// Where connections to moved files are closed (CLOSE_MOVED_CONNECTIONS), holds the store lock's
/// thread mutex without opening a section, so that no other thread is inside one or opening a
/// connection meanwhile; elsewhere holds nothing. Recursive; the holder may open a section.
std::unique_lock<std::recursive_mutex> hold_store_lock();
/// The connection of the open section. REQUIRES: the store lock is held.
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

/// A new state document. REQUIRES: the store lock is held.
json load();
/// Writes the document's settings, custom prices and agents: the rows whose text changed since the
/// section's load, or every row when `force`. REQUIRES: the store lock is held.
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
/// The settings record for a charge, the default one when there is none. REQUIRES: the lock is held.
ChargeRecord load_settings_for_charge();
/// One agent's record for a charge, and nothing else (the request path). REQUIRES: the lock is held.
ChargeRecord load_agent_for_charge(const std::string& agent_id);
/// Writes the settings where they differ from `before`; raises when the section's read failed.
/// REQUIRES: the store lock is held.
void save_settings_for_charge(const ChargeRecord& before, const json& settings);
/// Writes the charged agent where it differs from `before` (a row that did not parse stays as it
/// is); raises when the section's read failed. REQUIRES: the store lock is held.
void save_agent_for_charge(const ChargeRecord& before, const std::string& agent_id, json agent);
/// Makes the open section, when it is the outermost one, hand what its commit writes of agent and
/// settings rows to the snapshot readers (publish_commit), so that they need not read those rows
/// again. For a section that writes those rows only through the two saves above, and otherwise
/// only log rows. REQUIRES: the store lock is held.
void publish_charge_rows();

// ---- snapshot.cpp ----
// Committed state read without a transaction; nothing when the locked path must answer (inside a
// section, a moved or failing database).
/// The agent record as stored (not rolled over), or nothing inside when there is none.
std::optional<std::optional<json>> snapshot_agent(const std::string& agent_id);
/// The settings record as stored (not rolled over), or the default one.
std::optional<json> snapshot_settings();
/// The custom pricing map, from the snapshot while the stored version is unchanged, else from
/// `locked_read`.
std::shared_ptr<const json> snapshot_custom_pricing(
    const std::function<std::shared_ptr<const json>()>& locked_read);
/// One commit of this process and what it changed of the rows the snapshots keep: the log index
/// header just before and just after it, and each agent row and the settings it wrote, as text
/// and as the record that text reads as (an agent's key in clear). Nothing else changed in
/// between, apart from log rows.
struct CommittedRows {
    struct Row {
        std::string id;  // an agent's; empty for the settings
        std::string text;
        std::shared_ptr<const json> value;
    };
    std::string path;  // the database's
    unsigned char before[WalIndexView::HEADER] = {};
    unsigned char after[WalIndexView::HEADER] = {};
    std::vector<Row> agents;
    std::optional<Row> settings;
};
/// Lets the snapshot readers follow `commit` from its header before to its header after by taking
/// its rows, instead of reading every row they keep again. The last few commits are kept.
void publish_commit(std::shared_ptr<const CommittedRows> commit);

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
