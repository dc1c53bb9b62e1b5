#pragma once

// Which settings file the loader reads and the credentials write-back rewrites. Both ask
// this one place, so that the credentials written after an enrollment are found on the next
// start; a write-back into a file the loader never reads makes every start enroll again,
// which the cloud refuses once the first password was handed out.

#include <filesystem>
#include <optional>
#include <string>

namespace vandrel::daemon {

struct SettingsLocations {
    // The packaged daemon's settings, where enrollment stores the credentials.
    std::filesystem::path system = "/etc/nymea/vandrelconnector/Settings.toml";
    // Beside the working directory, as development runs and hand-made set-ups use it.
    std::filesystem::path local = "Settings.toml";
};

struct SettingsFile {
    // The file the loader reads; absent when there is none to read.
    std::optional<std::filesystem::path> read;
    // The file the write-back rewrites so that the loader reads it next time; absent when
    // no such file can be named (an existing file of another extension than ".toml").
    std::optional<std::filesystem::path> write;
};

// With a command-line path P: P itself when it is a file (read only when its extension is
// "toml"), else P with ".toml" appended when that is a file; when neither exists the
// write-back creates P if it ends in ".toml", else P plus ".toml".
//
// Without one: the system file when it exists, else the local file when it exists, else
// nothing to read and the system file to create. The system file comes first because the
// daemon runs as a service whose working directory holds no settings; the local file stays
// usable for runs from a development tree, and a write-back goes to whichever file was read.
SettingsFile locate_settings_file(const std::optional<std::string>& config_path,
                                  const SettingsLocations& locations = {});

}  // namespace vandrel::daemon
