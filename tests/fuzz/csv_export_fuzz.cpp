// The CSV export of the request log: for any log entries and agent names, the document reads
// back (RFC 4180) as one header and one record per entry, every record with the header's 13
// fields, and no text cell begins with a character that makes a spreadsheet run it as a formula.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "dashboard/csv_export.hpp"
#include "fuzz_support.hpp"

using namespace tollvane;

namespace {

using Record = std::vector<std::string>;

/// Reads CRLF-terminated records; false when the text is not well-formed CSV.
bool read_csv(std::string_view text, std::vector<Record>& records) {
    Record record;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            ++i;
            for (;;) {
                if (i >= text.size()) return false;
                if (text[i] == '"') {
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
            if (i < text.size() && text[i] != ',' && text[i] != '\r') return false;
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '\n' || text[i] == '"') return false;
                field += text[i++];
            }
        }
        if (i >= text.size()) return false;  // every record ends in CRLF
        record.push_back(std::move(field));
        field.clear();
        if (text[i] == ',') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
        i += 2;
        records.push_back(std::move(record));
        record.clear();
    }
    return record.empty();
}

constexpr std::size_t TEXT_COLUMNS[] = {0, 1, 2, 3, 4, 11, 12};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // The field helpers take any bytes.
    std::string cell = dashboard::detail::csv_text_cell(input);
    if (!input.empty()) {
        fuzz::check(cell.front() != '=' && cell.front() != '+' && cell.front() != '-' &&
                        cell.front() != '@',
                    "a text cell that begins a formula");
    }

    json doc = parse_json_or_discarded(input);
    if (doc.is_discarded()) return 0;
    json entries = doc.is_object() && doc.contains("entries") ? doc["entries"] : doc;
    json names = doc.is_object() && doc.contains("names") ? doc["names"] : json::object();
    if (!entries.is_array()) entries = json::array({entries});

    std::string csv = dashboard::detail::logs_to_csv(entries, names);
    std::vector<Record> records;
    fuzz::check(read_csv(csv, records), "the export is not well-formed CSV");
    std::size_t objects = 0;
    for (const json& e : entries) objects += e.is_object() ? 1 : 0;
    fuzz::check(records.size() == objects + 1, "not one record per log entry");
    for (const Record& r : records) {
        fuzz::check(r.size() == records.front().size(), "a record with another field count");
    }
    for (std::size_t row = 1; row < records.size(); ++row) {
        for (std::size_t column : TEXT_COLUMNS) {
            const std::string& text = records[row][column];
            if (text.empty()) continue;
            char c = text.front();
            fuzz::check(c != '=' && c != '+' && c != '-' && c != '@' && c != '\t' && c != '\r',
                        "a text cell that a spreadsheet would run as a formula");
        }
    }
    return 0;
}
