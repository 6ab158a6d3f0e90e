// Small text helpers shared by every unit: white-space trimming, percent-decoding and the
// loopback Host check of both local servers.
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

}  // namespace tollvane
