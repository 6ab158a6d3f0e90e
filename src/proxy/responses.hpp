// The Responses route: POST /proxy/{agent_id}/v1/responses, the OpenAI Responses API that some
// coding tools call instead of chat completions. Capped, forwarded with the body unchanged,
// relayed and metered; the provider's input count already contains the cached input, which is
// split off and billed at the OpenAI cache-read multiplier.
//
// Thread rules: the route and its tracker run on the API server's event-loop thread. The usage
// split and the tracker are plain values, usable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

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
    /// Inspects one relayed line (without its line end). Lines that are not data lines, payloads
    /// that are not JSON and non-final events change nothing.
    void on_line(std::string_view line);

    const ResponsesUsage& usage() const { return usage_; }
    const std::optional<std::string>& stop_reason() const { return stop_reason_; }
    /// True once a final event carried a usage record.
    bool completed() const { return completed_; }

  private:
    ResponsesUsage usage_;
    std::optional<std::string> stop_reason_;
    bool completed_ = false;
};

}  // namespace tollvane::proxy
