/*
 * Checks the clock helpers against exact strings: UTC stamps, the pin that replaces the current
 * time, ISO parsing, and the daily, monthly and weekly labels. Stamps are in UTC but labels follow
 * the process's TZ, so the label tests hold a LocalZone for their whole body. Weekly labels are
 * checked on chosen dates around a year's end, then day by day against strftime.
 */
#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>

namespace tollvane {
namespace {

// Labels are local time; each test sets the zone it needs before the first label is formed.
class LocalZone {
public:
    explicit LocalZone(const char* tz) {
        // The old value is copied into a string because setenv may overwrite or move the storage
        // getenv points to.
        const char* old = std::getenv("TZ");
        if (old) old_ = old;
        had_ = old != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone() {
        // had_ keeps an unset TZ apart from an empty one, so the environment is left as it was
        // found.
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(UtcStamp, SharedForm) {
    using namespace std::chrono;
    SystemTime t{microseconds{1740837909123456LL}};
    EXPECT_EQ(format_utc_iso(t), "2025-03-01T14:05:09.123456+00:00");
    // A whole second drops the fraction; a single microsecond is padded to six digits.
    SystemTime whole{microseconds{1740837909000000LL}};
    EXPECT_EQ(format_utc_iso(whole), "2025-03-01T14:05:09+00:00");
    SystemTime small{microseconds{1740837909000001LL}};
    EXPECT_EQ(format_utc_iso(small), "2025-03-01T14:05:09.000001+00:00");
    std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    EXPECT_TRUE(std::regex_match(utc_now_iso(), form));
    EXPECT_EQ(utc_today(), utc_now_iso().substr(0, 10));
}

TEST(ClockPin, EveryStampReadsThePinnedMomentUntilThePinEnds) {
    using namespace std::chrono;
    const SystemTime before_pin = now();
    {
        ClockPin pin(SystemTime{microseconds{1740837909123456LL}});
        EXPECT_EQ(utc_now_iso(), "2025-03-01T14:05:09.123456+00:00");
        EXPECT_EQ(utc_today(), "2025-03-01");
        EXPECT_EQ(utc_file_stamp(), "20250301-140509");
        // Seconds must be rounded down, not toward zero: -1 microsecond belongs to second -1,
        // while truncation would give second 0 and 19700101-000000.
        pin.set(SystemTime{microseconds{-1}});  // the last microsecond before 1970
        EXPECT_EQ(utc_file_stamp(), "19691231-235959");
    }
    // The pin was last set before 1970, so this comparison would fail if it outlived its scope.
    EXPECT_GE(now(), before_pin);  // the system clock again
}

TEST(ParseIso, AcceptsOffsetsAndRejectsJunk) {
    auto a = parse_iso("2025-03-01T14:05:09.123456+00:00");
    auto b = parse_iso("2025-03-01T16:05:09.123456+02:00");
    auto c = parse_iso("2025-03-01T14:05:09.123456Z");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, *c);
    EXPECT_EQ(format_utc_iso(*a), "2025-03-01T14:05:09.123456+00:00");
    for (const char* bad : {"", "yesterday", "2025-13-01T00:00:00", "2025-03-01T14:05:09+0x:00",
                            "2025-03-01T14:05:09 trailing"}) {
        EXPECT_FALSE(parse_iso(bad)) << bad;
    }
}

TEST(PeriodKey, LocalZoneAndIsoWeeks) {
    // POSIX zone strings count hours west of UTC, hence the minus sign for a zone to the east.
    LocalZone zone("EET-2");  // two hours ahead of UTC, no daylight saving
    struct Case {
        const char* when;
        const char* period;
        std::optional<std::string> want;
    };
    // With two hours added, 23:30 becomes 01:30 on 2 March, and 22:00 on 31 March becomes midnight
    // on 1 April. 29 December 2025 is the Monday of the week whose Thursday is 1 January 2026,
    // which makes it week 1 of 2026.
    const Case cases[] = {
        {"2025-03-01T23:30:00+00:00", "daily", "2025-03-02"},  // already tomorrow locally
        {"2025-03-01T21:59:59+00:00", "daily", "2025-03-01"},
        {"2025-03-31T22:00:00+00:00", "monthly", "2025-04"},
        {"2025-12-28T12:00:00+00:00", "weekly", "2025-W52"},
        {"2025-12-29T12:00:00+00:00", "weekly", "2026-W01"},  // ISO week-numbering year
        {"2026-01-01T12:00:00+00:00", "weekly", "2026-W01"},
        {"2026-02-10T12:00:00+00:00", "weekly", "2026-W07"},
        {"2025-03-01T12:00:00+00:00", "total", std::nullopt},
        {"2025-03-01T12:00:00+00:00", "yearly", std::nullopt},
        {"not a time", "daily", std::nullopt},
        {"2025-03-01T12:00:00", "daily", "2025-03-01"},  // no offset: already local
    };
    for (const auto& c : cases) {
        EXPECT_EQ(period_key(c.when, c.period), c.want) << c.when << " " << c.period;
    }
}

// The week label is computed rather than formatted with %G-W%V (unknown to the Windows C
// runtime); across forty years of days it must agree with the C library that knows them.
#ifndef _WIN32
long long days_since_epoch(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    // timegm reads the fields as UTC, so midnight divides by 86400 without a remainder.
    return static_cast<long long>(timegm(&tm)) / 86400;
}

TEST(PeriodKey, WeekLabelsAgreeWithTheCLibraryEveryDay) {
    // At UTC0 the local date equals the UTC date given to strftime, so both labels describe the
    // same day.
    LocalZone zone("UTC0");
    for (long long day = days_since_epoch(2000, 1, 1); day < days_since_epoch(2040, 1, 1); ++day) {
        const std::time_t noon = static_cast<std::time_t>(day * 86400 + 12 * 3600);
        std::tm tm{};
        gmtime_r(&noon, &tm);
        char iso[32], want[16];
        std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
        std::strftime(want, sizeof want, "%G-W%V", &tm);
        ASSERT_EQ(period_key(iso, "weekly"), std::string(want)) << iso;
    }
}
#endif

}  // namespace
}  // namespace tollvane
