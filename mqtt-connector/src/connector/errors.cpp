/*
 * Builds and prints the two-kind connector error, whose kind is the index of the stored
 * alternative: a serialization error (0) or a topic text (1). The printers test for the
 * serialization error and otherwise read the text, so a default-constructed error prints as an
 * invalid incoming topic with an empty text.
 */
#include "connector/errors.hpp"

#include <fmt/format.h>

namespace vandrel::mqtt {

std::string MqttSerializationError::to_string() const {
    return fmt::format("JSON serialization error: {}", error_.to_string());
}

std::string MqttSerializationError::debug() const {
    return fmt::format("Json({})", error_.debug());
}

MqttConnectorError MqttConnectorError::serialization(json::Error error) {
    return MqttConnectorError(MqttSerializationError(std::move(error)));
}

MqttConnectorError MqttConnectorError::invalid_incoming_topic(std::string text) {
    return MqttConnectorError(std::move(text));
}

std::string MqttConnectorError::to_string() const {
    if (const auto* inner = std::get_if<MqttSerializationError>(&payload_)) {
        return fmt::format("serialization error: {}", inner->to_string());
    }
    return fmt::format("invalid incoming topic: {}", std::get<std::string>(payload_));
}

std::string MqttConnectorError::debug() const {
    if (const auto* inner = std::get_if<MqttSerializationError>(&payload_)) {
        return fmt::format("Serialization({})", inner->debug());
    }
    return fmt::format("InvalidIncomingTopic({})", json::debug_quoted(std::get<std::string>(payload_)));
}

}  // namespace vandrel::mqtt
