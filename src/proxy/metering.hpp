// Cap enforcement and metering: the gate every chargeable proxied call passes before it is
// forwarded (enforce_caps), the charge of every answered call (finalize_request), the error entry
// of a failed one (record_error), the metering-failed state, and the cap notifications raised
// through the notification hook. Every log entry the proxy writes is written here.
//
// Thread rules: enforce_caps, finalize_request and record_error run in a call's coroutine on any
// of the server's event loops, several loops at once. Every store write of theirs (a charge, a
// log entry, the write probe) is made on the store's single charging thread, which commits the
// charges and entries waiting at one moment together, whichever loop handed them over; the call
// waits for that commit without holding up its loop. The metering-failed state is one for the
// whole process: the charging thread applies each outcome to it in the order it settles them,
// and every loop reads it; its functions may be called from any thread. A charge's notification
// is raised on the loop of the call that made it, just before the call is woken. The
// notification hook is set by the launcher (set_notify) and only read here.
//
// Errors: enforce_caps raises Blocked for a refusal; a store failure while reading the agent or the
// settings propagates (generic 500). No write fails its caller because of the store: a failed
// charge, entry or probe enters the metering-failed state instead. A pricing
// failure (a malformed custom price) propagates unchanged.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "core/charge.hpp"

namespace tollvane::proxy {

/// Refuses the call when it may not go on: the metering-failed state still failing, or the store
/// unable to make room for this call's charge (503 "metering_unavailable", no log entry; the
/// latter enters the failed state), the agent's budget spent or status "limit_reached" (402
/// "budget_exceeded"), the agent paused (403 "agent_paused"), the account cap spent (402
/// "account_cap_reached"); the last three are raised once their "blocked" log entry has been
/// committed (or has failed, which enters the failed state and refuses all the same). `agent` is
/// the record the route loaded (period rolled); the envelope is that of its provider. The probe
/// and the entry are written on the charging thread while the call waits, never on the loop.
/// Returns true when the call was let through after a wait on the loop (a probe), false when it
/// was decided without one: what the caller parsed before may then be another call's.
/// Before all of these, a model outside the agent's allowed models is refused (403
/// "model_not_allowed", core::model_allowed), once its "blocked" log entry is committed; so is a
/// call whose `fallback_models` (a body's list of models a gateway may serve it with instead)
/// names one. The list is taken by value: a default list bound to a reference would end with the
/// caller's expression, before a spawned check first reads it.
boost::asio::awaitable<bool> enforce_caps(const tollvane::json& agent, const std::string& agent_id,
                                          const std::string& model,
                                          std::vector<std::string> fallback_models = {});

/// "monthly" -> "month", "daily" -> "day": the word of "per {word}" in the account refusals.
std::string period_word(std::string period);

/// The two-paragraph refusal text: what happened and how to resume, then the instruction to the
/// model. The dashboard link uses PORT ("8501" when unset).
std::string stop_message(const std::string& what, const std::string& how_to_resume);

namespace detail {
struct ChargeWait;
}

class CallHold;

/// A charge handed to the charging thread. Used on the loop whose executor started it only.
class PendingCharge {
  public:
    explicit PendingCharge(std::shared_ptr<detail::ChargeWait> wait) : wait_(std::move(wait)) {}
    /// Waits until the charge is committed, or has failed, and its outcome has been applied.
    /// Never throws, and a cancellation of the waiting task does not end it early.
    boost::asio::awaitable<void> committed() const;
    bool done() const;

  private:
    std::shared_ptr<detail::ChargeWait> wait_;
};

/// Prices one answered call of `agent_id` for `model` through `provider` (core::build_charge; a
/// pricing failure propagates before anything is handed over) and hands the charge to the
/// charging thread, which records and charges it in one store transaction. Once it has
/// committed, the metering-failed state is left, or entered when the store failed (never
/// reported to the caller), and then, on the loop `loop` (the caller's own), at most one
/// notification is raised before the charge counts as done; this happens whether or not anybody
/// waits. Never waits. Until its commit the charge counts in the cap check of every loop. With
/// `hold`, the charge takes the place of the call's hold in the same step (and its entry records
/// a lowered maximum output); a pricing failure leaves the hold with the call.
PendingCharge start_charge(const boost::asio::any_io_executor& loop, const std::string& agent_id,
                           const std::string& model, const std::string& provider,
                           const core::Usage& usage, CallHold* hold = nullptr);

/// start_charge() on the calling task's loop, then waits for its commit: what is answered after
/// it is on the ledger.
boost::asio::awaitable<void> finalize_request(const std::string& agent_id, const std::string& model,
                                              const std::string& provider, const core::Usage& usage,
                                              CallHold* hold = nullptr);

/// Hands the log entry of a call that is not charged (tokens 0, cost 0, `status`) to the
/// charging thread, which commits it with the charges, in the order handed over. Once committed
/// nothing changes; a failed entry enters the metering-failed state (and notifies on `loop`).
/// Never waits; committed() waits for it.
PendingCharge start_entry(const boost::asio::any_io_executor& loop, const std::string& agent_id,
                          const std::string& model, const std::string& status);

/// Writes the error entry of a call that was forwarded and failed (tokens 0, cost 0, status
/// "error") and waits for its commit: the tool's answer comes after its entry. Never throws
/// because of the store (a failure enters the metering-failed state).
boost::asio::awaitable<void> record_error(const std::string& agent_id, const std::string& model);

/// The metering-failed state: nothing while recording works, else "<kind>: <message>" of the
/// latest failure. A copy: another thread may change the state at any time.
std::optional<std::string> metering_failed();
/// Enters (or stays in) the failed state; the first entry notifies "Tollvane stopped metering".
void mark_metering_failed(const std::exception& failure);
/// Leaves the failed state.
void mark_metering_ok();

/// The cap notifications; each returns at once without a hook and swallows its own failures.
void notify_blocked(const tollvane::json& agent);
void notify_approaching(const tollvane::json& agent);
/// `event` is "blocked" or "warned"; reads the settings afresh.
void notify_global(const std::string& event);
/// Calls the notification hook when one is installed; swallows its failures.
void notify(const std::string& title, const std::string& message);

}  // namespace tollvane::proxy
