#include "model/datetime.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace vandrel::common {

namespace {

using std::chrono::days;
using std::chrono::nanoseconds;

// Walks the text. The first step that does not find what it expects records why; every later
// step then does nothing, so a parse reads as the plain sequence of its parts.
class Scanner {
  public:
    explicit Scanner(std::string_view text) : text_(text) {}

    const std::optional<DateTimeError>& error() const { return error_; }
    bool at_end() const { return pos_ >= text_.size(); }

    void fail(DateTimeError e) {
        if (!error_)
            error_ = e;
    }

    // Exactly `width` decimal digits.
    int digits(int width) {
        int value = 0;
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
        if (error_ || text_.size() - pos_ < word.size())
            return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            char c = text_[pos_ + i];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != word[i])
                return false;
        }
        pos_ += word.size();
        return true;
    }

    // One digit or more; digits past the ninth are below a nanosecond and dropped.
    std::int64_t nanos() {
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

    void fail_here() { fail(at_end() ? DateTimeError::TooShort : DateTimeError::Invalid); }

  private:
    bool digit_here() const { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::optional<DateTimeError> error_;
};

// Offset east of UTC in seconds.
std::int64_t read_offset(Scanner& s) {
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
    return sign * (hours * 3600 + minutes * 60);
}

void append_fraction(std::string& out, std::int64_t ns) {
    if (ns == 0)
        return;
    if (ns % 1000000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:03}", ns / 1000000);
    } else if (ns % 1000 == 0) {
        fmt::format_to(std::back_inserter(out), ".{:06}", ns / 1000);
    } else {
        fmt::format_to(std::back_inserter(out), ".{:09}", ns);
    }
}

std::string format_with(DateTime t, char separator, std::string_view zone) {
    // Split off the fraction in plain integers: near the ends of the range, rounding down to
    // the second or the day in nanoseconds would overflow.
    std::int64_t whole = t.time_since_epoch().count() / 1000000000;
    std::int64_t fraction = t.time_since_epoch().count() % 1000000000;
    if (fraction < 0) {
        fraction += 1000000000;
        whole -= 1;
    }
    const std::chrono::sys_seconds at{std::chrono::seconds{whole}};
    const auto day = std::chrono::floor<days>(at);
    const std::chrono::year_month_day ymd{day};
    const std::chrono::hh_mm_ss<std::chrono::seconds> hms{at - day};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), separator,
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
    append_fraction(out, fraction);
    out += zone;
    return out;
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
    return "input contains invalid characters";
}

void throw_exception_from_error(DateTimeError e, const boost::source_location&) {
    throw std::runtime_error(std::string(to_string(e)));
}

boost::system::result<DateTime, DateTimeError> parse_rfc3339(std::string_view text) {
    Scanner s(text);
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
    if (!s.error() && !s.at_end())
        s.fail(DateTimeError::TooLong);
    if (s.error())
        return *s.error();

    const std::chrono::year_month_day ymd{std::chrono::year{year},
                                          std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}};
    if (!ymd.ok() || hour > 23 || minute > 59 || second > 60)
        return DateTimeError::OutOfRange;

    // Whole seconds first: the years 0000 to 9999 fit easily, their nanoseconds do not.
    std::int64_t seconds = std::int64_t{std::chrono::sys_days{ymd}.time_since_epoch().count()} * 86400 +
                           hour * 3600 + minute * 60 + second - offset;
    // Borrow a second for a negative instant, so the earliest representable one does not
    // overflow on the way.
    if (seconds < 0 && ns > 0) {
        seconds += 1;
        ns -= 1000000000;
    }
    std::int64_t total = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000000000}, &total) ||
        __builtin_add_overflow(total, ns, &total)) {
        return DateTimeError::OutOfRange;
    }
    return DateTime{nanoseconds{total}};
}

std::string format_rfc3339(DateTime t) {
    return format_with(t, 'T', "Z");
}

std::string format_utc_text(DateTime t) {
    return format_with(t, ' ', " UTC");
}

}  // namespace vandrel::common
