// A blocking TCP socket on 127.0.0.1 for the tests' own clients and listeners, over BSD sockets
// or Winsock, so that the same tests run on Linux and on Windows.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tollvane::test {

class LoopbackSocket {
  public:
#ifdef _WIN32
    using Native = SOCKET;
    static constexpr Native NONE = INVALID_SOCKET;
#else
    using Native = int;
    static constexpr Native NONE = -1;
#endif

    LoopbackSocket() = default;
    ~LoopbackSocket() { close(); }
    LoopbackSocket(LoopbackSocket&& o) noexcept : s_(std::exchange(o.s_, NONE)) {}
    LoopbackSocket& operator=(LoopbackSocket&& o) noexcept {
        if (this != &o) {
            close();
            s_ = std::exchange(o.s_, NONE);
        }
        return *this;
    }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    /// A connection to 127.0.0.1:`port` whose reads and writes give up after `timeout_seconds`
    /// (a hang guard); throws when it cannot be made.
    static LoopbackSocket connect(unsigned short port, int timeout_seconds) {
        LoopbackSocket s = make();
        if (!s.valid()) throw std::runtime_error("socket");
#ifdef _WIN32
        DWORD tv = static_cast<DWORD>(timeout_seconds) * 1000;
#else
        timeval tv{timeout_seconds, 0};
#endif
        ::setsockopt(s.s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
        ::setsockopt(s.s_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&tv), sizeof tv);
        int one = 1;
        ::setsockopt(s.s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in addr = loopback(port);
        if (::connect(s.s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("connect");
        return s;
    }

    /// A socket bound on 127.0.0.1:`port` (0: the system's choice), listening if `listen`, with
    /// SO_REUSEADDR if `reuse`; not valid() when the port cannot be had.
    static LoopbackSocket bind(unsigned short port, bool listen, bool reuse = false) {
        LoopbackSocket s = make();
        sockaddr_in addr = loopback(port);
        const int on = 1;
        if (reuse && s.valid())
            ::setsockopt(s.s_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
        if (!s.valid() || ::bind(s.s_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            (listen && !s.listen()))
            s.close();
        return s;
    }

    bool valid() const { return s_ != NONE; }
    Native native() const { return s_; }
    bool listen() { return valid() && ::listen(s_, 16) == 0; }
    unsigned short local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (!valid() || ::getsockname(s_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
        return ntohs(addr.sin_port);
    }

    /// Sends as much of `bytes` as the peer takes (it may refuse before reading everything);
    /// true when it took all.
    bool send_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20));
#ifdef _WIN32
            const int n = ::send(s_, bytes.data(), chunk, 0);
#else
            const auto n = ::send(s_, bytes.data(), static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
#endif
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    /// Bytes received into `buf`; 0 at the peer's end, negative on error or time-out.
    long recv(char* buf, std::size_t size) {
        return static_cast<long>(::recv(s_, buf, static_cast<int>(size), 0));
    }
    void close() {
        if (!valid()) return;
#ifdef _WIN32
        ::closesocket(s_);
#else
        ::close(s_);
#endif
        s_ = NONE;
    }

  private:
    explicit LoopbackSocket(Native s) : s_(s) {}
    static LoopbackSocket make() {
#ifdef _WIN32
        static const bool started = [] {
            WSADATA data;
            return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        (void)started;
        // Not inherited by the processes a test starts.
        return LoopbackSocket(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                           WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
#else
        return LoopbackSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
    }
    static sockaddr_in loopback(unsigned short port) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return addr;
    }

    Native s_ = NONE;
};

}  // namespace tollvane::test
