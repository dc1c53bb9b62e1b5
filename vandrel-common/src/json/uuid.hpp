#pragma once

#include "json/error.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::json {

using Uuid = boost::uuids::uuid;

// Reads the simple (32 digits), hyphenated, braced and "urn:uuid:" forms, digits in either
// case. The error's text is "UUID parsing failed: " and the reason.
Result<Uuid> parse_uuid(std::string_view text);
inline constexpr std::size_t kUuidTextLength = 36;
// Lower-case hyphenated, 36 characters.
void format_uuid(char (&out)[kUuidTextLength], const Uuid& uuid);
std::string uuid_to_string(const Uuid& uuid);
void append_uuid(std::string& out, const Uuid& uuid);

}  // namespace vandrel::json
