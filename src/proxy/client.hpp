// The provider client: the pooled HTTP client of one of the server's event loops (libcurl's multi
// interface driven from that loop's io_context) and one provider call in flight (Transfer). It
// carries bytes only: it knows nothing of agents, charges or the store.
//
// Thread rules: each event loop has a client of its own (one per loop thread), with its own
// connection pool; everything here runs on the thread of the loop that started the call, and a
// Transfer never moves to another loop. The client of a loop is created on first use and serves
// every call of that loop for its whole life; it drives libcurl from the loop, so waits never
// block the thread. configure_client() is called before any loop starts; the settings are then
// only read, from every loop.
//
// Ownership: a Transfer is owned by the route that started it, through the unique_ptr that
// start_transfer() returns. It is released exactly once: by release(), by its owner in the
// forwarding outcomes or the stream relay, or by its destructor. Releasing never throws.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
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
    /// When set, the body sent instead of `body`, shared with the caller, who may go on reading
    /// it during and after the call (a route keeps the request for its estimate) without a copy.
    std::shared_ptr<const std::string> shared_body;

    /// The body that is sent.
    std::string_view payload() const {
        return shared_body ? std::string_view(*shared_body) : std::string_view(body);
    }
};

namespace detail {
struct TransferState;
}

/// One provider call in flight. Not copyable. The thread of the loop that started it only.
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

/// Starts `request` on the client of the calling thread's loop. Never waits; failures show in
/// head().
std::unique_ptr<Transfer> start_transfer(UpstreamRequest request);

/// A whole non-streamed provider answer.
struct UpstreamReply {
    unsigned status = 0;
    HeaderList headers;
    std::string body;
};

/// Sends `request` and reads the whole answer. Throws UpstreamError when it cannot be carried out.
boost::asio::awaitable<UpstreamReply> fetch(UpstreamRequest request);

}  // namespace tollvane::proxy
