/*
 * Holds the string checks and the token source for guarding dashboard requests.
 */
#include "dashboard/request_guard.hpp"

#include "common/random.hpp"
#include "common/text.hpp"

namespace tollvane::dashboard::detail {
bool origin_allowed(std::string_view origin, unsigned short port) {
    const std::string p = std::to_string(port);
    return origin == "http://localhost:" + p || origin == "http://127.0.0.1:" + p;
}

std::string new_token() {
    return random_hex(32);
}

bool tokens_equal(std::string_view given, std::string_view expected) {
    // An empty expected token matches nothing, not even an empty given one.
    return !expected.empty() && equal_in_constant_time(given, expected);
}

bool changes_state(std::string_view method) {
    // The comparison is case-sensitive, so "get" counts as changing state.
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace tollvane::dashboard::detail
