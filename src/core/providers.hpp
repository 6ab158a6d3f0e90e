// The provider table and the endpoints of an agent: which providers an agent may have, where each
// one's calls go, and the URL of an agent's chat endpoint and of its sibling endpoints. Shared by
// the proxied routes, metering and both servers' agent rules.
//
// Thread rules: the table is constant; the functions are pure apart from reading the
// TOLLVANE_UPSTREAM_<PROVIDER> overrides from the environment, and may be called from any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"

namespace tollvane::core {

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

/// Anthropic's endpoints besides the table's row.
inline constexpr std::string_view ANTHROPIC_MESSAGES_URL = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view ANTHROPIC_COUNT_TOKENS_URL =
    "https://api.anthropic.com/v1/messages/count_tokens";

/// The provider names an agent may have: the table's, in order, then "custom".
inline constexpr std::array<std::string_view, 7> PROVIDER_NAMES = {
    "openai", "anthropic", "gemini", "groq", "deepseek", "openrouter", "custom"};

/// True when `provider` is one of PROVIDER_NAMES (compared exactly).
bool is_provider(std::string_view provider);

/// The agent's provider, "openai" when the record has none.
std::string provider_of(const tollvane::json& agent);

/// The agent's chat endpoint: for "custom" its trimmed base_url without trailing "/" and with
/// "/chat/completions" appended unless it already ends so; for a table provider its row (with the
/// provider's upstream override applied); nothing otherwise.
std::optional<std::string> chat_url(const tollvane::json& agent);
/// chat_url() with every "chat/completions" replaced by `endpoint` ("responses", "embeddings",
/// "models"); nothing when there is no chat URL or it does not contain "chat/completions".
std::optional<std::string> sibling_url(const tollvane::json& agent, std::string_view endpoint);

/// `url` with its scheme, host and port replaced by TOLLVANE_UPSTREAM_<PROVIDER> (upper case)
/// when that variable is set and not empty; otherwise `url` unchanged.
std::string upstream_override(std::string_view provider, std::string url);

}  // namespace tollvane::core
