#pragma once

// The daemon's settings, assembled at every initialisation attempt from four layers:
// defaults (the serial number from its file), the TOML settings file, environment variables
// "VANDRELCONNECTOR__<KEY>" and the command-line options.

#include "settings/cli.hpp"
#include "settings/settings_file.hpp"
#include "settings/url.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::daemon {

struct Configuration {
    boost::asio::ip::tcp::endpoint nymea_addr;
    // Seconds, from 1 to kMaxPollInterval.
    std::uint64_t poll_interval = 0;
    std::string serial_number;
    std::optional<std::string> gateway_id;
    std::optional<Url> mqtt_url;
    std::optional<std::uint16_t> mqtt_port;
    std::optional<std::string> mqtt_username;
    std::optional<std::string> mqtt_password;
    std::optional<std::string> mqtt_client_id;
    std::optional<std::string> enroll_api_url;
    std::optional<std::string> mender_jwt;
    std::optional<std::string> mender_device_uuid;
    std::optional<std::string> hems_server_uuid;
    std::optional<bool> cloud_enabled;
    std::optional<bool> energy_monitoring_enabled;
    std::optional<bool> research_data_enabled;
};

// The periodic refresh divides time by the interval and arms a timer that counts in
// nanoseconds, so 0 and very large intervals are refused when the settings are loaded
// rather than failing later in the run. A year is far beyond any sensible interval.
inline constexpr std::uint64_t kMaxPollInterval = 365ULL * 24 * 60 * 60;

inline constexpr std::string_view kDefaultNymeaAddr = "127.0.0.1:2223";
inline constexpr std::uint64_t kDefaultPollInterval = 900;
inline constexpr std::string_view kSerialNumberFile = "/data/serialnumber";

struct ConfigurationError {
    enum class Kind { ConfigBuilder };
    Kind kind = Kind::ConfigBuilder;
    // The failing layer's message.
    std::string message;

    // "Configuration builder error: {message}"
    std::string to_string() const;
};

[[noreturn]] void throw_exception_from_error(const ConfigurationError& e, const boost::source_location& loc);

using EnvironmentVars = std::vector<std::pair<std::string, std::string>>;

// Every variable of the process environment, name and value as raw bytes.
EnvironmentVars process_environment();

struct ConfigurationSources {
    std::filesystem::path serial_number_file = std::string(kSerialNumberFile);
    SettingsLocations settings;
    // Absent: the process environment at the time of loading.
    std::optional<EnvironmentVars> environment;
};

// Reads the serial number file, the settings file and the environment afresh; keeps nothing
// between calls.
boost::system::result<Configuration, ConfigurationError> load_configuration(
    const CliArgs& args, const ConfigurationSources& sources = {});

}  // namespace vandrel::daemon
