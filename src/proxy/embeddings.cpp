// POST /proxy/{agent_id}/v1/embeddings (capped, charged for input tokens, never streamed) and
// GET /proxy/{agent_id}/v1/models (a free passthrough), both beside the agent's chat endpoint.
#include "proxy/embeddings.hpp"

#include <optional>
#include <string>

#include "core/agents.hpp"
#include "core/charge.hpp"
#include "core/providers.hpp"
#include "proxy/metering.hpp"
#include "proxy/proxied_route.hpp"
#include "proxy/routes.hpp"
#include "proxy/upstream.hpp"
#include "store/storage.hpp"

namespace tollvane::proxy {

std::int64_t embeddings_input_tokens(const json& usage) {
    for (const char* name : {"prompt_tokens", "total_tokens"}) {
        const json& v = detail::member_of(usage, name);
        if (is_set(v)) return detail::token_count(v);
    }
    return 0;
}

namespace {

std::string no_embeddings_message(const std::string& provider) {
    return "The '" + provider +
           "' provider has no embeddings API. Point your embedding model at an OpenAI or Gemini "
           "agent, or straight at the provider \u2014 Tollvane will still cap the chat calls.";
}

boost::asio::awaitable<Answer> proxy_embeddings(Exchange& exchange) {
    Request& request = exchange.request();
    const json agent = detail::authorized_agent(request, BAD_LOCAL_KEY);
    const std::string agent_id = request.param("agent_id");
    const std::string provider = core::provider_of(agent);
    // The endpoint is settled before the body is read, so a provider without embeddings is told
    // so whatever it sent.
    std::optional<std::string> url = core::sibling_url(agent, "embeddings");
    if (!url) throw Refusal(400, no_embeddings_message(provider));

    co_await exchange.receive_body();
    const detail::BodyFacts body = detail::read_proxied_body(request.body());
    CallContext ctx{agent_id, body.model, provider};
    co_await enforce_caps(agent, agent_id, ctx.model);
    CallHold hold = co_await hold_call(agent, agent_id, ctx.model, "embeddings", request.body());
    ctx.hold = &hold;
    ctx.request_body = keep_body(std::move(request.body()));

    // Never streamed: a "stream" member goes to the provider, but the answer is read whole.
    UpstreamRequest upstream;
    upstream.url = with_query(std::move(*url), request);
    upstream.headers = {{"Content-Type", "application/json"},
                        {"Authorization", "Bearer " + detail::agent_key(agent)}};
    upstream.shared_body = ctx.request_body;
    PlainCall call = co_await forward_plain(ctx, std::move(upstream), /*relay_on_error=*/true);
    if (call.answer) co_return std::move(*call.answer);

    const json answer = detail::answer_members(call.reply.body, {"usage"});
    core::Usage usage;
    usage.input_tokens = embeddings_input_tokens(answer["usage"]);
    core::estimate_missing_usage(usage, "embeddings", ctx.sent_body(), 0);
    co_await finalize_request(agent_id, ctx.model, provider, usage, &hold);
    co_return Answer::raw_json(call.reply.status, std::move(call.reply.body),
                               relay_headers(call.reply.headers));
}

/// Leaves out of a model list (`data`, a list of objects named by `id`) the models the agent may
/// not call, so a tool that picks from the list picks one that goes through. A list of another
/// shape, and every list of an agent that may call every model, stays as the provider sent it.
void only_allowed_models(const json& agent, std::string& body) {
    if (!member_of(agent, "allowed_models").is_array()) return;
    json list = parse_json_or_discarded(body);
    if (!list.is_object()) return;
    auto data = list.find("data");
    if (data == list.end() || !data->is_array()) return;
    json kept = json::array();
    for (json& model : *data) {
        const json& id = member_of(model, "id");
        if (id.is_string() && core::model_allowed(agent, id.get_ref<const std::string&>()))
            kept.push_back(std::move(model));
    }
    *data = std::move(kept);
    body = list.dump(-1, ' ', false, json::error_handler_t::replace);
}

boost::asio::awaitable<Answer> proxy_models(Exchange& exchange) {
    Request& request = exchange.request();
    const json agent = detail::authorized_agent(request, "Invalid key.");
    const std::string agent_id = request.param("agent_id");
    const std::string provider = core::provider_of(agent);
    std::optional<std::string> url = core::sibling_url(agent, "models");
    if (!url) throw Refusal(400, "The '" + provider + "' provider has no OpenAI-style model list.");

    // Listing is free: no caps, no charge, no log entry. The tool's query string stays here.
    CallContext ctx{agent_id, "unknown", provider};
    ctx.log_errors = false;
    UpstreamRequest upstream;
    upstream.method = "GET";
    upstream.url = std::move(*url);
    upstream.headers = {{"Authorization", "Bearer " + detail::agent_key(agent)}};
    PlainCall call = co_await forward_plain(ctx, std::move(upstream), /*relay_on_error=*/false);
    if (call.answer) co_return std::move(*call.answer);
    if (call.reply.status < 400) only_allowed_models(agent, call.reply.body);
    co_return Answer::raw_json(call.reply.status, std::move(call.reply.body));
}

}  // namespace

void register_embeddings_routes(Router& router) {
    router.add_async("POST", "/proxy/{agent_id}/v1/embeddings", proxy_embeddings,
                     BodyRead::by_route);
    router.add_async("GET", "/proxy/{agent_id}/v1/models", proxy_models);
}

}  // namespace tollvane::proxy
