#include "connector/packets.hpp"

#include "json/error.hpp"

#include <fmt/format.h>

#include <array>

namespace vandrel::mqtt {

namespace {

struct ReasonName {
    int code;
    const char* name;
};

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

template <class T>
void append_optional(std::string& out, const char* name, const std::optional<T>& value) {
    out += fmt::format("{}: ", name);
    if (!value) {
        out += "None";
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        out += fmt::format("Some({})", json::debug_quoted(*value));
    } else {
        out += fmt::format("Some({})", *value);
    }
}

}  // namespace

std::string connack_reason_name(int reason_code) {
    for (const auto& reason : kConnAckReasons) {
        if (reason.code == reason_code) {
            return reason.name;
        }
    }
    return fmt::format("Unknown({})", reason_code);
}

std::string debug(const std::optional<PublishProperties>& properties) {
    if (!properties) {
        return "None";
    }
    const auto& p = *properties;
    std::string out = "Some(PublishProperties { ";
    append_optional(out, "payload_format_indicator", p.payload_format_indicator);
    out += ", ";
    append_optional(out, "message_expiry_interval", p.message_expiry_interval);
    out += ", ";
    append_optional(out, "topic_alias", p.topic_alias);
    out += ", ";
    append_optional(out, "response_topic", p.response_topic);
    out += ", ";
    append_optional(out, "correlation_data", p.correlation_data);
    out += ", user_properties: [";
    for (std::size_t i = 0; i < p.user_properties.size(); ++i) {
        out += fmt::format("{}({}, {})", i == 0 ? "" : ", ", json::debug_quoted(p.user_properties[i].first),
                           json::debug_quoted(p.user_properties[i].second));
    }
    out += "], subscription_identifiers: [";
    for (std::size_t i = 0; i < p.subscription_identifiers.size(); ++i) {
        out += fmt::format("{}{}", i == 0 ? "" : ", ", p.subscription_identifiers[i]);
    }
    out += "], ";
    append_optional(out, "content_type", p.content_type);
    out += " })";
    return out;
}

}  // namespace vandrel::mqtt
