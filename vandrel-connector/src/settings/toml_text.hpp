#pragma once

// TOML text of parsed settings, written without C++ streams: toml++ writes only to streams, and a stream
// would bring the whole C++ locale machinery into the daemon for the sake of two rare paths.

#include "settings/toml.hpp"

#include <string>
#include <string_view>

namespace vandrel::daemon {

// A TOML basic string: quoted, with quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view text);

// "1979-05-27", "07:32:00.999", "1979-05-27T07:32:00-07:00": the forms toml++ prints.
std::string toml_text(const toml::date& date);
std::string toml_text(const toml::time& time);
std::string toml_text(const toml::date_time& date_time);

// toml++'s description of a syntax error without the settings text it shows, which may be part of a
// password or token written without quotes ("'123456789012345678901' is not representable in 64 bits",
// "saw 'x'", "saw 65"): from the first quote that is not one of toml++'s own words after "expected" or "or"
// up to the last quote, and a number after "saw", the text becomes "<redacted>".
std::string toml_error_description(std::string_view description);

// A document that loads back as `table`: one line per top-level key, tables and arrays written inline.
std::string toml_document(const toml::table& table);

}  // namespace vandrel::daemon
