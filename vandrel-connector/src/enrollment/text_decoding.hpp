#pragma once

// Bytes from outside turned into text: the strict UTF-8 check of a token's payload, with the validator's
// description of the first fault, and the lossy decoding of a reply body by its charset.

#include <optional>
#include <string>
#include <string_view>

namespace vandrel::daemon::enrollment {

// None for valid UTF-8; else "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}".
std::optional<std::string> utf8_fault(std::string_view bytes);

// Every malformed sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Decodes by the charset that a Content-Type field names (UTF-8, UTF-16, the Latin-1 family); UTF-8 when
// it names none or one without a decoder.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace vandrel::daemon::enrollment
