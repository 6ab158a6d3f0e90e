#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>

#include "launcher/ports.hpp"

namespace tollvane::launcher {
namespace {

// Winsock is started once for the process and never cleaned up: other threads use it until the
// process ends.
bool winsock_ready() {
    static const bool ready = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return ready;
}

sockaddr_in loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

SOCKET new_socket() {
    // Not inherited: a child started meanwhile must not keep the port taken.
    return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

unsigned short pick_free_port(unsigned short preferred, int span, unsigned short skip) {
    if (!winsock_ready()) return preferred;
    const int last = std::min(65535, preferred + span);
    for (int port = preferred; port <= last; ++port) {
        if (port == skip) continue;
        const SOCKET s = new_socket();
        if (s == INVALID_SOCKET) continue;
        // Exclusive use: without it Windows lets a bind share a port that another program
        // listens on (and SO_REUSEADDR would make that certain), so a taken port looks free.
        const BOOL on = TRUE;
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on);
        const sockaddr_in addr = loopback(static_cast<unsigned short>(port));
        const bool free = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::closesocket(s);
        if (free) return static_cast<unsigned short>(port);
    }
    return preferred;
}

bool port_open(unsigned short port, std::chrono::milliseconds timeout) {
    if (!winsock_ready()) return false;
    const SOCKET s = new_socket();
    if (s == INVALID_SOCKET) return false;
    u_long non_blocking = 1;
    ::ioctlsocket(s, FIONBIO, &non_blocking);
    const sockaddr_in addr = loopback(port);
    bool open = false;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        open = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
        // A refused connection shows in the exception set, a made one in the write set.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval limit{static_cast<long>(timeout.count() / 1000),
                      static_cast<long>((timeout.count() % 1000) * 1000)};
        open = ::select(0, nullptr, &writable, &failed, &limit) > 0 && FD_ISSET(s, &writable) &&
               !FD_ISSET(s, &failed);
    }
    ::closesocket(s);
    return open;
}

}  // namespace tollvane::launcher
