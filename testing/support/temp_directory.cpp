/*
 * Makes a unique directory with mkdtemp and removes it recursively on destruction. write and
 * read_file handle whole files in binary mode.
 */
#include "temp_directory.hpp"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vandrel::testing {

TempDir::TempDir(std::string_view prefix) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp replaces the six X characters in place in the string's buffer, so pattern then holds
    // the final name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary directory " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // A test may have taken the permissions away to provoke a failure.
    std::error_code ec;
    // Errors go to ec, so failures are not thrown from the destructor, for example when the
    // directory is already gone.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file. A file that cannot be opened reads as empty.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vandrel::testing
