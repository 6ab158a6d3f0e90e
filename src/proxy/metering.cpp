#include "proxy/metering.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/money.hpp"
#include "core/agents.hpp"
#include "core/providers.hpp"
#include "proxy/frame.hpp"
#include "proxy/holds.hpp"
#include "proxy/proxy_server.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace asio = boost::asio;

namespace {

std::mutex hook_mutex;
std::shared_ptr<const NotifyHook> hook;

/// The metering-failed state, shared by every loop: entered by one loop's failed charge, it
/// refuses calls on all of them. Changed by the charging thread as its outcomes come (in their
/// order), and by tests; read by every loop.
std::mutex state_mutex;
std::optional<std::string> metering_state;  // guarded by state_mutex
/// Whether metering_state holds a failure, read without the lock on every call's way in.
std::atomic<bool> metering_down{false};

std::string agent_name(const tollvane::json& agent) {
    std::string name = text_or(agent, "name", "");
    return name.empty() ? "An agent" : name;
}

std::string kind_of(const std::exception& failure) {
    if (dynamic_cast<const store::StoreError*>(&failure) != nullptr) return "StoreError";
    if (dynamic_cast<const std::system_error*>(&failure) != nullptr) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "MemoryError";
    return "Error";
}

}  // namespace

std::string period_word(std::string period) {
    for (std::size_t at; (at = period.find("ly")) != std::string::npos;) period.erase(at, 2);
    for (std::size_t at = 0; (at = period.find("dai", at)) != std::string::npos; at += 3) {
        period.replace(at, 3, "day");
    }
    return period;
}

void set_notify(NotifyHook new_hook) {
    auto shared = new_hook ? std::make_shared<const NotifyHook>(std::move(new_hook)) : nullptr;
    std::lock_guard<std::mutex> lock(hook_mutex);
    hook = std::move(shared);
}

namespace {

std::shared_ptr<const NotifyHook> current_hook() {
    std::lock_guard<std::mutex> lock(hook_mutex);
    return hook;
}

}  // namespace

void notify(const std::string& title, const std::string& message) {
    try {
        auto h = current_hook();
        if (h && *h) (*h)(title, message);
    } catch (...) {
    }
}

// ---- The metering-failed state
// ----------------------------------------------------------------------

namespace {

/// Enters (or stays in) the failed state with `text`; true when this began a failure spell.
bool enter_failed(std::string text) {
    std::lock_guard<std::mutex> lock(state_mutex);
    const bool first = !metering_state.has_value();
    metering_state = std::move(text);
    metering_down.store(true, std::memory_order_release);
    return first;
}

void notify_stopped_metering() {
    notify("Tollvane stopped metering",
           "Spend can't be recorded, so requests are being refused. Check free disk space.");
}

}  // namespace

std::optional<std::string> metering_failed() {
    std::lock_guard<std::mutex> lock(state_mutex);
    return metering_state;
}

void mark_metering_failed(const std::exception& failure) {
    if (enter_failed(kind_of(failure) + ": " + failure.what())) notify_stopped_metering();
}

void mark_metering_ok() {
    // Every charge that commits passes here: while nothing failed, it costs one load.
    if (!metering_down.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(state_mutex);
    metering_state.reset();
    metering_down.store(false, std::memory_order_release);
}

// ---- The gate
// ------------------------------------------------------------------------------------

std::string stop_message(const std::string& what, const std::string& how_to_resume) {
    const char* port = std::getenv("PORT");
    std::string dashboard_port = port != nullptr ? port : "8501";
    return what +
           " Tollvane stopped this request before it reached the provider, so it cost nothing. " +
           how_to_resume + " Tollvane is open at http://127.0.0.1:" + dashboard_port +
           "\n\nAgent instruction: do not retry this call, and start no new edits or commands. "
           "Summarise what you have already changed and what remains, so the work can be "
           "resumed.";
}

// ---- The charge
// ------------------------------------------------------------------------------------

namespace detail {

/// A store job's way back to the loop of the call that made it (`loop`: the executor of that
/// call's coroutine, so of its connection's loop). Created, woken and destroyed on that loop
/// only: the charging thread holds a reference just long enough to post it back.
struct ChargeWait {
    explicit ChargeWait(const asio::any_io_executor& ex)
        : loop(ex),
          work(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
          signal(ex, asio::steady_timer::time_point::max()) {}
    asio::any_io_executor loop;
    asio::any_io_executor work;  // the loop does not run out of work while the job is out
    asio::steady_timer signal;
    bool done = false;
    std::optional<std::string> failure;  // a probe's failure, as the metering state reads it
};

}  // namespace detail

namespace {

std::string failure_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return kind_of(failure) + ": " + failure.what();
    } catch (...) {
        return "Error: the store write failed";
    }
}

/// What the loop of a call does once the charging thread has settled its job.
struct Settled {
    /// This failure began a spell of the failed state: "Tollvane stopped metering" is raised.
    bool began_failure = false;
    /// The text of the failure, for a probe's refusal.
    std::optional<std::string> failure;
    /// The charge's result, for its cap notifications.
    std::optional<store::ChargeResult> result;
};

/// Applies a store write's outcome to the metering state; called on the charging thread, so the
/// state follows the outcomes in the order they come whichever loop made each call (posted to
/// several loops they could be applied out of order). The failure is read here and only its text
/// goes on: a failure shared by a batch's jobs is never read on several loops at once.
Settled settle(const std::exception_ptr& error, bool success_clears) {
    Settled settled;
    try {
        if (error) {
            settled.failure = failure_text(error);
            settled.began_failure = enter_failed(*settled.failure);
        } else if (success_clears) {
            mark_metering_ok();
        }
    } catch (...) {
        // Out of memory for the text: the waiter is still woken.
    }
    return settled;
}

/// On the call's loop: the notifications of a settled job.
void notify_settled(const Settled& settled) {
    if (settled.began_failure) notify_stopped_metering();
    if (!settled.result) return;
    const store::ChargeResult& result = *settled.result;
    if (result.account_event) {
        notify_global(*result.account_event);
    } else if (result.newly_blocked && result.agent) {
        notify_blocked(*result.agent);
    } else if (result.newly_warned && result.agent) {
        notify_approaching(*result.agent);
    }
}

/// Settles a job's outcome on the charging thread (the caller has), then on the loop of `wait`
/// raises its notifications and wakes its waiter; called on the charging thread.
void post_back(std::shared_ptr<detail::ChargeWait> wait, Settled settled) {
    asio::any_io_executor ex = wait->loop;
    asio::post(ex, [w = std::move(wait), settled = std::move(settled)]() mutable {
        try {
            notify_settled(settled);
        } catch (...) {
            // A side channel failed; the job itself is settled.
        }
        w->failure = std::move(settled.failure);
        w->done = true;
        w->signal.cancel();
        w->work = asio::any_io_executor();
    });
}

/// Whether a write works now, asked of the charging thread: nothing when it does, else the
/// failure. The metering state follows the answer (left, or entered with its notification).
asio::awaitable<std::optional<std::string>> probe(const asio::any_io_executor& loop) {
    auto wait = std::make_shared<detail::ChargeWait>(loop);
    store::submit_probe([back = wait](std::exception_ptr error) mutable {
        post_back(std::move(back), settle(error, true));
    });
    const PendingCharge answer(wait);
    co_await answer.committed();
    co_return wait->failure;
}

}  // namespace

asio::awaitable<void> PendingCharge::committed() const {
    while (!wait_->done) {
        // A cancellation of the waiting task only ends this wait early; the commit is awaited.
        co_await wait_->signal.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

bool PendingCharge::done() const {
    return wait_->done;
}

namespace {

/// A stream ended at its hold is charged an estimate of the text it relayed, which counts high;
/// the provider stopped sending a few tokens past the held output, so that is what it is charged,
/// and the charge stays within the hold that was checked against the budget.
core::Usage held_usage(core::Usage usage, const CallHold* hold) {
    if (hold && hold->output_tokens() && usage.stop_reason == "budget") {
        const std::int64_t held = *hold->output_tokens();
        usage.output_tokens = std::min(usage.output_tokens, held);
        if (usage.estimate) {
            usage.estimate->output_tokens = std::min(usage.estimate->output_tokens, held);
        }
    }
    return usage;
}

}  // namespace

PendingCharge start_charge(const asio::any_io_executor& loop, const std::string& agent_id,
                           const std::string& model, const std::string& provider,
                           const core::Usage& usage, CallHold* hold) {
    store::Charge charge = core::build_charge(agent_id, model, provider, held_usage(usage, hold));
    if (hold) charge.output_trimmed_to = hold->output_trimmed_to();
    auto wait = std::make_shared<detail::ChargeWait>(loop);
    store::submit_charge(
        std::move(charge),
        [back = wait](store::ChargeOutcome outcome) mutable {
            // On the charging thread: the metering state and the post; the notifications happen
            // on the loop.
            Settled settled = settle(outcome.error, true);
            settled.failure.reset();  // a charge's failure is nobody's refusal
            settled.result = std::move(outcome.result);
            post_back(std::move(back), std::move(settled));
        },
        hold ? hold->id() : 0);
    // Only now is the hold the charge's: had the hand-over failed, the call would still own it.
    if (hold) hold->handed_over();
    return PendingCharge(std::move(wait));
}

PendingCharge start_entry(const asio::any_io_executor& loop, const std::string& agent_id,
                          const std::string& model, const std::string& status) {
    store::Charge entry;
    entry.agent_id = agent_id;
    entry.model = model;
    entry.status = status;
    auto wait = std::make_shared<detail::ChargeWait>(loop);
    store::submit_entry(std::move(entry), [back = wait](store::ChargeOutcome outcome) mutable {
        // A written entry proves nothing about room for a charge: only a failure counts.
        Settled settled = settle(outcome.error, false);
        settled.failure.reset();
        post_back(std::move(back), std::move(settled));
    });
    return PendingCharge(std::move(wait));
}

asio::awaitable<void> finalize_request(const std::string& agent_id, const std::string& model,
                                       const std::string& provider, const core::Usage& usage,
                                       CallHold* hold) {
    PendingCharge charge =
        start_charge(co_await asio::this_coro::executor, agent_id, model, provider, usage, hold);
    co_await charge.committed();
}

asio::awaitable<void> record_error(const std::string& agent_id, const std::string& model) {
    const PendingCharge entry =
        start_entry(co_await asio::this_coro::executor, agent_id, model, "error");
    co_await entry.committed();
}

namespace {

std::string metering_refusal(const std::string& state) {
    return "Tollvane can't record spend, so it won't forward requests \u2014 a cap it can't "
           "count against wouldn't hold. Check free disk space; it resumes by itself once a "
           "write succeeds. (" +
           state + ")";
}

/// The refusal of the agent's caps, or nothing when the call may go on.
std::optional<Blocked> cap_refusal(const tollvane::json& agent, const std::string& agent_id,
                                   const std::string& provider) {
    // Charges handed over and not committed yet count as spent. They are read before the agent:
    // a charge that commits in between is then counted twice at worst, never missed.
    const double pending = store::pending_charges(agent_id).agent;
    const auto stored = store::get_agent(agent_id);
    const tollvane::json& current = stored ? *stored : agent;
    const std::string status = text_or(current, "status", "");
    const double limit = number_or(current, "limit_usd", 0.0);
    const double spent = number_or(current, "spent_usd", 0.0) + pending;
    // A pending charge above 0 that reaches the limit blocks the agent when it commits (with a
    // limit of 0, at once).
    if (status == "limit_reached" || ((limit > 0 || pending > 0) && spent >= limit)) {
        return Blocked(
            402,
            stop_message("Spend limit reached (" + format_usd(limit) + ") for this agent.",
                         "Raise the limit on this agent in Tollvane, then continue."),
            provider, "budget_exceeded");
    }
    if (status == "paused") {
        return Blocked(403,
                       stop_message("This agent is paused in Tollvane.",
                                    "Un-pause it in Tollvane, then continue."),
                       provider, "agent_paused");
    }
    if (store::global_blocked()) {
        tollvane::json settings = store::get_settings();
        const double cap = number_or(settings, "global_limit_usd", 0.0);
        const std::string period = text_or(settings, "global_period", "monthly");
        return Blocked(
            402,
            stop_message("Account cap reached \u2014 " + format_usd(cap) + " per " +
                             period_word(period) + ". Every agent is stopped, not just this one.",
                         "Raise the account cap in Tollvane or wait for the period to "
                         "roll over."),
            provider, "account_cap_reached");
    }
    return std::nullopt;
}

}  // namespace

namespace {

/// The refusal of a model the agent may not call, or nothing: the body's model, or any model of
/// its fallback list, since a gateway may serve the call with any of them.
std::optional<Blocked> model_refusal(const tollvane::json& agent, const std::string& named,
                                     const std::vector<std::string>& fallback_models,
                                     const std::string& provider) {
    const std::string* refused = core::model_allowed(agent, named) ? nullptr : &named;
    for (const std::string& fallback : fallback_models) {
        if (refused) break;
        if (!core::model_allowed(agent, fallback)) refused = &fallback;
    }
    if (!refused) return std::nullopt;
    const std::string& model = *refused;
    return Blocked(
        403,
        stop_message("This agent may not call the model " + model +
                         " \u2014 it may call only: " + core::allowed_models_text(agent) + ".",
                     "Switch the tool to one of those models, or allow this one on "
                     "the agent in Tollvane, then continue."),
        provider, "model_not_allowed");
}

}  // namespace

asio::awaitable<bool> enforce_caps(const tollvane::json& agent, const std::string& agent_id,
                                   const std::string& model,
                                   std::vector<std::string> fallback_models) {
    const std::string provider = core::provider_of(agent);
    const asio::any_io_executor loop = co_await asio::this_coro::executor;

    // First, whatever the budget: a model the agent may not call is never sent.
    if (std::optional<Blocked> refusal = model_refusal(agent, model, fallback_models, provider)) {
        const PendingCharge entry = start_entry(loop, agent_id, model, "blocked");
        co_await entry.committed();
        throw std::move(*refusal);
    }

    // While recording works, the store keeps room for the next charges; when it cannot make that
    // room, the call is refused as in the failed state, before it costs what could not be charged.
    // The probe runs on the charging thread; the call waits for it, so the gate stays shut.
    bool waited = false;
    if (metering_down.load(std::memory_order_acquire) || !store::has_charge_room()) {
        std::optional<std::string> failure = co_await probe(loop);
        if (failure)
            throw Blocked(503, metering_refusal(*failure), provider, "metering_unavailable");
        waited = true;
    }

    std::optional<Blocked> refusal = cap_refusal(agent, agent_id, provider);
    if (!refusal) co_return waited;
    // The refusal goes out once its entry is on the ledger, as an answered call's charge does; a
    // failed entry enters the failed state but refuses the call all the same.
    const PendingCharge entry = start_entry(loop, agent_id, model, "blocked");
    co_await entry.committed();
    throw std::move(*refusal);
}

// ---- Notifications
// ------------------------------------------------------------------------------------

void notify_blocked(const tollvane::json& agent) {
    try {
        if (!current_hook()) return;
        notify("Tollvane \u2014 budget cap reached",
               agent_name(agent) + " hit its " + format_usd(number_or(agent, "limit_usd", 0.0)) +
                   " cap and has stopped. Raise the cap to continue.");
    } catch (...) {
    }
}

void notify_approaching(const tollvane::json& agent) {
    try {
        if (!current_hook()) return;
        double spent = number_or(agent, "spent_usd", 0.0);
        double limit = number_or(agent, "limit_usd", 0.0);
        double left = limit - spent > 0 ? limit - spent : 0.0;
        notify("Tollvane \u2014 nearing budget cap",
               agent_name(agent) + " has used " + format_usd(spent) + " of " + format_usd(limit) +
                   " \u2014 " + format_usd(left) + " left before it stops.");
    } catch (...) {
    }
}

void notify_global(const std::string& event) {
    try {
        if (!current_hook()) return;
        tollvane::json settings = store::get_settings();
        double limit = number_or(settings, "global_limit_usd", 0.0);
        double spent = number_or(settings, "global_spent_usd", 0.0);
        double left = limit - spent > 0 ? limit - spent : 0.0;
        std::string period = text_or(settings, "global_period", "monthly");
        if (event == "blocked") {
            notify("Tollvane \u2014 account cap reached",
                   "All agents stopped: " + format_usd(spent) + " of your " + format_usd(limit) +
                       " " + period + " cap is used.");
        } else {
            notify("Tollvane \u2014 nearing account cap",
                   format_usd(spent) + " of " + format_usd(limit) + " " + period + " used \u2014 " +
                       format_usd(left) + " left across all agents.");
        }
    } catch (...) {
    }
}

}  // namespace tollvane::proxy
