/*
 * Checks DateTime's RFC 3339 reading and writing. parse_rfc3339 turns text with any offset into a
 * UTC instant, or into a DateTimeError naming why it refused, while format_rfc3339 and
 * format_utc_text write an instant back. Accepted input spans every four-digit year and keeps a
 * leap second as second 60, beyond what a nanosecond system-clock time point covers. The tests
 * also pin how many fraction digits are written, where a leap second sorts, and that a DateTime
 * can be built from system-clock time points.
 */
#include "model/datetime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vandrel::common {
namespace datetime_test {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
    const char* input;
    const char* utc;  // the instant written back, when accepted
    DateTimeError error = DateTimeError::Invalid;
};

// Folds both outcomes into one string, either the written-back instant or "error: " plus the
// error's name, so each table row needs a single comparison.
std::string outcome(std::string_view input) {
    auto t = parse_rfc3339(input);
    return t ? format_rfc3339(*t) : "error: " + std::string(to_string(t.error()));
}

// Offsets are subtracted to reach UTC: 12:00+02:00 gives 10:00Z, 00:30+01:00 steps back into 30
// April, and 23:00-01:00 on 31 December steps into the next year; +23:59 is the largest offset
// taken. T and Z may be lowercase, a space may stand for T, and UTC in any case may stand for Z.
TEST(DateTimeParse, AcceptedFormsConvertToUtc) {
    const ParseCase cases[] = {
        {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
        {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
        {"2024-05-01 10:00:00UTC", "2024-05-01T10:00:00Z"},
        {"2024-05-01T10:00:00uTc", "2024-05-01T10:00:00Z"},
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
        {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
        {"2024-12-31T23:00:00-01:00", "2025-01-01T00:00:00Z"},
        {"2024-05-01T10:00:00+23:59", "2024-04-30T10:01:00Z"},
        {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"2024-05-01T10:00:00.5Z", "2024-05-01T10:00:00.500Z"},
        {"2024-05-01T10:00:00.000001Z", "2024-05-01T10:00:00.000001Z"},
        {"2024-05-01T10:00:00.000000001Z", "2024-05-01T10:00:00.000000001Z"},
        // Digits below a nanosecond are dropped, not rounded.
        {"2024-05-01T10:00:00.9999999999Z", "2024-05-01T10:00:00.999999999Z"},
        // Before 1970 the day and the fraction still count forward from midnight.
        {"1969-12-31T23:59:59.25Z", "1969-12-31T23:59:59.250Z"},
        {"1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
        // A leap second stays second 60, with its fraction and across an offset.
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2016-12-31T23:59:60.25Z", "2016-12-31T23:59:60.250Z"},
        {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
        // Every four-digit year, well beyond what a nanosecond time point spans.
        {"2262-04-11T23:47:16.854775808Z", "2262-04-11T23:47:16.854775808Z"},
        {"1677-09-21T00:12:43.145224191Z", "1677-09-21T00:12:43.145224191Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00+00:00", "0001-01-01T00:00:00Z"},
        {"0000-02-29T12:00:00Z", "0000-02-29T12:00:00Z"},
        {"1600-02-29T00:00:00Z", "1600-02-29T00:00:00Z"},
        {"9999-12-31T23:59:60Z", "9999-12-31T23:59:60Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(c.input), c.utc) << c.input;
    }
}

// TooShort when the text ends before a required part, TooLong when anything follows a complete
// value, Invalid for a wrong character or digit count, and OutOfRange for a field outside its
// calendar range or an offset that moves the instant out of years 0000 to 9999. 1900 is refused as
// a leap day because it is a century year not divisible by 400.
TEST(DateTimeParse, RejectedFormsSayWhy) {
    const std::pair<const char*, DateTimeError> cases[] = {
        {"", DateTimeError::TooShort},
        {"2024-05-01", DateTimeError::TooShort},
        {"2024-05-01T10:00", DateTimeError::TooShort},
        {"2024-05-01T10:00:00", DateTimeError::TooShort},
        {"2024-05-01T10:00:00+02", DateTimeError::TooShort},
        {"2024-05-01T10:00:00.Z", DateTimeError::Invalid},
        {"2024-05-01T10:00:00+0200", DateTimeError::Invalid},
        {"2024-05-01T10:00:00 Z", DateTimeError::Invalid},
        {"2024-05-01X10:00:00Z", DateTimeError::Invalid},
        {"24-05-01T10:00:00Z", DateTimeError::Invalid},
        {"2024-5-01T10:00:00Z", DateTimeError::Invalid},
        {"2024-05-01T10:00:00GMT", DateTimeError::Invalid},
        {"2024-05-01T10:00:00Zz", DateTimeError::TooLong},
        {"2024-05-01T10:00:00Z ", DateTimeError::TooLong},
        {"2024-00-01T10:00:00Z", DateTimeError::OutOfRange},
        {"2024-13-01T10:00:00Z", DateTimeError::OutOfRange},
        {"2023-02-29T10:00:00Z", DateTimeError::OutOfRange},
        {"2024-04-31T10:00:00Z", DateTimeError::OutOfRange},
        {"2024-05-01T24:00:00Z", DateTimeError::OutOfRange},
        {"2024-05-01T10:60:00Z", DateTimeError::OutOfRange},
        {"2024-05-01T10:00:61Z", DateTimeError::OutOfRange},
        {"2024-05-01T10:00:00+24:00", DateTimeError::OutOfRange},
        {"2024-05-01T10:00:00+01:60", DateTimeError::OutOfRange},
        {"1900-02-29T10:00:00Z", DateTimeError::OutOfRange},
        // An offset that carries the instant past the four-digit years.
        {"9999-12-31T23:59:59-00:01", DateTimeError::OutOfRange},
        {"0000-01-01T00:00:00+00:01", DateTimeError::OutOfRange},
    };
    for (const auto& [input, error] : cases) {
        EXPECT_EQ(outcome(input), "error: " + std::string(to_string(error))) << input;
    }
}

// Fraction digits grow in steps of three: 500 ms gives .500, 1001 µs needs six digits as .001001,
// and 999999999 ns needs nine, while a whole second has none. format_utc_text uses the same
// digits, but a space in place of T and " UTC" in place of Z.
TEST(DateTimeFormat, FractionDigitsAreTheFewestOfThreeSixOrNine) {
    const auto base = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;
    EXPECT_EQ(format_rfc3339(base), "2024-05-01T10:00:00Z");
    EXPECT_EQ(format_rfc3339(base + 500ms), "2024-05-01T10:00:00.500Z");
    EXPECT_EQ(format_rfc3339(base + 1001us), "2024-05-01T10:00:00.001001Z");
    EXPECT_EQ(format_rfc3339(base + 999999999ns), "2024-05-01T10:00:00.999999999Z");
    EXPECT_EQ(format_utc_text(base), "2024-05-01 10:00:00 UTC");
    EXPECT_EQ(format_utc_text(base + 20ms), "2024-05-01 10:00:00.020 UTC");
    EXPECT_EQ(format_utc_text(base + 1001us), "2024-05-01 10:00:00.001001 UTC");
    // One nanosecond before the epoch is the last nanosecond of 1969, so the fraction counts
    // forward from the earlier second.
    EXPECT_EQ(format_rfc3339(DateTime{-1ns}), "1969-12-31T23:59:59.999999999Z");
    // The two ends of a nanosecond time point, which the parser also accepts as ordinary input.
    EXPECT_EQ(format_rfc3339(DateTime{std::chrono::sys_time<std::chrono::nanoseconds>::min()}),
              "1677-09-21T00:12:43.145224192Z");
    EXPECT_EQ(format_rfc3339(DateTime{std::chrono::sys_time<std::chrono::nanoseconds>::max()}),
              "2262-04-11T23:47:16.854775807Z");
    const DateTime leap = *parse_rfc3339("2016-12-31T23:59:60.000001Z");
    EXPECT_TRUE(leap.is_leap_second());
    EXPECT_EQ(format_utc_text(leap), "2016-12-31 23:59:60.000001 UTC");
    // Years a hand-built value may hold beyond four digits keep their sign.
    EXPECT_EQ(format_rfc3339(DateTime{std::chrono::sys_days{std::chrono::year{10000} / 1 / 1}}),
              "+10000-01-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(DateTime{std::chrono::sys_days{std::chrono::year{-1} / 12 / 31}}),
              "-0001-12-31T00:00:00Z");
}

// Second 60 sorts after every instant of 23:59:59 and before the next midnight, and fractions of
// the leap second keep their own order.
TEST(DateTimeOrder, LeapSecondSitsBetweenItsNeighbours) {
    const DateTime before = *parse_rfc3339("2016-12-31T23:59:59.999999999Z");
    const DateTime leap = *parse_rfc3339("2016-12-31T23:59:60Z");
    const DateTime leap_late = *parse_rfc3339("2016-12-31T23:59:60.5Z");
    const DateTime after = *parse_rfc3339("2017-01-01T00:00:00Z");
    EXPECT_LT(before, leap);
    EXPECT_LT(leap, leap_late);
    EXPECT_LT(leap_late, after);
    EXPECT_NE(leap, after);
    // to_sys_seconds maps the leap second onto 23:59:59, the 86399th second after midnight,
    // because a system-clock time point has no second 60.
    EXPECT_EQ(leap.to_sys_seconds(), std::chrono::sys_days{std::chrono::year{2016} / 12 / 31} + 86399s);
}

TEST(DateTimeBuild, FromSystemClockTimePoints) {
    using namespace std::chrono;
    const sys_days day = year{2024} / 5 / 1;
    EXPECT_EQ(format_rfc3339(DateTime{day}), "2024-05-01T00:00:00Z");
    EXPECT_EQ(format_rfc3339(DateTime{day + 10h + 1500us}), "2024-05-01T10:00:00.001500Z");
    // Subtracting 1 ms from midnight lands on the previous day at .999.
    EXPECT_EQ(format_rfc3339(DateTime{day - 1ms}), "2024-04-30T23:59:59.999Z");
    const DateTime now = DateTime::now();
    // now() is read before the system clock, so it may not be later than that reading.
    EXPECT_LE(now, DateTime{system_clock::now()});
}

}  // namespace
}  // namespace datetime_test
}  // namespace vandrel::common
