#include "common/money.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace tollvane {

namespace {

constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

double round_to(double x, int places) {
    if (!std::isfinite(x)) return x;
    // glibc prints the exact binary value correctly rounded (ties to even); strtod reads the
    // nearest double back. Values beyond 1e300 have no fraction worth rounding.
    if (std::fabs(x) >= 1e300) return x;
    if (places >= 0 && places < static_cast<int>(std::size(POW10))) {
        // The same answer without the text, wherever it is certain. The product x * 10^places is
        // rounded once, and rounding never carries it across a half (halves are exact below
        // 2^52), so a product clearly off a half rounds to the same whole number r as the exact
        // one; the margin also covers a compiler that fuses the product into the subtraction. r
        // and the power are exact and the division rounds correctly, as strtod does.
        const double scale = POW10[places];
        const double y = x * scale;
        if (std::fabs(y) < 0x1p52) {
            const double r = std::nearbyint(y);
            const double from_half = std::fabs(std::fabs(y - r) - 0.5);
            if (from_half > std::fabs(y) * 0x1p-49) {
                const double q = r / scale;
                return q == 0.0 ? 0.0 : q;  // no negative zero
            }
        }
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", places, x);
    double r = std::strtod(buf, nullptr);
    return r == 0.0 ? 0.0 : r;  // no negative zero
}

std::string format_usd(double x) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "$%.2f", x);
    return buf;
}

std::string format_usd_small(double x) {
    const double size = std::fabs(x);
    if (!(size > 0.0 && size < 0.01)) return format_usd(x);
    // Two significant digits: the places past the point up to the second nonzero one.
    const int places = std::min(12, 1 - static_cast<int>(std::floor(std::log10(size))));
    char buf[64];
    std::snprintf(buf, sizeof buf, "$%.*f", places, x);
    return buf;
}

}  // namespace tollvane
