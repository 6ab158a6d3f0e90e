// The proxy's few socket calls outside Asio, each system's own (sockets_posix.cpp,
// sockets_windows.cpp): watching the provider client's sockets, which libcurl owns, on the event
// loop, and asking what a tool's readable connection holds.
//
// Thread rules: a watch is used on the thread of the event loop it was made on only.
#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>

namespace tollvane::proxy::detail {

/// One of libcurl's sockets, watched for readiness on the event loop. It never closes the
/// socket: libcurl does, through close_curl_socket() once the watch is forgotten.
class CurlSocketWatch {
  public:
    /// Throws boost::system::system_error when the socket cannot be watched.
    CurlSocketWatch(boost::asio::io_context& io, curl_socket_t fd);
    ~CurlSocketWatch();
    CurlSocketWatch(const CurlSocketWatch&) = delete;
    CurlSocketWatch& operator=(const CurlSocketWatch&) = delete;

    /// Whether the socket is ready for reading (or writing), or has an error, now.
    bool ready_now(bool for_read) const;
    /// Calls `done` once the socket is ready; with operation_aborted after forget().
    void async_wait(bool for_read, std::function<void(boost::system::error_code)> done);
    /// Ends the waits and lets go of the socket, leaving it open. Never throws.
    void forget() noexcept;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

/// Closes one of libcurl's sockets, as libcurl would; 0 on success.
int close_curl_socket(curl_socket_t fd) noexcept;

enum class PeerState { sent_data, quiet, closed };

/// What the connection `socket`, reported readable, holds: data the tool sent (a pipelined
/// request), nothing after all, or the tool's close (or an error).
PeerState peek_peer(boost::asio::ip::tcp::socket::native_handle_type socket);

}  // namespace tollvane::proxy::detail
