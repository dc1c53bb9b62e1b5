#pragma once

// Reading a whole file as UTF-8 text, for the files the daemon reads in one piece (settings, the
// serial number, the things snapshot, nymead's and Mender's configurations).

#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <system_error>

namespace vandrel::file {

enum class TextFileErrc {
    InvalidUtf8 = 1,
};
const std::error_category& text_file_category();
inline std::error_code make_error_code(TextFileErrc e) {
    return {static_cast<int>(e), text_file_category()};
}

// The whole file as it is, or the system's error. Plain reads rather than a file stream: a stream would
// link the C++ library's locale machinery into the program, a quarter of a megabyte of resident code.
boost::system::result<std::string, std::error_code> read_file(const std::filesystem::path& path);

// The whole file, or the system's error, or `TextFileErrc::InvalidUtf8` ("stream did not contain
// valid UTF-8") when the content is not UTF-8.
boost::system::result<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path);

}  // namespace vandrel::file

template <>
struct std::is_error_code_enum<vandrel::file::TextFileErrc> : std::true_type {};
