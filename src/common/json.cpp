#include "common/json.hpp"

#include <simdjson.h>

#include <cstring>

#include "common/thread_slot.hpp"

namespace tollvane {

bool is_set(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
        case json::value_t::discarded:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
        case json::value_t::binary:
            return !v.empty();
    }
    return false;
}

namespace {

/// The parser of this function on each thread (a type of its own: a ThreadSlot per type, and the
/// routes' parser holds documents that outlive a call here).
struct ReadParser {
    simdjson::dom::parser parser;
};

/// Documents above this size get a parser of their own, so that one large document does not leave
/// the thread's parser holding its memory.
constexpr std::size_t SHARED_PARSER_LIMIT = 64 * 1024;

json to_json(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::OBJECT: {
            json out = json::object();
            for (auto [key, value] : simdjson::dom::object(e)) {
                // A repeated key: the last value counts, in the place of the first, as when
                // the text is parsed by the JSON library itself.
                out[std::string(key)] = to_json(value);
            }
            return out;
        }
        case simdjson::dom::element_type::ARRAY: {
            json out = json::array();
            for (simdjson::dom::element value : simdjson::dom::array(e)) out.push_back(to_json(value));
            return out;
        }
        case simdjson::dom::element_type::STRING:
            return json(std::string(std::string_view(e)));
        case simdjson::dom::element_type::INT64: {
            // The JSON library reads every integer without a sign as unsigned.
            const std::int64_t v = std::int64_t(e);
            return v >= 0 ? json(static_cast<std::uint64_t>(v)) : json(v);
        }
        case simdjson::dom::element_type::UINT64:
            return json(std::uint64_t(e));
        case simdjson::dom::element_type::DOUBLE:
            return json(double(e));
        case simdjson::dom::element_type::BOOL:
            return json(bool(e));
        case simdjson::dom::element_type::NULL_VALUE:
            break;
    }
    return json(nullptr);
}

/// Text whose meaning the fast reader might take otherwise than the JSON library: escaped
/// surrogates (a lone one is refused there), a leading byte-order mark (skipped there) and the
/// integer -0 (a signed integer there; the fast reader does not keep the sign of a zero).
bool needs_careful_read(std::string_view text) {
    if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) return true;
    for (std::size_t at = text.find("-0"); at != std::string_view::npos;
         at = text.find("-0", at + 2)) {
        const char next = at + 2 < text.size() ? text[at + 2] : ' ';
        if (next != '.' && next != 'e' && next != 'E' && (next < '0' || next > '9')) return true;
    }
    for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
         at = text.find("\\u", at + 2)) {
        if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) return true;
    }
    return false;
}

}  // namespace

json parse_json_or_discarded(std::string_view text) {
    // Records read back from the store are parsed on every change of theirs; the fast reader
    // takes a tenth of the JSON library's time. Whatever it refuses (or might read otherwise) is
    // left to the JSON library, so the outcome is the library's in every case.
    if (!text.empty() && !needs_careful_read(text)) {
        static ThreadSlot<ReadParser> shared;
        simdjson::dom::parser own;
        simdjson::dom::parser& parser =
            text.size() <= SHARED_PARSER_LIMIT ? shared.get().parser : own;
        simdjson::dom::element root;
        if (parser.parse(text.data(), text.size(), true).get(root) == simdjson::SUCCESS) {
            return to_json(root);
        }
    }
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

const json& member_of(const json& record, std::string_view key) {
    static const json NONE;
    if (!record.is_object()) return NONE;
    auto it = record.find(key);
    return it == record.end() ? NONE : *it;
}

double number_or(const json& record, std::string_view key, double fallback) {
    const json& v = member_of(record, key);
    return v.is_number() ? v.get<double>() : fallback;
}

std::string text_or(const json& record, std::string_view key, const std::string& fallback) {
    const json& v = member_of(record, key);
    return v.is_string() ? v.get<std::string>() : fallback;
}

}  // namespace tollvane
