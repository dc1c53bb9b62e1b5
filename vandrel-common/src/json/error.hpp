#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace vandrel::json {

// Callers that read many values from one buffer must tell "the input ended inside a value"
// (wait for more bytes) apart from every other failure (the bytes are bad).
enum class ErrorCategory { Syntax, Data, Eof };

// A reading or writing error. Errors raised while reading JSON text carry the position where
// the reader stood (line from 1, column = bytes of that line read); errors raised while reading
// an already parsed value carry line 0 and column 0 and print without a position.
struct Error {
    Error() = default;
    Error(std::string message_, std::size_t line_, std::size_t column_, ErrorCategory category_)
        : message(std::move(message_)), line(line_), column(column_), category(category_) {}

    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    ErrorCategory category = ErrorCategory::Data;

    // "message at line L column C", or the message alone without a position.
    std::string to_string() const;
    // Error("message", line: L, column: C)
    std::string debug() const;
    bool is_eof() const { return category == ErrorCategory::Eof; }

    friend bool operator==(const Error&, const Error&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.to_string(); }
};

template <class T>
using Result = boost::system::result<T, Error>;
using Status = boost::system::result<void, Error>;

[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

Error data_error(std::string message);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// The expected part lists the variants in backticks: one alone, two joined by " or ",
// three or more as "one of " and the names joined by ", ".
Error unknown_variant(std::string_view found, const std::string_view* names, std::size_t count);

// The debug form of a text: in double quotes, with quotes and backslashes escaped by a
// backslash and control characters in their visible forms ("\n", "\u{1b}", see
// util/control_escape.hpp).
std::string debug_quoted(std::string_view text);

}  // namespace vandrel::json
