// The launcher's two questions to the TCP stack on 127.0.0.1: is a port free for a server, and
// does something accept connections on it (ports_posix.cpp, ports_windows.cpp).
//
// Thread rules: both may be called from any thread.
#pragma once

#include <chrono>

namespace tollvane::launcher {

inline constexpr int PORT_SEARCH_SPAN = 15;

/// The first port from `preferred` to `preferred` + `span` (never past 65535) that an IPv4 TCP
/// socket can bind on 127.0.0.1 without sharing it (POSIX: address reuse off; Windows: exclusive
/// use, so a port another program listens on is never reported free); `preferred` when none
/// can. The probe does not hold the port.
unsigned short pick_free_port(unsigned short preferred, int span = PORT_SEARCH_SPAN);

/// Whether something accepts TCP connections on 127.0.0.1:`port` within `timeout`.
bool port_open(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace tollvane::launcher
