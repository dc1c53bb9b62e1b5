#pragma once

// Text checks shared by the settings loader and the credentials write-back: both read files
// and environment values that must be UTF-8 and trim white space in the Unicode sense. The
// UTF-8 check and the file reading are the common ones.

#include "file/text_file.hpp"
#include "text/utf8.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace vandrel::daemon {

using vandrel::text::is_utf8;

// Cuts Unicode white space (not only ASCII) from both ends; the text must be UTF-8.
std::string_view trim_unicode(std::string_view text);

// Debug form of bytes that may not be UTF-8: in double quotes, with quotes, backslashes
// and control characters escaped and every byte of an invalid sequence as \xNN.
std::string debug_quoted_bytes(std::string_view bytes);

// Failures of the daemon's own file handling, next to the operating system's errors.
enum class FileErrc {
    // A settings file that the loader would not read (its name does not end in ".toml").
    NotTomlFile = 1,
    // A settings file that the loader refuses, so nothing can be added to it safely.
    InvalidToml,
    // A new settings text that would not give the loader the credentials just written.
    CredentialsNotReadBack,
};
const std::error_category& file_category();
inline std::error_code make_error_code(FileErrc e) {
    return {static_cast<int>(e), file_category()};
}

using vandrel::file::read_utf8_file;

// "No such file or directory (os error 2)" for an operating-system error, else the message.
std::string describe_error(const std::error_code& ec);

}  // namespace vandrel::daemon

template <>
struct std::is_error_code_enum<vandrel::daemon::FileErrc> : std::true_type {};
