#pragma once

// Date and time values of the cloud messages: UTC instants with nanosecond resolution,
// exchanged as RFC 3339 text.

#include <boost/system/result.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace vandrel::common {

// Spans 1677-09-21 to 2262-04-11 (nanoseconds in 64 bits); a text outside is refused when read.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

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
// dropped. The instant is converted to UTC. A leap second (second 60) counts as the first
// second of the next minute, since a UTC time point has no room for it.
boost::system::result<DateTime, DateTimeError> parse_rfc3339(std::string_view text);

// "2024-05-01T10:00:00Z", with ".500", ".000001" or ".000000001" style fractions: no fraction
// for whole seconds, else 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
std::string format_rfc3339(DateTime t);

// "2024-05-01 10:00:00 UTC" (fraction as above): the form shown to people and handed to nymead.
std::string format_utc_text(DateTime t);

}  // namespace vandrel::common
