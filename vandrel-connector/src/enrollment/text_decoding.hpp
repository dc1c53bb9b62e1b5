#pragma once

// Bytes from outside turned into text: the lossy decoding of a reply body by its charset.

#include <string>
#include <string_view>

namespace vandrel::daemon::enrollment {

// Decodes by the charset that a Content-Type field names (UTF-8, UTF-16, the Latin-1 family); UTF-8 when
// it names none or one without a decoder.
std::string decode_body(std::string_view body, std::string_view content_type);

}  // namespace vandrel::daemon::enrollment
