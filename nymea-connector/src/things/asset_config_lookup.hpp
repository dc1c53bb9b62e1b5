#pragma once

// The asset configuration of one thing, taken from the Hems configuration lists, with every
// thing id it holds replaced by the matching asset identifier.

#include "model/asset_config.hpp"
#include "things/asset_identifier.hpp"
#include "things/hems_configs.hpp"

#include <optional>
#include <vector>

namespace vandrel::nymea {

// The first configuration, in list order, whose key names the thing; none when no list does.
std::optional<common::AssetConfig> find_asset_config(const json::Uuid& thing_id, const HemsConfigs& configs,
                                                     const AssetIdentifierMap& identifiers);

// The same list with each thing id translated; same length and order.
std::vector<json::Uuid> map_thing_ids_to_asset_ids(const std::vector<json::Uuid>& thing_ids,
                                                   const AssetIdentifierMap& identifiers);

}  // namespace vandrel::nymea
