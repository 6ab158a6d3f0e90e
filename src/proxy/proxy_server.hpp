// The Proxy API server: the local HTTP server on 127.0.0.1 at the proxy port, with its frame
// (Host allow-list, CORS, routing, refusals), upstream forwarding, metering, the management API
// and the proxied provider routes.
//
// Thread rules: run_api_server() runs the event loop on the calling thread (the launcher gives it
// a thread of its own) and returns only when the server stops or fails. set_notify() is called
// once by the launcher's main thread before the server starts; the hook is then only read, and is
// called on the event-loop thread.
#pragma once

#include <functional>
#include <string>

namespace tollvane::proxy {

/// Receives a desktop notification: title, message.
using NotifyHook = std::function<void(const std::string& title, const std::string& message)>;

/// Installs the notification hook (NOTIFY). Without one, notifications are dropped.
void set_notify(NotifyHook hook);

/// Serves the Proxy API on 127.0.0.1:`port` until the process ends. `on_listening` (optional)
/// runs once the socket accepts connections. Throws std::runtime_error when the port cannot be
/// bound or the server fails to start.
void run_api_server(unsigned short port, std::function<void()> on_listening = {});

}  // namespace tollvane::proxy
