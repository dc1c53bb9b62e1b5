/*
 * Gives the MQTT packet types their log forms: a tuple form for user property pairs and a field
 * list for PublishProperties, both read by the JSON debug printer, plus the CamelCase names of
 * CONNACK reason codes. `debug()` hands an optional properties value to `json::debug_text`, which
 * reaches the two specialisations declared here.
 */
#include "connector/packets.hpp"

#include "json/debug.hpp"

#include <fmt/format.h>

#include <array>

namespace vandrel::json {

// A user property as a tuple: ("key", "value").
template <>
struct Debug<std::pair<std::string, std::string>> {
    // Each string goes through `append_debug`, so the key and value get the same form as any other
    // string in the debug text.
    static void append(std::string& out, const std::pair<std::string, std::string>& v) {
        out += '(';
        append_debug(out, v.first);
        out += ", ";
        append_debug(out, v.second);
        out += ')';
    }
};

// The debug form lists the fields in the order the log readers know, not in declaration order.
template <>
struct RecordDesc<mqtt::PublishProperties> {
    using T = mqtt::PublishProperties;
    static constexpr std::string_view name = "PublishProperties";
    // Each `field()` pairs the printed name with its member pointer; a member left out of this
    // tuple would not appear in the debug text at all.
    static constexpr auto fields = std::make_tuple(
        field("payload_format_indicator", &T::payload_format_indicator),
        field("message_expiry_interval", &T::message_expiry_interval), field("topic_alias", &T::topic_alias),
        field("response_topic", &T::response_topic), field("correlation_data", &T::correlation_data),
        field("user_properties", &T::user_properties),
        field("subscription_identifiers", &T::subscription_identifiers),
        field("content_type", &T::content_type));
};

}  // namespace vandrel::json

namespace vandrel::mqtt {

namespace {

struct ReasonName {
    int code;
    const char* name;
};

// The array size must equal the number of entries. Codes that fall between the listed ones are not
// here and take the Unknown form.
constexpr std::array<ReasonName, 22> kConnAckReasons{{
    {0x00, "Success"},
    {0x80, "UnspecifiedError"},
    {0x81, "MalformedPacket"},
    {0x82, "ProtocolError"},
    {0x83, "ImplementationSpecificError"},
    {0x84, "UnsupportedProtocolVersion"},
    {0x85, "ClientIdentifierNotValid"},
    {0x86, "BadUserNamePassword"},
    {0x87, "NotAuthorized"},
    {0x88, "ServerUnavailable"},
    {0x89, "ServerBusy"},
    {0x8A, "Banned"},
    {0x8C, "BadAuthenticationMethod"},
    {0x90, "TopicNameInvalid"},
    {0x95, "PacketTooLarge"},
    {0x97, "QuotaExceeded"},
    {0x99, "PayloadFormatInvalid"},
    {0x9A, "RetainNotSupported"},
    {0x9B, "QoSNotSupported"},
    {0x9C, "UseAnotherServer"},
    {0x9D, "ServerMoved"},
    {0x9F, "ConnectionRateExceeded"},
}};

}  // namespace

// A linear scan is enough for a table this short; the first matching code wins.
std::string connack_reason_name(int reason_code) {
    for (const auto& reason : kConnAckReasons) {
        if (reason.code == reason_code) {
            return reason.name;
        }
    }
    // The code is printed in decimal, so 0x8B, which the table lacks, becomes "Unknown(139)".
    return fmt::format("Unknown({})", reason_code);
}

std::string debug(const std::optional<PublishProperties>& properties) {
    return json::debug_text(properties);
}

}  // namespace vandrel::mqtt
