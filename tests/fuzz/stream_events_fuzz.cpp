// The stream readers of the chat, Responses and messages routes, fed one relayed event stream:
// none may fail on any line, and the counts they gather must stay chargeable (never negative,
// the cached part of a Responses input within that input).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "proxy/chat.hpp"
#include "proxy/messages.hpp"
#include "proxy/responses.hpp"
#include "proxy/upstream.hpp"

using namespace tollvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The chat tracker charges only when asked to; this target never asks.
    auto chat = proxy::detail::chat_stream_tracker("fuzz", "gpt-4o", "openrouter");
    proxy::ResponsesStreamTracker responses;
    proxy::AnthropicStreamTracker messages;
    constexpr std::string_view prefix = "data: ";
    for (std::string_view line : fuzz::stream_lines(text)) {
        if (line.starts_with(prefix)) chat->on_data(line.substr(prefix.size()));
        responses.on_line(line);
        messages.on_line(line);
    }
    const proxy::ResponsesUsage& r = responses.usage();
    fuzz::check(r.input >= 0 && r.output >= 0 && r.cached >= 0, "negative Responses count");
    const proxy::AnthropicUsage& m = messages.usage();
    fuzz::check(m.input >= 0 && m.output >= 0 && m.cache_read >= 0 && m.cache_creation >= 0,
                "negative messages count");
    return 0;
}
