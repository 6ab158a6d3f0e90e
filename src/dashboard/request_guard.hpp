// The checks every dashboard request passes before it is routed besides the Host allow-list (the
// proxy's too, common/text.hpp: a page on another site that re-points a name at 127.0.0.1 must
// not reach the API): the Origin check (a page of another origin may not talk to the API, even
// when the browser lets it send), and the anti-forgery token that every state-changing request
// must echo in X-XSRF-Token.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace tollvane::dashboard::detail {

/// The header in which the page echoes the anti-forgery token.
inline constexpr std::string_view XSRF_HEADER = "X-XSRF-Token";
/// The cookie in which the server hands the token to the page (the page also carries it).
inline constexpr std::string_view XSRF_COOKIE = "tollvane_xsrf";

/// True when `origin` is this dashboard's own: http://localhost:PORT or http://127.0.0.1:PORT.
bool origin_allowed(std::string_view origin, unsigned short port);

/// A new random token of 64 lower-case hexadecimal digits from the system's random source.
/// Raises std::system_error when the system has no random source.
std::string new_token();

/// Compares `given` with `expected` in time that does not depend on where they differ.
bool tokens_equal(std::string_view given, std::string_view expected);

/// True for methods that may change state (everything but GET, HEAD and OPTIONS).
bool changes_state(std::string_view method);

}  // namespace tollvane::dashboard::detail
