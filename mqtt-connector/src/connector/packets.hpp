#pragma once

// The MQTT packets the stack's tasks pass among themselves, in our own terms: what the event loop reports
// of the connection and what the inbound handler reads. Nothing here depends on the client library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vandrel::mqtt {

// The MQTT 5 properties of a publish, as far as the daemon reads or shows them.
struct PublishProperties {
    std::optional<std::uint8_t> payload_format_indicator;
    std::optional<std::uint32_t> message_expiry_interval;
    std::optional<std::string> content_type;
    std::optional<std::string> response_topic;
    // Binary.
    std::optional<std::string> correlation_data;
    std::vector<std::uint32_t> subscription_identifiers;
    std::optional<std::uint16_t> topic_alias;
    std::vector<std::pair<std::string, std::string>> user_properties;
};

// PublishProperties { response_topic: Some("..."), correlation_data: Some(b"..."), .. } or None.
std::string debug(const std::optional<PublishProperties>& properties);

struct IncomingPublish {
    // The bytes as the broker sent them.
    std::string topic;
    std::string payload;
    // 0 for QoS 0.
    std::uint16_t pkid = 0;
    int qos = 0;
    bool retain = false;
    std::optional<PublishProperties> properties;
};

struct ConnAck {
    bool session_present = false;
    // 0: Success.
    int reason_code = 0;
};

// Received from the broker.
struct Disconnect {
    int reason_code = 0;
};

// An acknowledgement or answer the broker sent.
struct PacketReceived {
    enum class Kind { PubAck, SubAck, UnsubAck, PingResp };
    Kind kind;
    int pkid = 0;
};

// A packet the client has just written.
struct PacketSent {
    enum class Kind { Publish, Subscribe, PubAck, PingReq, Disconnect };
    Kind kind;
    int pkid = 0;
};

using ClientEvent = std::variant<ConnAck, IncomingPublish, Disconnect, PacketReceived, PacketSent>;

// The MQTT 5 CONNACK reason codes in CamelCase ("Success", "NotAuthorized", "BadUserNamePassword").
std::string connack_reason_name(int reason_code);

}  // namespace vandrel::mqtt
