/*
 * Builds the reader's error values and their printed forms. Every error constructor here goes
 * through data_error, so each error it makes is in the Data category with line and column 0.
 * to_string then prints such an error as its message alone.
 */
#include "json/error.hpp"

#include "util/control_escape.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vandrel::json {

std::string Error::to_string() const {
    if (line == 0) {
        return message;
    }
    return fmt::format("{} at line {} column {}", message, line, column);
}

std::string Error::debug() const {
    return fmt::format("Error({}, line: {}, column: {})", debug_quoted(message), line, column);
}

// Boost's result finds this by argument lookup when value() is taken from a Result holding an
// Error. The source location is dropped, and the message with its position becomes a
// std::runtime_error.
void throw_exception_from_error(const Error& e, const boost::source_location&) {
    throw std::runtime_error(e.to_string());
}

Error data_error(std::string message) {
    return Error{std::move(message), 0, 0, ErrorCategory::Data};
}

Error invalid_type(std::string_view found, std::string_view expected) {
    return data_error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Error invalid_value(std::string_view found, std::string_view expected) {
    return data_error(fmt::format("invalid value: {}, expected {}", found, expected));
}

Error invalid_length(std::size_t length, std::string_view expected) {
    return data_error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(std::string_view key) {
    return data_error(fmt::format("missing field `{}`", key));
}

Error duplicate_field(std::string_view key) {
    return data_error(fmt::format("duplicate field `{}`", key));
}

Error unknown_variant(std::string_view found, const std::string_view* names, std::size_t count) {
    std::string expected;
    // Three names a, b, c give "one of `a`, `b`, `c`"; two give "`a` or `b`".
    if (count == 0) {
        expected = "there are no variants";
    } else if (count == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (count == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) {
                expected += ", ";
            }
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return data_error(fmt::format("unknown variant `{}`, expected {}", found, expected));
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (const auto covered = util::append_control_escape(out, text, i); covered > 0) {
            // The helper reports how many input bytes its escape stood for; the loop's own
            // increment adds the last one.
            i += covered - 1;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace vandrel::json
