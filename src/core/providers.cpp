/*
 * Works out which URL an agent's calls go to. provider_of reads the provider from the record,
 * chat_url turns it into the chat endpoint, from base_url for "custom" or from the table with
 * upstream_override applied, and sibling_url rewrites that result for other endpoints.
 * upstream_override reads the environment afresh on each use.
 */
#include "core/providers.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/text.hpp"

namespace tollvane::core {

bool is_provider(std::string_view provider) {
    return std::find(PROVIDER_NAMES.begin(), PROVIDER_NAMES.end(), provider) !=
           PROVIDER_NAMES.end();
}

std::string provider_of(const tollvane::json& agent) {
    if (agent.is_object()) {
        auto it = agent.find("provider");
        if (it != agent.end() && it->is_string()) return it->get<std::string>();
    }
    return "openai";
}

std::optional<std::string> chat_url(const tollvane::json& agent) {
    std::string provider = provider_of(agent);
    if (provider == "custom") {
        std::string_view base;
        // find is valid here because provider_of yields "custom" only for an object record.
        auto it = agent.find("base_url");
        if (it != agent.end() && it->is_string()) base = it->get_ref<const std::string&>();
        base = trim(base);
        while (!base.empty() && base.back() == '/') base.remove_suffix(1);
        if (base.empty()) return std::nullopt;
        constexpr std::string_view suffix = "/chat/completions";
        if (base.ends_with(suffix)) return std::string(base);
        return std::string(base) + std::string(suffix);
    }
    for (const auto& [name, url] : PROVIDER_URLS) {
        if (name == provider) return upstream_override(name, std::string(url));
    }
    return std::nullopt;
}

std::optional<std::string> sibling_url(const tollvane::json& agent, std::string_view endpoint) {
    auto url = chat_url(agent);
    constexpr std::string_view chat = "chat/completions";
    if (!url || url->find(chat) == std::string::npos) return std::nullopt;
    std::string out;
    std::string_view rest(*url);
    // The search goes on behind each replaced part, so an endpoint that itself contained the
    // search text could not make it loop forever.
    for (std::size_t at; (at = rest.find(chat)) != std::string_view::npos;) {
        out.append(rest.substr(0, at));
        out.append(endpoint);
        rest.remove_prefix(at + chat.size());
    }
    out.append(rest);
    return out;
}

std::string upstream_override(std::string_view provider, std::string url) {
    std::string name = "TOLLVANE_UPSTREAM_";
    for (char c : provider) name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const char* value = std::getenv(name.c_str());
    if (value == nullptr || *value == '\0') return url;
    std::string origin = value;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return url;
    std::size_t path_start = url.find('/', scheme_end + 3);
    return origin + (path_start == std::string::npos ? std::string() : url.substr(path_start));
}

}  // namespace tollvane::core
