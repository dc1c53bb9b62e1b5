#pragma once

// TOML text of parsed settings, written without C++ streams: toml++ writes only to streams, and a stream
// would bring the whole C++ locale machinery into the daemon for the sake of two rare paths.

#include "toml.hpp"

#include <string>
#include <string_view>

namespace vandrel::daemon {

// A TOML basic string: quoted, with quotes, backslashes and control characters escaped.
std::string toml_basic_string(std::string_view text);

// "1979-05-27", "07:32:00.999", "1979-05-27T07:32:00-07:00": the forms toml++ prints.
std::string toml_text(const toml::date& date);
std::string toml_text(const toml::time& time);
std::string toml_text(const toml::date_time& date_time);

// A document that loads back as `table`: one line per top-level key, tables and arrays written inline.
std::string toml_document(const toml::table& table);

}  // namespace vandrel::daemon
