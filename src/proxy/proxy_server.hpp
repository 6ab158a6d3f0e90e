// The Proxy API server: the local HTTP server on 127.0.0.1 at the proxy port, with its frame
// (Host allow-list, CORS, routing, refusals), upstream forwarding, metering, the management API
// and the proxied provider routes.
//
// Thread rules: run_api_server() runs the event loop on the calling thread (the launcher gives it
// a thread of its own) and returns only when the server stops or fails. set_notify() is called
// once by the launcher's main thread, possibly while the server already serves; the hook is then
// only read, and is called on the event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tollvane::proxy {

class Router;

/// The largest request body the server reads.
inline constexpr std::uint64_t MAX_BODY_BYTES = 32ull << 20;
/// The request bodies held at once across all connections, by default.
inline constexpr std::uint64_t DEFAULT_BODY_BUDGET = 256ull << 20;

/// Receives a desktop notification: title, message.
using NotifyHook = std::function<void(const std::string& title, const std::string& message)>;

/// Installs the notification hook (NOTIFY). Without one, notifications are dropped.
void set_notify(NotifyHook hook);

/// Serves the Proxy API on 127.0.0.1:`port` until the process ends. `on_listening` (optional)
/// runs once the socket accepts connections. Throws std::runtime_error when the port cannot be
/// bound or the server fails to start.
void run_api_server(unsigned short port, std::function<void()> on_listening = {});

/// One Proxy API server, for embedding and tests: binds on construction, serves on a thread of
/// its own between start() and stop(). Not copyable.
class ApiServer {
  public:
    struct Options {
        /// 0 picks a free port.
        unsigned short port = 0;
        /// Worker threads of the management routes.
        unsigned workers = 4;
        /// Bytes of request bodies held at once across all connections. A request whose body
        /// would pass it is refused 503 with Retry-After (the tool's client retries shortly).
        std::uint64_t body_budget = DEFAULT_BODY_BUDGET;
        /// Adds routes of its own after the route families (tests).
        std::function<void(Router&)> extra_routes;
    };

    /// Reads LOCAL_API_KEY, builds the route table and binds 127.0.0.1:port. Throws
    /// std::runtime_error when the port cannot be bound.
    explicit ApiServer(Options options);
    ApiServer() : ApiServer(Options{}) {}
    /// Stops and joins.
    ~ApiServer();
    ApiServer(const ApiServer&) = delete;
    ApiServer& operator=(const ApiServer&) = delete;

    /// The bound port.
    unsigned short port() const;
    /// Serves on the calling thread until stop().
    void run();
    /// Serves on a thread of its own; returns once connections are accepted.
    void start();
    /// Stops serving, closes connections and joins the thread of start(). Idempotent; any thread.
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollvane::proxy
