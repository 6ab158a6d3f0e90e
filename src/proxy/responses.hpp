// The Responses route: POST /proxy/{agent_id}/v1/responses, the OpenAI Responses API that some
// coding tools call instead of chat completions. Capped, forwarded with the body unchanged,
// relayed and metered; the provider's input count already contains the cached input, which is
// split off and billed at the OpenAI cache-read multiplier.
//
// Thread rules: the route and its tracker run on the event loop of the call's connection. The usage
// split and the tracker are plain values, usable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/estimate.hpp"

namespace tollvane::proxy {

/// The counts of a Responses usage record, split so that no cached token is billed twice.
struct ResponsesUsage {
    std::int64_t input = 0;   ///< billable input: the total input without the cached part
    std::int64_t output = 0;  ///< all output, reasoning included
    std::int64_t cached = 0;  ///< input served from the provider's cache, within [0, total input]
};

/// Splits a usage record ({"input_tokens", "input_tokens_details": {"cached_tokens"},
/// "output_tokens"}). Absent, null or non-object input gives zeros.
ResponsesUsage responses_usage(const json& usage);

/// Gathers the charge of a streamed Responses answer from its "data: " lines: the usage of the
/// final event (completed, incomplete or failed) and the response status as stop reason.
class ResponsesStreamTracker {
  public:
    /// Inspects the payload of one "data: " line (everything after those six characters).
    /// Payloads that are not JSON and events that are not final change nothing. True when the
    /// event is a final one: it completes the stream.
    bool on_data(std::string_view payload);
    /// on_data() for a relayed line (without its line end) that begins with "data: "; any other
    /// line is ignored (false).
    bool on_line(std::string_view line);

    const ResponsesUsage& usage() const { return usage_; }
    const std::optional<std::string>& stop_reason() const { return stop_reason_; }
    /// True once a final event carried a usage record.
    bool completed() const { return completed_; }
    /// The generated text the stream's delta events carried (output text, reasoning text and
    /// summaries, refusals, tool-call arguments and inputs); audio is not text.
    const core::TextTally& relayed_text() const { return text_; }
    /// The response object the stream began with (null until an event carried one) and the
    /// last sequence number seen (-1 before any): what an end of the stream's own must repeat.
    const json& started_response() const { return started_; }
    std::int64_t last_sequence() const { return sequence_; }

  private:
    ResponsesUsage usage_;
    core::TextTally text_;
    json started_;
    std::int64_t sequence_ = -1;
    std::optional<std::string> stop_reason_;
    bool completed_ = false;
};

class StreamTracker;
struct CallContext;

namespace detail {

/// The relay's tracker the Responses route gives a stream of the call `ctx`, which must outlive
/// it. For tests.
std::unique_ptr<StreamTracker> responses_stream_relay(const CallContext& ctx);

}  // namespace detail

}  // namespace tollvane::proxy
