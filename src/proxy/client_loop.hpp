// How the server ties the upstream client to its event loops: one client per loop thread. The
// client of a loop is created on first use from that loop's thread and closed there by the
// server's shutdown of that loop.
#pragma once

#include <boost/asio/io_context.hpp>

namespace tollvane::proxy::detail {

/// Makes `io` the event loop of the calling thread; client() on this thread then uses it.
void bind_client_loop(boost::asio::io_context& io);
/// Aborts every transfer of this thread's client and closes it. Call on the thread of the loop
/// bound here, while that loop still runs or before it is destroyed.
void close_client();

}  // namespace tollvane::proxy::detail
