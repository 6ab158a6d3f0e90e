// Time stamps and budget period labels.
//
// Every stored time is a UTC timestamp text: 2025-03-01T14:05:09.123456+00:00, the six-digit
// fraction left out when it is zero, so that texts compare in time order and their first ten
// characters are the UTC date. Period labels are formed in the machine's local time zone (TZ is
// honoured). All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tollvane {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// The present moment: the system clock, or the moment a ClockPin holds. Every stamp the program
/// takes (log entries, period starts and rollovers, names of files set aside) reads it.
SystemTime now();

/// Pins now() to a chosen moment for as long as it lives, so that a test that depends on the time
/// of day, the day or the week sees the moment it needs. For tests: one pin at a time per
/// process; the previous state comes back when it ends.
class ClockPin {
  public:
    explicit ClockPin(SystemTime at);
    ~ClockPin();
    ClockPin(const ClockPin&) = delete;
    ClockPin& operator=(const ClockPin&) = delete;
    /// Moves the pinned moment.
    void set(SystemTime at);

  private:
    std::int64_t previous_;
};

/// The present moment as a UTC timestamp text.
std::string utc_now_iso();

/// `t` as a UTC timestamp text.
std::string format_utc_iso(SystemTime t);

/// Today's UTC date, YYYY-MM-DD.
std::string utc_today();

/// Parses an ISO 8601 date and time (extended form, optional fraction, optional "Z" or +hh:mm
/// offset; a text without an offset is local time). Returns nothing when it cannot be parsed.
std::optional<SystemTime> parse_iso(std::string_view text);

/// The label of the budget period that `when_utc_iso` falls in, in local time: "daily" gives
/// %Y-%m-%d, "weekly" the ISO week-numbering year and week (2026-W07), "monthly" %Y-%m. Any other
/// period, or a text that cannot be parsed, gives nothing.
std::optional<std::string> period_key(std::string_view when_utc_iso, std::string_view period);

/// The UTC time as %Y%m%d-%H%M%S, for names of files set aside.
std::string utc_file_stamp();

}  // namespace tollvane
