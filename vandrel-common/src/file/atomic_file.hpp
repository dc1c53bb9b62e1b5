#pragma once

// Replacing a file in one step, for the files the daemon must never lose or leave torn (the
// settings file with the MQTT credentials, the things snapshot).
//
// Guarantees a caller relies on:
// - A reader sees the old file or the new one, never a part, and a failure leaves the old file
//   untouched; once the call returns success the new file survives a power cut.
// - The new file has mode 0600 (both files hold secrets or the things' params).
// - The temporary file lives beside the target, named "." + target name + "." + six characters
//   of mkstemp's alphabet. A writer killed before its rename leaves it behind, possibly with a
//   part of a secret: each write first removes such leftovers of the same target. A temporary
//   file that a live writer still holds (in this process or another) is never removed.

#include <boost/system/result.hpp>

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace vandrel::file {

// Writes `content` to a new temporary file beside `path`, syncs it, renames it over `path` and
// syncs the directory. `path` itself is replaced, not followed when it is a link. Fails with the
// system's error; `before_rename` lets a test stop the process at the worst moment.
boost::system::result<void, std::error_code> write_file_atomically(
    const std::filesystem::path& path, std::string_view content,
    const std::function<void()>& before_rename = {});

// Whether `name` is the name of a temporary file of a write to a file named `target_name`.
bool is_temporary_name(std::string_view name, std::string_view target_name);

// Removes the temporary files that killed writes to `path` left beside it: regular files only,
// and none that a live writer holds. Best effort: what cannot be removed stays for the next time.
void remove_stale_temporaries(const std::filesystem::path& path);

// Makes a new entry, removal or rename in `directory` durable; best effort, since some file
// systems refuse to sync a directory and the entry is in place either way.
void sync_directory(const std::filesystem::path& directory);

}  // namespace vandrel::file
