#pragma once

// The settings of the cloud link, taken from the loaded configuration once per run.

#include "configuration.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::daemon {

struct MqttConfig {
    // The broker host ready for name resolution: an IPv6 address without its brackets.
    std::string broker_address;
    std::uint16_t broker_port = 0;
    std::string gateway_id;
    std::string client_id;
    std::string user;
    std::string password;
    // Seconds.
    std::uint16_t keep_alive = 0;
    // Seconds.
    std::uint64_t connection_timeout = 0;
    bool use_tls = false;

    friend bool operator==(const MqttConfig&, const MqttConfig&) = default;
};

inline constexpr std::uint16_t kDefaultMqttPort = 8884;
inline constexpr std::uint16_t kMqttKeepAliveSecs = 30;
inline constexpr std::uint64_t kMqttConnectionTimeoutSecs = 100;

// The first of the MQTT settings that a run cannot do without, in the order they are checked.
enum class MqttSettingsError { MissingHost, MissingGatewayId, MissingUsername, MissingPassword };

// "Invalid MQTT URL: missing host", "Missing gateway_id in configuration", ...
std::string_view to_string(MqttSettingsError error);
[[noreturn]] void throw_exception_from_error(MqttSettingsError error, const boost::source_location& loc);

// A setting present with the empty text passes; only an absent one (or a URL without host) fails.
boost::system::result<MqttConfig, MqttSettingsError> build_mqtt_config(const Configuration& config);

// MqttConfig { broker_address: "...", ..., password: <redacted>, ... }. Every record of the daemon also goes
// to the journal, unfiltered, so the password never appears in it.
std::string debug(const MqttConfig& config);

}  // namespace vandrel::daemon
