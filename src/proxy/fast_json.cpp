/*
 * Parses a JSON text with simdjson and reads loosely typed values out of the result. A FastJson
 * parses in its constructor, with the calling thread's reused parser or with one it owns for a
 * large text, and its root points into that parser's memory. The free functions then find a member
 * of such an element and convert it, falling back to a plain value instead of reporting an error.
 * Check ok() before reading root().
 */
#include "proxy/fast_json.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/json.hpp"
#include "common/thread_slot.hpp"
#include "proxy/frame.hpp"

namespace tollvane::proxy::detail {

static_assert(BODY_PADDING >= simdjson::SIMDJSON_PADDING,
              "received bodies are parsed in place: the server keeps the parser's padding");

namespace {

/// Documents above this size are parsed by a parser of their own, dropped afterwards, so one
/// large body does not leave the thread's parser holding its memory.
constexpr std::size_t SHARED_PARSER_LIMIT = 4 * 1024 * 1024;

simdjson::dom::parser& thread_parser() {
    static ThreadSlot<simdjson::dom::parser> parser;
    return parser.get();
}

// An element points into the memory of the parser that made it, so this root has a static parser
// of its own, which parses once and is not reused.
simdjson::dom::element null_root() {
    static simdjson::dom::parser parser;
    static const simdjson::dom::element root =
        parser.parse(simdjson::padded_string(std::string_view("null"))).value();
    return root;
}

}  // namespace

FastJson::FastJson(std::string& text) {
    // simdjson may read past the end of the text, so the spare room must exist. reserve() can move
    // the string, which invalidates views taken into it earlier.
    if (text.capacity() < text.size() + simdjson::SIMDJSON_PADDING) {
        text.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    }
    parse(text.data(), text.size(), text.capacity());
}

FastJson::FastJson(std::string_view text) {
    // Reserving first lets assign() copy into a buffer that already has room for the padding.
    copy_.reserve(text.size() + simdjson::SIMDJSON_PADDING);
    copy_.assign(text);
    parse(copy_.data(), copy_.size(), copy_.capacity());
}

void FastJson::parse(const char* data, std::size_t size, std::size_t capacity) {
    simdjson::dom::parser* parser = &thread_parser();
    // A text of exactly 4 MiB still uses the shared parser. For a larger one own_ keeps the parser
    // alive, because root_ points into it.
    if (size > SHARED_PARSER_LIMIT) {
        own_ = std::make_unique<simdjson::dom::parser>(size + 1024);
        parser = own_.get();
    }
    auto result = parser->parse(simdjson::padded_string_view(data, size, capacity));
    if (result.error() == simdjson::SUCCESS) {
        root_ = result.value_unsafe();
        ok_ = true;
        return;
    }
    // simdjson refuses numbers beyond 64 bits or the double range, which are valid JSON; such a
    // document is judged by the general parser instead and then has no readable members.
    if (result.error() == simdjson::NUMBER_ERROR ||
        result.error() == simdjson::NUMBER_OUT_OF_RANGE) {
        // The number errors also cover malformed numbers such as 01, which this second parse
        // rejects without throwing, so ok_ becomes false for them.
        std::string_view text(data, size);
        ok_ = !tollvane::json::parse(text, nullptr, false).is_discarded();
        // Such a document reads as null: it has no members to look up.
        if (ok_) root_ = null_root();
    }
}

std::optional<simdjson::dom::element> member(simdjson::dom::element e, std::string_view key) {
    // A member named twice counts with its last value, as providers read it; simdjson's own
    // lookup would return the first and price or route the call differently from how it is served.
    simdjson::dom::object object;
    if (e.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<simdjson::dom::element> found;
    // There is no early exit: for {"model":"a","model":"b"} the second field overwrites found and
    // b is returned.
    for (simdjson::dom::key_value_pair field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// Each case has checked the type, which is what value_unsafe() requires. The text "0" and the
// array [0] are set, since text and arrays are judged by emptiness alone.
bool is_set(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::NULL_VALUE:
            return false;
        case simdjson::dom::element_type::BOOL:
            return e.get_bool().value_unsafe();
        case simdjson::dom::element_type::INT64:
            return e.get_int64().value_unsafe() != 0;
        case simdjson::dom::element_type::UINT64:
            return e.get_uint64().value_unsafe() != 0;
        case simdjson::dom::element_type::DOUBLE:
            return e.get_double().value_unsafe() != 0.0;
        case simdjson::dom::element_type::STRING:
            return !e.get_string().value_unsafe().empty();
        case simdjson::dom::element_type::ARRAY:
            return e.get_array().value_unsafe().size() != 0;
        case simdjson::dom::element_type::OBJECT:
            return e.get_object().value_unsafe().size() != 0;
    }
    return false;
}

bool is_set(const std::optional<simdjson::dom::element>& e) {
    return e && is_set(*e);
}

std::int64_t as_count(simdjson::dom::element e) {
    // As a double, the largest int64 rounds up to 2^63, which no int64 holds. Values from there on
    // must be clamped before the cast below, whose result would be undefined; smaller ones are
    // truncated, 12.9 to 12.
    constexpr double max = static_cast<double>(std::numeric_limits<std::int64_t>::max());
    switch (e.type()) {
        case simdjson::dom::element_type::INT64:
            return e.get_int64().value_unsafe();
        case simdjson::dom::element_type::UINT64: {
            std::uint64_t v = e.get_uint64().value_unsafe();
            return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(v);
        }
        case simdjson::dom::element_type::DOUBLE: {
            double v = e.get_double().value_unsafe();
            if (!std::isfinite(v)) return 0;
            if (v >= max) return std::numeric_limits<std::int64_t>::max();
            if (v <= -max) return std::numeric_limits<std::int64_t>::min();
            return static_cast<std::int64_t>(v);
        }
        case simdjson::dom::element_type::BOOL:
            return e.get_bool().value_unsafe() ? 1 : 0;
        case simdjson::dom::element_type::STRING: {
            std::string_view text = e.get_string().value_unsafe();
            while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
                text.remove_prefix(1);
            }
            while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
                text.remove_suffix(1);
            }
            std::int64_t v = 0;
            // from_chars() accepts no spaces or plus sign, and it must use up the whole text: " 42
            // " gives 42, while "+42", "42.5" and digits beyond int64 give 0, not a clamped count.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (ec != std::errc() || end != text.data() + text.size()) return 0;
            return v;
        }
        default:
            return 0;
    }
}

// Unlike as_count(), this reads neither numeric text nor booleans: "0.5" and true give nothing.
// Integers beyond 2^53 may be rounded.
std::optional<double> as_number(simdjson::dom::element e) {
    switch (e.type()) {
        case simdjson::dom::element_type::INT64:
            return static_cast<double>(e.get_int64().value_unsafe());
        case simdjson::dom::element_type::UINT64:
            return static_cast<double>(e.get_uint64().value_unsafe());
        case simdjson::dom::element_type::DOUBLE:
            return e.get_double().value_unsafe();
        default:
            return std::nullopt;
    }
}

// Text comes back unescaped and without quotes, so the string "12" and the number 12 give the same
// result.
std::string as_text(simdjson::dom::element e) {
    if (e.is_string()) return std::string(e.get_string().value_unsafe());
    return simdjson::minify(e);
}

}  // namespace tollvane::proxy::detail
