/*
 * Turns the Hems configuration lists that nymea keeps per thing into the cloud's asset
 * configuration for one thing. find_asset_config walks ten of the lists in a fixed order and stops
 * at the first entry whose key field equals the thing id. The Translator then copies that entry
 * into the matching AssetConfig alternative, replacing each thing id it holds with the asset
 * identifier from the map and each loose JSON number with a double. The identifier map should come
 * from the same refresh as the lists, because an id missing from it passes through unchanged.
 */
#include "things/asset_config_lookup.hpp"

#include <nlohmann/json.hpp>

namespace vandrel::nymea {

namespace {

using namespace common;

// nymea keeps some numbers as free JSON values; only a JSON number counts.
std::optional<double> number_of(const std::optional<nlohmann::json>& value) {
    // An integer JSON value also passes and is widened, so 7 gives 7.0. A string such as "7", a
    // null or an absent value gives none.
    if (value && value->is_number()) {
        return value->get<double>();
    }
    return std::nullopt;
}

// There is one call operator per Hems configuration type, so the generic lambda below converts a
// found element of any list by plain overload resolution. The translator holds the identifier map
// by reference, so it must not outlive the map.
class Translator {
  public:
    explicit Translator(const AssetIdentifierMap& identifiers) : identifiers_(identifiers) {}

    json::Uuid operator()(const json::Uuid& id) const { return translate_thing_id(id, identifiers_); }
    // Absent ids stay absent. Present ones go through the same lookup, so an id that is not in the
    // map comes back as itself.
    std::optional<json::Uuid> operator()(const std::optional<json::Uuid>& id) const {
        return id ? std::optional((*this)(*id)) : std::nullopt;
    }

    AssetConfig operator()(const PvConfiguration& c) const {
        // The last two PvConfig fields are left empty. Latitude and longitude arrive as free JSON
        // and keep a value only when they are numbers.
        return {PvConfig{(*this)(c.pv_thing_id), c.alignment, c.kw_peak, number_of(c.latitude),
                         number_of(c.longitude), c.roof_pitch, std::nullopt, std::nullopt}};
    }
    AssetConfig operator()(const BatteryConfiguration& c) const {
        BatteryConfig config;
        config.battery_asset_id = (*this)(c.battery_thing_id);
        config.optimization_enabled = c.optimization_enabled;
        config.controllable_local_system = c.controllable_local_system;
        return {config};
    }
    AssetConfig operator()(const ChargingConfiguration& c) const {
        ChargingConfig config;
        config.ev_charger_asset_id = (*this)(c.ev_charger_thing_id);
        config.car_asset_id = (*this)(c.car_thing_id);
        config.optimization_enabled = c.optimization_enabled;
        config.controllable_local_system = c.controllable_local_system;
        config.end_time = c.end_time;
        config.target_percentage = c.target_percentage;
        config.optimization_mode = c.optimization_mode;
        config.price_threshold = number_of(c.price_threshold);
        config.unique_identifier = c.unique_identifier;
        return {config};
    }
    AssetConfig operator()(const ChargingOptimizationConfiguration& c) const {
        return {ChargingOptimizationConfig{(*this)(c.ev_charger_thing_id), c.controllable_local_system,
                                           number_of(c.p_value), number_of(c.i_value), number_of(c.d_value),
                                           number_of(c.setpoint), c.reenable_chargepoint}};
    }
    AssetConfig operator()(const ChargingSessionConfiguration& c) const {
        return {ChargingSessionConfig{(*this)(c.ev_charger_thing_id), (*this)(c.car_thing_id), c.session_id,
                                      c.battery_level, c.duration, number_of(c.energy_battery),
                                      number_of(c.energy_charged), number_of(c.initial_battery_energy),
                                      c.started_at, c.finished_at, c.state, c.timestamp}};
    }
    AssetConfig operator()(const HeatingConfiguration& c) const {
        HeatingConfig config;
        config.heat_pump_asset_id = (*this)(c.heat_pump_thing_id);
        config.heat_meter_asset_id = (*this)(c.heat_meter_thing_id);
        config.optimization_enabled = c.optimization_enabled;
        config.controllable_local_system = c.controllable_local_system;
        config.max_electrical_power = c.max_electrical_power;
        config.max_thermal_energy = c.max_thermal_energy;
        // The cloud numbers the house types in nymea's declaration order, from 0.
        if (c.house_type) {
            config.house_type = static_cast<std::int64_t>(*c.house_type);
        }
        config.floor_heating_area = c.floor_heating_area;
        return {config};
    }
    AssetConfig operator()(const HeatingRodConfiguration& c) const {
        return {HeatingRodConfig{(*this)(c.heating_rod_thing_id), c.optimization_enabled,
                                 c.controllable_local_system, c.max_electrical_power}};
    }
    AssetConfig operator()(const WashingMachineConfiguration& c) const {
        return {WashingMachineConfig{(*this)(c.washing_machine_thing_id), c.optimization_enabled,
                                     c.max_electrical_power}};
    }
    AssetConfig operator()(const SwitchConfiguration& c) const {
        return {
            SwitchConfig{(*this)(c.switch_thing_id), c.optimization_enabled, c.controllable_local_system}};
    }
    AssetConfig operator()(const DynamicElectricPricingConfiguration& c) const {
        return {DynamicElectricPricingConfig{(*this)(c.dynamic_electric_pricing_thing_id),
                                             c.optimization_enabled, c.max_electrical_power}};
    }

  private:
    const AssetIdentifierMap& identifiers_;
};

// The first element whose key is the thing; a key may be optional, and an absent one never matches.
template <class C, class K>
const C* first_keyed(const std::vector<C>& list, K C::*key, const json::Uuid& thing_id) {
    // The scan runs in list order, so when one thing has two entries the earlier one wins. The
    // comparison works for both plain and optional id members, because an empty optional compares
    // unequal to any value.
    for (const auto& element : list) {
        if (element.*key == thing_id) {
            return &element;
        }
    }
    return nullptr;
}

}  // namespace

std::optional<common::AssetConfig> find_asset_config(const json::Uuid& thing_id, const HemsConfigs& configs,
                                                     const AssetIdentifierMap& identifiers) {
    const Translator translate(identifiers);
    std::optional<AssetConfig> found;
    // Once a configuration is found, every later call returns at once, so the order of the calls
    // below decides which list wins. A thing keyed in both the PV and the battery lists gets its
    // PV configuration. The key is a member pointer, which lets one lambda serve every list type.
    auto look = [&](const auto& list, auto key) {
        if (found) {
            return;
        }
        if (const auto* element = first_keyed(list, key, thing_id)) {
            found = translate(*element);
        }
    };
    // Only these ten lists are searched. User and EMS configurations, the phase limit, and the
    // cloud and surplus settings never yield an asset configuration.
    look(configs.pv_configurations, &PvConfiguration::pv_thing_id);
    look(configs.battery_configurations, &BatteryConfiguration::battery_thing_id);
    look(configs.charging_configurations, &ChargingConfiguration::ev_charger_thing_id);
    look(configs.charging_optimization_configurations,
         &ChargingOptimizationConfiguration::ev_charger_thing_id);
    look(configs.charging_session_configurations, &ChargingSessionConfiguration::ev_charger_thing_id);
    look(configs.heating_configurations, &HeatingConfiguration::heat_pump_thing_id);
    look(configs.heating_rod_configurations, &HeatingRodConfiguration::heating_rod_thing_id);
    look(configs.washing_machine_configurations, &WashingMachineConfiguration::washing_machine_thing_id);
    look(configs.switch_configurations, &SwitchConfiguration::switch_thing_id);
    look(configs.dynamic_electric_pricing_configurations,
         &DynamicElectricPricingConfiguration::dynamic_electric_pricing_thing_id);
    return found;
}

std::vector<json::Uuid> map_thing_ids_to_asset_ids(const std::vector<json::Uuid>& thing_ids,
                                                   const AssetIdentifierMap& identifiers) {
    std::vector<json::Uuid> asset_ids;
    // Reserving the input size is exact, because each id yields exactly one entry, either
    // translated or itself.
    asset_ids.reserve(thing_ids.size());
    for (const auto& id : thing_ids) {
        asset_ids.push_back(translate_thing_id(id, identifiers));
    }
    return asset_ids;
}

}  // namespace vandrel::nymea
