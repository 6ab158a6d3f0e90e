// Small text helpers shared by every unit: white-space trimming, percent-decoding, the comparison
// of secrets and the loopback Host check of both local servers.
//
// Thread rules: pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tollvane {

/// The white space trim() removes: blank, tab, CR, LF, form feed, vertical tab.
inline constexpr std::string_view WHITE_SPACE = " \t\r\n\f\v";

/// `text` without WHITE_SPACE at either end. The result views `text`.
std::string_view trim(std::string_view text);

/// `text` with every "%XY" (two hexadecimal digits, either case) replaced by that byte, and with
/// "+" read as a blank when `plus_is_space` (query strings; never in paths). Nothing when an
/// escape is cut short or not hexadecimal, or when the result would hold a NUL byte: such text
/// names nothing a server of ours serves, and a NUL would end a name early further down.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

/// True when `given` equals `expected`, in a time that depends on their lengths only, never on
/// where they differ: for comparing keys and tokens a caller may be guessing.
bool equal_in_constant_time(std::string_view given, std::string_view expected);

/// True when `host`, a Host header, names this machine's loopback as the local servers are
/// reached: "localhost" (any case) or "127.0.0.1", alone or with a port of 1 to 5 digits. Any
/// other name may be one that a foreign page re-pointed at 127.0.0.1, and is refused.
bool host_allowed(std::string_view host);

}  // namespace tollvane
