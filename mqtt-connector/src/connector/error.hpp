#pragma once

// The error of the MQTT connector: a command publish that cannot be read, an outbound payload that cannot be
// written (the outgoing publisher's), a request the client refuses, and a stack that cannot be built (trust
// anchors, TLS context, client library). Each variant has one text; a variant that carries a text or a
// value prints it inside its own.

#include "json/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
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
    enum class Kind {
        Serialization,
        InvalidIncomingTopic,
        // A request the client handle refuses before it reaches the queue, or cannot queue.
        InvalidTopic,
        InvalidTopicFilter,
        RequestQueueClosed,
        // What keeps a stack from being built; the texts of the last two come from the libraries.
        PlatformCerts,
        TlsContext,
        CertificateHost,
        KeepAliveRefused,
        ClientLibrary,
        // Why a connection attempt failed or the connection ended: the library's or the system's text, or
        // the session's own reason.
        Connection,
    };

    // Only for result types that need a default.
    MqttConnectorError() : MqttConnectorError(Kind::InvalidIncomingTopic, std::string()) {}

    static MqttConnectorError serialization(json::Error error);
    static MqttConnectorError invalid_incoming_topic(std::string text);
    // A variant without content: `InvalidTopic`, `InvalidTopicFilter`, `RequestQueueClosed`, `TlsContext`.
    static MqttConnectorError of(Kind kind);
    // What could not be read, "cannot read {path}" (several joined by a space), or that there is nothing to
    // read.
    static MqttConnectorError platform_certs(std::string text);
    static MqttConnectorError certificate_host(std::string host);
    static MqttConnectorError keep_alive_refused(std::uint16_t seconds, std::uint16_t least);
    // The system's text for why the client library could not create a client.
    static MqttConnectorError client_library(std::string text);
    static MqttConnectorError connection(std::string text);

    Kind kind() const { return kind_; }
    // "serialization error: {}", "invalid incoming topic: {}", "Invalid topic", "Invalid topic filter",
    // "Failed to send mqtt requests to eventloop: channel closed", "could not load platform certs: {}",
    // "cannot create the TLS context", "cannot check the broker's certificate for {}",
    // "keep-alive of {} s refused (at least {} s)", "cannot create the MQTT client: {}" or the connection's
    // text as it stands
    std::string to_string() const;
    // The variant's name with its content in parentheses: Serialization(Json(..)),
    // InvalidIncomingTopic("..").
    std::string debug() const;

  private:
    struct KeepAlive {
        std::uint16_t seconds;
        std::uint16_t least;
    };
    using Payload = std::variant<std::monostate, MqttSerializationError, std::string, KeepAlive>;

    MqttConnectorError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

}  // namespace vandrel::mqtt

// The text form, for log lines that print the error as it stands.
template <>
struct fmt::formatter<vandrel::mqtt::MqttConnectorError> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vandrel::mqtt::MqttConnectorError& error, Context& context) const {
        return fmt::formatter<std::string_view>::format(error.to_string(), context);
    }
};
