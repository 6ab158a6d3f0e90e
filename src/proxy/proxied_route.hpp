// The skeleton every proxied route shares: the key-and-agent check, the streamed forwarding, and
// the reading of proxied bodies (the two members a route reads from a tool's body, the provider
// key of an agent, the members read from a provider's answer, token counts as whole numbers).
//
// Bodies are read with simdjson and forwarded as the original bytes; only the few members that a
// route needs become JSON values. The parse of a body does not outlive a wait on the event loop
// (the thread's parser is shared), so callers copy what they need before they wait.
//
// Thread rules: plain functions, usable from any thread.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "proxy/fast_json.hpp"
#include "proxy/frame.hpp"
#include "proxy/holds.hpp"
#include "proxy/upstream.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy::detail {

/// The member `key` of the object `e`, or nothing. A member named more than once is read as its
/// last value, as the providers' parsers read it: the caps, the stream choice and the charge must
/// see the call the provider serves.
inline std::optional<simdjson::dom::element> last_member(simdjson::dom::element e,
                                                         std::string_view key) {
    return member(e, key);
}

/// The agent a proxied call is made for, after its local-key check: 401 with `bad_key_message`
/// when neither header carries the local key, 404 when the path names no agent. Both refusals
/// come before anything else of the call is looked at.
inline tollvane::json authorized_agent(Request& request, const std::string& bad_key_message) {
    if (!tollvane_authorized(request)) throw Refusal(401, bad_key_message);
    std::optional<tollvane::json> agent = store::get_agent(request.param("agent_id"));
    if (!agent) throw Refusal(404, NO_SUCH_AGENT);
    return std::move(*agent);
}

/// `answer` with `headers` added after its own.
inline Answer with_headers(Answer answer, const HeaderList& headers) {
    answer.headers.insert(answer.headers.end(), headers.begin(), headers.end());
    return answer;
}

/// No second attempt: the first answer of a streamed call stands.
inline std::optional<UpstreamRequest> no_retry(unsigned /*status*/) {
    return std::nullopt;
}

/// Forwards a streamed call, the skeleton every streamed route shares: outcome (a) answers the
/// tool at once; an answer other than 200 is first offered to `retry`, which may return the one
/// second attempt to send instead (the first answer is then closed unread and leaves no entry);
/// an answer that stays other than 200 is outcome (b); a 200 is relayed line by line through a
/// `Relay` made from `ctx`, which charges the call before the transfer is released.
/// Every answer carries the header of a lowered maximum output (trim_headers()).
template <class Relay, class Retry = std::optional<UpstreamRequest> (*)(unsigned)>
boost::asio::awaitable<Answer> forward_streamed(Exchange& exchange, const CallContext& ctx,
                                                UpstreamRequest upstream, Retry retry = no_retry) {
    StreamCall call = co_await open_stream(ctx, std::move(upstream));
    if (!call.answer && call.transfer->status() != 200) {
        std::optional<UpstreamRequest> again = retry(call.transfer->status());
        if (again) {
            call.transfer->release();
            call = co_await open_stream(ctx, std::move(*again));
        }
    }
    if (!call.answer && call.transfer->status() != 200) {
        call.answer = co_await stream_refused(ctx, *call.transfer);
    }
    if (call.answer) {
        for (auto& header : trim_headers(ctx.hold)) call.answer->headers.push_back(header);
        co_return std::move(*call.answer);
    }
    Relay relay(ctx);
    co_await relay_stream(exchange, std::move(call.transfer), relay, trim_headers(ctx.hold));
    co_return Answer{};
}

/// The answer of a forwarding outcome of `call`, if any, with the header of a lowered maximum
/// output added: the tool learns of the trim whatever the provider answered.
inline void mark_trimmed(PlainCall& call, const CallContext& ctx) {
    if (call.answer) call.answer = with_headers(std::move(*call.answer), trim_headers(ctx.hold));
}

/// The refusal of a body whose model is not a text: forwarded, it would be logged and priced
/// under a name that is no model's.
inline constexpr std::string_view MODEL_NOT_TEXT =
    "The request's \"model\" must be a text: the name of the model.";

/// The model a body names: "unknown" when it has no model (or null), the text itself when it is
/// one. Throws Refusal 400 MODEL_NOT_TEXT for any other value.
inline std::string model_text(const std::optional<simdjson::dom::element>& model) {
    if (!model || model->is_null()) return "unknown";
    if (!model->is_string()) throw Refusal(400, std::string(MODEL_NOT_TEXT));
    return std::string(model->get_string().value_unsafe());
}
/// The same for a body read by the general parser.
inline std::string model_text(const tollvane::json& body) {
    auto it = body.find("model");
    if (it == body.end() || it->is_null()) return "unknown";
    if (!it->is_string()) throw Refusal(400, std::string(MODEL_NOT_TEXT));
    return it->get<std::string>();
}

/// What a route reads from a tool's body.
struct BodyFacts {
    /// The body's model as text ("unknown" when it has none).
    std::string model = "unknown";
    /// True when `stream` is set.
    bool streamed = false;
};

/// Reads the model and the stream flag of a tool's body. Throws Refusal 400 "Invalid JSON body"
/// when it is not JSON, and 400 when it is JSON but not an object or its model is not a text.
inline BodyFacts read_proxied_body(std::string& text) {
    BodyFacts facts;
    FastJson body(text);
    if (!body.ok()) throw Refusal(400, "Invalid JSON body");
    simdjson::dom::element root = body.root();
    if (root.is_object()) {
        facts.model = model_text(last_member(root, "model"));
        facts.streamed = is_set(last_member(root, "stream"));
        return facts;
    }
    // simdjson cannot hold numbers beyond 64 bits and reads such a body as null; the general
    // parser still can, and the body goes out as it came.
    tollvane::json doc = tollvane::json::parse(text, nullptr, false);
    if (!doc.is_object()) throw Refusal(400, "The request body must be a JSON object");
    facts.model = model_text(doc);
    facts.streamed = tollvane::is_set(doc.contains("stream") ? doc["stream"] : tollvane::json());
    return facts;
}

/// The agent's provider key ("" when the record has none).
inline std::string agent_key(const tollvane::json& agent) {
    auto it = agent.find("api_key");
    return it != agent.end() && it->is_string() ? it->get<std::string>() : std::string();
}

/// The named top-level members of a JSON answer as JSON values (null when absent), without
/// building the whole answer. REQUIRES: `answer` is one valid JSON document.
inline tollvane::json answer_members(std::string& answer,
                                     std::initializer_list<std::string_view> names) {
    tollvane::json out = tollvane::json::object();
    FastJson doc(answer);
    if (!doc.root().is_object()) {
        // Not an object, or one with a number simdjson cannot hold: the general parser decides.
        tollvane::json full = tollvane::json::parse(answer, nullptr, false);
        for (std::string_view name : names) {
            std::string key(name);
            out[key] = full.is_object() && full.contains(key) ? full[key] : tollvane::json();
        }
        return out;
    }
    for (std::string_view name : names) {
        auto value = last_member(doc.root(), name);
        out[std::string(name)] =
            value ? tollvane::json::parse(simdjson::minify(*value), nullptr, false)
                  : tollvane::json();
    }
    return out;
}

/// A token count: set numbers as whole numbers (fractions dropped), numeric text read, anything
/// else 0. A negative count would credit the agent, so it counts as 0.
inline std::int64_t token_count(const tollvane::json& v) {
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    if (!tollvane::is_set(v)) return 0;
    if (v.is_number_unsigned()) {
        return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), MAX));
    }
    if (v.is_number_integer()) return std::max<std::int64_t>(v.get<std::int64_t>(), 0);
    if (v.is_number_float()) {
        double d = std::trunc(v.get<double>());
        if (!(d > 0.0)) return 0;
        return d >= 9.2e18 ? MAX : static_cast<std::int64_t>(d);
    }
    if (v.is_string()) {
        std::string_view text = v.get_ref<const std::string&>();
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (ec != std::errc() || end != text.data() + text.size()) return 0;
        return std::max<std::int64_t>(n, 0);
    }
    return 0;
}

/// The shared getter, for the routes that read answers through this header.
using tollvane::member_of;

/// A stop reason as log text: a string as it is, another non-null value in its JSON form.
inline std::optional<std::string> stop_text(const tollvane::json& v) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) return v.get<std::string>();
    return v.dump();
}

}  // namespace tollvane::proxy::detail
