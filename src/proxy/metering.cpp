#include "proxy/metering.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "common/money.hpp"
#include "core/providers.hpp"
#include "proxy/frame.hpp"
#include "proxy/proxy_server.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace {

std::mutex hook_mutex;
std::shared_ptr<const NotifyHook> hook;

/// Event-loop thread only.
std::optional<std::string> metering_state;

std::string agent_name(const tollvane::json& agent) {
    std::string name = text_or(agent, "name", "");
    return name.empty() ? "An agent" : name;
}

/// "monthly" -> "month", "daily" -> "day": the word of "per {word}" in the account refusal.
std::string period_word(std::string period) {
    for (std::size_t at; (at = period.find("ly")) != std::string::npos;) period.erase(at, 2);
    for (std::size_t at = 0; (at = period.find("dai", at)) != std::string::npos; at += 3) {
        period.replace(at, 3, "day");
    }
    return period;
}

std::string kind_of(const std::exception& failure) {
    if (dynamic_cast<const store::StoreError*>(&failure) != nullptr) return "StoreError";
    if (dynamic_cast<const std::system_error*>(&failure) != nullptr) return "OSError";
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "MemoryError";
    return "Error";
}

}  // namespace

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

const std::optional<std::string>& metering_failed() {
    return metering_state;
}

void mark_metering_failed(const std::exception& failure) {
    bool first = !metering_state.has_value();
    metering_state = kind_of(failure) + ": " + failure.what();
    if (first) {
        notify("Tollvane stopped metering",
               "Spend can't be recorded, so requests are being refused. Check free disk space.");
    }
}

void mark_metering_ok() {
    metering_state.reset();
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

void enforce_caps(const tollvane::json& agent, const std::string& agent_id,
                  const std::string& model) {
    const std::string provider = core::provider_of(agent);

    // While recording works, the store keeps room for the next charges; when it cannot make that
    // room, the call is refused as in the failed state, before it costs what could not be charged.
    const bool was_failed = metering_state.has_value();
    try {
        if (was_failed)
            store::probe_write();
        else
            store::ensure_charge_room();
    } catch (const std::exception& failure) {
        mark_metering_failed(failure);
        throw Blocked(503,
                      "Tollvane can't record spend, so it won't forward requests \u2014 a cap "
                      "it can't count against wouldn't hold. Check free disk space; it "
                      "resumes by itself once a write succeeds. (" +
                          *metering_state + ")",
                      provider, "metering_unavailable");
    }
    if (was_failed) mark_metering_ok();

    const std::string status = text_or(agent, "status", "");
    const double limit = number_or(agent, "limit_usd", 0.0);
    const double spent = number_or(agent, "spent_usd", 0.0);
    if (status == "limit_reached" || (limit > 0 && spent >= limit)) {
        store::add_log(agent_id, model, 0, 0.0, "blocked");
        throw Blocked(
            402,
            stop_message("Spend limit reached (" + format_usd(limit) + ") for this agent.",
                         "Raise the limit on this agent in Tollvane, then continue."),
            provider, "budget_exceeded");
    }
    if (status == "paused") {
        store::add_log(agent_id, model, 0, 0.0, "blocked");
        throw Blocked(403,
                      stop_message("This agent is paused in Tollvane.",
                                   "Un-pause it in Tollvane, then continue."),
                      provider, "agent_paused");
    }
    if (store::global_blocked()) {
        tollvane::json settings = store::get_settings();
        store::add_log(agent_id, model, 0, 0.0, "blocked");
        const double cap = number_or(settings, "global_limit_usd", 0.0);
        const std::string period = text_or(settings, "global_period", "monthly");
        throw Blocked(
            402,
            stop_message("Account cap reached \u2014 " + format_usd(cap) + " per " +
                             period_word(period) + ". Every agent is stopped, not just this one.",
                         "Raise the account cap in Tollvane or wait for the period to "
                         "roll over."),
            provider, "account_cap_reached");
    }
}

// ---- The charge
// ------------------------------------------------------------------------------------

void finalize_request(const std::string& agent_id, const std::string& model,
                      const std::string& provider, const core::Usage& usage) {
    const store::Charge charge = core::build_charge(agent_id, model, provider, usage);
    store::ChargeResult result;
    try {
        result = store::record_request(charge);
    } catch (const std::exception& failure) {
        mark_metering_failed(failure);
        return;
    }
    mark_metering_ok();
    if (result.account_event) {
        notify_global(*result.account_event);
    } else if (result.newly_blocked && result.agent) {
        notify_blocked(*result.agent);
    } else if (result.newly_warned && result.agent) {
        notify_approaching(*result.agent);
    }
}

void record_error(const std::string& agent_id, const std::string& model) {
    store::add_log(agent_id, model, 0, 0.0, "error");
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
