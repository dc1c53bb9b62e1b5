#pragma once

// The error of the MQTT connector: a command publish that cannot be read, or an outbound payload that cannot
// be written.

#include "json/error.hpp"

#include <string>
#include <variant>

namespace vandrel::mqtt {

// "JSON serialization error: {}"
class MqttSerializationError {
  public:
    explicit MqttSerializationError(json::Error error) : error_(std::move(error)) {}
    const json::Error& json() const { return error_; }
    std::string to_string() const;
    // Json(Error(..))
    std::string debug() const;

  private:
    json::Error error_;
};

class MqttConnectorError {
  public:
    enum class Kind { Serialization, InvalidIncomingTopic };

    // Only for result types that need a default.
    MqttConnectorError() : payload_(std::string()) {}

    static MqttConnectorError serialization(json::Error error);
    static MqttConnectorError invalid_incoming_topic(std::string text);

    Kind kind() const { return static_cast<Kind>(payload_.index()); }
    // "serialization error: {}" or "invalid incoming topic: {}"
    std::string to_string() const;
    // Serialization(Json(..)) or InvalidIncomingTopic("...")
    std::string debug() const;

  private:
    explicit MqttConnectorError(std::variant<MqttSerializationError, std::string> payload)
        : payload_(std::move(payload)) {}
    std::variant<MqttSerializationError, std::string> payload_;
};

}  // namespace vandrel::mqtt
