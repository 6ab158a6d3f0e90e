/*
 * Works out the most a call can cost, compares it with what is left under up to three ceilings,
 * and reserves that amount in the store before the call goes out. hold_call() drives this:
 * call_shape() reads the body, decide_hold() looks for the largest affordable maximum output, and
 * trimmed_body() writes a lowered maximum back. The decision is made inside the callback given to
 * store::place_hold(), from the reservations passed to it there. A refusal ends in a thrown
 * Blocked; otherwise a CallHold owns the reservation and releases it on destruction, unless
 * handed_over() ran first.
 */
#include "proxy/holds.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <limits>

#include "common/money.hpp"
#include "core/estimate.hpp"
#include "core/providers.hpp"
#include "proxy/metering.hpp"

namespace tollvane::proxy {

namespace asio = boost::asio;

// The hold this object still has is released before its id is overwritten; the other way round,
// the old reservation would have no owner left to release it. The source ends with id 0, so the
// moved hold has one owner.
CallHold& CallHold::operator=(CallHold&& other) noexcept {
    if (this != &other) {
        // The operator is noexcept, so an exception leaving it would end the process.
        try {
            store::release_hold(id_);
        } catch (...) {
        }
        id_ = std::exchange(other.id_, 0);
        trimmed_to_ = other.trimmed_to_;
        output_tokens_ = other.output_tokens_;
    }
    return *this;
}

CallHold::~CallHold() {
    try {
        store::release_hold(id_);
    } catch (...) {
        // Only a failing lock could throw here; the hold is then lost with the process's memory.
    }
}

// A null hold and an untrimmed one both give an empty list, so a caller can add the result without
// checking first.
HeaderList trim_headers(const CallHold* hold) {
    HeaderList headers;
    if (hold && hold->output_trimmed_to()) {
        headers.emplace_back(std::string(OUTPUT_TRIMMED_HEADER),
                             std::to_string(*hold->output_trimmed_to()));
    }
    return headers;
}

namespace {

/// A maximum the request names: a whole number above 0. Anything else names none (the provider
/// refuses it, or a trim replaces it with a valid one).
std::optional<std::int64_t> positive_count(const json& v) {
    // The unsigned test has to come first: is_number_integer() is also true for unsigned values,
    // and reading one above the signed maximum as int64 would turn it negative, so a huge maximum
    // would count as none.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n == 0) return std::nullopt;
        return static_cast<std::int64_t>(
            std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
    }
    if (v.is_number_integer()) {
        auto n = v.get<std::int64_t>();
        return n > 0 ? std::optional<std::int64_t>(n) : std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Written as a negated comparison so that NaN is rejected too. 4096.0 counts as 4096,
        // while 0.5 and 10.5 name nothing.
        if (!(d >= 1.0) || d != std::floor(d)) return std::nullopt;
        // 9.2e18 lies just below 2^63; converting a double of 2^63 or more to int64 is undefined,
        // so such values are capped first.
        return d >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                           : static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

CallShape call_shape(std::string_view route, const std::string& provider, const json& body) {
    CallShape shape;
    shape.input_tokens = core::estimate_input_tokens(route, body);
    // Collects the members that hold a usable maximum and keeps the largest value: 500 in one and
    // 800 in the other give named_output 800 with both listed. A member holding 0 or a string is
    // passed over. If none is usable the fallback is listed while named_output stays empty, so a
    // route with output has at least one member to write.
    auto name_members = [&](std::initializer_list<const char*> names, const char* fallback) {
        for (const char* name : names) {
            auto it = body.find(name);
            if (it == body.end()) continue;
            if (auto n = positive_count(*it)) {
                shape.output_members.emplace_back(name);
                shape.named_output = std::max(shape.named_output.value_or(0), *n);
            }
        }
        if (shape.output_members.empty()) shape.output_members.emplace_back(fallback);
    };
    if (route == "embeddings") {
        shape.has_output = false;
    } else if (route == "chat") {
        // OpenAI's reasoning models accept only max_completion_tokens; other providers often know
        // only max_tokens.
        name_members({"max_completion_tokens", "max_tokens"},
                     provider == "openai" ? "max_completion_tokens" : "max_tokens");
        if (auto n = body.find("n"); n != body.end()) {
            shape.answers = std::max<std::int64_t>(positive_count(*n).value_or(1), 1);
        }
    } else if (route == "responses") {
        name_members({"max_output_tokens"}, "max_output_tokens");
    } else {
        // Messages: every input token may be written to the prompt cache, its dearest price.
        shape.input_as_cache_write = true;
        name_members({"max_tokens"}, "max_tokens");
        const json& thinking = member_of(body, "thinking");
        // A budget given under another type is ignored: it neither raises the least output nor
        // gets rewritten by a trim.
        if (thinking.is_object() && text_or(thinking, "type", "") == "enabled") {
            if (auto b = thinking.find("budget_tokens"); b != thinking.end()) {
                shape.thinking_budget = positive_count(*b);
            }
        }
    }
    return shape;
}

// The product is taken in double because output times answers can overflow int64; it is capped
// before the conversion back. 1000 tokens with 3 answers are priced as 3000.
double hold_cost(const CallShape& shape, const pricing::Rate& rate, std::int64_t output) {
    const std::int64_t in = shape.input_tokens;
    const double out = static_cast<double>(output) * static_cast<double>(shape.answers);
    const auto out_tokens =
        out >= 9.2e18 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(out);
    // The input goes in either as cache writes or as plain input, with the other left at 0, so it
    // is paid for once.
    return shape.input_as_cache_write ? pricing::cost_usd(rate, 0, out_tokens, 0, in)
                                      : pricing::cost_usd(rate, in, out_tokens);
}

namespace {

/// The largest maximum in [0, wanted] whose cost fits in `room`, or -1 when not even no output
/// does. The cost rises with the maximum (rounding keeps that order), so a search finds it.
std::int64_t affordable_output(const CallShape& shape, const pricing::Rate& rate,
                               std::int64_t wanted, double room) {
    // With 0 output only the input is priced. If that is already too dear, no maximum helps.
    if (hold_cost(shape, rate, 0) > room) return -1;
    // Settles the usual case without a search, and sets up what the search relies on: past this
    // line the cost at `wanted` is known not to fit.
    if (hold_cost(shape, rate, wanted) <= room) return wanted;
    std::int64_t lo = 0, hi = wanted;  // cost(lo) fits, cost(hi) does not
    while (hi - lo > 1) {
        // Adding half the distance avoids the overflow that lo + hi could cause near the int64
        // maximum. With 1000 wanted and 300 affordable, mid goes 500 (too dear), 250 (fits), 375
        // (too dear), until lo is 300 and hi 301.
        const std::int64_t mid = lo + (hi - lo) / 2;
        if (hold_cost(shape, rate, mid) <= room)
            lo = mid;
        else
            hi = mid;
    }
    return lo;
}

}  // namespace

HoldDecision decide_hold(const CallShape& shape, const pricing::Rate& rate,
                         std::int64_t model_max_output, const std::vector<Ceiling>& ceilings) {
    HoldDecision d;
    const std::int64_t wanted =
        shape.has_output ? shape.named_output.value_or(model_max_output) : 0;
    // With extended thinking the maximum must stay above a budget of at least the minimum.
    d.least_output =
        shape.has_output
            ? std::max(MIN_TRIMMED_OUTPUT, shape.thinking_budget ? MIN_THINKING_BUDGET + 1 : 0)
            : 0;
    d.max_output = wanted;
    d.thinking_budget = shape.thinking_budget;
    d.cost = hold_cost(shape, rate, wanted);
    // A request that names less than the least output is priced at its own figure: 100 tokens
    // asked for are priced as 100, not 256.
    d.least_cost = hold_cost(shape, rate, std::min(d.least_output, wanted));
    std::int64_t fits = wanted;
    for (std::size_t i = 0; i < ceilings.size(); ++i) {
        // Each ceiling is tested against the full maximum asked for, not the figure already
        // lowered. A request for 100 tokens that fits passes although 100 is below 256, because
        // nothing was lowered; one for 1000 that can afford only 200 is refused. Without output
        // the least is 0, so only -1 refuses.
        const std::int64_t here = affordable_output(shape, rate, wanted, ceilings[i].room);
        // Lowered below its least output (or without output, not fitting at all) it goes nowhere.
        if (here < wanted && here < d.least_output) {
            d.refused = true;
            d.binding = i;
            return d;
        }
        // The tightest ceiling wins, and the earlier one on a tie: with 1000 wanted, ceilings that
        // allow 800, 500 and 500 leave 500 and index 1.
        if (here < fits) {
            fits = here;
            d.binding = i;
        }
    }
    if (fits < wanted) {
        d.trimmed = true;
        d.max_output = fits;
        d.cost = hold_cost(shape, rate, fits);
        // A budget of 4000 under a maximum cut to 2000 becomes 1999. With thinking, a trimmed
        // maximum is at least MIN_THINKING_BUDGET + 1, so the lowered budget cannot drop below
        // that minimum.
        if (d.thinking_budget && *d.thinking_budget >= fits) d.thinking_budget = fits - 1;
    }
    return d;
}

std::string trimmed_body(json body, const CallShape& shape, const HoldDecision& decision) {
    // Indexing also creates the member when the request named no maximum.
    for (const std::string& name : shape.output_members) body[name] = decision.max_output;
    if (decision.thinking_budget && shape.thinking_budget &&
        *decision.thinking_budget != *shape.thinking_budget) {
        body["thinking"]["budget_tokens"] = *decision.thinking_budget;
    }
    // The replace handler writes invalid UTF-8 as the replacement character; the default handler
    // would throw here.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

namespace {

// Only a JSON true counts; 1 or "true" reads as false.
bool flag(const json& record, std::string_view key) {
    const json& v = member_of(record, key);
    return v.is_boolean() && v.get<bool>();
}

// A value that is not a number sets no ceiling, whereas 0 is a real ceiling that only a call
// costing nothing fits under.
std::optional<double> call_ceiling(const json& agent) {
    const json& v = member_of(agent, "max_call_usd");
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

/// What is left under a ceiling, to the hundred-millionth below: the sums it comes from are kept
/// to 8 places, and a subtraction's error must neither cost a token at an exact edge nor let a
/// hold past the ceiling.
double room_of(double left) {
    // A remainder of 0.2499999999999 scales to 24999999.99999; the added 0.0001 lifts it over the
    // edge and it becomes 0.25 instead of 0.24999999. A real fraction is still cut: 0.123456789
    // gives 0.12345678. Negative remainders round away from zero and so stay negative.
    return std::floor(left * 1e8 + 1e-4) / 1e8;
}

std::string cut_clause(const HoldDecision& d) {
    // The least output is 0 only for a call without output, which has no maximum to cut.
    if (d.least_output == 0) return "this call could cost up to " + format_usd_small(d.least_cost);
    return "even cut to " + std::to_string(d.least_output) +
           " output tokens this call could cost up to " + format_usd_small(d.least_cost);
}

Blocked refusal(const Ceiling& ceiling, const HoldDecision& d, const store::Reservations& reserved,
                const json& agent, const json& settings, const std::string& provider) {
    // Room is negative once spend and holds exceed the limit; the message then says 0 is left.
    const double left = std::max(ceiling.room, 0.0);
    switch (ceiling.kind) {
        case Ceiling::Kind::agent_budget:
            return Blocked(
                402,
                stop_message("Spend limit (" +
                                 format_usd_small(number_or(agent, "limit_usd", 0.0)) +
                                 ") would be passed \u2014 " + cut_clause(d) +
                                 ", calls under way hold " + format_usd_small(reserved.agent) +
                                 " and " + format_usd_small(left) + " is left.",
                             "Wait for the calls under way to finish, or raise the limit on this "
                             "agent in Tollvane, then continue."),
                provider, "budget_exceeded");
        case Ceiling::Kind::account_cap:
            return Blocked(
                402,
                stop_message("Account cap (" +
                                 format_usd_small(number_or(settings, "global_limit_usd", 0.0)) +
                                 " per " +
                                 period_word(text_or(settings, "global_period", "monthly")) +
                                 ") would be passed \u2014 " + cut_clause(d) +
                                 ", calls under way across all agents hold " +
                                 format_usd_small(reserved.total) + " and " +
                                 format_usd_small(left) + " is left.",
                             "Wait for the calls under way to finish, or raise the account cap in "
                             "Tollvane, then continue."),
                provider, "account_cap_reached");
        // Leaves the switch for the return below it. That message quotes the room as the limit
        // itself, since this ceiling is not reduced by spend or by other holds.
        case Ceiling::Kind::call_ceiling:
            break;
    }
    std::string what = d.least_output == 0
                           ? "This call could cost up to " + format_usd_small(d.least_cost)
                           : "Even cut to " + std::to_string(d.least_output) +
                                 " output tokens this call could cost up to " +
                                 format_usd_small(d.least_cost);
    return Blocked(402,
                   stop_message(what + " \u2014 more than the " + format_usd_small(ceiling.room) +
                                    " this agent allows for one call.",
                                "Shorten the request, or raise the most one call may cost on "
                                "this agent in Tollvane, then continue."),
                   provider, "call_too_costly");
}

}  // namespace

// The parameters are references and a view, so what they refer to must live until the coroutine
// ends. `body_text` is changed only when the maximum was lowered.
asio::awaitable<CallHold> hold_call(const json& agent, const std::string& agent_id,
                                    const std::string& model, std::string_view route,
                                    std::string& body_text) {
    const bool agent_hard = flag(agent, "hard_limit");
    const std::optional<double> per_call = call_ceiling(agent);
    // The spend is read after the mark: what commits in between counts in place_hold().
    const store::SpendMark mark = store::spend_mark(agent_id);
    const json settings = store::get_settings();
    const double cap = number_or(settings, "global_limit_usd", 0.0);
    // A cap of 0, or a missing one, means there is no account cap even when the hard flag is set.
    const bool account_hard = flag(settings, "hard_limit") && cap != 0;
    if (!agent_hard && !per_call && !account_hard) co_return CallHold();

    // With exceptions off, malformed text parses to a discarded value, which is not an object and
    // so ends at the next check.
    json body = json::parse(body_text, nullptr, false);
    if (!body.is_object()) co_return CallHold();  // the route refuses such bodies before
    const std::string provider = core::provider_of(agent);
    const CallShape shape = call_shape(route, provider, body);
    const pricing::Rate rate = pricing::resolve_rate(model);
    const std::int64_t model_max = pricing::max_output_tokens(model);

    // The record passed in may be older than the mark, so limit and spend are read again here. If
    // the agent is no longer stored, the passed record serves.
    json current = agent;
    if (agent_hard) {
        if (auto stored = store::get_agent(agent_id)) current = std::move(*stored);
    }
    const double limit = number_or(current, "limit_usd", 0.0);
    const double spent = number_or(current, "spent_usd", 0.0);
    const double account_spent = number_or(settings, "global_spent_usd", 0.0);

    HoldDecision decision;
    std::vector<Ceiling> ceilings;
    store::Reservations seen;
    // The callback returns the amount to reserve, or nothing to reserve none, and leaves its
    // decision, ceilings and reservations in the locals read below. With a limit of 10, 6 spent
    // and 1.5 reserved, the agent's room is 2.5.
    const store::HoldId id = store::place_hold(agent_id, mark, [&](const store::Reservations& r) {
        seen = r;
        // `binding` is an index into this list, so each run has to start from an empty one.
        ceilings.clear();
        if (agent_hard) {
            ceilings.push_back({Ceiling::Kind::agent_budget, room_of(limit - spent - r.agent)});
        }
        if (account_hard) {
            ceilings.push_back(
                {Ceiling::Kind::account_cap, room_of(cap - account_spent - r.total)});
        }
        if (per_call) ceilings.push_back({Ceiling::Kind::call_ceiling, *per_call});
        decision = decide_hold(shape, rate, model_max, ceilings);
        return decision.refused ? std::nullopt : std::optional<double>(decision.cost);
    });
    if (decision.refused) {
        // Quotes `current` rather than `agent`, so the limit in the message is the one the call
        // was measured against. The exception is built first but thrown only after the log entry
        // is committed.
        Blocked blocked =
            refusal(ceilings[decision.binding], decision, seen, current, settings, provider);
        const PendingCharge entry =
            start_entry(co_await asio::this_coro::executor, agent_id, model, "blocked");
        co_await entry.committed();
        throw blocked;
    }
    std::optional<std::int64_t> held_output;
    // Covers all answers together, while the trim is reported per answer: a maximum of 1000 with 3
    // answers holds 3000.
    if (shape.has_output) {
        // Both may be huge in a hostile body (a free model holds any maximum).
        const double all =
            static_cast<double>(decision.max_output) * static_cast<double>(shape.answers);
        held_output = all >= 9.2e18 ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(all);
    }
    // Takes ownership before the body is rewritten, so the reservation is released if that step
    // throws.
    CallHold hold(
        id, decision.trimmed ? std::optional<std::int64_t>(decision.max_output) : std::nullopt,
        held_output);
    if (decision.trimmed) body_text = trimmed_body(std::move(body), shape, decision);
    co_return hold;
}

double held_usd(const std::string& agent_id) {
    return round_money(store::pending_charges(agent_id).agent_held);
}

}  // namespace tollvane::proxy
