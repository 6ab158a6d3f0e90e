#include "dashboard/request_guard.hpp"

#include <array>
#include <cstddef>

#include "common/random.hpp"

namespace tollvane::dashboard::detail {
namespace {

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace

bool host_allowed(std::string_view host) {
    std::string_view name = host;
    if (auto colon = host.find(':'); colon != std::string_view::npos) {
        if (!all_digits(host.substr(colon + 1))) return false;
        name = host.substr(0, colon);
    }
    return iequals(name, "localhost") || name == "127.0.0.1";
}

bool origin_allowed(std::string_view origin, unsigned short port) {
    const std::string p = std::to_string(port);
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
    if (expected.empty() || given.size() != expected.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    return diff == 0;
}

bool changes_state(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace tollvane::dashboard::detail
