/*
 * Reads and writes RFC 3339 instants. parse_rfc3339 drives a Scanner through the fixed layout of
 * date, separator, time, optional fraction and offset. It then range-checks the fields, turns the
 * civil date into days since 1970 and subtracts the offset to reach UTC seconds. format_with goes
 * the other way: it splits seconds into days and time of day, turns the days back into a civil
 * date and writes digits into the caller's fixed buffer through TextOut. The three public
 * formatters differ only in separator and zone suffix. A leap second travels as a nanosecond count
 * of one second or more and is written back as second 60.
 */
#include "model/datetime.hpp"

#include "util/ascii.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace vandrel::common {

namespace {

// Walks the text. The first step that does not find what it expects records why; every later
// step then does nothing, so a parse reads as the plain sequence of its parts.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    const std::optional<DateTimeError>& error() const { return error_; }
    bool at_end() const { return pos_ >= text_.size(); }

    // Only the first failure is kept, so the error reported is the one nearest the start of the
    // text.
    void fail(DateTimeError e) {
        if (!error_)
            error_ = e;
    }

    // Exactly `width` decimal digits.
    int digits(int width) {
        int value = 0;
        // After a failure this returns 0 without reading. Callers never use that 0, because
        // parse_rfc3339 checks error() before it looks at any field.
        for (int i = 0; i < width && !error_; ++i) {
            if (!digit_here()) {
                fail_here();
                return 0;
            }
            value = value * 10 + (text_[pos_++] - '0');
        }
        return value;
    }

    bool accept(char c) {
        if (error_ || at_end() || text_[pos_] != c)
            return false;
        ++pos_;
        return true;
    }

    void expect(char c) {
        if (!accept(c))
            fail_here();
    }

    // One of the bytes, or a failure.
    void expect_one_of(std::string_view set) {
        if (error_)
            return;
        if (!at_end() && set.find(text_[pos_]) != std::string_view::npos) {
            ++pos_;
            return;
        }
        fail_here();
    }

    bool accept_word_ignoring_case(std::string_view word) {
        // substr clamps at the end of the text, so a shorter remainder compares unequal and the
        // offset falls through to the sign checks.
        if (error_ || !util::equals_ignoring_ascii_case(text_.substr(pos_, word.size()), word))
            return false;
        pos_ += word.size();
        return true;
    }

    // One digit or more; digits past the ninth are below a nanosecond and dropped.
    std::int64_t nanos() {
        // At least one digit is required. For example, ".5" reads 5 and is padded to 500000000,
        // and ".1234567891" keeps 123456789.
        if (!error_ && !digit_here())
            fail_here();
        std::int64_t value = 0;
        int count = 0;
        for (; !error_ && digit_here(); ++pos_) {
            if (count < 9) {
                value = value * 10 + (text_[pos_] - '0');
                ++count;
            }
        }
        for (; count < 9; ++count)
            value *= 10;
        return value;
    }

    // Running out of text gives TooShort and a wrong byte gives Invalid. So "2024-05" fails as
    // TooShort, while "2024/05" fails as Invalid.
    void fail_here() { fail(at_end() ? DateTimeError::TooShort : DateTimeError::Invalid); }

  private:
    bool digit_here() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::optional<DateTimeError> error_;
};

// Offset east of UTC in seconds.
std::int64_t read_offset(Scanner& s) {
    // Without "utc", "Z" or "z" a sign is required. When neither '-' nor '+' is present,
    // expect('+') records the failure.
    if (s.accept_word_ignoring_case("utc") || s.accept('Z') || s.accept('z'))
        return 0;
    int sign = 1;
    if (s.accept('-')) {
        sign = -1;
    } else {
        s.expect('+');
    }
    const int hours = s.digits(2);
    s.expect(':');
    const int minutes = s.digits(2);
    if (hours > 23 || minutes > 59)
        s.fail(DateTimeError::OutOfRange);
    // For example, "-05:30" gives -(5*3600 + 30*60) = -19800. After a failure the value is unused.
    return sign * (hours * 3600 + minutes * 60);
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms),
// in plain 64-bit integers so that no year overflows on the way.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Treats January and February as months 11 and 12 of the previous year, so a leap day falls at
    // the end of that shifted year.
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year. March 1 gives 0, and February 29 gives (153*11+2)/5 + 29 - 1 =
    // 365.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Worked check: 1970-01-01 gives y=1969, era=4, yoe=369, doy=306, doe=135080. Then 4*146097 +
    // 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // The month from the shifted year is mapped back, and January and February move to the
    // following calendar year.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap_year(int y) {
    return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
}

constexpr unsigned days_in_month(int y, int m) {
    constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// The instants a four-digit year can name.
constexpr std::int64_t kFirstSecond = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t kLastSecond = days_from_civil(9999, 12, 31) * 86400 + 86399;

class TextOut {
  public:
    explicit TextOut(char* out) : out_(out) {}
    // No bounds check is made. kDateTimeTextCapacity must cover the longest text format_with can
    // produce.
    void put(char c) { out_[len_++] = c; }
    void put(std::string_view s) {
        for (char c : s)
            put(c);
    }
    // `value` in at least `width` decimal digits.
    void digits(std::uint64_t value, int width) {
        char buf[20];
        int n = 0;
        do {
            buf[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        for (int i = n; i < width; ++i)
            put('0');
        while (n > 0)
            put(buf[--n]);
    }
    std::size_t size() const { return len_; }

  private:
    char* out_;
    std::size_t len_ = 0;
};

std::size_t format_with(char (&buf)[kDateTimeTextCapacity], DateTime t, char separator,
                        std::string_view zone) {
    const std::int64_t secs = t.unix_seconds();
    std::int64_t days = secs / 86400;
    std::int64_t in_day = secs % 86400;
    // C++ division truncates toward zero, so negative seconds are floored here. For example, -1
    // becomes day -1 at second 86399, which is 1969-12-31 23:59:59.
    if (in_day < 0) {
        in_day += 86400;
        days -= 1;
    }
    const CivilDate date = civil_from_days(days);
    TextOut out(buf);
    if (date.year < 0) {
        out.put('-');
        out.digits(static_cast<std::uint64_t>(-date.year), 4);
    } else {
        // Years past 9999 take a sign, as ISO 8601 writes expanded years; only a value built
        // by hand can hold one, the reader never makes it.
        if (date.year > 9999)
            out.put('+');
        out.digits(static_cast<std::uint64_t>(date.year), 4);
    }
    out.put('-');
    out.digits(date.month, 2);
    out.put('-');
    out.digits(date.day, 2);
    out.put(separator);
    std::uint32_t ns = t.nanoseconds();
    std::int64_t second = in_day % 60;
    // A leap second is stored as second 59 with nanos of at least 1000000000. For example,
    // 1500000000 becomes second 60 with 500000000 left, which is written as ":60.500".
    if (t.is_leap_second()) {
        ns -= DateTime::kNanosPerSecond;
        second += 1;
    }
    out.digits(static_cast<std::uint64_t>(in_day / 3600), 2);
    out.put(':');
    out.digits(static_cast<std::uint64_t>(in_day / 60 % 60), 2);
    out.put(':');
    out.digits(static_cast<std::uint64_t>(second), 2);
    if (ns != 0) {
        out.put('.');
        // Picks the shortest exact fraction: 500000000 writes ".500", 1000 writes ".000001" and 1
        // writes ".000000001".
        if (ns % 1000000 == 0) {
            out.digits(ns / 1000000, 3);
        } else if (ns % 1000 == 0) {
            out.digits(ns / 1000, 6);
        } else {
            out.digits(ns, 9);
        }
    }
    out.put(zone);
    return out.size();
}

}  // namespace

std::string_view to_string(DateTimeError e) {
    switch (e) {
        case DateTimeError::OutOfRange:
            return "input is out of range";
        case DateTimeError::Invalid:
            return "input contains invalid characters";
        case DateTimeError::TooShort:
            return "premature end of input";
        case DateTimeError::TooLong:
            return "trailing input";
    }
    // Reached only for a value outside the four enumerators.
    return "input contains invalid characters";
}

// boost::system::result calls this through argument-dependent lookup when value() is taken from an
// error. The source location is ignored.
void throw_exception_from_error(DateTimeError e, const boost::source_location&) {
    throw std::runtime_error(std::string(to_string(e)));
}

boost::system::result<DateTime, DateTimeError> parse_rfc3339(std::string_view text) {
    Scanner s(text);
    // Every step runs even after a failure. Steps after the first failure do nothing, and the
    // fields they return are discarded at the error check below.
    const int year = s.digits(4);
    s.expect('-');
    const int month = s.digits(2);
    s.expect('-');
    const int day = s.digits(2);
    s.expect_one_of("Tt ");
    const int hour = s.digits(2);
    s.expect(':');
    const int minute = s.digits(2);
    s.expect(':');
    const int second = s.digits(2);
    std::int64_t ns = s.accept('.') ? s.nanos() : 0;
    const std::int64_t offset = read_offset(s);
    // Trailing text is reported only when everything before it parsed.
    if (!s.error() && !s.at_end())
        s.fail(DateTimeError::TooLong);
    if (s.error())
        return *s.error();

    // Day limits follow the calendar: "2023-02-29" is OutOfRange, while year 0000 is a leap year
    // here. Second 60 is accepted at any minute.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > days_in_month(year, month) ||
        hour > 23 || minute > 59 || second > 60)
        return DateTimeError::OutOfRange;

    // A leap second is the 59th second with a second's worth of nanoseconds on top.
    const bool leap = second == 60;
    // For example, "2024-05-01T12:00:00+02:00" subtracts 7200 and lands on 10:00:00 UTC. A leap
    // second counts as second 59.
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
        hour * 3600 + minute * 60 + (leap ? 59 : second) - offset;
    // The offset can carry a date in year 0000 or 9999 past the four-digit years.
    if (seconds < kFirstSecond || seconds > kLastSecond)
        return DateTimeError::OutOfRange;
    // Adding a second of nanoseconds marks the leap second, which keeps nanos at or below
    // 1999999999.
    return DateTime::from_parts(seconds,
                                static_cast<std::uint32_t>(ns + (leap ? DateTime::kNanosPerSecond : 0)));
}

std::size_t format_rfc3339(char (&out)[kDateTimeTextCapacity], DateTime t) {
    return format_with(out, t, 'T', "Z");
}

// Both string forms build the text in a stack buffer and copy out only the written length.
std::string format_rfc3339(DateTime t) {
    char buf[kDateTimeTextCapacity];
    return std::string(buf, format_rfc3339(buf, t));
}

void append_rfc3339(std::string& out, DateTime t) {
    char buf[kDateTimeTextCapacity];
    out.append(buf, format_rfc3339(buf, t));
}

std::string format_utc_text(DateTime t) {
    char buf[kDateTimeTextCapacity];
    // Differs from the RFC 3339 form only in the blank separator and the " UTC" suffix.
    return std::string(buf, format_with(buf, t, ' ', " UTC"));
}

}  // namespace vandrel::common
