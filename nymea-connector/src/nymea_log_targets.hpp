#pragma once

// The log targets of the nymea connector, one per module path, in one place: a filter such as
// VANDRELCONNECTOR_LOG names them, so each text is written once.

#include <string_view>

namespace vandrel::nymea {

inline constexpr std::string_view kClientTarget = "nymea_connector::client";
inline constexpr std::string_view kRunTarget = "nymea_connector::run";
inline constexpr std::string_view kThingsTarget = "nymea_connector::things";
inline constexpr std::string_view kInterfaceToAssetKindTarget =
    "nymea_connector::things::interface_to_assetkind";
inline constexpr std::string_view kNameToSignalKindTarget = "nymea_connector::things::name_to_signalkind";
inline constexpr std::string_view kThingsStoreTarget = "nymea_connector::things::things_store";
inline constexpr std::string_view kUnitToQuantityTarget = "nymea_connector::things::unit_to_quantity";

}  // namespace vandrel::nymea
