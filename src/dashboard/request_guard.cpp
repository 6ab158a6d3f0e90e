/*
 * Supplies the string checks that the server runs before it routes a request, and makes the token
 * that one of them compares against.
 */
#include "dashboard/request_guard.hpp"

#include <array>

#include "common/random.hpp"

namespace tollvane::dashboard::detail {
bool origin_allowed(std::string_view origin, unsigned short port) {
    const std::string p = std::to_string(port);
    // The whole string must match, so another scheme, another port or a trailing slash is refused.
    return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p;
}

std::string new_token() {
    std::array<unsigned char, 32> bytes{};
    random_bytes(bytes.data(), bytes.size());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 0x0f]);
    }
    return out;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
    // An empty expected token matches nothing, not even an empty header.
    if (expected.empty() || given.size() != expected.size()) return false;
    // Differences pile up in diff instead of ending the loop early.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

bool changes_state(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace tollvane::dashboard::detail
