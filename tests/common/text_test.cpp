// The text helpers both local servers share: trimming, percent-decoding and the Host check.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"

namespace {

using namespace tollvane;

TEST(Text, Trim) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},           {"   ", ""},          {"a", "a"},
        {" a b ", "a b"},   {"\t\r\n\f\va\v", "a"}, {"a\n", "a"},
        {"\u00a0a", "\u00a0a"},  // only ASCII white space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim(in), out) << in;
}

TEST(Text, HostAllowList) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.0.0.1:8501", true},
        {"localhost", true},
        {"localhost:1", true},
        {"LocalHost:8501", true},
        {"", false},
        {"evil.example", false},
        {"evil.example:8501", false},
        {"127.0.0.1.evil.example", false},
        {"localhost.evil.example", false},
        {"127.0.0.2:8501", false},
        {"0.0.0.0:8501", false},
        {"127.0.0.1:", false},
        {"localhost:", false},
        {"localhost:123456", false},
        {"localhost:65535", true},
        {"-", false},
        {"127.0.0.1:85x1", false},
        {"127.0.0.1:8501:1", false},
        {"[::1]:8501", false},
        {"localhost@evil.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.host), c.allowed) << c.host;
}

TEST(Text, PercentDecoding) {
    struct Case {
        const char* in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"/a%20b", "/a b"},      {"/%2e%2E/x", "/../x"},
        {"/a+b", "/a+b"},        {"/%", std::nullopt},
        {"/%4", std::nullopt},   {"/%zz", std::nullopt},
        {"/%00x", std::nullopt}, {"", ""},
        {"a%2Fb", "a/b"},        {"%41", "A"},
        {"%C3%A9", "\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    // "+" is a blank only in query strings (forms write it so); in a path it is itself.
    EXPECT_EQ(percent_decode("a+b", true), "a b");
    EXPECT_EQ(percent_decode("a%2Bb", true), "a+b");
    EXPECT_EQ(percent_decode("%zz+", true), std::nullopt);
}

}  // namespace
