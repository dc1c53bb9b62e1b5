#pragma once

// What the device tells about itself in configuration files: the nymea server's UUID in nymead's
// configuration, and the enrollment API that belongs to the Mender server in Mender's configuration.

#include "enrollment/errors.hpp"
#include "json/codec.hpp"

#include <boost/system/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::daemon::enrollment {

inline constexpr std::string_view kNymeadConfPath = "/etc/nymea/nymead.conf";
inline constexpr std::string_view kMenderConfPath = "/etc/mender/mender.conf";

struct MenderServer {
    std::string server_url;
};

struct MenderConfig {
    std::vector<MenderServer> servers;
};

// The value of the first non-empty "uuid=" line of the "[nymead]" section, braces removed.
std::optional<std::string> nymea_server_uuid_from_text(std::string_view text);

boost::system::result<std::string, DeviceInfoError> read_nymea_server_uuid(const std::filesystem::path& path);

// The API base URL for Mender's configuration text, read from `path`.
boost::system::result<std::string, DeviceInfoError> api_url_from_mender_config(
    std::string_view text, const std::filesystem::path& path);

boost::system::result<std::string, DeviceInfoError> derive_enrollment_api_url(
    const std::filesystem::path& path);

}  // namespace vandrel::daemon::enrollment

template <>
struct vandrel::json::RecordDesc<vandrel::daemon::enrollment::MenderServer> {
    using T = vandrel::daemon::enrollment::MenderServer;
    static constexpr std::string_view name = "MenderServer";
    static constexpr auto fields = std::make_tuple(field("ServerURL", &T::server_url));
};

template <>
struct vandrel::json::RecordDesc<vandrel::daemon::enrollment::MenderConfig> {
    using T = vandrel::daemon::enrollment::MenderConfig;
    static constexpr std::string_view name = "MenderConfig";
    static constexpr auto fields = std::make_tuple(field("Servers", &T::servers));
};
