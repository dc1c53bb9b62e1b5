#pragma once

// The settings of the cloud link (`MqttConfig`, defined with the link), taken from the loaded configuration
// once per run.

#include "config.hpp"
#include "configuration.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::daemon {

using mqtt::kDefaultMqttPort;
using mqtt::kMqttConnectionTimeoutSecs;
using mqtt::kMqttKeepAliveSecs;
using mqtt::MqttConfig;

// The first of the MQTT settings that a run cannot do without, in the order they are checked.
enum class MqttSettingsError { MissingHost, MissingGatewayId, MissingUsername, MissingPassword };

// "Invalid MQTT URL: missing host", "Missing gateway_id in configuration", ...
std::string_view to_string(MqttSettingsError error);
[[noreturn]] void throw_exception_from_error(MqttSettingsError error, const boost::source_location& loc);

// A setting present with the empty text passes; only an absent one (or a URL without host) fails.
boost::system::result<MqttConfig, MqttSettingsError> build_mqtt_config(const Configuration& config);

}  // namespace vandrel::daemon
