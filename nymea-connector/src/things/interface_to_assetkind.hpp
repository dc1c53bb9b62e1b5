#pragma once

// The asset kind of a thing, from the nymea interfaces its class implements.

#include "model/asset_kind.hpp"

#include <string>
#include <vector>

namespace vandrel::nymea {

// `is_root_meter`: nymea names a root meter and it is this thing. An interface set that no row
// of the table knows gives `misc` and a warning.
common::AssetKind interfaces_to_asset_kind(const std::vector<std::string>& interfaces, bool is_root_meter);

}  // namespace vandrel::nymea
