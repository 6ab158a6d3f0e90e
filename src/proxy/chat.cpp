// POST /proxy/{agent_id}/v1/chat/completions: key, agent, body, caps, endpoint, forward, relay,
// charge. Bodies are validated and read with simdjson and forwarded as received; only a body that
// must change (the usage options) is rewritten, by splicing when the member is simply missing.
#include "proxy/chat.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "core/estimate.hpp"
#include "core/providers.hpp"
#include "proxy/fast_json.hpp"
#include "proxy/frame.hpp"
#include "proxy/holds.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxied_route.hpp"
#include "proxy/routes.hpp"
#include "proxy/upstream.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

namespace {

using detail::FastJson;
using detail::member;
namespace dom = simdjson::dom;

}  // namespace

std::string proxy_port() {
    const char* port = std::getenv("PROXY_PORT");
    return port != nullptr ? port : "8000";
}

namespace {

/// core::reported_cost_of() on a parsed answer.
std::optional<double> reported_cost_in(dom::element usage) {
    auto cost = member(usage, "cost");
    if (!cost) return std::nullopt;
    auto total = detail::as_number(*cost);
    if (!total) return std::nullopt;
    auto byok = member(usage, "is_byok");
    if (byok && byok->is_bool() && byok->get_bool().value_unsafe()) {
        if (auto details = member(usage, "cost_details")) {
            if (auto upstream = member(*details, "upstream_inference_cost")) {
                if (auto extra = detail::as_number(*upstream)) *total += *extra;
            }
        }
    }
    return total;
}

/// The counts of a set usage object: prompt_tokens else input_tokens, completion_tokens else
/// output_tokens, each when set.
std::pair<std::int64_t, std::int64_t> usage_counts(dom::element usage) {
    auto pick = [&](std::string_view first, std::string_view second) -> std::int64_t {
        if (auto v = member(usage, first); detail::is_set(v)) return detail::as_count(*v);
        if (auto v = member(usage, second); detail::is_set(v)) return detail::as_count(*v);
        return 0;
    };
    return {pick("prompt_tokens", "input_tokens"), pick("completion_tokens", "output_tokens")};
}

// ---- Request amendments
// ---------------------------------------------------------------------------------

/// What the chat route changes in a body before it goes out.
struct Amendments {
    bool streamed = false;
    /// The proxy sets stream_options.include_usage (it was not set by the client).
    bool ask_for_usage = false;
    /// OpenRouter: usage.include is made true.
    bool include_usage_cost = false;
    /// Both amendments only add a member that is missing, so the body can be spliced.
    bool splice = true;
    /// The body's object has members (a spliced member then needs a comma before it).
    bool has_members = false;
    /// The body's refusal (a usage option of the wrong type), answered after the cap check.
    std::optional<Refusal> refusal;
};

/// The body to send, or nothing when it goes out as received. `retry` leaves include_usage out
/// (the one retry of a streamed call).
std::optional<std::string> amended_body(const std::string& original, const Amendments& plan,
                                        bool retry) {
    bool add_usage_option = plan.ask_for_usage && !retry;
    if (!add_usage_option && !plan.include_usage_cost && !retry) return std::nullopt;
    if (plan.splice) {
        // Both members are absent: append them before the closing brace.
        std::string additions;
        if (add_usage_option) additions += R"("stream_options":{"include_usage":true})";
        if (plan.include_usage_cost) {
            if (!additions.empty()) additions += ',';
            additions += R"("usage":{"include":true})";
        }
        if (additions.empty()) return std::nullopt;
        std::size_t close = original.find_last_of('}');
        std::string body;
        body.reserve(original.size() + additions.size() + 1);
        body.append(original, 0, close);
        if (plan.has_members) body += ',';
        body += additions;
        body.append(original, close, std::string::npos);
        return body;
    }
    tollvane::json doc = tollvane::json::parse(original, nullptr, false);
    if (plan.streamed) {
        auto& options = doc["stream_options"];
        if (options.is_null()) options = tollvane::json::object();
        if (retry) {
            if (options.is_object()) {
                options.erase("include_usage");
                if (options.empty()) doc.erase("stream_options");
            }
        } else if (plan.ask_for_usage) {
            options["include_usage"] = true;
        }
    }
    if (plan.include_usage_cost) {
        auto& usage = doc["usage"];
        if (usage.is_null()) usage = tollvane::json::object();
        usage["include"] = true;
    }
    return doc.dump(-1, ' ', false, tollvane::json::error_handler_t::replace);
}

/// What to change in the body `root` (an object). Everything it needs of the parse is copied into
/// the plan, which therefore outlives a wait on the loop.
Amendments plan_amendments(dom::element root, const std::string& provider) {
    Amendments plan;
    plan.has_members = root.get_object().value_unsafe().size() != 0;
    plan.streamed = detail::is_set(member(root, "stream"));
    if (plan.streamed) {
        auto options = member(root, "stream_options");
        if (!options) {
            plan.ask_for_usage = true;
        } else if (options->is_null()) {
            plan.ask_for_usage = true;
            plan.splice = false;
        } else if (!options->is_object()) {
            plan.refusal.emplace(400, "stream_options must be an object");
            return plan;
        } else {
            plan.splice = false;
            plan.ask_for_usage = !detail::is_set(member(*options, "include_usage"));
        }
    }
    if (provider == "openrouter") {
        plan.include_usage_cost = true;
        auto usage = member(root, "usage");
        if (usage && !usage->is_null() && !usage->is_object()) {
            plan.refusal.emplace(400, "usage must be an object");
            return plan;
        }
        if (usage) plan.splice = false;
    }
    return plan;
}

// ---- The stream tracker
// -------------------------------------------------------------------------------

/// Adds the text members of `object` named by `keys` that are strings.
void tally_strings(dom::element object, std::initializer_list<std::string_view> keys,
                   core::TextTally& tally) {
    for (std::string_view key : keys) {
        auto value = member(object, key);
        if (value && value->is_string()) tally.add(value->get_string().value_unsafe());
    }
}

/// Adds the generated text of one chunk: every choice's content, reasoning and refusal, and the
/// names and argument text of its tool calls.
void tally_chunk_text(dom::element chunk, core::TextTally& tally) {
    auto choices = member(chunk, "choices");
    dom::array all;
    if (!choices || choices->get_array().get(all) != simdjson::SUCCESS) return;
    for (dom::element choice : all) {
        auto delta = member(choice, "delta");
        if (!delta || !delta->is_object()) continue;
        tally_strings(*delta, {"content", "reasoning_content", "reasoning", "refusal"}, tally);
        if (auto call = member(*delta, "function_call"); call && call->is_object()) {
            tally_strings(*call, {"name", "arguments"}, tally);
        }
        auto calls = member(*delta, "tool_calls");
        dom::array tool_calls;
        if (!calls || calls->get_array().get(tool_calls) != simdjson::SUCCESS) continue;
        for (dom::element tool_call : tool_calls) {
            if (auto function = member(tool_call, "function"); function && function->is_object()) {
                tally_strings(*function, {"name", "arguments"}, tally);
            }
        }
    }
}

class ChatTracker final : public StreamTracker {
  public:
    explicit ChatTracker(const CallContext& ctx) : ctx_(ctx) {}

    // "[DONE]" completes the stream; a chunk with usage may be the last one that matters (the
    // usage chunk comes right before "[DONE]"), so it waits for the charge unless more follows.
    StreamMark on_data(std::string_view payload) override {
        if (trim(payload) == "[DONE]") {
            completed_ = true;
            return StreamMark::completes;
        }
        FastJson event(payload);
        if (!event.ok()) return StreamMark::passes;
        tally_chunk_text(event.root(), text_);
        note_chunk(event.root());
        StreamMark mark = StreamMark::passes;
        auto usage = member(event.root(), "usage");
        if (detail::is_set(usage)) {
            std::tie(usage_.input_tokens, usage_.output_tokens) = usage_counts(*usage);
            if (auto cost = reported_cost_in(*usage)) usage_.reported_cost = cost;
            mark = StreamMark::may_complete;
        }
        auto choices = member(event.root(), "choices");
        if (detail::is_set(choices) && choices->is_array()) {
            auto first = choices->get_array().value_unsafe().at(0);
            if (first.error() == simdjson::SUCCESS) {
                auto reason = member(first.value_unsafe(), "finish_reason");
                if (detail::is_set(reason)) usage_.stop_reason = detail::as_text(*reason);
            }
        }
        return mark;
    }

    bool past_output_hold() const override {
        return ctx_.output_hold_tokens && text_.certain_tokens() > *ctx_.output_hold_tokens;
    }

    // The end a provider gives a stream that reached its maximum: every answer's finish reason
    // "length", then the end marker.
    std::string end_at_hold() override {
        ended_at_hold_ = true;
        tollvane::json chunk = {{"id", chunk_id_},
                                {"object", "chat.completion.chunk"},
                                {"created", created_},
                                {"model", chunk_model_},
                                {"choices", tollvane::json::array()}};
        for (std::int64_t index = 0; index <= last_choice_; ++index) {
            chunk["choices"].push_back({{"index", index},
                                        {"delta", tollvane::json::object()},
                                        {"finish_reason", "length"}});
        }
        return "data: " + chunk.dump(-1, ' ', false, tollvane::json::error_handler_t::replace) +
               "\n\ndata: [DONE]\n\n";
    }

    PendingCharge charge(const boost::asio::any_io_executor& loop) override {
        usage_.completed = completed_;
        if (ended_at_hold_) {
            usage_.stop_reason = "budget";
            usage_.output_final = false;
        }
        // A stream that ended before its usage chunk (the tool closed after the finish reason,
        // or the provider sends none) is charged from the request and the text relayed.
        core::estimate_missing_usage(usage_, "chat", ctx_.sent_body(), text_.tokens());
        return start_charge(loop, ctx_.agent_id, ctx_.model, ctx_.provider, usage_, ctx_.hold);
    }

  private:
    /// What a chunk of our own at the end must repeat: the stream's id, model and time, and how
    /// many answers it carries.
    void note_chunk(dom::element chunk) {
        if (auto id = member(chunk, "id"); id && id->is_string()) {
            chunk_id_ = std::string(id->get_string().value_unsafe());
        }
        if (auto model = member(chunk, "model"); model && model->is_string()) {
            chunk_model_ = std::string(model->get_string().value_unsafe());
        }
        if (auto created = member(chunk, "created"); created && created->is_int64()) {
            created_ = created->get_int64().value_unsafe();
        }
        auto choices = member(chunk, "choices");
        dom::array all;
        if (!choices || choices->get_array().get(all) != simdjson::SUCCESS) return;
        for (dom::element choice : all) {
            auto index = member(choice, "index");
            if (index && index->is_int64()) {
                last_choice_ =
                    std::clamp<std::int64_t>(index->get_int64().value_unsafe(), last_choice_, 127);
            }
        }
    }

    const CallContext ctx_;
    core::Usage usage_;
    core::TextTally text_;
    bool completed_ = false;
    bool ended_at_hold_ = false;
    std::string chunk_id_;
    std::string chunk_model_ = ctx_.model;
    std::int64_t created_ = 0;
    std::int64_t last_choice_ = 0;
};

// ---- The route
// ----------------------------------------------------------------------------------------

/// The names of a body's `models` list, which a gateway may serve the call with in place of its
/// model: an entry that is no text is kept as its JSON text, which no allowed name matches.
std::vector<std::string> fallback_models(dom::element root) {
    std::vector<std::string> names;
    auto list = member(root, "models");
    dom::array entries;
    if (!list || list->get_array().get(entries) != simdjson::SUCCESS) return names;
    for (dom::element entry : entries) {
        names.push_back(entry.is_string() ? std::string(entry.get_string().value_unsafe())
                                          : simdjson::minify(entry));
    }
    return names;
}

constexpr std::string_view NO_BASE_URL =
    "This agent has no base URL set. Edit it and paste the provider's OpenAI-compatible endpoint "
    "(for example https://api.deepseek.com/v1).";

boost::asio::awaitable<Answer> proxy_chat(Exchange& exchange) {
    Request& request = exchange.request();
    const std::string& agent_id = request.param("agent_id");

    auto authorization = request.header("Authorization");
    if (!tollvane_authorized(std::nullopt, authorization)) throw Refusal(401, BAD_LOCAL_KEY);

    auto agent = store::get_agent(agent_id);
    if (!agent) throw Refusal(404, NO_SUCH_AGENT);
    const std::string provider = core::provider_of(*agent);
    if (provider == "anthropic") {
        throw Refusal(400,
                      "This is an Anthropic agent \u2014 use the Claude Code endpoint, not the "
                      "OpenAI one. Set  ANTHROPIC_BASE_URL=http://127.0.0.1:" +
                          proxy_port() + "/proxy/" + agent_id + "  (see the agent card).");
    }

    // The body may still be arriving: the key, the agent and its provider were settled meanwhile.
    co_await exchange.receive_body();
    std::string& original = request.body();
    // Read before the cap check, which may wait on the loop: the parse does not outlive a wait,
    // and its memory (as much as the body again, for a large one) is given back before it.
    struct Read {
        std::string model;
        Amendments plan;
        std::vector<std::string> fallback_models;
    };
    Read read = [&] {
        FastJson body(original);
        if (!body.ok()) throw Refusal(400, "Invalid JSON body");
        dom::element root = body.root();
        if (!root.is_object()) {
            // Valid JSON that is no object: the big-number fallback reads as null, so check again.
            tollvane::json doc = tollvane::json::parse(original, nullptr, false);
            if (!doc.is_object()) throw Refusal(400, "The request body must be a JSON object");
            throw Refusal(400, "The request body has a number too large to read");
        }
        return Read{detail::model_text(member(root, "model")), plan_amendments(root, provider),
                    fallback_models(root)};
    }();
    const std::string& model = read.model;
    Amendments& plan = read.plan;

    co_await enforce_caps(*agent, agent_id, model, std::move(read.fallback_models));

    auto url = core::chat_url(*agent);
    if (!url) throw Refusal(400, std::string(NO_BASE_URL));
    std::string target = with_query(std::move(*url), request);
    if (plan.refusal) throw *plan.refusal;
    // The most the call can cost is held from here until its charge; it may lower the body's
    // maximum output, which leaves the plan's amendments as they were.
    CallHold hold = co_await hold_call(*agent, agent_id, model, "chat", original);
    if (hold.output_trimmed_to()) plan.has_members = true;
    std::string api_key;
    if (auto key = agent->find("api_key"); key != agent->end() && key->is_string()) {
        api_key = key->get<std::string>();
    }
    // Kept for the estimate of a call whose usage never arrives; a body that goes out as received
    // is sent from it (no copy, also for the retry).
    const std::shared_ptr<const std::string> kept = keep_body(std::move(original));
    auto upstream_request = [&](bool retry) {
        UpstreamRequest up;
        up.url = target;
        up.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + api_key}};
        auto amended = amended_body(*kept, plan, retry);
        if (amended) {
            up.body = std::move(*amended);
        } else {
            up.shared_body = kept;
        }
        return up;
    };
    CallContext ctx{agent_id, model, provider};
    ctx.request_body = kept;
    ctx.hold = &hold;
    ctx.output_hold_tokens = hold.output_tokens();

    if (plan.streamed) {
        // Some providers refuse the usage option: a 4xx to a body that carries it only because
        // the proxy added it is asked once more without it.
        auto without_usage = [&](unsigned status) -> std::optional<UpstreamRequest> {
            if (!plan.ask_for_usage || status < 400 || status > 499) return std::nullopt;
            return upstream_request(true);
        };
        co_return co_await detail::forward_streamed<ChatTracker>(
            exchange, ctx, upstream_request(false), without_usage);
    }

    PlainCall call = co_await forward_plain(ctx, upstream_request(false), true);
    detail::mark_trimmed(call, ctx);
    if (call.answer) co_return std::move(*call.answer);
    UpstreamReply& reply = call.reply;
    core::Usage usage;
    {
        FastJson answer(reply.body);
        dom::element doc = answer.root();
        auto counts = member(doc, "usage");
        if (counts && counts->is_object()) {
            std::tie(usage.input_tokens, usage.output_tokens) = usage_counts(*counts);
        }
        auto choices = member(doc, "choices");
        if (detail::is_set(choices) && choices->is_array()) {
            auto first = choices->get_array().value_unsafe().at(0);
            if (first.error() == simdjson::SUCCESS) {
                auto reason = member(first.value_unsafe(), "finish_reason");
                if (reason && !reason->is_null()) usage.stop_reason = detail::as_text(*reason);
            }
        }
        if (provider == "openrouter" && counts && counts->is_object()) {
            usage.reported_cost = reported_cost_in(*counts);
        }
    }
    if (core::needs_estimate(usage)) {
        core::TextTally text;
        core::tally_answer_text(detail::answer_members(reply.body, {"choices"}), text);
        core::estimate_missing_usage(usage, "chat", ctx.sent_body(), text.tokens());
    }
    co_await finalize_request(agent_id, model, provider, usage, &hold);
    HeaderList headers = relay_headers(reply.headers);
    for (auto& header : trim_headers(&hold)) headers.push_back(std::move(header));
    co_return Answer::raw_json(reply.status, std::move(reply.body), std::move(headers));
}

}  // namespace

std::optional<std::string> detail::chat_upstream_body(const std::string& original,
                                                      const std::string& provider, bool retry) {
    FastJson body(original);
    if (!body.ok() || !body.root().is_object()) throw Refusal(400, "Invalid JSON body");
    Amendments plan = plan_amendments(body.root(), provider);
    if (plan.refusal) throw *plan.refusal;
    return amended_body(original, plan, retry);
}

std::unique_ptr<StreamTracker> detail::chat_stream_tracker(std::string agent_id, std::string model,
                                                           std::string provider) {
    return std::make_unique<ChatTracker>(
        CallContext{std::move(agent_id), std::move(model), std::move(provider)});
}

std::unique_ptr<StreamTracker> detail::chat_stream_tracker(const CallContext& ctx) {
    return std::make_unique<ChatTracker>(ctx);
}

void register_chat_routes(Router& router) {
    router.add_async("POST", "/proxy/{agent_id}/v1/chat/completions", proxy_chat,
                     BodyRead::by_route);
}

}  // namespace tollvane::proxy
