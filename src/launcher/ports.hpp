// The launcher's two questions to the TCP stack on 127.0.0.1: is a port free for a server, and
// does something accept connections on it (ports_posix.cpp, ports_windows.cpp).
//
// Thread rules: both may be called from any thread.
#pragma once

#include <chrono>

namespace tollvane::launcher {

inline constexpr int PORT_SEARCH_SPAN = 15;

/// The first port from `preferred` to `preferred` + `span` (never past 65535), other than
/// `skip` (0: none), that an IPv4 TCP socket can bind on 127.0.0.1; `preferred` when none can.
/// A port that something listens on or holds bound is taken. POSIX: the probe binds with address
/// reuse, which there never shares a live listener's port but does pass over the closed
/// connections a stopped server leaves in TIME_WAIT, as the server itself will. Windows: the
/// probe binds for exclusive use, so a port another program listens on is never reported free.
/// The probe does not hold the port.
unsigned short pick_free_port(unsigned short preferred, int span = PORT_SEARCH_SPAN,
                              unsigned short skip = 0);

/// Whether something accepts TCP connections on 127.0.0.1:`port` within `timeout`.
bool port_open(unsigned short port, std::chrono::milliseconds timeout = std::chrono::seconds(1));

}  // namespace tollvane::launcher
