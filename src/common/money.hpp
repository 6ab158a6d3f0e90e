// Money is US dollars in double precision, rounded to a fixed number of decimal places each time a
// sum changes. Rounding goes through a correctly rounded decimal conversion of the exact binary
// value (ties to even), so 0.1 + 0.2 rounds to 0.3 and x * 1e8 never overflows or double-rounds.
#pragma once

#include <string>

namespace tollvane {

/// `x` rounded to `places` decimal places (0..17); non-finite values come back unchanged.
double round_to(double x, int places);

/// `x` rounded to 8 decimal places: the rounding of every cost and running sum.
inline double round_money(double x) {
    return round_to(x, 8);
}

/// "$" and exactly two decimals, as user-facing messages write money ("$12.50").
std::string format_usd(double x);
/// format_usd(), except that an amount above zero and below a cent shows its first two
/// significant digits ("$0.0031"), so that a message comparing small amounts never reads
/// "$0.00 is more than $0.00".
std::string format_usd_small(double x);

}  // namespace tollvane
