// The readers of a tool's request body and of a provider's plain answer, and the chat route's
// amendments: any body is either refused with a Refusal or read; an amended body is still one
// JSON object and carries the members the amendment promised.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "proxy/chat.hpp"
#include "proxy/fast_json.hpp"
#include "proxy/frame.hpp"
#include "proxy/proxied_route.hpp"
#include "proxy/upstream.hpp"

using namespace tollvane;
namespace detail = proxy::detail;

namespace {

// Puts each member present through all three readers whatever its type, so a numeric "model" still
// reaches as_text. Results are dropped because only a throw or crash matters here.
void read_members(simdjson::dom::element root) {
    for (const char* name : {"model", "stream", "usage", "input_tokens", "cost"}) {
        auto m = detail::member(root, name);
        // Called before the null test so that an absent member is exercised too.
        detail::is_set(m);
        if (!m) continue;
        (void)detail::as_count(*m);
        (void)detail::as_number(*m);
        (void)detail::as_text(*m);
    }
}

void check_amended(const std::string& body, bool retry, const std::string& provider) {
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // fails the next check.
    json doc = json::parse(body, nullptr, false);
    fuzz::check(doc.is_object(), "an amended chat body is not a JSON object");
    if (provider == "openrouter") {
        fuzz::check(doc["usage"].is_object() && doc["usage"]["include"] == true,
                    "usage.include missing from an OpenRouter body");
    }
    // With {"stream": true}, openai on a first try is checked for stream_options only, and
    // openrouter on a retry for usage.include only.
    if (!retry && is_set(doc.contains("stream") ? doc["stream"] : json())) {
        const json& options = doc["stream_options"];
        // A missing stream_options reads as null here, and is_object() must come first because
        // value() throws on anything but an object.
        fuzz::check(options.is_object() && is_set(options.value("include_usage", json())),
                    "stream_options.include_usage missing from a streamed body");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    {
        std::string body = input;
        // Only a Refusal is caught; any other exception escapes and ends the run as a finding.
        try {
            (void)detail::read_proxied_body(body);
        } catch (const proxy::Refusal& refusal) {
            fuzz::check(refusal.status() == 400, "a body refused with another status than 400");
        }
        // Also reached after a refusal, so a refused body must be unchanged too.
        fuzz::check(body == input, "reading a body changed it");
    }

    if (proxy::is_json(input)) {
        std::string answer = input;
        json members = detail::answer_members(answer, {"usage", "model", "status", "choices"});
        (void)detail::token_count(detail::member_of(members["usage"], "input_tokens"));
        (void)detail::stop_text(members["status"]);
        (void)proxy::model_of(members);
    }

    detail::FastJson fast{std::string_view(input)};
    if (fast.ok()) read_members(fast.root());

    for (const std::string provider : {"openai", "openrouter"}) {
        for (bool retry : {false, true}) {
            // Inside both loops, so one refused combination does not skip the rest.
            try {
                auto amended = detail::chat_upstream_body(input, provider, retry);
                // An empty result carries no amended body, so there is nothing to check.
                if (amended) check_amended(*amended, retry, provider);
            } catch (const proxy::Refusal& refusal) {
                fuzz::check(refusal.status() == 400, "an amendment refused with another status");
            }
        }
    }
    return 0;
}
