// POST /proxy/{agent_id}/v1/messages and .../messages/count_tokens: calls of Anthropic agents go to
// Anthropic with the agent's key. Agents of other providers are refused: their keys belong to
// another vendor and must never reach Anthropic's host.
#include "proxy/messages.hpp"

#include "core/providers.hpp"
#include "proxy/chat.hpp"
#include "proxy/fast_json.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxied_route.hpp"
#include "proxy/routes.hpp"
#include "proxy/upstream.hpp"
#include "store/storage.hpp"

// g++ 12 inlines the release of an Asio coroutine frame into this file's routes and takes the
// frame's own operator delete for a mismatch with the allocation it no longer sees; the frames
// are allocated and freed by the same Asio class.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace tollvane::proxy {

namespace {

using detail::member_of;
using detail::token_count;

constexpr std::string_view DATA_PREFIX = "data: ";

void absorb_one(std::int64_t& count, const json& usage, const char* name) {
    const json& v = member_of(usage, name);
    if (is_set(v)) count = token_count(v);
}

/// Reads a content-block event: adds the generated text of a start or delta (the delta's text,
/// thinking or partial tool input, a starting block's tool name and text) and follows which
/// block is open.
void read_block_event(std::string_view payload, core::TextTally& tally,
                      std::optional<std::int64_t>& open_block) {
    detail::FastJson event(payload);
    if (!event.ok()) return;
    auto type = detail::member(event.root(), "type");
    auto index = detail::member(event.root(), "index");
    if (type && type->is_string() && index && index->is_int64()) {
        const std::string_view kind = type->get_string().value_unsafe();
        if (kind == "content_block_start") open_block = index->get_int64().value_unsafe();
        if (kind == "content_block_stop") open_block.reset();
    }
    for (const char* holder : {"delta", "content_block"}) {
        auto part = detail::member(event.root(), holder);
        if (!part || !part->is_object()) continue;
        for (const char* key : {"text", "thinking", "partial_json", "name"}) {
            auto value = detail::member(*part, key);
            if (value && value->is_string()) tally.add(value->get_string().value_unsafe());
        }
    }
}

}  // namespace

AnthropicUsage anthropic_usage(const json& usage) {
    AnthropicUsage out;
    out.input = token_count(member_of(usage, "input_tokens"));
    out.output = token_count(member_of(usage, "output_tokens"));
    out.cache_read = token_count(member_of(usage, "cache_read_input_tokens"));
    out.cache_creation = token_count(member_of(usage, "cache_creation_input_tokens"));
    return out;
}

void absorb_usage(AnthropicUsage& counts, const json& usage) {
    absorb_one(counts.input, usage, "input_tokens");
    absorb_one(counts.output, usage, "output_tokens");
    absorb_one(counts.cache_read, usage, "cache_read_input_tokens");
    absorb_one(counts.cache_creation, usage, "cache_creation_input_tokens");
}

bool AnthropicStreamTracker::on_line(std::string_view line) {
    return line.starts_with(DATA_PREFIX) && on_data(line.substr(DATA_PREFIX.size()));
}

bool AnthropicStreamTracker::on_data(std::string_view payload) {
    // Text deltas are most of a stream and carry neither usage, nor a stop reason, nor the end:
    // only their text is read, with the fast reader.
    if (payload.find("\"content_block_") != std::string_view::npos) {
        read_block_event(payload, text_, open_block_);
        return false;
    }
    if (payload.find("\"usage\"") == std::string_view::npos &&
        payload.find("\"stop_reason\"") == std::string_view::npos &&
        payload.find("\"message_stop\"") == std::string_view::npos) {
        return false;
    }
    json event = parse_json_or_discarded(payload);
    if (event.is_discarded() || !event.is_object()) return false;

    const json& message = member_of(event, "message");
    if (member_of(message, "usage").is_object()) absorb_usage(usage_, message["usage"]);
    const json& usage = member_of(event, "usage");
    if (usage.is_object()) {
        absorb_usage(usage_, usage);
        const json& type = member_of(event, "type");
        if (type.is_string() && type.get_ref<const std::string&>() == "message_delta") {
            final_usage_ = true;
        }
    }
    const json& stop = member_of(member_of(event, "delta"), "stop_reason");
    if (is_set(stop)) stop_reason_ = detail::stop_text(stop);
    const json& type = member_of(event, "type");
    return type.is_string() && type.get_ref<const std::string&>() == "message_stop";
}

std::vector<std::pair<std::string, std::string>> anthropic_upstream_headers(
    std::string_view agent_key, std::optional<std::string_view> client_version,
    std::optional<std::string_view> client_beta) {
    std::vector<std::pair<std::string, std::string>> h;
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("x-api-key", std::string(agent_key));
    bool version_set = client_version && !client_version->empty();
    h.emplace_back("anthropic-version",
                   std::string(version_set ? *client_version : ANTHROPIC_VERSION_DEFAULT));
    if (client_beta && !client_beta->empty()) {
        h.emplace_back("anthropic-beta", std::string(*client_beta));
    }
    return h;
}

namespace {

using core::ANTHROPIC_COUNT_TOKENS_URL;
using core::ANTHROPIC_MESSAGES_URL;
/// The one provider these routes serve; every messages call is priced as its.
const std::string CHARGED_PROVIDER = "anthropic";

/// How the refusal of a non-Anthropic agent names its provider.
std::string provider_label(const std::string& provider) {
    static constexpr std::pair<std::string_view, std::string_view> LABELS[] = {
        {"openai", "OpenAI"},     {"gemini", "Google Gemini"},  {"groq", "Groq"},
        {"deepseek", "DeepSeek"}, {"openrouter", "OpenRouter"}, {"custom", "a custom endpoint"},
    };
    for (const auto& [name, label] : LABELS) {
        if (name == provider) return std::string(label);
    }
    return "'" + provider + "'";
}

/// The agent a messages call is made for, after its local-key check: only an Anthropic agent. Any
/// other is refused 400 with the endpoint that serves it, before its body is read.
json anthropic_agent(Request& request, const std::string& bad_key_message) {
    json agent = detail::authorized_agent(request, bad_key_message);
    const std::string provider = core::provider_of(agent);
    if (provider != CHARGED_PROVIDER) {
        throw Refusal(400, "This agent's provider is " + provider_label(provider) +
                               ", not Anthropic \u2014 its key must not go to Anthropic. Use the "
                               "OpenAI-compatible endpoint instead: OPENAI_BASE_URL=http://"
                               "127.0.0.1:" +
                               proxy_port() + "/proxy/" + request.param("agent_id") +
                               "/v1  (see the agent card).");
    }
    return agent;
}

UpstreamRequest anthropic_request(std::string_view url, Request& request, const json& agent) {
    UpstreamRequest up;
    up.url = with_query(core::upstream_override(CHARGED_PROVIDER, std::string(url)), request);
    up.headers =
        anthropic_upstream_headers(detail::agent_key(agent), request.header("anthropic-version"),
                                   request.header("anthropic-beta"));
    up.body = std::move(request.body());
    return up;
}

/// The figures of a messages charge; the cache reads at the rate table's default multiplier.
core::Usage charged_usage(const AnthropicUsage& counts, std::optional<std::string> stop_reason) {
    core::Usage usage;
    usage.input_tokens = counts.input;
    usage.output_tokens = counts.output;
    usage.cache_read_tokens = counts.cache_read;
    usage.cache_creation_tokens = counts.cache_creation;
    usage.stop_reason = std::move(stop_reason);
    return usage;
}

/// The figures of a plain messages answer. REQUIRES: `answer` is one valid JSON document.
core::Usage answer_usage(std::string& answer) {
    const json members = detail::answer_members(answer, {"usage", "stop_reason"});
    return charged_usage(anthropic_usage(members["usage"]),
                         detail::stop_text(members["stop_reason"]));
}

/// The charge of a relayed messages stream. A stream always counts as completed: its
/// message-start event already carries the input and cache counts, so what was seen is owed.
class MessagesRelay final : public StreamTracker {
  public:
    explicit MessagesRelay(const CallContext& ctx) : ctx_(ctx) {}
    StreamMark on_data(std::string_view payload) override {
        return tracker_.on_data(payload) ? StreamMark::completes : StreamMark::passes;
    }
    bool past_output_hold() const override {
        return ctx_.output_hold_tokens &&
               tracker_.relayed_text().certain_tokens() > *ctx_.output_hold_tokens;
    }

    // The end Anthropic gives a message that reached max_tokens: the open block stopped, the
    // stop reason with the output count, then message_stop.
    std::string end_at_hold() override {
        ended_at_hold_ = true;
        auto event = [](const char* name, const json& data) {
            return std::string("event: ") + name +
                   "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
        };
        std::string out;
        if (auto index = tracker_.open_block()) {
            out += event("content_block_stop", {{"type", "content_block_stop"}, {"index", *index}});
        }
        out += event("message_delta",
                     {{"type", "message_delta"},
                      {"delta", {{"stop_reason", "max_tokens"}, {"stop_sequence", nullptr}}},
                      {"usage", {{"output_tokens", tracker_.relayed_text().tokens()}}}});
        out += event("message_stop", {{"type", "message_stop"}});
        return out;
    }

    PendingCharge charge(const boost::asio::any_io_executor& loop) override {
        core::Usage usage = charged_usage(tracker_.usage(), tracker_.stop_reason());
        if (ended_at_hold_) usage.stop_reason = "budget";
        // Before the message-delta usage the output count is message-start's provisional one:
        // the text relayed says what is owed at least.
        usage.output_final = tracker_.final_usage() && !ended_at_hold_;
        core::estimate_missing_usage(usage, "messages", ctx_.sent_body(),
                                     tracker_.relayed_text().tokens());
        return start_charge(loop, ctx_.agent_id, ctx_.model, CHARGED_PROVIDER, usage, ctx_.hold);
    }

  private:
    const CallContext& ctx_;
    AnthropicStreamTracker tracker_;
    bool ended_at_hold_ = false;
};

boost::asio::awaitable<Answer> proxy_messages(Exchange& exchange) {
    Request& request = exchange.request();
    const json agent = anthropic_agent(request, BAD_LOCAL_KEY);
    const std::string agent_id = request.param("agent_id");

    co_await exchange.receive_body();
    const detail::BodyFacts body = detail::read_proxied_body(request.body());
    CallContext ctx{agent_id, body.model, core::provider_of(agent)};
    co_await enforce_caps(agent, agent_id, ctx.model);
    CallHold hold = co_await hold_call(agent, agent_id, ctx.model, "messages", request.body());
    ctx.hold = &hold;
    ctx.output_hold_tokens = hold.output_tokens();
    ctx.request_body = keep_body(std::move(request.body()));

    UpstreamRequest upstream = anthropic_request(ANTHROPIC_MESSAGES_URL, request, agent);
    upstream.shared_body = ctx.request_body;  // sent as received, without a copy
    if (body.streamed) {
        co_return co_await detail::forward_streamed<MessagesRelay>(exchange, ctx,
                                                                   std::move(upstream));
    }

    PlainCall call = co_await forward_plain(ctx, std::move(upstream), /*relay_on_error=*/true);
    detail::mark_trimmed(call, ctx);
    if (call.answer) co_return std::move(*call.answer);
    core::Usage usage = answer_usage(call.reply.body);
    if (core::needs_estimate(usage)) {
        core::TextTally text;
        core::tally_answer_text(detail::answer_members(call.reply.body, {"content"}), text);
        core::estimate_missing_usage(usage, "messages", ctx.sent_body(), text.tokens());
    }
    co_await finalize_request(agent_id, ctx.model, CHARGED_PROVIDER, usage, &hold);
    co_return detail::with_headers(Answer::raw_json(call.reply.status, std::move(call.reply.body),
                                                    relay_headers(call.reply.headers)),
                                   trim_headers(&hold));
}

boost::asio::awaitable<Answer> proxy_count_tokens(Exchange& exchange) {
    Request& request = exchange.request();
    const json agent = anthropic_agent(request, "Invalid key.");
    const std::string agent_id = request.param("agent_id");
    detail::FastJson body(request.body());
    if (!body.ok()) throw Refusal(400, "Invalid JSON body");
    // Any JSON is forwarded; only a model that is not a text is refused, as on every route.
    if (body.root().is_object()) {
        detail::model_text(detail::member(body.root(), "model"));
    } else if (json doc = json::parse(request.body(), nullptr, false); doc.is_object()) {
        detail::model_text(doc);  // a number too large for the fast reader
    }

    // Counting costs nothing: no caps, no charge, no log entry, whatever the agent's state.
    CallContext ctx{agent_id, "unknown", core::provider_of(agent)};
    ctx.log_errors = false;
    UpstreamRequest upstream = anthropic_request(ANTHROPIC_COUNT_TOKENS_URL, request, agent);
    PlainCall call = co_await forward_plain(ctx, std::move(upstream), /*relay_on_error=*/false);
    if (call.answer) co_return std::move(*call.answer);
    co_return Answer::raw_json(call.reply.status, std::move(call.reply.body));
}

}  // namespace

std::unique_ptr<StreamTracker> detail::messages_stream_relay(const CallContext& ctx) {
    return std::make_unique<MessagesRelay>(ctx);
}

void register_messages_routes(Router& router) {
    router.add_async("POST", "/proxy/{agent_id}/v1/messages", proxy_messages, BodyRead::by_route);
    router.add_async("POST", "/proxy/{agent_id}/v1/messages/count_tokens", proxy_count_tokens);
}

}  // namespace tollvane::proxy
