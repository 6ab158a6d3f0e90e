// A loopback HTTP/1.1 server that stands in for the model providers in tests and benchmarks.
//
// FakeProvider listens on 127.0.0.1 on an ephemeral port and answers the provider routes the
// proxy calls: chat completions, Responses, embeddings, the model list, Anthropic messages and
// token counting, plain or streamed as server-sent events. Routes are recognised by the end of
// the request path (".../chat/completions", ".../responses", ".../embeddings", ".../models",
// ".../messages", ".../messages/count_tokens"), so every provider's path layout is served.
//
// Each request is answered by the next scripted Reply queued for its exact path (or for "*"),
// else by the default answer of its route family: a realistic body (or stream, when the request
// body has "stream": true) carrying the default Usage, its output count no larger than the
// maximum the request names (max_completion_tokens, max_tokens, max_output_tokens). Replies can
// delay, hold, cut or slow the answer to exercise the proxy's failure paths.
//
// Routes under "/_stand_in/" control the server over HTTP, for tests in another process (the SDK
// tests): GET and DELETE requests, GET state, POST and DELETE script ({"path", "reply"}, the reply
// as JSON with an optional "kind" such as "chat_stream" plus "usage"), POST defaults, POST release
// and POST close_gate. They are never recorded. See fake_provider.cpp for the members.
//
// Threads: the server runs on threads of its own, started by start() and joined by stop() or the
// destructor. Every public method may be called from any thread. Every request received is
// recorded (unless recording is switched off) and can be read while the server runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace tollvane::test {

/// Token usage written into answers. `input` is the provider's own input count: for OpenAI-style
/// answers it includes the cached part (`cache_read` is reported inside it as cached_tokens); for
/// Anthropic it excludes the cache counts, which are reported beside it.
struct Usage {
    std::int64_t input = 12;
    std::int64_t output = 34;
    std::int64_t cache_read = 0;
    std::int64_t cache_creation = 0;
    /// OpenRouter's own price of the call, written as usage.cost when present.
    std::optional<double> cost;
    /// OpenRouter's "bring your own key" flag, written as usage.is_byok when cost is present.
    bool is_byok = false;
    /// Written as usage.cost_details.upstream_inference_cost when present.
    std::optional<double> upstream_inference_cost;
};

/// A Usage with these token counts and no reported cost (designated initializers that leave
/// members out trip -Wmissing-field-initializers).
inline Usage usage_of(std::int64_t input, std::int64_t output, std::int64_t cache_read = 0,
                      std::int64_t cache_creation = 0) {
    Usage u;
    u.input = input;
    u.output = output;
    u.cache_read = cache_read;
    u.cache_creation = cache_creation;
    return u;
}

enum class LineEnd { lf, crlf, cr };

/// One scripted answer.
struct Reply {
    int status = 200;
    /// Sent in this order after the status line; a Content-Type here replaces the default one.
    std::vector<std::pair<std::string, std::string>> headers;
    /// The body of a plain answer (sent with Content-Length); ignored when `chunks` is not empty.
    std::string body;
    /// When not empty the answer is sent with chunked transfer encoding, one HTTP chunk per item,
    /// with Content-Type "text/event-stream" unless a header says otherwise.
    std::vector<std::string> chunks;
    /// Every "\n" in the chunks is written as this line end.
    LineEnd line_end = LineEnd::lf;
    /// Waited before the answer's head is sent.
    std::chrono::milliseconds delay_before_head{0};
    /// Waited before each chunk.
    std::chrono::milliseconds chunk_delay{0};
    /// Waited after the last chunk, before the body ends.
    std::chrono::milliseconds end_delay{0};
    /// Wait for release() before the head is sent.
    bool hold_before_head = false;
    /// Wait for release() once this many chunks have been sent.
    std::optional<std::size_t> hold_after_chunks;
    /// Close the connection once this many chunks have been sent, without the final chunk.
    std::optional<std::size_t> cut_after_chunks;
    /// Plain answers: send the head with the full Content-Length but only this many body bytes,
    /// then close.
    std::optional<std::size_t> cut_after_bytes;
    /// Close the connection after reading the request, sending nothing.
    bool drop_connection = false;
};

/// One request as received.
struct RecordedRequest {
    std::string method;
    /// Path and query exactly as sent.
    std::string target;
    std::string path;
    /// The query string without "?", empty when there is none.
    std::string query;
    /// In the order and spelling received.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// True when the peer closed the connection before the answer was complete. Always noticed
    /// while the answer waits at a hold; otherwise only when a later write fails.
    bool peer_closed_early = false;

    /// The first header of this name (compared case-insensitively), or nothing.
    std::optional<std::string> header(std::string_view name) const;
    /// The body parsed as JSON (discarded value when it is not JSON).
    json json_body() const;
};

/// Options of the default answers.
struct DefaultAnswers {
    Usage usage;
    /// Content chunks of a default stream (text deltas), before the closing events.
    std::size_t stream_chunks = 3;
    /// Characters of answer text in a default answer, spread over the stream chunks.
    std::size_t text_size = 24;
    std::chrono::milliseconds chunk_delay{0};
    /// Waited between a default stream's last event and the end of its body.
    std::chrono::milliseconds end_delay{0};
    LineEnd line_end = LineEnd::lf;
};

class FakeProvider {
  public:
    /// `threads` event-loop threads serve the connections.
    explicit FakeProvider(unsigned threads = 1);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    /// Binds 127.0.0.1:`port` (0 picks a free port) and starts serving. Throws on bind failure.
    void start(std::uint16_t port = 0);
    /// Stops serving and joins the threads; open connections are closed. Idempotent.
    void stop();

    std::uint16_t port() const;
    /// "http://127.0.0.1:PORT", without a trailing slash.
    std::string base_url() const;

    /// Queues `reply` for the next request whose path equals `path` ("*" matches any path; an
    /// exact-path queue is used before the "*" queue).
    void script(const std::string& path, Reply reply);
    /// Drops every queued reply.
    void clear_script();

    /// Replaces the options of the default answers.
    void set_defaults(const DefaultAnswers& defaults);
    DefaultAnswers defaults() const;
    /// Shorthand for changing only the default usage.
    void set_default_usage(const Usage& usage);

    /// Opens the gate: held answers continue and later holds pass straight through.
    void release();
    /// Closes the gate again for answers that reach a hold from now on.
    void close_gate();
    /// Number of answers currently waiting at a hold.
    std::size_t held() const;
    /// Waits until at least `n` answers are waiting at a hold; false on timeout.
    bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    /// Turns recording of requests on or off (on by default; benchmarks turn it off).
    void set_recording(bool on);
    /// A copy of every request recorded so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    /// The last request recorded; throws std::out_of_range when there is none.
    RecordedRequest last_request() const;
    /// Waits until at least `n` requests have been recorded; false on timeout.
    bool wait_for_requests(std::size_t n,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    /// Waits until at least `n` answers ended because the peer closed the connection early.
    bool wait_for_peer_closed(std::size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::size_t peer_closed_count() const;
    void clear_requests();

    // Builders of realistic answers with the given usage. `model` is echoed in the body.
    static Reply chat_json(const Usage& usage, const std::string& model = "gpt-4o-mini",
                           const std::string& text = "Hello from the stand-in.",
                           const std::string& finish_reason = "stop");
    /// A chat stream: a role chunk, one chunk per text piece, a finish chunk, then (when
    /// `include_usage`) a chunk with empty choices carrying the usage, then "data: [DONE]".
    static Reply chat_stream(const Usage& usage, bool include_usage = true,
                             const std::string& model = "gpt-4o-mini",
                             const std::vector<std::string>& pieces = {"Hello", " there", "!"},
                             const std::string& finish_reason = "stop");
    static Reply responses_json(const Usage& usage, const std::string& model = "gpt-4o-mini",
                                const std::string& text = "Hello from the stand-in.",
                                const std::string& status = "completed");
    /// response.created, response.in_progress, the output item and content part events, one
    /// response.output_text.delta per piece, the done events, then the final event
    /// ("response.completed" unless `status` is "incomplete" or "failed") carrying the usage.
    static Reply responses_stream(const Usage& usage, const std::string& model = "gpt-4o-mini",
                                  const std::vector<std::string>& pieces = {"Hello", " there"},
                                  const std::string& status = "completed");
    static Reply embeddings_json(const Usage& usage,
                                 const std::string& model = "text-embedding-3-small",
                                 std::size_t inputs = 1, bool base64 = false);
    static Reply models_json(const std::vector<std::string>& ids = {"gpt-4o", "gpt-4o-mini"});
    static Reply messages_json(const Usage& usage,
                               const std::string& model = "claude-sonnet-4-20250514",
                               const std::string& text = "Hello from the stand-in.",
                               const std::string& stop_reason = "end_turn");
    /// message_start (input and cache counts, output 1), content_block_start, ping, one
    /// content_block_delta per piece, content_block_stop, message_delta (output count and stop
    /// reason), message_stop; each as "event: NAME" and "data: {...}" lines.
    static Reply messages_stream(const Usage& usage,
                                 const std::string& model = "claude-sonnet-4-20250514",
                                 const std::vector<std::string>& pieces = {"Hello", " there"},
                                 const std::string& stop_reason = "end_turn");
    static Reply count_tokens_json(std::int64_t input_tokens);
    /// A plain JSON answer.
    static Reply json_reply(int status, const json& body);
    /// A plain answer with the given content type.
    static Reply text_reply(int status, std::string body,
                            const std::string& content_type = "text/plain");
    /// A 200 event stream made of these chunks, sent as they are.
    static Reply sse_reply(std::vector<std::string> chunks);

    /// "data: <json>\n\n"
    static std::string sse_data(const json& payload);
    /// "event: <name>\ndata: <json>\n\n"
    static std::string sse_event(const std::string& name, const json& payload);

    // The usage objects as each wire format spells them.
    static json chat_usage_json(const Usage& usage);
    static json responses_usage_json(const Usage& usage);
    static json anthropic_usage_json(const Usage& usage);

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tollvane::test
