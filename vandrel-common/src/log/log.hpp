#pragma once

// Structured logging shared by every subsystem: each record has a level, a target (the
// module path, e.g. "nymea_connector::client") and named fields. Sinks (console, journal)
// are installed once at start; without them records go nowhere.

#include <fmt/format.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vandrel::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Field {
    std::string_view name;
    std::string value;
};

// A boolean field's value as the records write it.
inline std::string flag(bool value) {
    return value ? "true" : "false";
}

struct Record {
    Level level;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
    // Where the record was written; the journal keeps it, the console leaves it out.
    std::string_view file = {};
    std::uint32_t line = 0;
};

// A format string checked at compile time that also remembers the call site, so that every
// record can name its source file and line without the callers spelling them out.
template <class... Args>
struct BasicFormat {
    template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
    consteval BasicFormat(const S& text_, const char* file_ = __builtin_FILE(),
                          unsigned line_ = __builtin_LINE())
        : text(text_), file(file_), line(line_) {}
    BasicFormat(fmt::basic_runtime<char> text_, const char* file_ = __builtin_FILE(),
                unsigned line_ = __builtin_LINE())
        : text(text_), file(file_), line(line_) {}

    fmt::format_string<Args...> text;
    std::string_view file;
    std::uint32_t line;
};

template <class... Args>
using Format = BasicFormat<std::type_identity_t<Args>...>;

// Hands the record to every installed sink; each sink applies its own filter.
void emit(Record record);
// True when at least one sink would take a record of this level and target, so callers
// can skip formatting expensive messages.
bool enabled(Level level, std::string_view target);

template <class... Args>
void write(Level level, std::string_view target, std::initializer_list<Field> fields, Format<Args...> format,
           Args&&... args) {
    if (!enabled(level, target)) {
        return;
    }
    emit(Record{level, target, fmt::format(format.text, std::forward<Args>(args)...),
                std::vector<Field>(fields), format.file, format.line});
}

template <class... Args>
void error(std::string_view target, Format<Args...> format, Args&&... args) {
    write(Level::Error, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, Format<Args...> format, Args&&... args) {
    write(Level::Warn, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, Format<Args...> format, Args&&... args) {
    write(Level::Info, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, Format<Args...> format, Args&&... args) {
    write(Level::Debug, target, {}, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, Format<Args...> format, Args&&... args) {
    write(Level::Trace, target, {}, format, std::forward<Args>(args)...);
}

}  // namespace vandrel::log
