#include "common/json.hpp"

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

json parse_json_or_discarded(std::string_view text) {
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
