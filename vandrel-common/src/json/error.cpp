#include "json/error.hpp"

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
        char c = text[i];
        auto u = static_cast<unsigned char>(c);
        // The C1 controls (U+0080 to U+009F) are escaped like the C0 ones: a raw NEL or CSI
        // would break or steer a log line.
        if (u == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace vandrel::json
