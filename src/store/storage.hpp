// The Store: everything Tollvane remembers (agents, the account cap, custom prices and the request
// log) in one SQLite database, config.db, in the per-user store folder. Two processes (the launcher
// with the proxy, and the dashboard child) use the same file at once.
//
// Thread rules: every public operation is safe to call from any thread. Each one runs inside the
// process-wide store lock, which holds one IMMEDIATE transaction for the outermost section, so an
// operation is atomic across threads and across both processes. Each thread uses its own
// connection. The two processes exclude each other through SQLite's write lock, waited for at most
// 30 seconds.
//
// Ownership: records are returned by value and belong to the caller; changing them changes nothing
// stored. The one exception is get_custom_pricing(), which shares an immutable cached map.
//
// Errors: failures are raised as StoreError (SQLite errors, a busy database, a full disk); the
// operation then left nothing of itself stored. The Store validates nothing callers pass.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tollvane::store {

/// The log keeps its newest MAX_LOGS rows by id.
inline constexpr int MAX_LOGS = 50000;
/// The warning level: 80 % of an agent's limit or of the account cap.
inline constexpr double WARN_RATIO = 0.8;
/// The budget periods, in order.
inline constexpr std::array<std::string_view, 4> PERIODS = {"total", "daily", "weekly", "monthly"};

/// A store failure. `code` is the SQLite result code (SQLITE_BUSY, SQLITE_FULL, ...) or -1.
class StoreError : public std::runtime_error {
  public:
    StoreError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

  private:
    int code_;
};

// ---- Location -------------------------------------------------------------------------------

/// The store folder, resolved once per process on first use: TOLLVANE_STORE_DIR when set; in the
/// packaged build the per-user folder (~/.config/tollvane on Linux); in a development build the
/// folder of the store's source file.
std::filesystem::path config_dir();
/// config_dir() / "config.json": the legacy store, read once to import it, never written.
std::filesystem::path config_path();
/// config_path() with ".json" replaced by ".db" (or ".db" appended).
std::filesystem::path db_path();

/// Points this process's store at another legacy path (and so another database), retiring every
/// connection of the previous one. For tests and tools; call it while no operation is running.
void use_config_path(const std::filesystem::path& config_json_path);

/// Opens the calling thread's connections to the store now, so that the first request a new
/// thread serves does not wait to open them: opening a file that lacks part of the schema (a new
/// one, an earlier version's) waits for a write under way. Never throws: a store that cannot be
/// opened is reported by the first operation.
void open_thread_connections() noexcept;

/// The document of an empty store: agents [], logs [], custom_pricing {}, settings {defaults}.
json default_config();

/// Proves that a charge could be written now: makes the writes a charge makes, with more new
/// space than a charge needs, and rolls them back, so that nothing stored changes. Raises whatever
/// stops the write (a full disk, a busy or damaged database). Used to find out whether writing
/// works again after a failed charge. REQUIRES: not called inside a store operation.
void probe_write();

/// Returns at once while the write-ahead log has room for the next charges without new disk
/// space; otherwise runs probe_write(), which also makes that room. Raises what the probe raises.
/// Called before a chargeable call is forwarded, so that a call is not let through whose charge
/// could not be written.
void ensure_charge_room();
/// The check of ensure_charge_room() alone: true while the log has that room. Writes nothing.
bool has_charge_room();

// ---- Management key -------------------------------------------------------------------------

/// The management key of this store ("tvm_" and 48 hexadecimal digits): made from the system's
/// random source on first use and kept in its protected form, the same for both processes and
/// after a restart. Made again when the stored one cannot be opened (the user's master key was
/// replaced). Raises StoreError when it cannot be read or stored.
std::string management_key();

// ---- Backups and a damaged store --------------------------------------------------------------
// The store keeps backups of itself beside the database (see backup.cpp for their names). A
// database that SQLite finds damaged, by any read or write, fails the operation that met it and
// is set aside at once: copied under the parked name, emptied in place and filled again from the
// newest sound backup. Until that succeeds every operation fails.

/// How many backups are kept; the oldest goes when another is made.
inline constexpr int BACKUPS_KEPT = 7;
/// While the store changes, a backup is made when the newest is this old.
inline constexpr std::chrono::hours BACKUP_INTERVAL{1};

/// Makes a backup now when this process changed the store since its last one, and waits for it.
/// For a clean exit. Never throws.
void backup_at_exit() noexcept;

/// The notice of the last damaged database set aside, until dismissed: {"damaged_at" (when the
/// damage was met, a UTC timestamp), "parked" (the parked file's name), "backup" (the name of the
/// backup the store was filled from, or null when none was sound and the store began empty),
/// "backup_taken_at" (when that backup was taken, or null)}. The spend recorded between
/// backup_taken_at and damaged_at is not in the store. Nothing when there is none.
std::optional<json> restore_notice();
/// Forgets the notice (the person has read it).
void dismiss_restore_notice();
/// Makes `listener` hear of each damaged database this process sets aside from now on, with its
/// notice, on the thread that set it aside; a notice of this process that came before, which no
/// listener heard, is handed over at once. The listener must not wait long or call the store.
void on_restore(std::function<void(const json& notice)> listener);

// ---- Agents ---------------------------------------------------------------------------------

/// All agent records in list order, each rolled over first.
json list_agents();
/// The agent record, rolled over first, or nothing when no agent has that id.
std::optional<json> get_agent(const std::string& agent_id);
/// Creates an agent. `limit_usd` is stored as passed; a period outside PERIODS becomes "total";
/// `base_url` is trimmed, blank or absent becomes null. The members of `extra` (an object; the
/// caller's settings beyond these, unchecked) follow the record's own, in their order, in the
/// same transaction.
json create_agent(const json& name, const json& provider, const json& api_key,
                  const json& limit_usd, const json& period = "total",
                  const json& base_url = nullptr, const json& extra = json::object());
/// Sets every member of `updates` on the agent (with the period-start and re-arm rules). Returns
/// the changed record, or nothing when no agent has that id.
std::optional<json> update_agent(const std::string& agent_id, const json& updates);
/// True when an agent was removed. Its log rows stay.
bool delete_agent(const std::string& agent_id);
/// Pauses every active agent; returns how many.
int pause_all_agents();
/// Resumes every paused agent whose spend is below its limit (after a rollover); returns how many.
int resume_all_agents();

// ---- Account cap ----------------------------------------------------------------------------

/// The settings record, rolled over first.
json get_settings();
/// Sets (a number, not zero) or clears (null or 0) the account cap and its period (outside PERIODS
/// becomes "monthly"); restarts the account period, keeps the spend. A `hard_limit` that is a
/// boolean is stored as the settings member of that name (the account cap counts what calls in
/// flight hold); null leaves it as it is. Returns the settings record.
json set_global_cap(const json& limit_usd, const json& period = "monthly",
                    const json& hard_limit = nullptr);
/// True when a cap is set and the period's spend, with the charges still pending, has reached it.
bool global_blocked();

// ---- Request log and charging ---------------------------------------------------------------

/// Appends a log entry without charging anything; returns the entry written.
json add_log(const std::string& agent_id, const std::string& model, std::int64_t tokens,
             double cost, const std::string& status = "success", std::int64_t input_tokens = 0,
             std::int64_t output_tokens = 0,
             const std::optional<std::string>& stop_reason = std::nullopt);

/// One finished call, as record_request takes it.
struct Charge {
    std::string agent_id;
    std::string model;
    double cost = 0.0;
    std::string status = "success";
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read_tokens = 0;
    std::int64_t cache_creation_tokens = 0;
    std::optional<std::string> stop_reason;
    std::optional<std::string> pricing_source;
    /// The maximum output the proxy lowered the call's request to, when it did; written in the
    /// entry of a charge as `output_trimmed_to`.
    std::optional<std::int64_t> output_trimmed_to;
};

/// What a charge crossed, so that each crossing is notified exactly once.
struct ChargeResult {
    std::optional<json> agent;                 ///< the agent after the charge, or nothing
    bool newly_blocked = false;                ///< this charge brought the agent to its limit
    bool newly_warned = false;                 ///< this charge brought the agent to 80 %
    std::optional<std::string> account_event;  ///< "warned", "blocked" or nothing
};

/// Appends the entry and charges the agent and the account in one transaction.
ChargeResult record_request(const Charge& charge);

/// What became of a charge handed to the charging thread: exactly one of the two is set.
struct ChargeOutcome {
    std::optional<ChargeResult> result;  ///< recorded and committed
    std::exception_ptr error;            ///< failed; nothing of the charge is stored
};

/// A hold: the most a call in flight can cost, reserved in this process's memory from its cap
/// check until its charge replaces it (or it is released). 0 is no hold.
using HoldId = std::uint64_t;

/// Hands `charge` to the store's charging thread and returns at once. That thread records the
/// charges waiting at that moment in one transaction, as record_request() would one by one, and
/// once they are committed (or have failed) calls `done` with each one's outcome, on that thread.
/// Until then the charge counts in pending_charges(). When `replaces` names a hold, the charge
/// takes its place in the same step: no reader of pending_charges() or place_hold() sees both or
/// neither.
void submit_charge(Charge charge, std::function<void(ChargeOutcome)> done, HoldId replaces = 0);

/// Hands the log entry of a call that is not charged (its cost is not charged, whatever it says)
/// to the charging thread, which appends it as add_log() would, within the same transactions as
/// the charges; `done` is called as for a charge, with an empty result once it is committed. The
/// entries and charges handed over are stored in the order they were handed over.
void submit_entry(Charge entry, std::function<void(ChargeOutcome)> done);

/// Runs probe_write() on the charging thread and calls `done` there with what it raised (nothing
/// when the write works). Probes waiting together share one probe.
void submit_probe(std::function<void(std::exception_ptr)> done);

/// The cost of the charges handed to the charging thread and not yet committed, and the holds of
/// the calls in flight.
struct PendingCharges {
    double agent = 0.0;       ///< of the agent asked about
    double total = 0.0;       ///< of every agent
    double agent_held = 0.0;  ///< held by the calls in flight of the agent asked about
    double total_held = 0.0;  ///< held by every call in flight
};
PendingCharges pending_charges(const std::string& agent_id = {});

/// Where the charges of one agent and of all agents stood, taken before the stored spend is read
/// for a hold: place_hold() counts what was committed after it, which that read may have missed.
struct SpendMark {
    double agent_settled = 0.0;
    double total_settled = 0.0;
};
SpendMark spend_mark(const std::string& agent_id);

/// What a hold competes with, beside the stored spend read after `mark`: the pending charges, the
/// holds and the charges settled since the mark, of the agent and of every agent.
struct Reservations {
    double agent = 0.0;
    double total = 0.0;
    double agent_held = 0.0;  ///< of that, the holds of the agent's calls in flight
    double total_held = 0.0;  ///< of that, the holds of every call in flight
};

/// Places a hold for a call of `agent_id` in one step with its check: `decide` is called once,
/// under the lock that pending charges and holds share, with what is reserved now, and returns
/// the amount to hold (a number above 0), or nothing to place none. Returns the hold's id, or 0
/// when none was placed. `decide` must be quick and must not call into the store; what it throws
/// propagates and places nothing.
HoldId place_hold(const std::string& agent_id, const SpendMark& mark,
                  const std::function<std::optional<double>(const Reservations&)>& decide);

/// Lets a hold go (a call that failed, was refused upstream or was cancelled). An id that was
/// released or replaced already, or 0, is ignored.
void release_hold(HoldId id);

// ---- Dashboard queries ----------------------------------------------------------------------
// An absent or empty agent id or date means "no filter".

/// Log entries, newest first by insertion, at most `limit`.
json list_logs(const std::optional<std::string>& agent_id = std::nullopt, int limit = 200);
/// Number of rows, optionally of one agent and/or one UTC date (YYYY-MM-DD).
std::int64_t count_logs(const std::optional<std::string>& agent_id = std::nullopt,
                        const std::optional<std::string>& on_date = std::nullopt);
/// Distinct non-empty model names of rows priced by `source`, sorted.
std::vector<std::string> models_with_pricing(const std::string& source);
/// Distinct non-empty model names of successful rows, sorted, at most `limit`.
std::vector<std::string> models_seen(int limit = 500);
/// [{"date", "cost"}] in ascending date order.
json spend_by_day(const std::optional<std::string>& agent_id = std::nullopt);
/// [{"model", "requests", "cost", "input_tokens", "output_tokens"}], most expensive first.
json spend_by_model(const std::optional<std::string>& agent_id = std::nullopt);
/// {agent_id: {"last_seen", "requests"}}.
json last_seen_by_agent();
/// Log entries, oldest first.
json export_logs(const std::optional<std::string>& agent_id = std::nullopt,
                 const std::optional<int>& limit = std::nullopt);
/// The state document with "logs" filled, oldest first.
json get_config();

// ---- Custom pricing -------------------------------------------------------------------------

/// The custom pricing map {key: [input, output]}: the process's cached copy, shared and
/// immutable, reloaded when any process saved a new map since.
std::shared_ptr<const json> get_custom_pricing();
/// Replaces the whole custom pricing map and bumps the shared version counter.
void save_custom_pricing(const json& pricing);

}  // namespace tollvane::store
