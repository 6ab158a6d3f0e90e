/*
 * Converts between times counted in microseconds since 1970 and ISO text, and names the day, ISO
 * week or month a time falls in. Formatting, and reading text that carries an offset, use the
 * calendar arithmetic here; text without an offset, and period keys, go through the C library's
 * local time zone and so depend on the TZ setting. The current time comes from now(), which one
 * process-wide atomic can override while a ClockPin lives, so a pin moves the utc_ functions
 * together.
 */
#include "common/clock.hpp"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tollvane {
namespace {

// The lowest 64-bit value marks the absence of a pin, which leaves 0 and negative counts (times
// before 1970) free to be pinned.
constexpr std::int64_t NOT_PINNED = INT64_MIN;
std::atomic<std::int64_t> pinned_us{NOT_PINNED};

// tzset is not guaranteed thread-safe; localtime_r does not call it. Run it once so TZ is read.
void ensure_tz() {
    static std::once_flag once;
    std::call_once(once, [] { tzset(); });
}

// Needs exactly n digits; pos and out change only on success, so a failed call leaves the caller's
// position where it was.
bool read_digits(std::string_view s, size_t& pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the end.
    y -= m <= 2;
    // Rounds down for negative years too, which keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11; the -3 wraps in unsigned arithmetic and still
    // gives the right sum. For 1970-01-01, doy is 306, doe 135080 and era 4, so the result is
    // 584388 + 135080 - 719468 = 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The UTC calendar fields of `secs` since 1970 (the inverse of days_from_civil, by the same
// author). Computed here rather than by gmtime: the Windows C runtime refuses times before 1970.
std::tm utc_fields(long long secs) {
    // Rounds down so that rest is never negative: -1 second gives day -1 and rest 86399, which is
    // 23:59:59 on 1969-12-31.
    long long days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    const long long rest = secs - days * 86400;
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // The weekday and day of the year stay zero, so iso_week must not be given this result.
    std::tm tm{};
    tm.tm_year = static_cast<int>(static_cast<long long>(yoe) + era * 400 + (m <= 2) - 1900);
    tm.tm_mon = static_cast<int>(m) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = static_cast<int>(rest / 3600);
    tm.tm_min = static_cast<int>(rest % 3600 / 60);
    tm.tm_sec = static_cast<int>(rest % 60);
    return tm;
}

// ISO 8601 week label ("2026-W01") of a local date, computed rather than left to strftime's %G
// and %V, which the Windows C runtime does not know.
std::string iso_week(const std::tm& tm) {
    // A year has 53 weeks when its 31 December is a Thursday (p is 4) or the year before ended on
    // a Wednesday (p is 3), which makes 1 January a Thursday.
    auto weeks_in = [](int y) {
        auto p = [](int year) { return (year + year / 4 - year / 100 + year / 400) % 7; };
        return 52 + ((p(y) == 4 || p(y - 1) == 3) ? 1 : 0);
    };
    int year = tm.tm_year + 1900;
    const int weekday = tm.tm_wday == 0 ? 7 : tm.tm_wday;  // Monday 1 ... Sunday 7
    // Friday 2027-01-01 gives (0 + 1 - 5 + 10) / 7 = 0, so it belongs to the last week of the year
    // before: 2026-W53.
    int week = (tm.tm_yday + 1 - weekday + 10) / 7;
    if (week < 1) {
        --year;
        week = weeks_in(year);
    } else if (week > weeks_in(year)) {
        ++year;
        week = 1;
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-W%02d", year, week);
    return buf;
}

}  // namespace

std::string format_utc_iso(SystemTime t) {
    using namespace std::chrono;
    auto us = t.time_since_epoch().count();
    long long secs = us / 1000000;
    long long frac = us % 1000000;
    // Division truncates toward zero, so a time before 1970 borrows a second: -1 microsecond
    // becomes second -1 with fraction 999999.
    if (frac < 0) {
        frac += 1000000;
        secs -= 1;
    }
    const std::tm tm = utc_fields(secs);
    char buf[64];
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

SystemTime now() {
    const std::int64_t pinned = pinned_us.load(std::memory_order_relaxed);
    if (pinned != NOT_PINNED) return SystemTime{std::chrono::microseconds{pinned}};
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Keeps the earlier pin for the destructor to put back, so pins can nest as long as they end in
// reverse order.
ClockPin::ClockPin(SystemTime at) : previous_(pinned_us.load()) {
    set(at);
}

ClockPin::~ClockPin() {
    pinned_us.store(previous_);
}

void ClockPin::set(SystemTime at) {
    pinned_us.store(at.time_since_epoch().count());
}

std::string utc_now_iso() {
    return format_utc_iso(now());
}

std::string utc_today() { return utc_now_iso().substr(0, 10); }

std::string utc_file_stamp() {
    const auto us = now().time_since_epoch().count();
    const std::tm tm = utc_fields(us >= 0 ? us / 1000000 : (us - 999999) / 1000000);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return buf;
}

std::optional<SystemTime> parse_iso(std::string_view s) {
    size_t p = 0;
    int year = 0, mon = 0, day = 0, hour = 0, min = 0, sec = 0;
    if (!read_digits(s, p, 4, year) || p >= s.size() || s[p++] != '-') return std::nullopt;
    if (!read_digits(s, p, 2, mon) || p >= s.size() || s[p++] != '-') return std::nullopt;
    if (!read_digits(s, p, 2, day)) return std::nullopt;
    long long micros = 0;
    if (p < s.size() && (s[p] == 'T' || s[p] == ' ')) {
        ++p;
        if (!read_digits(s, p, 2, hour)) return std::nullopt;
        if (p < s.size() && s[p] == ':') {
            ++p;
            if (!read_digits(s, p, 2, min)) return std::nullopt;
            if (p < s.size() && s[p] == ':') {
                ++p;
                if (!read_digits(s, p, 2, sec)) return std::nullopt;
                if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
                    ++p;
                    size_t start = p;
                    // Weight of the first fraction digit in microseconds: ".5" gives 500000. It
                    // reaches 0 after six digits, and later ones are read but dropped.
                    long long scale = 100000;
                    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
                        if (scale > 0) micros += (s[p] - '0') * scale;
                        scale /= 10;
                        ++p;
                    }
                    if (p == start) return std::nullopt;
                }
            }
        }
    }
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60)
        return std::nullopt;

    std::optional<long long> offset_secs;
    if (p < s.size()) {
        char c = s[p];
        if (c == 'Z' || c == 'z') {
            offset_secs = 0;
            ++p;
        } else if (c == '+' || c == '-') {
            ++p;
            int oh, om = 0;
            if (!read_digits(s, p, 2, oh)) return std::nullopt;
            // The colon is optional, and so are the minutes: +05:30, +0530 and +05 are all read.
            if (p < s.size() && s[p] == ':') ++p;
            if (p < s.size() && !read_digits(s, p, 2, om)) return std::nullopt;
            offset_secs = (c == '+' ? 1 : -1) * (oh * 3600LL + om * 60LL);
        } else {
            return std::nullopt;
        }
    }
    if (p != s.size()) return std::nullopt;

    long long epoch;
    if (offset_secs) {
        // The offset is taken away to reach UTC: 12:00+02:00 is 10:00 UTC.
        epoch = days_from_civil(year, mon, day) * 86400LL + hour * 3600LL + min * 60LL + sec -
                *offset_secs;
    } else {
        ensure_tz();
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = mon - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = min;
        tm.tm_sec = sec;
        // A negative value lets mktime work out whether daylight saving time applies on that date.
        tm.tm_isdst = -1;
        std::time_t t = mktime(&tm);
        // mktime returns -1 both on failure and for the last second before 1970, so -1 is accepted
        // only when the date read is 1969-12-31.
        if (t == static_cast<std::time_t>(-1) && !(year == 1969 && mon == 12 && day == 31))
            return std::nullopt;
        epoch = t;
    }
    return SystemTime{std::chrono::microseconds{epoch * 1000000LL + micros}};
}

// Times with equal keys share a period in local time, not UTC. An unknown period or unreadable
// time gives no key.
std::optional<std::string> period_key(std::string_view when_utc_iso, std::string_view period) {
    const char* fmt = nullptr;  // none for weekly: iso_week
    if (period == "daily") fmt = "%Y-%m-%d";
    else if (period == "monthly") fmt = "%Y-%m";
    else if (period != "weekly") return std::nullopt;
    auto t = parse_iso(when_utc_iso);
    if (!t) return std::nullopt;
    ensure_tz();
    auto us = t->time_since_epoch().count();
    std::time_t tt = static_cast<std::time_t>(us >= 0 ? us / 1000000 : (us - 999999) / 1000000);
    std::tm tm{};
    // Also fills in the weekday and day of the year, which iso_week needs.
    if (!localtime_r(&tt, &tm)) return std::nullopt;
    if (!fmt) return iso_week(tm);
    char buf[32];
    std::strftime(buf, sizeof buf, fmt, &tm);
    return std::string(buf);
}

}  // namespace tollvane
