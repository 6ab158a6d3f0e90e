// The Anthropic messages routes: POST /proxy/{agent_id}/v1/messages (capped, forwarded to
// Anthropic with the agent's key, streamed or not, metered with cache-read and cache-write
// tokens, always charged as "anthropic") and POST /proxy/{agent_id}/v1/messages/count_tokens (a
// free passthrough: never capped, logged or charged).
//
// Thread rules: the routes and the tracker run on the event loop of the call's connection. The
// tracker and the header and usage helpers are plain values, usable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "core/estimate.hpp"

namespace tollvane::proxy {

/// The anthropic-version sent when the tool sends none.
inline constexpr std::string_view ANTHROPIC_VERSION_DEFAULT = "2023-06-01";

/// Token counts of an Anthropic answer: input excludes the cache, reads and writes apart.
struct AnthropicUsage {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_creation = 0;
};

/// The four counts of a plain answer's usage object, each 0 when not set.
AnthropicUsage anthropic_usage(const json& usage);

/// Folds one usage object into running counts: a set member replaces its count, an absent, null
/// or zero one leaves it, so the message-start counts survive the zeros of later events.
void absorb_usage(AnthropicUsage& counts, const json& usage);

/// Gathers the charge of a streamed messages answer from its "data: " lines.
class AnthropicStreamTracker {
  public:
    /// Inspects the payload of one "data: " line (everything after those six characters). True
    /// when the event is message_stop: it completes the stream.
    bool on_data(std::string_view payload);
    /// on_data() for a relayed line (without its line end) that begins with "data: "; any other
    /// line is ignored (false).
    bool on_line(std::string_view line);

    const AnthropicUsage& usage() const { return usage_; }
    const std::optional<std::string>& stop_reason() const { return stop_reason_; }
    /// True once a message_delta event carried usage: the output count is final.
    bool final_usage() const { return final_usage_; }
    /// The generated text of the content blocks relayed (text, thinking, tool names and input).
    const core::TextTally& relayed_text() const { return text_; }
    /// The index of the content block started and not yet stopped, if one is.
    std::optional<std::int64_t> open_block() const { return open_block_; }

  private:
    AnthropicUsage usage_;
    core::TextTally text_;
    bool final_usage_ = false;
    std::optional<std::int64_t> open_block_;
    std::optional<std::string> stop_reason_;
};

/// The headers sent to Anthropic, in order: Content-Type, x-api-key with the agent's key,
/// anthropic-version (the tool's when non-empty, else the default) and anthropic-beta (only when
/// the tool sent a non-empty one).
std::vector<std::pair<std::string, std::string>> anthropic_upstream_headers(
    std::string_view agent_key, std::optional<std::string_view> client_version,
    std::optional<std::string_view> client_beta);

class StreamTracker;
struct CallContext;

namespace detail {

/// The relay's tracker the messages route gives a stream of the call `ctx`, which must outlive
/// it. For tests.
std::unique_ptr<StreamTracker> messages_stream_relay(const CallContext& ctx);

}  // namespace detail

}  // namespace tollvane::proxy
