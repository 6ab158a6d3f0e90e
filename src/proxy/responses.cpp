// POST /proxy/{agent_id}/v1/responses: key, agent, body, caps, endpoint, forward unchanged, relay,
// charge with the cached input split off.
#include "proxy/responses.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/text.hpp"
#include "core/providers.hpp"
#include "pricing/pricing.hpp"
#include "proxy/chat.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxied_route.hpp"
#include "proxy/routes.hpp"
#include "proxy/upstream.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace {

using detail::member_of;
using detail::token_count;

constexpr std::string_view DATA_PREFIX = "data: ";
// An event completes the stream only when its whole type equals one of these.
// "response.output_text.done", for example, is an ordinary event and the stream goes on after it.
constexpr std::string_view FINAL_EVENTS[] = {"response.completed", "response.incomplete",
                                             "response.failed"};

}  // namespace

ResponsesUsage responses_usage(const json& usage) {
    ResponsesUsage out;
    std::int64_t total = token_count(member_of(usage, "input_tokens"));
    std::int64_t cached =
        token_count(member_of(member_of(usage, "input_tokens_details"), "cached_tokens"));
    // The cached count is forced into the total, so that the subtraction below cannot go negative:
    // 1000 input tokens with 1200 reported as cached give cached 1000 and input 0. With 800
    // cached, the split is 200 and 800.
    cached = std::clamp<std::int64_t>(cached, 0, total);
    out.input = total - cached;
    out.output = token_count(member_of(usage, "output_tokens"));
    out.cached = cached;
    return out;
}

bool ResponsesStreamTracker::on_line(std::string_view line) {
    return line.starts_with(DATA_PREFIX) && on_data(line.substr(DATA_PREFIX.size()));
}

bool ResponsesStreamTracker::on_data(std::string_view payload) {
    payload = trim(payload);
    // This marker does not complete a Responses stream; only a final event does, because that is
    // where the usage and the status are read.
    if (payload == "[DONE]") return false;
    json event = parse_json_or_discarded(payload);
    if (event.is_discarded()) return false;

    const json& type_value = member_of(event, "type");
    const std::string type = is_set(type_value) && type_value.is_string()
                                 ? type_value.get<std::string>()
                                 : std::string();
    if (const json& sequence = member_of(event, "sequence_number"); sequence.is_number_integer()) {
        // Taken from final and ordinary events alike, before the two are told apart. The maximum
        // keeps a late lower number from moving the counter back, since end_at_hold() numbers its
        // own event one above it.
        sequence_ = std::max(sequence_, sequence.get<std::int64_t>());
    }
    if (std::find(std::begin(FINAL_EVENTS), std::end(FINAL_EVENTS), type) ==
        std::end(FINAL_EVENTS)) {
        // Only the first response object is kept; later ordinary events that carry one leave it as
        // it is.
        if (started_.is_null() && member_of(event, "response").is_object()) {
            started_ = event["response"];
        }
        // Every piece of generated text comes once as a ".delta" event; the ".done" events and
        // the final response repeat it whole.
        const json& delta = member_of(event, "delta");
        // "response.output_text.delta" is counted, while "response.audio.delta" is not, since its
        // string is not text. The sum serves both the hold check and the estimate made when no
        // usage arrives.
        if (type.ends_with(".delta") && type.find("audio.") == std::string::npos &&
            delta.is_string()) {
            text_.add(delta.get_ref<const std::string&>());
        }
        return false;
    }

    const json& response = member_of(event, "response");
    const json& usage = member_of(response, "usage");
    // A final event without usage still completes the stream, but the counts stay zero and
    // completed_ stays false, which charge() passes on before it asks for an estimate.
    if (is_set(usage)) {
        usage_ = responses_usage(usage);
        completed_ = true;
    }
    const json& status = member_of(response, "status");
    if (is_set(status) && status.is_string()) {
        stop_reason_ = status.get<std::string>();
    } else {
        // Without a status string, the part of the type after the first dot stands in:
        // "response.incomplete" gives "incomplete". Each final type has a dot.
        stop_reason_ = type.substr(type.find('.') + 1);
    }
    return true;
}

namespace {

constexpr std::string_view NO_BASE_URL =
    "This agent has no base URL set. Edit it and paste the provider's OpenAI-compatible endpoint "
    "(for example https://api.openai.com/v1).";

std::string anthropic_agent_message(const std::string& agent_id) {
    return "This is an Anthropic agent \u2014 it has no Responses API. Use the Claude Code "
           "endpoint "
           "instead: ANTHROPIC_BASE_URL=http://127.0.0.1:" +
           proxy_port() + "/proxy/" + agent_id + "  (see the agent card).";
}

/// The figures of a Responses charge: the cached input billed at the OpenAI cache-read multiplier.
core::Usage charged_usage(const ResponsesUsage& counts) {
    core::Usage usage;
    usage.input_tokens = counts.input;
    usage.output_tokens = counts.output;
    usage.cache_read_tokens = counts.cached;
    usage.cache_read_mult = pricing::OPENAI_CACHE_READ_MULT;
    return usage;
}

/// The charge of a relayed Responses stream, made from what the tracker saw.
class ResponsesRelay final : public StreamTracker {
  public:
    explicit ResponsesRelay(const CallContext& ctx) : ctx_(ctx) {}
    StreamMark on_data(std::string_view payload) override {
        // Nothing needs to be marked may_complete here: the usage comes inside the completing
        // event itself, so no earlier line has to be held back.
        return tracker_.on_data(payload) ? StreamMark::completes : StreamMark::passes;
    }
    bool past_output_hold() const override {
        // Strictly greater: with a hold of 500 tokens, the stream goes on at 500 and ends at the
        // first event boundary where the certain count is 501 or more. Without a held output count
        // the answer is false.
        return ctx_.output_hold_tokens &&
               tracker_.relayed_text().certain_tokens() > *ctx_.output_hold_tokens;
    }

    // The end a provider gives a response that reached its maximum output: the response as it
    // began, incomplete for that reason.
    std::string end_at_hold() override {
        // relay_stream() calls this before the charge, so charge() finds the flag set and records
        // the stop as "budget".
        ended_at_hold_ = true;
        // A copy is changed, not the tracker's own object. If no event carried a response, the
        // closing event is built on an empty object.
        json response =
            tracker_.started_response().is_object() ? tracker_.started_response() : json::object();
        response["status"] = "incomplete";
        response["incomplete_details"] = {{"reason", "max_output_tokens"}};
        const json event = {{"type", "response.incomplete"},
                            {"sequence_number", tracker_.last_sequence() + 1},
                            {"response", std::move(response)}};
        // The compact dump keeps the JSON on a single data line, and the blank line after it ends
        // the event. Invalid UTF-8 is replaced, because the default handler would throw here,
        // before the call is charged.
        return "event: response.incomplete\ndata: " +
               event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
    }

    PendingCharge charge(const boost::asio::any_io_executor& loop) override {
        core::Usage usage = charged_usage(tracker_.usage());
        usage.stop_reason = tracker_.stop_reason();
        usage.completed = tracker_.completed();
        // Set after the tracker's values so that it overrides them: the provider was stopped
        // midway, and the output count is an estimate.
        if (ended_at_hold_) {
            usage.stop_reason = "budget";
            usage.output_final = false;
        }
        // No final event with usage (the tool closed after the text was done, or the stream was
        // cut): charged from the request and the text relayed.
        core::estimate_missing_usage(usage, "responses", ctx_.sent_body(),
                                     tracker_.relayed_text().tokens());
        return start_charge(loop, ctx_.agent_id, ctx_.model, ctx_.provider, usage, ctx_.hold);
    }

  private:
    const CallContext& ctx_;
    ResponsesStreamTracker tracker_;
    bool ended_at_hold_ = false;
};

boost::asio::awaitable<Answer> proxy_responses(Exchange& exchange) {
    Request& request = exchange.request();
    // The key and the agent's provider are checked before the body is received, so a refused call
    // never has its body read here.
    const json agent = detail::authorized_agent(request, BAD_LOCAL_KEY);
    const std::string agent_id = request.param("agent_id");
    const std::string provider = core::provider_of(agent);
    if (provider == "anthropic") throw Refusal(400, anthropic_agent_message(agent_id));

    co_await exchange.receive_body();
    const detail::BodyFacts body = detail::read_proxied_body(request.body());
    CallContext ctx{agent_id, body.model, provider};
    co_await enforce_caps(agent, agent_id, ctx.model);

    std::optional<std::string> url = core::sibling_url(agent, "responses");
    // Refused before hold_call(), so a call that has nowhere to go never takes a hold.
    if (!url) throw Refusal(400, std::string(NO_BASE_URL));
    // Held until the charge; only a lowered maximum output changes the tool's bytes.
    CallHold hold = co_await hold_call(agent, agent_id, ctx.model, "responses", request.body());
    // The context only points at the hold. Both live in this coroutine's frame, which stays in
    // place while the forwarding and the charge are awaited.
    ctx.hold = &hold;
    ctx.output_hold_tokens = hold.output_tokens();
    UpstreamRequest upstream;
    upstream.url = with_query(std::move(*url), request);
    // The headers are built afresh, with the agent's own key as the bearer token; the tool's
    // Authorization header is not copied.
    upstream.headers = {{"Content-Type", "application/json"},
                        {"Authorization", "Bearer " + detail::agent_key(agent)}};
    // The request's body is moved out here, so whatever reads or lowers it, such as hold_call(),
    // must come earlier. The upstream request and the context share the kept body.
    ctx.request_body = keep_body(std::move(request.body()));
    upstream.shared_body = ctx.request_body;

    if (body.streamed) {
        co_return co_await detail::forward_streamed<ResponsesRelay>(exchange, ctx,
                                                                    std::move(upstream));
    }

    PlainCall call = co_await forward_plain(ctx, std::move(upstream), /*relay_on_error=*/false);
    detail::mark_trimmed(call, ctx);
    // An answer already made by forward_plain() is returned as it is, without the charge below.
    if (call.answer) co_return std::move(*call.answer);
    const json answer = detail::answer_members(call.reply.body, {"usage", "model", "status"});
    core::Usage usage = charged_usage(responses_usage(answer["usage"]));
    usage.stop_reason = detail::stop_text(answer["status"]);
    // The output text is picked out of the body and tallied only when the reported usage needs an
    // estimate.
    if (core::needs_estimate(usage)) {
        core::TextTally text;
        core::tally_answer_text(detail::answer_members(call.reply.body, {"output"}), text);
        core::estimate_missing_usage(usage, "responses", ctx.sent_body(), text.tokens());
    }
    // A plain answer names the model that actually served the call; a stream is charged under
    // the request's model.
    const std::string model = answer["model"].is_null() ? ctx.model : model_of(answer);
    // Awaited before the answer is returned, so the charge comes before the tool gets the body.
    // The body is moved only after this, as the steps above still read it.
    co_await finalize_request(agent_id, model, provider, usage, &hold);
    co_return Answer::raw_json(call.reply.status, std::move(call.reply.body), trim_headers(&hold));
}

}  // namespace

std::unique_ptr<StreamTracker> detail::responses_stream_relay(const CallContext& ctx) {
    return std::make_unique<ResponsesRelay>(ctx);
}

void register_responses_routes(Router& router) {
    // With by_route, proxy_responses() receives the body itself, after its first checks.
    router.add_async("POST", "/proxy/{agent_id}/v1/responses", proxy_responses, BodyRead::by_route);
}

}  // namespace tollvane::proxy
