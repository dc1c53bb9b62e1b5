#pragma once

// Scratch directories and file reading for the tests of code that writes files, and for the peers and
// benchmarks that keep their files in one.

#include <filesystem>
#include <string>
#include <string_view>

namespace vandrel::testing {

// A fresh directory under the temporary directory (TMPDIR when set), its name starting with `prefix`,
// removed with everything in it when the object goes. Throws std::runtime_error when it cannot be made.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "vandrel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Writes `content` to `name` under the directory, making the folders on the way.
    std::filesystem::path write(std::string_view name, std::string_view content) const;

  private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace vandrel::testing
