/*
 * Maps the interface names of a nymea thing class to one asset kind by scanning a fixed priority
 * table, with a special case for the root energy meter. When no row matches, debug_list formats
 * the names for the warning and the result is Misc.
 */
#include "things/interface_to_assetkind.hpp"

#include "json/error.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace vandrel::nymea {

namespace {

using common::AssetKind;

// One table row: the kind it gives when any of its names appears among the interfaces.
struct KindRow {
    std::initializer_list<std::string_view> names;
    AssetKind kind;
};

// Row order is priority: a heat pump that also lists "heating" is a heat pump.
const std::array<KindRow, 17> kRows = {{
    {{"heatpump", "simpleheatpump", "smartgridheatpump", "pvsurplusheatpump"}, AssetKind::Heatpump},
    {{"solarinverter"}, AssetKind::Pv},
    {{"energystorage", "controllablebattery"}, AssetKind::StorageEl},
    {{"heatingrod"}, AssetKind::HeatingRod},
    {{"evcharger"}, AssetKind::EvCharger},
    {{"electricvehicle"}, AssetKind::StorageEl},
    {{"smartmeterconsumer"}, AssetKind::DemandEl},
    {{"heating"}, AssetKind::DemandTh},
    {{"cooling"}, AssetKind::Chiller},
    {{"weather"}, AssetKind::WeatherStation},
    {{"powersocket", "powerswitch", "controllableconsumer", "limitableconsumer"}, AssetKind::DemandEl},
    {{"limitableproducer"}, AssetKind::SourceEl},
    {{"gridsupport"}, AssetKind::GridSupport},
    {{"account"}, AssetKind::Account},
    {{"epexdatasource"}, AssetKind::EpexDataSource},
    {{"gateway"}, AssetKind::Gateway},
    {{"dynamicelectricitypricing"}, AssetKind::DynamicElectricPricing},
}};

// Joins the names, each passed through json::debug_quoted, with ", " inside brackets; an empty
// list gives "[]".
std::string debug_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            out += ", ";
        }
        out += json::debug_quoted(names[i]);
    }
    out += ']';
    return out;
}

}  // namespace

common::AssetKind interfaces_to_asset_kind(const std::vector<std::string>& interfaces, bool is_root_meter) {
    auto has = [&](std::string_view name) {
        return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end();
    };
    // An energymeter counts only for the root meter; a thing that is not the root meter and has no
    // other known interface falls through to Misc.
    if (is_root_meter && has("energymeter")) {
        return AssetKind::NtpEl;
    }
    // Rows are tried in table order, not in the order of the interfaces: for {"heating",
    // "heatpump"} the first row matches and gives Heatpump before the heating row is reached.
    for (const auto& row : kRows) {
        if (std::any_of(row.names.begin(), row.names.end(), has)) {
            return row.kind;
        }
    }
    log::warn(kInterfaceToAssetKindTarget, "Unknown interfaces '{}', cannot determine asset kind from it",
              debug_list(interfaces));
    return AssetKind::Misc;
}

}  // namespace vandrel::nymea
