/*
 * Watches libcurl's sockets on the event loop through an Asio descriptor that only borrows them,
 * and looks at a tool's connection without consuming its bytes. A watch takes the socket when
 * constructed and gives it back open in forget(), which the destructor also runs. Closing is a
 * separate step that has to come after that.
 */
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>

#include "proxy/sockets.hpp"

namespace tollvane::proxy::detail {

struct CurlSocketWatch::Impl {
    Impl(boost::asio::io_context& io, curl_socket_t socket) : descriptor(io, socket), fd(socket) {}
    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
};

CurlSocketWatch::CurlSocketWatch(boost::asio::io_context& io, curl_socket_t fd)
    : impl_(std::make_shared<Impl>(io, fd)) {}

CurlSocketWatch::~CurlSocketWatch() {
    forget();
}

bool CurlSocketWatch::ready_now(bool for_read) const {
    pollfd probe{impl_->fd, static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
    return ::poll(&probe, 1, 0) > 0;
}

void CurlSocketWatch::async_wait(bool for_read,
                                 std::function<void(boost::system::error_code)> done) {
    impl_->descriptor.async_wait(for_read ? boost::asio::posix::descriptor_base::wait_read
                                          : boost::asio::posix::descriptor_base::wait_write,
                                 std::move(done));
}

void CurlSocketWatch::forget() noexcept {
    if (!impl_->descriptor.is_open()) return;
    boost::system::error_code ignored;
    impl_->descriptor.cancel(ignored);
    // release() detaches the socket still open; otherwise the descriptor's destructor would close
    // a socket that libcurl owns.
    impl_->descriptor.release();
}

int close_curl_socket(curl_socket_t fd) noexcept {
    return ::close(fd);
}

PeerState peek_peer(boost::asio::ip::tcp::socket::native_handle_type socket) {
    char probe;
    // The peeked byte stays queued for whoever reads the next request. A result of 0 is the peer's
    // orderly close.
    const ssize_t got = ::recv(socket, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return PeerState::sent_data;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return PeerState::quiet;
    return PeerState::closed;
}

}  // namespace tollvane::proxy::detail
