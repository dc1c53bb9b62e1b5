#pragma once

// The log targets of the MQTT connector, one per module path, in one place: a filter such as
// VANDRELCONNECTOR_LOG names them, so each text is written once.

#include <string_view>

namespace vandrel::mqtt {

inline constexpr std::string_view kConnectorTarget = "mqtt_connector::connector";
inline constexpr std::string_view kEventLoopTarget = "mqtt_connector::connector::eventloop";
inline constexpr std::string_view kInboundTarget = "mqtt_connector::connector::inbound";
inline constexpr std::string_view kOutgoingTarget = "mqtt_connector::connector::outgoing";
inline constexpr std::string_view kDedupTarget = "mqtt_connector::dedup";
inline constexpr std::string_view kResponseMapTarget = "mqtt_connector::responsemap";

}  // namespace vandrel::mqtt
