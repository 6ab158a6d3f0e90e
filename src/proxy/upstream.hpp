// Upstream forwarding: the pooled provider client, one provider call in flight (Transfer), and the
// common forwarding outcomes that every proxied route uses:
//   (a) the call cannot be carried out            -> unreachable(): 502 plain refusal, error entry
//   (b) a streamed call answered other than 200    -> stream_refused(): upstream status and body
//   (c) a streamed call answered 200               -> relay_stream(): the event-stream relay
//   (d) a plain answer that is not JSON            -> forward_plain() answers {"error": text}
//   (e) a plain JSON answer with status >= 400     -> forward_plain() relays it with its status
//
// Thread rules: everything here runs on the server's event-loop thread. The client of a loop is
// created on first use (client()) and serves every call of that loop for its whole life; it drives
// libcurl from the loop, so waits never block the thread.
//
// Ownership: a Transfer is owned by the route that started it, through the unique_ptr that
// start_transfer() returns. It is released exactly once: by release(), by stream_refused(), by
// relay_stream() after its charge, or by its destructor. Releasing never throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "proxy/frame.hpp"

namespace tollvane::proxy {

/// The client's limits. The defaults are the product's; tests shorten the time-outs.
struct ClientSettings {
    /// Longest wait for a connection to be established.
    std::chrono::milliseconds connect_timeout{10'000};
    /// Longest wait while sending the request without progress.
    std::chrono::milliseconds write_timeout{10'000};
    /// Longest wait for the next piece of the answer (head, body, or the next stream line).
    std::chrono::milliseconds read_timeout{120'000};
    /// Longest wait for a free connection when all of them are busy.
    std::chrono::milliseconds pool_timeout{30'000};
    long max_connections = 100;
    long max_idle_connections = 40;
    std::chrono::seconds keepalive_expiry{60};
    /// Bytes of answer held for a tool that reads slowly before the provider connection is
    /// paused; reading resumes once the tool has taken them.
    std::size_t max_buffered = 1 << 20;
};

/// Changes the settings used by clients created from now on. Call before the server starts.
void configure_client(const ClientSettings& settings);
const ClientSettings& client_settings();

/// A request error: the call could not be connected, sent or received, timed out, or broke the
/// protocol. what() is the client's own description and may be empty.
class UpstreamError : public std::runtime_error {
  public:
    /// How far the call had got when it failed: what the provider may have billed depends on it.
    enum class Stage {
        /// The request was not completely sent: the provider cannot have served it.
        unsent,
        /// The whole request was sent but no answer head came back.
        unanswered,
        /// The answer had begun (its head arrived) and broke off before its end.
        answer_cut,
    };
    explicit UpstreamError(const std::string& what, Stage stage = Stage::unsent)
        : std::runtime_error(what), stage_(stage) {}
    Stage stage() const { return stage_; }

  private:
    Stage stage_;
};

/// What is sent to the provider. Exactly `headers` are sent, besides Host and Content-Length.
struct UpstreamRequest {
    std::string method = "POST";
    std::string url;
    HeaderList headers;
    std::string body;
};

namespace detail {
struct TransferState;
}

/// One provider call in flight. Not copyable. Event-loop thread only.
class Transfer {
  public:
    explicit Transfer(std::shared_ptr<detail::TransferState> state);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    /// Waits until the status and headers have arrived. Throws UpstreamError (stage unsent or
    /// unanswered) when the call could not be carried out.
    boost::asio::awaitable<void> head();
    /// REQUIRES: head() returned.
    unsigned status() const;
    /// The answer's headers in the provider's order and spelling. REQUIRES: head() returned.
    const HeaderList& headers() const;

    /// Replaces `out` with the next piece of the body; false (and `out` empty) at its end.
    /// Throws UpstreamError (stage answer_cut) when reading fails (network error, read time-out,
    /// the provider closing before the end of the answer), ClientGone after
    /// cancel(). Reading is paused while more than ClientSettings::max_buffered bytes wait here
    /// and resumes as they are taken, so a slow tool never makes the proxy hold a whole answer.
    boost::asio::awaitable<bool> next_chunk(std::string& out);
    /// The rest of the body. Throws as next_chunk().
    boost::asio::awaitable<std::string> read_all();

    /// Ends the call's current and later waits with ClientGone (the tool went away).
    void cancel();
    /// Stops the call and gives its connection back to the pool (or drops it). Idempotent; never
    /// throws.
    void release();
    bool released() const;

  private:
    std::shared_ptr<detail::TransferState> state_;
};

/// Starts `request` on the loop's shared client. Never waits; failures show in head().
std::unique_ptr<Transfer> start_transfer(UpstreamRequest request);

/// A whole non-streamed provider answer.
struct UpstreamReply {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
};

/// Sends `request` and reads the whole answer. Throws UpstreamError when it cannot be carried out.
boost::asio::awaitable<UpstreamReply> fetch(UpstreamRequest request);

// ---- Helpers ------------------------------------------------------------------------------------

/// The upstream headers passed back to the tool: names starting (ignoring case) with
/// "anthropic-" or "x-ratelimit", or equal to "retry-after", "request-id" or "x-request-id", in
/// the upstream order and spelling.
HeaderList relay_headers(const HeaderList& upstream);
/// `url`, followed by "?" and the request's query string exactly as received when it has one.
std::string with_query(std::string url, const Request& request);

/// True when `body` is one valid JSON document (UTF-8).
bool is_json(std::string_view body);
/// `bytes` as UTF-8 text of at most `max_chars` characters; invalid sequences are dropped
/// (`replace` false) or written as U+FFFD (`replace` true).
std::string utf8_prefix(std::string_view bytes, std::size_t max_chars, bool replace);

// ---- Forwarding outcomes
// --------------------------------------------------------------------------

/// Who a call is for: names the error entries and the messages of the outcomes.
struct CallContext {
    std::string agent_id;
    std::string model;
    /// The agent's provider name as stored, for the messages.
    std::string provider;
    /// False on the routes that never log (model list, token counting).
    bool log_errors = true;
};

/// Writes the error entry of `ctx` (tokens 0, cost 0, status "error") when it logs. A store
/// failure propagates and becomes the generic 500 answer.
void log_error(const CallContext& ctx);

/// Outcome (a): logs and returns the 502 plain refusal. Its message says what happened: for a
/// request that never completely left, "Couldn't reach {provider} — the request never arrived, so
/// nothing was billed. ... ({error})"; for one that arrived and whose answer never came or was cut
/// off, that the provider may have billed it although Tollvane could not count it.
Answer unreachable(const CallContext& ctx, const UpstreamError& error);

/// A non-streamed call with outcomes (a), (d) and (e) applied. When `answer` is set one of them
/// applied (and was logged): return it to the tool. Otherwise `reply` holds the provider's answer,
/// status below 400 and body valid JSON.
struct PlainCall {
    std::optional<Answer> answer;
    UpstreamReply reply;
};
/// `relay_on_error`: whether the answer of outcome (e) carries relay_headers().
boost::asio::awaitable<PlainCall> forward_plain(const CallContext& ctx, UpstreamRequest request,
                                                bool relay_on_error);

/// A streamed call whose head has arrived, or the answer of outcome (a) (already logged).
struct StreamCall {
    std::optional<Answer> answer;
    std::unique_ptr<Transfer> transfer;
};
boost::asio::awaitable<StreamCall> open_stream(const CallContext& ctx, UpstreamRequest request);

/// Outcome (b): reads the whole body, releases the transfer, logs, and returns the upstream status
/// with the body as JSON, or {"error": first 500 characters} when it is not JSON. No upstream
/// headers. A failure while reading propagates (generic 500).
boost::asio::awaitable<Answer> stream_refused(const CallContext& ctx, Transfer& transfer);

/// What one "data: " line means for the end of a stream.
enum class StreamMark {
    /// An ordinary event: relayed at once.
    passes,
    /// It may be the last event that carries figures of the charge (a chat chunk with usage):
    /// it and the lines after it are held back until a later data line shows that the stream
    /// goes on (then they are relayed), or the stream completes or ends (then the call is
    /// charged first).
    may_complete,
    /// The event that completes the stream ("[DONE]", a final Responses event, message_stop):
    /// the call is charged before this line, and anything after it, reaches the tool.
    completes,
};

/// The route's part of a stream relay.
class StreamTracker {
  public:
    virtual ~StreamTracker() = default;
    /// A line that began with "data: ", given everything after those six characters, before the
    /// line is sent to the tool. Not called any more once the call has been charged.
    virtual StreamMark on_data(std::string_view payload) = 0;
    /// The charge (the route's finalize_request call with the figures gathered so far). Called
    /// exactly once: when a line completes the stream, else when the relay ends, however it
    /// ends; always before the transfer is released. Must not wait.
    virtual void charge() = 0;
};

/// Outcome (c): sends the stream head (200, "text/event-stream", Cache-Control "no-cache",
/// Connection "keep-alive", X-Accel-Buffering "no", then relay_headers()), relays the body line
/// by line with every line end written as "\n", hands each "data: " line to `tracker` before it
/// is sent, and charges the call (tracker.charge()) before the event that completes the stream
/// reaches the tool, so a tool never holds a complete answer that is not on the ledger. When the
/// body ends, reading fails or the tool goes away: the charge if it was not made yet, then the
/// release, then what was held back.
///
/// A stream that the provider cut off (a read failure) ends as a cut towards the tool as well:
/// after the clean-up the UpstreamError propagates, and the frame closes the connection without
/// the closing chunk, so that the tool's client reports a broken answer instead of a short one.
/// REQUIRES: the transfer's status is 200. A failure of charge() propagates after the release.
boost::asio::awaitable<void> relay_stream(Exchange& exchange, std::unique_ptr<Transfer> transfer,
                                          StreamTracker& tracker);

}  // namespace tollvane::proxy
