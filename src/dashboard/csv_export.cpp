/*
 * Turns log entries held as JSON into one CSV string built in memory. Each entry's values pass
 * through a helper for text, whole numbers or money, which yields an empty cell for a missing or
 * null key. Text, and numeric fields that hold something other than a number, go through the
 * formula guard and then the quoting, while real numbers are written bare. Nothing here keeps
 * state between calls.
 */
#include "dashboard/csv_export.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tollvane::dashboard::detail {
namespace {

// The order here must match the order of the cells built in logs_to_csv, since only position links
// a heading to its value. The array's size also sets the cell count: a heading added without a
// cell still compiles and leaves the last column empty.
constexpr std::array<std::string_view, 13> COLUMNS = {"timestamp",
                                                      "agent_id",
                                                      "agent_name",
                                                      "model",
                                                      "status",
                                                      "input_tokens",
                                                      "output_tokens",
                                                      "cache_read_tokens",
                                                      "cache_creation_tokens",
                                                      "tokens",
                                                      "cost_usd",
                                                      "pricing",
                                                      "stop_reason"};

// The result is raw, neither guarded nor quoted, so that agent_id can serve as a lookup key first;
// callers pass it through csv_text_cell before output.
std::string text_of(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Whole numbers as integers; anything else (a hand-edited store) as its JSON text, guarded.
std::string integer_cell(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    return csv_text_cell(it->is_string() ? it->get<std::string>() : it->dump());
}

// Money without an exponent and without trailing zeros: 0.00000002, 0.0075, 12.
std::string money_cell(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null()) return {};
    if (!it->is_number())
        return csv_text_cell(it->is_string() ? it->get<std::string>() : it->dump());
    double v = it->get<double>();
    if (!std::isfinite(v)) return {};
    char buf[512];  // room for any finite double in fixed notation
    // Eight fixed decimals mean the trimming below stops at the point at the latest, so 100 goes
    // from "100.00000000" to "100." to "100" and keeps its own zeros.
    std::snprintf(buf, sizeof buf, "%.8f", v);
    std::string s = buf;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    // A tiny negative such as -0.000000001 rounds to "-0.00000000" and is trimmed to "-0".
    if (s == "-0") s = "0";
    return s;
}

}  // namespace

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled, so a"b becomes "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_text_cell(std::string_view text) {
    if (!text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' ||
                          text.front() == '@' || text.front() == '\t' || text.front() == '\r')) {
        // The apostrophe goes in before quoting so that it lands inside the quotes: =A,1 becomes
        // "'=A,1".
        return csv_field("'" + std::string(text));
    }
    return csv_field(text);
}

std::string logs_to_csv(const json& entries, const json& agent_names) {
    std::string out;
    for (std::size_t i = 0; i < COLUMNS.size(); ++i) {
        if (i) out += ',';
        out += COLUMNS[i];
    }
    out += "\r\n";
    for (const auto& e : entries) {
        // An entry that is not an object yields no line at all, rather than a row of empty cells.
        if (!e.is_object()) continue;
        std::string agent_id = text_of(e, "agent_id");
        std::string name;
        if (auto it = agent_names.find(agent_id); it != agent_names.end() && it->is_string())
            name = it->get<std::string>();
        std::array<std::string, COLUMNS.size()> cells = {
            csv_text_cell(text_of(e, "timestamp")),
            csv_text_cell(agent_id),
            csv_text_cell(name),
            csv_text_cell(text_of(e, "model")),
            csv_text_cell(text_of(e, "status")),
            integer_cell(e, "input_tokens"),
            integer_cell(e, "output_tokens"),
            integer_cell(e, "cache_read_tokens"),
            integer_cell(e, "cache_creation_tokens"),
            integer_cell(e, "tokens"),
            money_cell(e, "cost"),
            csv_text_cell(text_of(e, "pricing")),
            csv_text_cell(text_of(e, "stop_reason")),
        };
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i) out += ',';
            out += cells[i];
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace tollvane::dashboard::detail
