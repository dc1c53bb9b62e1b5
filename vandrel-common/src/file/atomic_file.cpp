#include "file/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vandrel::file {

namespace {

// mkstemp's replacement for "XXXXXX": six of [A-Za-z0-9].
constexpr std::size_t kRandomPart = 6;

std::error_code last_os_error() {
    return {errno, std::system_category()};
}

bool is_random_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::error_code write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return last_os_error();
        }
        if (written == 0) {
            return std::make_error_code(std::errc::no_space_on_device);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// A new temporary file beside the target, mode 0600 (mkostemp's), locked for as long as its
// descriptor is open: the lock tells the removal of stale temporaries that a writer still
// works on it. The lock is taken after the file exists, so a removal by another writer may
// come in between; the file is then made again.
boost::system::result<int, std::error_code> create_temporary(std::string& name, const std::string& pattern) {
    constexpr int kAttempts = 8;
    for (int attempt = 1;; ++attempt) {
        name = pattern;
        const int fd = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0) {
            return last_os_error();
        }
        // A file system without flock leaves the file unlocked: written all the same.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct ::stat status {};
        if (attempt < kAttempts && ::fstat(fd, &status) == 0 && status.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        return fd;
    }
}

// Removes the entry `name` of the directory `dir` when it is a regular file that no writer
// holds. The file is checked through a descriptor of its own and removed only while locked
// through it and still under that name, so that neither a live writer's file nor anything put
// under the name meanwhile goes.
void remove_if_stale(int dir, const char* name) {
    struct ::stat named {};
    if (::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
        return;
    }
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct ::stat held {};
    if (::fstat(fd, &held) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct ::stat still {};
        if (::fstatat(dir, name, &still, AT_SYMLINK_NOFOLLOW) == 0 && still.st_dev == held.st_dev &&
            still.st_ino == held.st_ino) {
            ::unlinkat(dir, name, 0);
        }
    }
    ::close(fd);
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view target_name) {
    if (target_name.empty() || name.size() != target_name.size() + 2 + kRandomPart || name.front() != '.' ||
        name.substr(1, target_name.size()) != target_name || name[1 + target_name.size()] != '.') {
        return false;
    }
    for (char c : name.substr(name.size() - kRandomPart)) {
        if (!is_random_character(c)) {
            return false;
        }
    }
    return true;
}

void remove_stale_temporaries(const std::filesystem::path& path) {
    const auto directory = path.parent_path();
    const std::string target = path.filename().string();
    DIR* entries = ::opendir(directory.empty() ? "." : directory.c_str());
    if (entries == nullptr) {
        return;
    }
    const int dir = ::dirfd(entries);
    while (const ::dirent* entry = ::readdir(entries)) {
        if (is_temporary_name(entry->d_name, target)) {
            remove_if_stale(dir, entry->d_name);
        }
    }
    ::closedir(entries);
}

void sync_directory(const std::filesystem::path& directory) {
    const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

boost::system::result<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::string_view content, const std::function<void()>& before_rename) {
    // Before the write, so that a full disk gets back what killed writes took.
    remove_stale_temporaries(path);

    const auto directory = path.parent_path();
    std::string temp;
    auto created =
        create_temporary(temp, (directory / ("." + path.filename().string() + ".XXXXXX")).string());
    if (!created) {
        return created.error();
    }
    const int fd = *created;
    auto fail = [&](std::error_code error) {
        ::unlink(temp.c_str());
        ::close(fd);
        return error;
    };
    if (auto error = write_all(fd, content)) {
        return fail(error);
    }
    if (::fsync(fd) != 0) {
        return fail(last_os_error());
    }
    if (before_rename) {
        before_rename();
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        return fail(last_os_error());
    }
    // Closed only now, to hold the lock up to the rename. After a successful fsync a close has
    // nothing left to report.
    ::close(fd);
    sync_directory(directory);
    return {};
}

}  // namespace vandrel::file
