// Fast validation and reading of proxied bodies. Bodies that only need to be checked and have a
// few members read are parsed with simdjson and forwarded as the original bytes.
//
// Thread rules: each thread has its own parser; a FastJson and the elements it hands out are valid
// until the next FastJson is made on the same thread or the text it parsed changes.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tollvane::proxy::detail {

class FastJson {
  public:
    /// Parses `text`, growing its capacity for the parser's padding when needed (the contents
    /// stay the same).
    explicit FastJson(std::string& text);
    /// Parses a copy of `text`.
    explicit FastJson(std::string_view text);

    /// True when the text was one valid JSON document in UTF-8.
    bool ok() const { return ok_; }
    simdjson::dom::element root() const { return root_; }

  private:
    void parse(const char* data, std::size_t size, std::size_t capacity);

    std::unique_ptr<simdjson::dom::parser> own_;
    std::string copy_;
    simdjson::dom::element root_;
    bool ok_ = false;
};

/// A member of an object (its last value when it is named twice), or nothing when `e` is not an
/// object or has no such member.
std::optional<simdjson::dom::element> member(simdjson::dom::element e, std::string_view key);
/// Set value: present and not null, false, 0, "", [] or {}.
bool is_set(simdjson::dom::element e);
bool is_set(const std::optional<simdjson::dom::element>& e);
/// A token count as a whole number (numbers truncated, numeric text read, anything else 0).
std::int64_t as_count(simdjson::dom::element e);
/// A number, or nothing for any other value.
std::optional<double> as_number(simdjson::dom::element e);
/// A text value as it stands, any other value as compact JSON.
std::string as_text(simdjson::dom::element e);

}  // namespace tollvane::proxy::detail
