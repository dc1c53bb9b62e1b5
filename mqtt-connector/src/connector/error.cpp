/*
 * Builds and prints connector errors. Each factory pairs a Kind with the payload alternative its
 * printers read: nothing, a serialization error, a text, or the refused and least keep-alive.
 * to_string gives the text for users and logs, and debug gives the variant's name with its
 * content. Both switch over the Kind to pick the alternative.
 */
#include "connector/error.hpp"

#include "json/debug.hpp"

namespace vandrel::mqtt {

std::string MqttSerializationError::to_string() const {
    // Wraps the JSON error's own text; MqttConnectorError::to_string adds its own prefix, giving
    // "serialization error: JSON serialization error: ...".
    return fmt::format("JSON serialization error: {}", error_.to_string());
}

std::string MqttSerializationError::debug() const {
    return fmt::format("Json({})", error_.debug());
}

MqttConnectorError MqttConnectorError::serialization(json::Error error) {
    return {Kind::Serialization, MqttSerializationError(std::move(error))};
}

MqttConnectorError MqttConnectorError::invalid_incoming_topic(std::string text) {
    return {Kind::InvalidIncomingTopic, std::move(text)};
}

// For the kinds that carry nothing; the printers read no payload for them.
MqttConnectorError MqttConnectorError::of(Kind kind) {
    return {kind, std::monostate{}};
}

MqttConnectorError MqttConnectorError::platform_certs(std::string text) {
    return {Kind::PlatformCerts, std::move(text)};
}

MqttConnectorError MqttConnectorError::certificate_host(std::string host) {
    return {Kind::CertificateHost, std::move(host)};
}

// Keeps both numbers: 3 and 5 print as "keep-alive of 3 s refused (at least 5 s)".
MqttConnectorError MqttConnectorError::keep_alive_refused(std::uint16_t seconds, std::uint16_t least) {
    return {Kind::KeepAliveRefused, KeepAlive{seconds, least}};
}

MqttConnectorError MqttConnectorError::client_library(std::string text) {
    return {Kind::ClientLibrary, std::move(text)};
}

MqttConnectorError MqttConnectorError::connection(std::string text) {
    return {Kind::Connection, std::move(text)};
}

std::string MqttConnectorError::to_string() const {
    // Null unless the payload is a text; it is dereferenced only in cases whose factory stores
    // one.
    const auto* text = std::get_if<std::string>(&payload_);
    switch (kind_) {
        case Kind::Serialization:
            return fmt::format("serialization error: {}",
                               std::get<MqttSerializationError>(payload_).to_string());
        case Kind::InvalidIncomingTopic:
            return fmt::format("invalid incoming topic: {}", *text);
        case Kind::InvalidTopic:
            return "Invalid topic";
        case Kind::InvalidTopicFilter:
            return "Invalid topic filter";
        case Kind::RequestQueueClosed:
            return "Failed to send mqtt requests to eventloop: channel closed";
        case Kind::PlatformCerts:
            return fmt::format("could not load platform certs: {}", *text);
        case Kind::TlsContext:
            return "cannot create the TLS context";
        case Kind::CertificateHost:
            return fmt::format("cannot check the broker's certificate for {}", *text);
        case Kind::KeepAliveRefused: {
            const auto& refused = std::get<KeepAlive>(payload_);
            return fmt::format("keep-alive of {} s refused (at least {} s)", refused.seconds, refused.least);
        }
        case Kind::ClientLibrary:
            return fmt::format("cannot create the MQTT client: {}", *text);
        case Kind::Connection:
            // No prefix: the text of the library, the system or the session stands alone.
            return *text;
    }
    // Reached only for a Kind value outside the enumerators; yields an empty text.
    return {};
}

std::string MqttConnectorError::debug() const {
    switch (kind_) {
        case Kind::Serialization:
            return fmt::format("Serialization({})", std::get<MqttSerializationError>(payload_).debug());
        case Kind::InvalidIncomingTopic:
            // Texts go through json::debug_quoted here, unlike to_string, which inserts them as
            // they stand.
            return fmt::format("InvalidIncomingTopic({})",
                               json::debug_quoted(std::get<std::string>(payload_)));
        case Kind::InvalidTopic:
            return "InvalidTopic";
        case Kind::InvalidTopicFilter:
            return "InvalidTopicFilter";
        case Kind::RequestQueueClosed:
            return "RequestQueueClosed";
        case Kind::PlatformCerts:
            return fmt::format("PlatformCerts({})", json::debug_quoted(std::get<std::string>(payload_)));
        case Kind::TlsContext:
            return "TlsContext";
        case Kind::CertificateHost:
            return fmt::format("CertificateHost({})", json::debug_quoted(std::get<std::string>(payload_)));
        case Kind::KeepAliveRefused: {
            const auto& refused = std::get<KeepAlive>(payload_);
            // The numbers are printed unquoted: 3 and 5 give KeepAliveRefused(3, 5).
            return fmt::format("KeepAliveRefused({}, {})", refused.seconds, refused.least);
        }
        case Kind::ClientLibrary:
            return fmt::format("ClientLibrary({})", json::debug_quoted(std::get<std::string>(payload_)));
        case Kind::Connection:
            return fmt::format("Connection({})", json::debug_quoted(std::get<std::string>(payload_)));
    }
    // As in to_string, only a Kind outside the enumerators gets here.
    return {};
}

}  // namespace vandrel::mqtt
