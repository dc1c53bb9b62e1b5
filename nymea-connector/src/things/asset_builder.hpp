#pragma once

// One nymea thing with its class as the cloud's asset: kind and label, a signal per state type,
// a setting per settings type with a usable value, a command per action type, the asset
// configuration and a copy of the thing's own configuration. Never fails: what cannot be
// converted is left out or empty, and logged.

#include "model/asset.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <optional>

namespace vandrel::nymea {

common::Asset build_asset(const Thing& thing, const ThingClass& thing_class, const json::Uuid& asset_id,
                          std::optional<common::AssetConfig> config,
                          const std::optional<json::Uuid>& root_meter_id);

}  // namespace vandrel::nymea
