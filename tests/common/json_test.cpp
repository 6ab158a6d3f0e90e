/*
 * Checks which JSON values count as set, and that parse_json_or_discarded gives what the JSON
 * library gives. Each sample text goes through both parsers, and expect_same walks the two results
 * together, comparing type, order and value at each level. A refusal is an outcome too: both must
 * then return a discarded value.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollvane {
namespace {

TEST(IsSet, EmptyValuesAreNotSet) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(is_set(json::parse(text))) << text;
    }
    // A container is set once it has an element, whatever that element is: [0] and {"a":null} pass
    // though 0 and null alone do not.
    for (const char* text : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\":null}"}) {
        EXPECT_TRUE(is_set(json::parse(text))) << text;
    }
    EXPECT_FALSE(is_set(json()));
}

/// Same value, same type at every level (1 and 1u compare equal as values; not here), same order.
void expect_same(const json& want, const json& got, const std::string& where) {
    ASSERT_EQ(want.type(), got.type()) << where;
    if (want.is_object()) {
        // Unequal sizes must end the call here: the loop below tests only want's end and could run
        // g past its own.
        ASSERT_EQ(want.size(), got.size()) << where;
        auto w = want.begin();
        auto g = got.begin();
        for (; w != want.end(); ++w, ++g) {
            ASSERT_EQ(w.key(), g.key()) << where;
            expect_same(*w, *g, where + "." + w.key());
        }
    } else if (want.is_array()) {
        ASSERT_EQ(want.size(), got.size()) << where;
        for (std::size_t i = 0; i < want.size(); ++i)
            expect_same(want[i], got[i], where + "[" + std::to_string(i) + "]");
    } else if (!want.is_discarded()) {
        // Comparing text tells -0.0 from 0.0, which == does not, and the replace handler keeps
        // dump() from throwing on invalid UTF-8.
        EXPECT_EQ(want.dump(-1, ' ', false, json::error_handler_t::replace),
                  got.dump(-1, ' ', false, json::error_handler_t::replace))
            << where;
    }
}

// Whatever the text, the outcome is the JSON library's own: the same values of the same types in
// the same order, and nothing where the library refuses the text.
TEST(ParseJsonOrDiscarded, ReadsEveryTextAsTheJsonLibraryDoes) {
    std::string deep(2000, '[');
    deep += std::string(2000, ']');
    std::string large = "{\"rows\":[";
    for (int i = 0; i < 5000; ++i) large += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"cost\":0.00123}";
    large += "]}";
    // The long integers sit on both sides of the 64-bit limits: 18446744073709551615 still fits an
    // unsigned integer, one more is read as floating point, and expect_same would see a differing
    // type.
    const std::vector<std::string> texts = {
        // records as the store writes them
        R"({"id":"a1","name":"Build bot","provider":"openai","limit_usd":25.0,"spent_usd":3.141593,)"
        R"("status":"active","warned_high":false,"period":"monthly","period_started_at":null,)"
        R"("api_key":"enc:v1:QUJD+/=","tags":[],"extra":{"n":-3}})",
        R"({"b":1,"a":2})", R"({"a":1,"a":2,"b":3})", "{}", "[]", " \t\r\n[1, 2 ,3]\n ",
        // strings
        R"("plain")", R"("caf\u00e9 é \n\t\"\\\/ \b\f\r")", R"("\ud83d\ude00")", R"("\udc00")",
        R"("\ud800x")", R"("\\ud800")", "\"\xff\"", "\"a\x01b\"", "\xEF\xBB\xBF{\"a\":1}",
        // numbers
        "0", "-0", "[1,-0]", "1", "-1", "9223372036854775807", "9223372036854775808",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "-9223372036854775809", "1.5", "1e2", "1E-2", "-0.0", "0.1", "123456789.123456789",
        "1e400", "-1e400", "5e-324",
        // scalars and refusals
        "true", "false", "null", "", " ", "{", "[1,]", R"({"a":})", "01", "1.", "NaN", "'x'",
        "{} x", "[1] [2]", R"({"a" 1})", "nul", deep, large};
    for (const std::string& text : texts) {
        // The final false makes the library return a discarded value instead of throwing, so
        // refused texts can be compared like the rest.
        const json want = json::parse(text.begin(), text.end(), nullptr, false);
        const json got = parse_json_or_discarded(text);
        const std::string shown = text.size() > 60 ? text.substr(0, 60) + "..." : text;
        EXPECT_EQ(want.is_discarded(), got.is_discarded()) << shown;
        expect_same(want, got, shown);
    }
}

TEST(ParseJsonOrDiscarded, NeverThrows) {
    // A default string_view has a null data pointer as well as zero length.
    EXPECT_TRUE(parse_json_or_discarded(std::string_view()).is_discarded());
    EXPECT_TRUE(parse_json_or_discarded("{").is_discarded());
    // Keys keep the order of the text; sorted keys would print "a" first.
    EXPECT_EQ(parse_json_or_discarded("{\"b\":1,\"a\":2}").dump(), "{\"b\":1,\"a\":2}");
}

}  // namespace
}  // namespace tollvane
