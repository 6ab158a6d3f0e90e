// JSON aliases shared by every unit, and the "set value" test used when reading request and
// answer bodies. Records that cross units are ordered_json so member order survives a round trip.
#pragma once

#include <nlohmann/json.hpp>

namespace tollvane {

using json = nlohmann::ordered_json;

/// True when `v` is present and not null, false, 0, "", [] or {}.
bool is_set(const json& v);

/// Parses JSON text; returns a discarded value (is_discarded()) instead of throwing.
json parse_json_or_discarded(std::string_view text);

}  // namespace tollvane
