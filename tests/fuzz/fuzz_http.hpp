// What the two server targets share: one raw exchange over loopback, and a store seeded with an
// agent of every kind under fixed ids (so that inputs can name them), seeded again whenever an
// input has changed them.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"
#include "fuzz_support.hpp"
#include "store/storage.hpp"

namespace tollvane::fuzz {

/// The local key the seeded servers expect.
inline constexpr const char* LOCAL_KEY = "fuzz-local-key";
/// The provider key of every seeded agent: no answer may carry it in clear.
inline constexpr std::string_view PROVIDER_KEY = "sk-fuzz-provider-key";

/// Sends `request` on a new connection to 127.0.0.1:`port`, closes the sending side and reads
/// until the server closes the connection. A server that keeps a finished connection open for
/// `limit` fails the run: the servers close one at once, and an idle one only after two minutes,
/// so the limit leaves room for a loaded machine and still catches a connection left open.
inline std::string exchange(std::uint16_t port, std::string_view request,
                            std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    // Each connection the server closes first waits out TIME_WAIT on its side, holding its pair
    // of addresses for a minute: at hundreds of inputs a second, a single source address runs out
    // of ports. The client speaks from a new address of 127.0.0.0/8 every time instead.
    static std::uint32_t next_source = 0;
    int fd = -1;
    for (int attempt = 0;; ++attempt) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        check(fd >= 0, "no socket");
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000000u | (0x010000u + next_source++ % 0xfe0000u));
        check(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0,
              "cannot bind a loopback source address");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        int error = errno;
        ::close(fd);
        if (attempt == 200) {
            std::fprintf(stderr, "connect: %s\n", std::strerror(error));
            check(false, "cannot connect to the server");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The server may answer (and close) before it has read everything: a failed send is fine.
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[16384];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        check(left.count() > 0, "the server kept a finished connection open");
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

/// The seeded agents, each with a budget no input can spend.
inline json seed_document(const std::string& custom_base_url) {
    auto agent = [](const char* id, const char* provider, json base_url) {
        return json{{"id", id},           {"name", std::string("Fuzz ") + provider},
                    {"provider", provider}, {"api_key", std::string(PROVIDER_KEY)},
                    {"limit_usd", 1e9},     {"spent_usd", 0.0},
                    {"status", "active"},   {"period", "total"},
                    {"base_url", base_url}, {"created_at", "2026-01-01T00:00:00Z"},
                    {"period_started_at", "2026-01-01T00:00:00Z"}};
    };
    return json{{"agents", json::array({agent("openai", "openai", nullptr),
                                        agent("anthropic", "anthropic", nullptr),
                                        agent("router", "openrouter", nullptr),
                                        agent("custom", "custom", custom_base_url + "/v1")})},
                {"logs", json::array()},
                {"custom_pricing", json::object()}};
}

/// The seeded agents' ids, in the seed's order.
inline constexpr const char* SEEDED_IDS[] = {"openai", "anthropic", "router", "custom"};

/// What of the store decides whether the seeded calls can still be made: each seeded agent's
/// provider, key, status, budget and base URL, and the account cap. Spending, and agents that
/// inputs added, do not count.
inline json seeded_state() {
    json out = json::array();
    for (const char* id : SEEDED_IDS) {
        std::optional<json> agent = store::get_agent(id);
        json kept = json::object();
        for (const char* key : {"provider", "api_key", "status", "limit_usd", "base_url"}) {
            kept[key] = agent && agent->is_object() && agent->contains(key) ? (*agent)[key] : json();
        }
        out.push_back(std::move(kept));
    }
    json settings = store::get_settings();
    out.push_back(settings.value("global_limit_usd", json()));
    return out;
}

/// Points the store at a fresh folder imported from seed_document() when an input changed the
/// seeded state, or after many inputs (the log only grows). Call it between inputs, while
/// neither server is serving a request.
inline void keep_seeded(const std::string& custom_base_url) {
    static unsigned long long inputs = 0, seeds = 0;
    static json seeded;
    bool fresh = seeds == 0 || ++inputs % 20000 == 0;
    if (!fresh) {
        try {
            fresh = seeded_state() != seeded;
        } catch (const std::exception&) {
            fresh = true;
        }
    }
    if (!fresh) return;
    std::filesystem::path dir = temp_store() / ("seed-" + std::to_string(seeds++));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "config.json") << seed_document(custom_base_url).dump();
    store::use_config_path(dir / "config.json");
    seeded = seeded_state();
    // The folders of earlier seeds stay: the servers' threads may still hold connections to them.
}

}  // namespace tollvane::fuzz
