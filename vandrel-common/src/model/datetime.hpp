#pragma once

// Date and time values of the cloud messages: UTC instants with nanosecond resolution,
// exchanged as RFC 3339 text.

#include <boost/system/result.hpp>

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vandrel::common {

// A UTC instant with nanosecond resolution. Unlike a nanosecond time point (which spans only
// 1677 to 2262) it holds every four-digit year, so far dates such as the common "never",
// 9999-12-31T23:59:59Z, are read and written like any other.
//
// A leap second keeps its own place, as RFC 3339 writes it: it is the 59th second of its
// minute with a nanosecond count from 1000000000 up, so it sorts after 23:59:59.999999999 and
// before the next minute, and it is written back as second 60.
class DateTime {
  public:
    static constexpr std::uint32_t kNanosPerSecond = 1000000000;

    constexpr DateTime() = default;

    // Any system-clock time point in whole seconds or a decimal fraction of one down to the
    // nanosecond: the current time, a day plus hours and so on. Plain integer arithmetic, so
    // that even the ends of a nanosecond time point convert without overflow.
    template <class Rep, class Period>
    requires std::is_integral_v<Rep> &&
        (Period::den == 1 || (Period::num == 1 && kNanosPerSecond % Period::den == 0)) constexpr DateTime(
            std::chrono::sys_time<std::chrono::duration<Rep, Period>> t) {
        const auto count = static_cast<std::int64_t>(t.time_since_epoch().count());
        if constexpr (Period::den == 1) {
            seconds_ = count * static_cast<std::int64_t>(Period::num);
        } else {
            constexpr auto per_second = static_cast<std::int64_t>(Period::den);
            std::int64_t whole = count / per_second;
            std::int64_t rest = count % per_second;
            if (rest < 0) {
                rest += per_second;
                whole -= 1;
            }
            seconds_ = whole;
            nanos_ = static_cast<std::uint32_t>(rest * (kNanosPerSecond / per_second));
        }
    }

    // A span since 1970-01-01T00:00:00Z.
    template <class Rep, class Period>
    constexpr explicit DateTime(std::chrono::duration<Rep, Period> since_epoch)
        : DateTime(std::chrono::sys_time<std::chrono::duration<Rep, Period>>{since_epoch}) {}

    static DateTime now() { return DateTime(std::chrono::system_clock::now()); }

    // Seconds since 1970-01-01T00:00:00Z, not counting leap seconds; a leap second counts as
    // the second before it.
    constexpr std::int64_t unix_seconds() const { return seconds_; }
    // Nanoseconds into the second: below 1000000000, or from there up for a leap second.
    constexpr std::uint32_t nanoseconds() const { return nanos_; }
    constexpr bool is_leap_second() const { return nanos_ >= kNanosPerSecond; }

    // The same instant on the system clock; a leap second reads as the second before it.
    constexpr std::chrono::sys_seconds to_sys_seconds() const {
        return std::chrono::sys_seconds{std::chrono::seconds{seconds_}};
    }

    // What the reader builds: `nanos` up to 1999999999 (a leap second) is taken as given.
    static constexpr DateTime from_parts(std::int64_t unix_seconds, std::uint32_t nanos) {
        DateTime t;
        t.seconds_ = unix_seconds;
        t.nanos_ = nanos;
        return t;
    }

    friend constexpr bool operator==(const DateTime&, const DateTime&) = default;
    friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

  private:
    std::int64_t seconds_ = 0;
    std::uint32_t nanos_ = 0;
};

enum class DateTimeError {
    OutOfRange,  // "input is out of range"
    Invalid,     // "input contains invalid characters"
    TooShort,    // "premature end of input"
    TooLong,     // "trailing input"
};

std::string_view to_string(DateTimeError e);

[[noreturn]] void throw_exception_from_error(DateTimeError e, const boost::source_location& loc);

// Reads "2024-05-01T12:00:00.5+02:00": the separator may be "T", "t" or a blank, the offset
// "Z", "z", "UTC" in any case or "+hh:mm"/"-hh:mm"; fraction digits past the ninth are
// dropped. The instant is converted to UTC and must fall within the years 0000 to 9999.
// Second 60 is a leap second and stays one.
boost::system::result<DateTime, DateTimeError> parse_rfc3339(std::string_view text);

// Room for the longest text of the two forms below, a year beyond four digits included.
inline constexpr std::size_t kDateTimeTextCapacity = 48;

// "2024-05-01T10:00:00Z", with ".500", ".000001" or ".000000001" style fractions: no fraction
// for whole seconds, else 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
// Writes into `out` without allocating and returns the length.
std::size_t format_rfc3339(char (&out)[kDateTimeTextCapacity], DateTime t);
std::string format_rfc3339(DateTime t);
void append_rfc3339(std::string& out, DateTime t);

// "2024-05-01 10:00:00 UTC" (fraction as above): the form shown to people and handed to nymead.
std::string format_utc_text(DateTime t);

}  // namespace vandrel::common
