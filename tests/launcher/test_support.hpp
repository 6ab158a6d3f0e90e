// Small helpers of the launcher tests: temporary folders, loopback listeners, polling with a
// generous deadline (a hang guard, never a timing assertion).
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/loopback_socket.hpp"

namespace tollvane::launcher::ltest {

class TempDir {
  public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "launcher-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

/// A TCP socket bound on 127.0.0.1, listening unless told otherwise, with address reuse when
/// told; closed with the object.
class Listener {
  public:
    explicit Listener(unsigned short port = 0, bool listen = true, bool reuse = false)
        : socket_(test::LoopbackSocket::bind(port, listen, reuse)), port_(socket_.local_port()) {}
    bool ok() const { return socket_.valid(); }
    test::LoopbackSocket::Native fd() const { return socket_.native(); }
    /// Starts accepting connections on a socket made with listen = false.
    bool start_listening() { return socket_.listen(); }
    unsigned short port() const { return port_; }

  private:
    test::LoopbackSocket socket_;
    unsigned short port_ = 0;
};

/// A port that was free a moment ago (the system's choice for port 0).
inline unsigned short free_port() {
    Listener l(0, false);
    return l.port();
}

/// Ports [first, first + count) all held by listeners, found by trying a few places. They are
/// looked for below the range the system hands out to clients, where the closed connections of
/// busy tests (TIME_WAIT) do not stand in the way.
inline std::vector<Listener> hold_consecutive_ports(int count) {
    std::random_device random;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = 20000 + static_cast<int>(random() % 12000);
        std::vector<Listener> held;
        for (int i = 0; i < count; ++i) {
            Listener next(static_cast<unsigned short>(first + i), true, true);
            if (!next.ok()) break;
            held.push_back(std::move(next));
        }
        if (static_cast<int>(held.size()) == count) return held;
    }
    throw std::runtime_error("no run of free ports found");
}

/// A port free a moment ago in [64000, 65500): above the range handed to clients and apart from
/// the other tests' choices (the desktop scripts keep below 64000), for a test that must find
/// the same port free again after a restart.
inline unsigned short quiet_port() {
    std::random_device random;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<unsigned short>(64000 + random() % 1500);
        Listener probe(port, false);
        if (probe.ok()) return port;
    }
    throw std::runtime_error("no quiet port found");
}

/// Whether a server could listen on 127.0.0.1:`port` now (binding with address reuse, as
/// servers do).
inline bool can_listen(unsigned short port) {
    Listener probe(port, true, true);
    return probe.ok();
}

/// Polls `done` until it holds or `limit` passes; answers whether it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

/// A stand-in browser: a script that appends each address it is asked to open to `log`.
inline std::filesystem::path make_recording_browser(const TempDir& dir,
                                                    const std::filesystem::path& log) {
    const auto script = dir / "record-browser";
    write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + log.string() + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return script;
}

}  // namespace tollvane::launcher::ltest
