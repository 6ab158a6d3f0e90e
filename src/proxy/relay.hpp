// The stream relay: outcome (c) of a streamed call answered 200. It relays the provider's event
// stream line by line, lets the route's tracker read each data line first, and owns the order of
// the end: the charge, then the release of the transfer, then what was held back.
//
// Thread rules: the relay runs inside the route's coroutine, on the event loop of the call's
// connection (and with that loop's provider client).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/client.hpp"
#include "proxy/frame.hpp"
#include "proxy/metering.hpp"

namespace tollvane::proxy {

/// The upstream headers passed back to the tool: names starting (ignoring case) with
/// "anthropic-" or "x-ratelimit", or equal to "retry-after", "request-id" or "x-request-id", in
/// the upstream order and spelling.
HeaderList relay_headers(const HeaderList& upstream);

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
    /// The charge (the route's start_charge() with the figures gathered so far) on the loop
    /// `loop`. Called exactly once: when a line completes the stream, else when the relay ends,
    /// however it ends; always before the transfer is released. Must not wait: the relay waits
    /// for the commit before the completing event, or anything after it, reaches the tool, and
    /// before it releases the transfer.
    virtual PendingCharge charge(const boost::asio::any_io_executor& loop) = 0;

    /// True when the output relayed so far has certainly passed the output the call's hold
    /// covers (a provider that ignores the maximum it was sent). Asked at each event boundary;
    /// false for a call without a hold.
    virtual bool past_output_hold() const { return false; }
    /// Once past_output_hold(): the events that end the stream towards the tool in the
    /// provider's own shape (sent after the charge). From here the call's stop reason is
    /// "budget" and its output count, estimated from the text relayed, is not final.
    virtual std::string end_at_hold() { return {}; }
};

/// Outcome (c): sends the stream head (200, "text/event-stream", Cache-Control "no-cache",
/// Connection "keep-alive", X-Accel-Buffering "no", then relay_headers()), relays the body line
/// by line with every line end written as "\n", hands each "data: " line to `tracker` before it
/// is sent, and charges the call (tracker.charge()) before the event that completes the stream
/// reaches the tool, so a tool never holds a complete answer that is not on the ledger. When the
/// body ends, reading fails or the tool goes away: the charge if it was not made yet, its commit,
/// then the release, then what was held back.
///
/// A stream whose tracker says at an event boundary (a blank line after a data line) that its
/// output passed the call's hold is ended there: nothing more is read, the tracker's closing
/// events follow what was relayed, the call is charged, and the transfer is released.
///
/// A stream that the provider cut off (a read failure) ends as a cut towards the tool as well:
/// after the clean-up the UpstreamError propagates, and the frame closes the connection without
/// the closing chunk, so that the tool's client reports a broken answer instead of a short one.
/// `extra_head` follows the relayed headers in the stream head.
/// REQUIRES: the transfer's status is 200. A failure of charge() propagates after the release.
boost::asio::awaitable<void> relay_stream(Exchange& exchange, std::unique_ptr<Transfer> transfer,
                                          StreamTracker& tracker,
                                          const HeaderList& extra_head = {});

}  // namespace tollvane::proxy
