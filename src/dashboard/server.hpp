// The dashboard's HTTP server: serves the web folder and the JSON API (api.hpp) on one loopback
// address, behind the request guard (request_guard.hpp). One Asio io_context runs on a small pool
// of threads; each connection is a coroutine that reads a request, answers it and loops.
//
// A Server binds when constructed, so port() is known before it serves (port 0 picks a free one).
// run() serves on the calling thread and its pool until stop() or SIGINT/SIGTERM; start() serves
// on background threads instead (tests). stop() may be called from any thread; the destructor
// stops and joins. Not copyable.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "dashboard/api.hpp"

namespace tollvane::dashboard::detail {

struct ServerOptions {
    std::filesystem::path web_root;  ///< the folder served; must exist
    std::string address = "127.0.0.1";
    unsigned short port = 0;   ///< 0 picks a free port
    bool check_origin = true;  ///< refuse requests whose Origin is not this dashboard
    bool check_xsrf = true;    ///< refuse state-changing requests without the token
    bool access_log = false;   ///< one line per request on standard error
    int threads = 4;
    ApiContext api;
};

class Server {
  public:
    /// Binds the address and port. Raises std::system_error when it cannot (the port taken, an
    /// address not on this machine) and std::runtime_error when web_root is not a folder.
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    /// The bound port.
    unsigned short port() const;
    /// The anti-forgery token of this server, as the page receives it.
    const std::string& xsrf_token() const;

    /// Serves until stop() or SIGINT/SIGTERM.
    void run();
    /// Serves on background threads; returns at once.
    void start();
    /// Stops serving; connections in flight are dropped.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tollvane::dashboard::detail
