#pragma once

// The signal kind of a state, from its state type name and, for the power names, the kind of
// the asset it belongs to.

#include "model/asset_kind.hpp"

#include <string_view>

namespace vandrel::nymea {

// A name outside the known vocabulary gives `unknown` and a warning.
common::SignalKind name_to_signal_kind(std::string_view name, common::AssetKind asset_kind);

}  // namespace vandrel::nymea
