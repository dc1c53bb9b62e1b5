/*
 * Reads a whole file into a string through plain POSIX reads, and adds a UTF-8 check on top that
 * has its own error category. read_utf8_file calls read_file and replaces a successful result with
 * InvalidUtf8 only when the check fails; system errors pass through unchanged.
 */
#include "file/text_file.hpp"

#include "text/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vandrel::file {

namespace {

class TextFileCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "vandrel.text_file"; }
    std::string message(int code) const override {
        switch (static_cast<TextFileErrc>(code)) {
            case TextFileErrc::InvalidUtf8:
                return "stream did not contain valid UTF-8";
        }
        return "unknown text file error";
    }
};

}  // namespace

const std::error_category& text_file_category() {
    // Built on first use and shared, so every code from make_error_code has the same category
    // object and compares equal by category.
    static const TextFileCategory category;
    return category;
}

boost::system::result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::error_code(errno, std::system_category());
    }
    std::string content;
    // Each pass appends up to 16 KiB, so files of any size are read until read returns 0.
    char buffer[16384];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        // A signal interrupting the read is retried, not reported.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // errno is captured before close, which may overwrite it.
            std::error_code ec(errno, std::system_category());
            ::close(fd);
            return ec;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

boost::system::result<std::string, std::error_code> read_utf8_file(const std::filesystem::path& path) {
    auto content = read_file(path);
    // A failed read is returned as it is; only content that was read is checked.
    if (content && !text::is_utf8(*content)) {
        return make_error_code(TextFileErrc::InvalidUtf8);
    }
    return content;
}

}  // namespace vandrel::file
