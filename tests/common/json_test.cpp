#include "common/json.hpp"

#include <gtest/gtest.h>

namespace tollvane {
namespace {

TEST(IsSet, EmptyValuesAreNotSet) {
    for (const char* text : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(is_set(json::parse(text))) << text;
    }
    for (const char* text : {"true", "1", "-1", "0.5", "\"x\"", "[0]", "{\"a\":null}"}) {
        EXPECT_TRUE(is_set(json::parse(text))) << text;
    }
    EXPECT_FALSE(is_set(json()));
}

TEST(ParseJsonOrDiscarded, NeverThrows) {
    EXPECT_TRUE(parse_json_or_discarded("{").is_discarded());
    EXPECT_EQ(parse_json_or_discarded("{\"b\":1,\"a\":2}").dump(), "{\"b\":1,\"a\":2}");
}

}  // namespace
}  // namespace tollvane
