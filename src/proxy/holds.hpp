// Budget holds: before a call of an agent with a hard limit (or under an account cap with a hard
// limit, or with a ceiling on one call) is forwarded, the most it can cost is reserved: its input
// as estimated from the body, plus its maximum output. When what is left cannot hold that, the
// request's maximum output is lowered to what it can (the body is amended); only a call that
// could not keep even MIN_TRIMMED_OUTPUT tokens is refused. The reservation lives in this
// process's memory beside the pending charges (store::place_hold) until the call's charge takes
// its place or the call ends without one.
//
// Thread rules: call_shape(), decide_hold() and trimmed_body() are plain functions, usable from
// any thread. hold_call() runs in a call's coroutine on its loop; a CallHold belongs to that call.
//
// Errors: hold_call() raises Blocked for a refusal (after its "blocked" entry is committed); a
// pricing failure (a malformed custom price) and a store failure while reading the agent or the
// settings propagate.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "pricing/pricing.hpp"
#include "proxy/frame.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

/// The fewest output tokens a call is trimmed to; a call that cannot afford them is refused.
inline constexpr std::int64_t MIN_TRIMMED_OUTPUT = 256;
/// The least thinking budget Anthropic accepts; it must also stay below max_tokens.
inline constexpr std::int64_t MIN_THINKING_BUDGET = 1024;
/// The answer header that says to what the request's maximum output was lowered.
inline constexpr std::string_view OUTPUT_TRIMMED_HEADER = "x-tollvane-output-trimmed";

/// The hold of one call in flight. Its destructor lets the hold go, unless the call's charge took
/// its place (start_charge() does, through hand_over()). Move-only; used on the call's loop.
class CallHold {
  public:
    CallHold() = default;
    CallHold(store::HoldId id, std::optional<std::int64_t> trimmed_to,
             std::optional<std::int64_t> output_tokens)
        : id_(id), trimmed_to_(trimmed_to), output_tokens_(output_tokens) {}
    CallHold(CallHold&& other) noexcept
        : id_(std::exchange(other.id_, 0)),
          trimmed_to_(other.trimmed_to_),
          output_tokens_(other.output_tokens_) {}
    CallHold& operator=(CallHold&& other) noexcept;
    CallHold(const CallHold&) = delete;
    CallHold& operator=(const CallHold&) = delete;
    ~CallHold();

    /// The id of the hold still to be replaced or released (0 when none).
    store::HoldId id() const { return id_; }
    /// After the charge that replaces the hold has been handed over: the hold is no longer this
    /// object's to release.
    void handed_over() { id_ = 0; }
    /// The maximum output the request was lowered to, when it was.
    std::optional<std::int64_t> output_trimmed_to() const { return trimmed_to_; }
    /// The output tokens the hold covers, every answer of the call together (nothing for a call
    /// that holds nothing or has no output): a stream that passes them is ended there.
    std::optional<std::int64_t> output_tokens() const { return output_tokens_; }

  private:
    store::HoldId id_ = 0;
    std::optional<std::int64_t> trimmed_to_;
    std::optional<std::int64_t> output_tokens_;
};

/// The header that tells the tool its maximum output was lowered (nothing when it was not).
HeaderList trim_headers(const CallHold* hold);

/// What a call's body says about its most expensive outcome.
struct CallShape {
    /// Estimated input tokens (never fewer than a provider counts).
    std::int64_t input_tokens = 0;
    /// The route can write the provider's prompt cache: the input is priced as cache writes.
    bool input_as_cache_write = false;
    /// False for calls without output (embeddings).
    bool has_output = true;
    /// The members that name the maximum output: those the request set (all are lowered
    /// together), or the one to write when it set none.
    std::vector<std::string> output_members;
    /// The maximum output the request names (the largest, when it names several).
    std::optional<std::int64_t> named_output;
    /// Answers per call (chat's "n"): the output is paid that many times.
    std::int64_t answers = 1;
    /// The thinking budget of a messages call with extended thinking enabled.
    std::optional<std::int64_t> thinking_budget;
};

/// The shape of a call of `route` ("chat", "responses", "messages" or "embeddings") made for an
/// agent of `provider`, from its body (an object); the input from core::estimate_input_tokens().
CallShape call_shape(std::string_view route, const std::string& provider, const json& body);

/// One ceiling a hold must stay within, and what is left under it now.
struct Ceiling {
    enum class Kind { agent_budget, account_cap, call_ceiling };
    Kind kind;
    double room = 0.0;
};

/// What decide_hold() settled.
struct HoldDecision {
    /// The call may not go: not even the least output fits under `ceilings[binding]`.
    bool refused = false;
    std::size_t binding = 0;
    /// The maximum output the call goes out with (0 without output).
    std::int64_t max_output = 0;
    /// The maximum was lowered from what the request named (or the model's figure).
    bool trimmed = false;
    /// The thinking budget, lowered with the maximum when it would no longer fit below it.
    std::optional<std::int64_t> thinking_budget;
    /// The hold: the call's cost at `max_output`.
    double cost = 0.0;
    /// For a refusal: what the call would cost at the least output it could go with.
    double least_cost = 0.0;
    /// The least output the call could go with (MIN_TRIMMED_OUTPUT, more with thinking).
    std::int64_t least_output = 0;
};

/// The cost of `shape` at `rate` with `output` tokens of maximum output per answer, rounded as a
/// charge is.
double hold_cost(const CallShape& shape, const pricing::Rate& rate, std::int64_t output);

/// Decides the hold of a call of `shape` at `rate`: the maximum it asks for (the named one, else
/// `model_max_output`) when every ceiling has room for its cost; else the largest maximum that
/// fits under all of them, when that is at least the least output; else a refusal naming the
/// first ceiling that cannot hold the least output.
HoldDecision decide_hold(const CallShape& shape, const pricing::Rate& rate,
                         std::int64_t model_max_output, const std::vector<Ceiling>& ceilings);

/// `body` with its maximum output (every member of `shape.output_members`) and thinking budget
/// set as `decision` says, as JSON text.
std::string trimmed_body(json body, const CallShape& shape, const HoldDecision& decision);

/// Places the hold of a call of `agent_id` for `model` on `route` (see call_shape()), after
/// enforce_caps() let it through: nothing when neither the agent's nor the account's hard limit
/// nor a ceiling on one call applies. Lowers the maximum output in `body_text` when it must (the
/// returned hold says to what). Refuses with 402 "budget_exceeded", "account_cap_reached" or
/// "call_too_costly" in the envelope of the agent's provider, after writing a "blocked" entry.
boost::asio::awaitable<CallHold> hold_call(const json& agent, const std::string& agent_id,
                                           const std::string& model, std::string_view route,
                                           std::string& body_text);

/// What the calls of `agent_id` in flight hold now, in US dollars.
double held_usd(const std::string& agent_id);

}  // namespace tollvane::proxy
