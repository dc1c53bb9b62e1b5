#pragma once

// Stores the MQTT credentials of an enrollment in the settings file, so that the next start
// finds them and does not enroll again.

#include "settings/settings_file.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vandrel::daemon {

struct EnrollmentCredentials {
    std::string gateway_id;
    // As made by `enrollment_mqtt_url`.
    std::string mqtt_url;
    std::uint16_t port = 0;
    std::string username;
    std::string password;
};

// The write-back failed; the file is as it was.
struct WriteError {
    std::error_code error;

    // "Failed to write settings file: {}"
    std::string to_string() const;
};

// The new settings text: the old text without the top-level credential keys as TOML reads
// them (or a header when the old text is blank), then the credentials block. The block goes
// before the first table of the old text, if it has one, since keys after a table header
// would belong to that table. Fails with `FileErrc::InvalidToml` when the old text is not
// TOML, and with `FileErrc::CredentialsNotReadBack` when the new text would not give the
// loader these credentials (a `mqtt_url` that is no URL, for one).
boost::system::result<std::string, std::error_code> settings_with_credentials(
    std::string_view old_content, const EnrollmentCredentials& credentials);

// Rewrites the settings file that the loader reads (see `locate_settings_file`). The new
// content replaces the old file in one step (temporary file, fsync, rename) with mode 0600,
// since it holds the password. A file that exists but cannot be read, or is not UTF-8, is
// left alone: rewriting it would lose the user's settings. A settings file that is a symbolic
// link is written through the link (and any chain of links) to its target, which is created
// with its directory when it does not exist yet; the link stays.
boost::system::result<void, WriteError> save_enrollment_credentials(
    const std::optional<std::string>& config_path, const EnrollmentCredentials& credentials,
    const SettingsLocations& locations = {});

}  // namespace vandrel::daemon
