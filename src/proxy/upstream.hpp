// The forwarding outcomes that every proxied route uses, on top of the provider client
// (client.hpp) and the stream relay (relay.hpp):
//   (a) the call cannot be carried out            -> unreachable(): 502 plain refusal, error entry
//   (b) a streamed call answered other than 200    -> stream_refused(): upstream status and body
//   (c) a streamed call answered 200               -> relay_stream() (relay.hpp)
//   (d) a plain answer that is not JSON            -> forward_plain() answers {"error": text}
//   (e) a plain JSON answer with status >= 400     -> forward_plain() relays it with its status
// The error entries of (a), (b), (d) and (e) are written by metering (record_error).
//
// Thread rules: everything here runs in a call's coroutine on one of the server's event loops,
// with that loop's provider client; nothing here is shared between loops.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "proxy/client.hpp"
#include "proxy/frame.hpp"
#include "proxy/relay.hpp"

namespace tollvane::proxy {

class CallHold;

// ---- Helpers ------------------------------------------------------------------------------------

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
    /// The request body as the tool sent it, kept for the estimate of a call whose usage never
    /// arrives (core::estimate_missing_usage()), which reads it only then.
    std::shared_ptr<const std::string> request_body = nullptr;
    /// The most output tokens the call's hold covers (every answer of it together), when it holds
    /// part of a budget: a stream whose relayed text certainly passes it is ended there (the
    /// relay's past_output_hold()).
    std::optional<std::int64_t> output_hold_tokens = std::nullopt;

    /// The kept request body; empty when none was kept.
    std::string_view sent_body() const {
        return request_body ? std::string_view(*request_body) : std::string_view();
    }
    /// The call's budget hold, owned by the route; its charge takes the hold's place.
    CallHold* hold = nullptr;
};

/// `body`, moved into a value to keep as CallContext::request_body and to send from
/// (UpstreamRequest::shared_body) without a copy.
std::shared_ptr<const std::string> keep_body(std::string&& body);

/// Writes the error entry of `ctx` (tokens 0, cost 0, status "error") when it logs, and waits for
/// its commit (record_error).
boost::asio::awaitable<void> log_error(const CallContext& ctx);

/// Outcome (a): logs and returns the 502 plain refusal. Its message says what happened: for a
/// request that never completely left, "Couldn't reach {provider} — the request never arrived, so
/// nothing was billed. ... ({error})"; for one that arrived and whose answer never came or was cut
/// off, that the provider may have billed it although Tollvane could not count it.
boost::asio::awaitable<Answer> unreachable(const CallContext& ctx, const UpstreamError& error);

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

}  // namespace tollvane::proxy
