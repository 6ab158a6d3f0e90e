#include "common/money.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tollvane {

double round_to(double x, int places) {
    if (!std::isfinite(x)) return x;
    // glibc prints the exact binary value correctly rounded (ties to even); strtod reads the
    // nearest double back. Values beyond 1e300 have no fraction worth rounding.
    if (std::fabs(x) >= 1e300) return x;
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

}  // namespace tollvane
