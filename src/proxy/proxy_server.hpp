// The Proxy API server: the local HTTP server on 127.0.0.1 at the proxy port, with its frame
// (Host allow-list, CORS, routing, refusals), upstream forwarding, metering, the management API
// and the proxied provider routes.
//
// Thread rules: the server runs several event loops (ApiServer::Options::loops), each an
// io_context on a thread of its own with its own connections and its own provider client; the
// first runs on the thread of run() (run_api_server(): the calling thread, which the launcher
// gives a thread of its own) and accepts the connections, and run() returns only when the server
// stops or fails. A connection lives on one loop for its whole life. set_notify() is called once
// by the launcher's main thread, possibly while the server already serves; the hook is then only
// read, and is called on any of the loop threads, sometimes on several at once.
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

/// The number of event loops a server runs by default on this machine: half the hardware
/// threads, at least 1 and at most 4.
unsigned default_loop_count();

/// One Proxy API server, for embedding and tests: binds on construction, serves on threads of
/// its own between start() and stop(). Not copyable.
class ApiServer {
  public:
    struct Options {
        /// 0 picks a free port.
        unsigned short port = 0;
        /// Event loops, each on a thread of its own; 0 takes default_loop_count().
        unsigned loops = 0;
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
    /// The number of event loops it runs.
    unsigned loops() const;
    /// Serves until stop(): the accepting loop on the calling thread, the others on threads
    /// started here and joined before it returns.
    void run();
    /// Serves on threads of its own; returns once every loop is ready and connections are
    /// accepted (or the server was stopped before it began).
    void start();
    /// Stops serving: every loop closes its connections and lets them unwind (their charges are
    /// handed over and committed first), closes its provider client on its own thread and stops;
    /// then the threads are joined (that of start(), which joins the others). Idempotent; any
    /// thread, also a loop thread of this server (it then does not join).
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollvane::proxy
