// Asio on Windows waits on a socket through the completion port it binds the socket to, and a
// socket stays bound to its first port: libcurl's sockets, which outlive one watch when a
// connection is pooled and reused, cannot be handed to Asio. The watch therefore asks Winsock to
// signal an event of its own for the socket's network events (WSAEventSelect) and waits on that
// event with Asio; the socket itself is never bound, and never closed here.
//
// Winsock signals writability (FD_WRITE) only after a send failed for want of room, and libcurl
// also stops at a send that took only part of its data; so a write wait also looks again every
// WRITE_POLL until the socket takes data (only while a send buffer is full: large uploads).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/windows/object_handle.hpp>
#include <chrono>

#include "proxy/sockets.hpp"

namespace tollvane::proxy::detail {
namespace {

constexpr long WATCHED = FD_READ | FD_WRITE | FD_OOB | FD_CONNECT | FD_CLOSE;
constexpr long READABLE = FD_READ | FD_OOB | FD_CLOSE;
constexpr long WRITABLE = FD_WRITE | FD_CONNECT | FD_CLOSE;
constexpr auto WRITE_POLL = std::chrono::milliseconds(2);

bool poll_now(curl_socket_t fd, bool for_read) {
    WSAPOLLFD probe{fd, static_cast<SHORT>(for_read ? POLLRDNORM : POLLWRNORM), 0};
    return ::WSAPoll(&probe, 1, 0) > 0;
}

boost::system::error_code last_socket_error() {
    return {::WSAGetLastError(), boost::system::system_category()};
}

}  // namespace

struct CurlSocketWatch::Impl : std::enable_shared_from_this<Impl> {
    explicit Impl(boost::asio::io_context& context)
        : io(context), event_handle(context), write_timer(context) {}
    boost::asio::io_context& io;
    boost::asio::windows::object_handle event_handle;  // owns the event
    boost::asio::steady_timer write_timer;
    curl_socket_t fd = INVALID_SOCKET;
    std::function<void(boost::system::error_code)> on_read, on_write;
    bool waiting = false;

    void wait() {
        if (waiting || !event_handle.is_open()) return;
        waiting = true;
        event_handle.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            self->waiting = false;
            if (ec == boost::asio::error::operation_aborted) return;  // forget() told the waiters
            long events = READABLE | WRITABLE;
            WSANETWORKEVENTS happened{};
            if (!ec && ::WSAEnumNetworkEvents(self->fd, self->event_handle.native_handle(),
                                              &happened) == 0) {
                events = happened.lNetworkEvents;
            }
            if ((events & READABLE) && self->on_read) std::exchange(self->on_read, nullptr)(ec);
            if ((events & WRITABLE) && self->on_write) std::exchange(self->on_write, nullptr)(ec);
            if (self->on_read || self->on_write) self->wait();
        });
    }

    void poll_for_write() {
        write_timer.expires_after(WRITE_POLL);
        write_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || !self->on_write || !self->event_handle.is_open()) return;
            if (poll_now(self->fd, false)) {
                std::exchange(self->on_write, nullptr)({});
            } else {
                self->poll_for_write();
            }
        });
    }
};

CurlSocketWatch::CurlSocketWatch(boost::asio::io_context& io, curl_socket_t fd)
    : impl_(std::make_shared<Impl>(io)) {
    impl_->fd = fd;
    WSAEVENT event = ::WSACreateEvent();
    if (event == WSA_INVALID_EVENT)
        throw boost::system::system_error(last_socket_error(), "cannot watch a provider socket");
    boost::system::error_code ec;
    impl_->event_handle.assign(event, ec);
    if (ec) {
        ::WSACloseEvent(event);
        throw boost::system::system_error(ec, "cannot watch a provider socket");
    }
    if (::WSAEventSelect(fd, event, WATCHED) != 0)
        throw boost::system::system_error(last_socket_error(), "cannot watch a provider socket");
}

CurlSocketWatch::~CurlSocketWatch() {
    forget();
}

bool CurlSocketWatch::ready_now(bool for_read) const {
    return poll_now(impl_->fd, for_read);
}

void CurlSocketWatch::async_wait(bool for_read,
                                 std::function<void(boost::system::error_code)> done) {
    (for_read ? impl_->on_read : impl_->on_write) = std::move(done);
    impl_->wait();
    if (!for_read) impl_->poll_for_write();
}

void CurlSocketWatch::forget() noexcept {
    if (!impl_->event_handle.is_open()) return;
    ::WSAEventSelect(impl_->fd, nullptr, 0);  // the socket may be closed already: ignored
    boost::system::error_code ignored;
    impl_->write_timer.cancel();
    impl_->event_handle.close(ignored);  // closes the event, not the socket
    // The waiters hear of the end as they would from a cancelled wait.
    for (auto* waiter : {&impl_->on_read, &impl_->on_write}) {
        if (*waiter) {
            boost::asio::post(impl_->io, [done = std::exchange(*waiter, nullptr)] {
                done(boost::asio::error::operation_aborted);
            });
        }
    }
}

int close_curl_socket(curl_socket_t fd) noexcept {
    return ::closesocket(fd);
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
