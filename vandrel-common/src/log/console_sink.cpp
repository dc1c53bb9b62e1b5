#include "log/console_sink.hpp"

#include <fmt/chrono.h>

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

}  // namespace

std::string format_console_line(const Record& record, std::chrono::system_clock::time_point time,
                                bool colour) {
    auto whole = std::chrono::floor<std::chrono::seconds>(time);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time - whole).count();
    auto stamp = fmt::format("{:%FT%T}.{:06}Z", whole, micros);
    auto level = static_cast<std::size_t>(record.level);
    std::string line;
    if (colour) {
        line = fmt::format("{}{}{} {}{}{} {}{}:{} {}", kDim, stamp, kReset, kLevelColours[level],
                           kLevelNames[level], kReset, kDim, record.target, kReset, record.message);
        for (const auto& field : record.fields) {
            fmt::format_to(std::back_inserter(line), " {}{}{}{}={}{}", kItalic, field.name, kReset, kDim,
                           kReset, field.value);
        }
    } else {
        line = fmt::format("{} {} {}: {}", stamp, kLevelNames[level], record.target, record.message);
        for (const auto& field : record.fields) {
            fmt::format_to(std::back_inserter(line), " {}={}", field.name, field.value);
        }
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
