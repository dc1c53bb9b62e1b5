#include "log/console_sink.hpp"

#include "util/control_escape.hpp"

#include <fmt/format.h>

#include <array>

namespace vandrel::log {

namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

// Indexed by level; names padded to one width so that the targets line up.
constexpr std::array<std::string_view, 5> kLevelNames = {"ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 5> kLevelColours = {"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m",
                                                           "\x1b[35m"};

// fmt formats a `system_clock` time in the process's local zone; the calendar is worked out
// here so that the stamp is UTC, as its "Z" says, whatever TZ holds.
std::string utc_stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto micros = floor<microseconds>(time);
    auto day = floor<days>(micros);
    year_month_day date{day};
    hh_mm_ss clock{micros - day};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

}  // namespace

std::string format_console_line(const Record& record, std::chrono::system_clock::time_point time,
                                bool colour) {
    // Messages and field values carry peers' texts (a reply body, a topic, a challenge): their control
    // characters are escaped so that they can neither forge a line nor steer the terminal. The sink's own
    // colour escapes are added around them.
    auto stamp = utc_stamp(time);
    auto level = static_cast<std::size_t>(record.level);
    std::string line;
    if (colour) {
        line = fmt::format("{}{}{} {}{}{} {}{}:{} ", kDim, stamp, kReset, kLevelColours[level],
                           kLevelNames[level], kReset, kDim, record.target, kReset);
    } else {
        line = fmt::format("{} {} {}: ", stamp, kLevelNames[level], record.target);
    }
    util::append_escaping_controls(line, record.message);
    for (const auto& field : record.fields) {
        if (colour) {
            fmt::format_to(std::back_inserter(line), " {}{}{}{}={}", kItalic, field.name, kReset, kDim,
                           kReset);
        } else {
            fmt::format_to(std::back_inserter(line), " {}=", field.name);
        }
        util::append_escaping_controls(line, field.value);
    }
    line.push_back('\n');
    return line;
}

void ConsoleSink::write(const Record& record) {
    auto line = format_console_line(record, std::chrono::system_clock::now(), colour_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

}  // namespace vandrel::log
