// The chat completions route and the provider endpoint table shared by the OpenAI-compatible
// routes (Responses, embeddings, model list find their endpoints through sibling_url()).
//
// Thread rules: the table is constant; the URL functions are pure apart from reading the
// TOLLVANE_UPSTREAM_<PROVIDER> overrides from the environment, and may be called from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace tollvane::proxy {

/// Provider name and the HTTPS URL of its chat endpoint, in table order. The "anthropic" row is
/// its Messages endpoint and has no siblings.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> PROVIDER_URLS = {{
    {"openai", "https://api.openai.com/v1/chat/completions"},
    {"anthropic", "https://api.anthropic.com/v1/messages"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
    {"groq", "https://api.groq.com/openai/v1/chat/completions"},
    {"deepseek", "https://api.deepseek.com/v1/chat/completions"},
    {"openrouter", "https://openrouter.ai/api/v1/chat/completions"},
}};

/// The provider names an agent may have: the table's, in order, then "custom".
inline constexpr std::array<std::string_view, 7> PROVIDER_NAMES = {
    "openai", "anthropic", "gemini", "groq", "deepseek", "openrouter", "custom"};

/// The agent's provider, "openai" when the record has none.
std::string provider_of(const tollvane::json& agent);

/// The proxy's port as the messages that name an endpoint show it: PROXY_PORT, "8000" when unset.
std::string proxy_port();

/// The agent's chat endpoint: for "custom" its trimmed base_url without trailing "/" and with
/// "/chat/completions" appended unless it already ends so; for a table provider its row (with the
/// provider's upstream override applied); nothing otherwise.
std::optional<std::string> chat_url(const tollvane::json& agent);
/// chat_url() with every "chat/completions" replaced by `endpoint` ("responses", "embeddings",
/// "models"); nothing when there is no chat URL or it does not contain "chat/completions".
std::optional<std::string> sibling_url(const tollvane::json& agent, std::string_view endpoint);

/// The cost OpenRouter reports in an answer's usage object: usage.cost, plus
/// usage.cost_details.upstream_inference_cost when usage.is_byok is true and that is a number
/// (bring-your-own-key calls report the provider's part separately). Nothing when cost is absent
/// or null.
std::optional<double> reported_cost_of(const tollvane::json& usage);

}  // namespace tollvane::proxy
