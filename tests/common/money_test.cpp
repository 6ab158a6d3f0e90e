#include "common/money.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tollvane {
namespace {

TEST(RoundMoney, RoundsToEightPlacesThroughTheDecimalValue) {
    struct Case {
        double in;
        double want;
    };
    const Case cases[] = {
        {0.1 + 0.2, 0.3},
        {0.006 + 0.015 + 0.03 + 0.075, 0.126},
        {0.000000005, 0.00000001},  // this double lies just above the half
        {0.0000000049, 0.0},
        {0.000000015, 0.00000001},  // just below the half: x * 1e8 + 0.5 would give 2e-8
        {0.00000002, 0.00000002},
        {1.0 / 3.0, 0.33333333},
        {-0.000000001, 0.0},
        {12345678.123456789, 12345678.12345679},
        {8.1, 8.1},
        {1e20, 1e20},  // no overflow through x * 1e8
    };
    for (const auto& c : cases) {
        EXPECT_EQ(round_money(c.in), c.want) << c.in;
    }
    EXPECT_FALSE(std::signbit(round_money(-0.000000001)));
}

TEST(RoundMoney, SixPlaces) { EXPECT_EQ(round_to(0.1234565, 6), 0.123456); }

TEST(FormatUsd, TwoDecimals) {
    EXPECT_EQ(format_usd(12.5), "$12.50");
    EXPECT_EQ(format_usd(0), "$0.00");
    EXPECT_EQ(format_usd(1234.567), "$1234.57");
}

}  // namespace
}  // namespace tollvane
