/*
 * Turns the loaded Configuration into the MQTT link settings. It checks the required values in a
 * fixed order and reports only the first absent one as an MqttSettingsError. to_string gives each
 * error its message, and throw_exception_from_error is the hook through which
 * boost::system::result throws that message as a runtime_error when value() is taken from a failed
 * result.
 */
#include "settings/mqtt_config.hpp"

#include "util/ascii.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>

namespace vandrel::daemon {

std::string_view to_string(MqttSettingsError error) {
    switch (error) {
        case MqttSettingsError::MissingHost:
            return "Invalid MQTT URL: missing host";
        case MqttSettingsError::MissingGatewayId:
            return "Missing gateway_id in configuration";
        case MqttSettingsError::MissingUsername:
            return "Missing MQTT username in configuration";
        case MqttSettingsError::MissingPassword:
            return "Missing MQTT password in configuration";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an integer,
    // because the switch returns for every named one.
    return "Invalid MQTT settings";
}

void throw_exception_from_error(MqttSettingsError error, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(std::string(to_string(error))), loc);
}

boost::system::result<MqttConfig, MqttSettingsError> build_mqtt_config(const Configuration& config) {
    // The host is checked first, so a configuration that lacks both the URL and the username
    // reports MissingHost.
    if (!config.mqtt_url || !config.mqtt_url->host) {
        return MqttSettingsError::MissingHost;
    }
    if (!config.gateway_id) {
        return MqttSettingsError::MissingGatewayId;
    }
    if (!config.mqtt_username) {
        return MqttSettingsError::MissingUsername;
    }
    if (!config.mqtt_password) {
        return MqttSettingsError::MissingPassword;
    }
    MqttConfig mqtt;
    mqtt.broker_address = *config.mqtt_url->host;
    // A port written in the URL is not used: the broker port is its own setting.
    mqtt.broker_port = config.mqtt_port.value_or(kDefaultMqttPort);
    mqtt.gateway_id = *config.gateway_id;
    // With no client id configured, the username serves as the client id.
    mqtt.client_id = config.mqtt_client_id.value_or(*config.mqtt_username);
    mqtt.user = *config.mqtt_username;
    mqtt.password = *config.mqtt_password;
    mqtt.keep_alive = kMqttKeepAliveSecs;
    mqtt.connection_timeout = kMqttConnectionTimeoutSecs;
    mqtt.use_tls = util::equals_ignoring_ascii_case(config.mqtt_url->scheme, "mqtts");
    return mqtt;
}

}  // namespace vandrel::daemon
