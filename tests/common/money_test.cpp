#include "common/money.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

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

// What rounding means: the exact binary value printed to `places` decimals (correctly rounded,
// ties to even) and read back.
double through_text(double x, int places) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", places, x);
    double r = std::strtod(buf, nullptr);
    return r == 0.0 ? 0.0 : r;
}

TEST(RoundMoney, AgreesWithTheDecimalTextEverywhere) {
    // Sums and costs of every size a store holds, values on and next to halves, and exact
    // binary halves (0.125 to two places is a tie: to even, 0.12).
    std::mt19937_64 rng(20261221);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values = {0.125,
                                  0.375,
                                  2.5,
                                  -2.5,
                                  0.000000005,
                                  0.000000015,
                                  1e-300,
                                  4503599.62737049,
                                  45035996.2737049,
                                  1e15,
                                  123456789.123456789};
    for (int exp = -12; exp <= 16; ++exp) {
        for (int i = 0; i < 500; ++i) {
            const double v = unit(rng) * std::pow(10.0, exp);
            values.push_back(i % 2 ? v : -v);
            // A decimal half at 8 places and its neighbours, as sums of such costs land there.
            const double half = (std::floor(v * 1e8) + 0.5) / 1e8;
            values.push_back(half);
            values.push_back(std::nextafter(half, 0.0));
            values.push_back(std::nextafter(half, 1e300));
        }
    }
    for (int places : {0, 2, 6, 8, 15, 17}) {
        for (double v : values) {
            const double got = round_to(v, places);
            ASSERT_EQ(got, through_text(v, places)) << v << " to " << places << " places";
            ASSERT_FALSE(std::signbit(got) && got == 0.0) << v;
        }
    }
}

TEST(RoundMoney, SixPlaces) {
    EXPECT_EQ(round_to(0.1234565, 6), 0.123456);
}

TEST(FormatUsd, TwoDecimals) {
    EXPECT_EQ(format_usd(12.5), "$12.50");
    EXPECT_EQ(format_usd(0), "$0.00");
    EXPECT_EQ(format_usd(1234.567), "$1234.57");
}

TEST(FormatUsd, AmountsBelowACentKeepTwoSignificantDigits) {
    const struct {
        double x;
        const char* shown;
    } cases[] = {
        {0.0, "$0.00"},       {0.01, "$0.01"},         {12.5, "$12.50"},
        {0.0075, "$0.0075"},  {0.00304, "$0.0030"},    {0.000123456, "$0.00012"},
        {0.00999, "$0.0100"}, {1e-9, "$0.0000000010"}, {1e-20, "$0.000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_usd_small(c.x), c.shown) << c.x;
}

}  // namespace
}  // namespace tollvane
