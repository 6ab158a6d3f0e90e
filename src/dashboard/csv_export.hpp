// The request log as CSV for a spreadsheet: one header line, then one line per log entry in the
// order given (the export passes them oldest first). Fields are quoted as RFC 4180 wants, lines end
// in CRLF, and a text cell that a spreadsheet would run as a formula (it begins with "=", "+",
// "-", "@", a tab or a carriage return) is prefixed with an apostrophe.
#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace tollvane::dashboard::detail {

/// One CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(std::string_view text);

/// A text cell: guarded against formula injection, then quoted as needed.
std::string csv_text_cell(std::string_view text);

/// The CSV document of `entries` (log entries). `agent_names` maps agent ids to names for the
/// agent_name column; ids it lacks (deleted agents) get an empty name.
std::string logs_to_csv(const json& entries, const json& agent_names);

}  // namespace tollvane::dashboard::detail
