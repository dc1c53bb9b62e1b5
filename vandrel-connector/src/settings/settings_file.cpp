/*
 * Decides which settings file the loader reads and which one the write-back rewrites, from either
 * an optional command-line path or two fixed candidate locations. existing() judges a single
 * candidate, and locate_settings_file tries the candidates in order.
 */
#include "settings/settings_file.hpp"

#include <system_error>

namespace vandrel::daemon {

namespace {

namespace fs = std::filesystem;

bool is_file(const fs::path& path) {
    std::error_code ec;
    // Errors such as a missing directory or a denied permission go into ec and count as "not a
    // file".
    return fs::is_regular_file(path, ec);
}

bool has_toml_extension(const fs::path& path) {
    return path.extension() == ".toml";
}

fs::path with_toml_appended(const fs::path& path) {
    auto appended = path;
    appended += ".toml";
    return appended;
}

// Where one candidate path leads, or absent when it names no existing file.
std::optional<SettingsFile> existing(const fs::path& path) {
    if (is_file(path)) {
        // An existing file with another extension yields neither a read path nor a write path, and
        // "cfg.conf" is then not retried as "cfg.conf.toml".
        if (!has_toml_extension(path)) {
            return SettingsFile{};
        }
        return SettingsFile{path, path};
    }
    // Tried only when the path itself is no file, so "cfg" finds "cfg.toml".
    if (auto appended = with_toml_appended(path); is_file(appended)) {
        return SettingsFile{appended, appended};
    }
    return std::nullopt;
}

}  // namespace

SettingsFile locate_settings_file(const std::optional<std::string>& config_path,
                                  const SettingsLocations& locations) {
    if (config_path) {
        fs::path path(*config_path);
        if (auto found = existing(path)) {
            return *found;
        }
        // There is nothing to read, and write names the file to create: "cfg" gives "cfg.toml",
        // while "cfg.toml" stays as it is.
        return SettingsFile{std::nullopt, has_toml_extension(path) ? path : with_toml_appended(path)};
    }
    for (const auto& candidate : {locations.system, locations.local}) {
        // A candidate counts only when it has something to read, so a candidate with another
        // extension does not stop the search.
        if (auto found = existing(candidate); found && found->read) {
            return *found;
        }
    }
    return SettingsFile{std::nullopt, locations.system};
}

}  // namespace vandrel::daemon
