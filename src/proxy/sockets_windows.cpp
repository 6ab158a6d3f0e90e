// Asio on Windows waits on a socket through the completion port it is bound to and closes what
// it holds; libcurl's socket is neither ours to bind nor to close. The watch therefore holds a
// duplicate of it (the same connection under a second handle): waits on the duplicate see the
// connection's readiness, and closing the duplicate leaves libcurl's handle open.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/ip/tcp.hpp>

#include "proxy/sockets.hpp"

namespace tollvane::proxy::detail {
namespace {

boost::system::error_code last_socket_error() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

}  // namespace

struct CurlSocketWatch::Impl {
    explicit Impl(boost::asio::io_context& io) : socket(io) {}
    boost::asio::ip::tcp::socket socket;
    curl_socket_t fd = INVALID_SOCKET;
};

CurlSocketWatch::CurlSocketWatch(boost::asio::io_context& io, curl_socket_t fd)
    : impl_(std::make_unique<Impl>(io)) {
    impl_->fd = fd;
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(fd, ::GetCurrentProcessId(), &info) != 0)
        throw boost::system::system_error(last_socket_error(), "cannot watch a provider socket");
    SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET)
        throw boost::system::system_error(last_socket_error(), "cannot watch a provider socket");
    boost::system::error_code ec;
    impl_->socket.assign(info.iAddressFamily == AF_INET6 ? boost::asio::ip::tcp::v6()
                                                         : boost::asio::ip::tcp::v4(),
                         copy, ec);
    if (ec) {
        ::closesocket(copy);
        throw boost::system::system_error(ec, "cannot watch a provider socket");
    }
}

CurlSocketWatch::~CurlSocketWatch() {
    forget();
}

bool CurlSocketWatch::ready_now(bool for_read) const {
    WSAPOLLFD probe{impl_->fd, static_cast<SHORT>(for_read ? POLLRDNORM : POLLWRNORM), 0};
    return ::WSAPoll(&probe, 1, 0) > 0;
}

void CurlSocketWatch::async_wait(bool for_read,
                                 std::function<void(boost::system::error_code)> done) {
    impl_->socket.async_wait(for_read ? boost::asio::socket_base::wait_read
                                      : boost::asio::socket_base::wait_write,
                             std::move(done));
}

void CurlSocketWatch::forget() noexcept {
    if (!impl_->socket.is_open()) return;
    boost::system::error_code ignored;
    impl_->socket.cancel(ignored);
    impl_->socket.close(ignored);  // the duplicate only
}

PeerState peek_peer(boost::asio::ip::tcp::socket::native_handle_type socket) {
    // Asio's sockets block on Windows: look first, so that the peek never waits.
    WSAPOLLFD probe{socket, POLLRDNORM, 0};
    if (::WSAPoll(&probe, 1, 0) <= 0) return PeerState::quiet;
    char c;
    const int got = ::recv(socket, &c, 1, MSG_PEEK);
    if (got > 0) return PeerState::sent_data;
    if (got < 0 && ::WSAGetLastError() == WSAEWOULDBLOCK) return PeerState::quiet;
    return PeerState::closed;
}

}  // namespace tollvane::proxy::detail
