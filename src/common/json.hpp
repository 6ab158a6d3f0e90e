// JSON aliases shared by every unit, and the "set value" test used when reading request and
// answer bodies. Records that cross units are ordered_json so member order survives a round trip.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tollvane {

using json = nlohmann::ordered_json;

/// True when `v` is present and not null, false, 0, "", [] or {}.
bool is_set(const json& v);

/// Parses JSON text; returns a discarded value (is_discarded()) instead of throwing.
json parse_json_or_discarded(std::string_view text);

/// The member `key` of `record` when `record` is an object holding it, else null.
const json& member_of(const json& record, std::string_view key);
/// The member `key` of `record` as a number, `fallback` when `record` is no object or the member
/// is absent or no number.
double number_or(const json& record, std::string_view key, double fallback);
/// The member `key` of `record` as text, `fallback` when `record` is no object or the member is
/// absent or no text.
std::string text_or(const json& record, std::string_view key, const std::string& fallback);

}  // namespace tollvane
