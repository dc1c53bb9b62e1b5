/*
 * Turns the JSON of the "Hems" replies into the records of the header. Each deserialize function
 * moves its value into the generic tree reader and names the whole target type, so a list is read
 * element by element through that element's record description. Only the PV-surplus settings are
 * read as a single record. The record lines at the end emit the readers and writer of every
 * configuration record and of every Get reply alias, which the header declares extern.
 */
#include "nymea/hems_configuration.hpp"

#include "json/tree_codec.hpp"

namespace vandrel::nymea {

// The parameter is taken by value and moved on, so a caller that passes a temporary never copies
// the tree; a caller that still needs its named value must pass a copy.
json::Result<std::vector<PvConfiguration>> deserialize_pv_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<PvConfiguration>>(std::move(value));
}

json::Result<std::vector<BatteryConfiguration>> deserialize_battery_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<BatteryConfiguration>>(std::move(value));
}

json::Result<std::vector<HeatingConfiguration>> deserialize_heating_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<HeatingConfiguration>>(std::move(value));
}

json::Result<std::vector<EmsConfiguration>> deserialize_ems_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<EmsConfiguration>>(std::move(value));
}

json::Result<std::vector<WashingMachineConfiguration>> deserialize_washing_machine_configuration_list(
    nlohmann::json value) {
    return json::from_value<std::vector<WashingMachineConfiguration>>(std::move(value));
}

json::Result<std::vector<DynamicElectricPricingConfiguration>>
deserialize_dynamic_electric_pricing_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<DynamicElectricPricingConfiguration>>(std::move(value));
}

// Its target is not a std::vector. This matches GetDevConfigPvSurplus, whose value is this record
// itself rather than a list of it.
json::Result<DevConfigPvSurplus> deserialize_dev_config_pv_surplus(nlohmann::json value) {
    return json::from_value<DevConfigPvSurplus>(std::move(value));
}

json::Result<std::vector<ChargingConfiguration>> deserialize_charging_configuration_list(
    nlohmann::json value) {
    return json::from_value<std::vector<ChargingConfiguration>>(std::move(value));
}

json::Result<std::vector<ChargingOptimizationConfiguration>>
deserialize_charging_optimization_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<ChargingOptimizationConfiguration>>(std::move(value));
}

json::Result<std::vector<ChargingSessionConfiguration>> deserialize_charging_session_configuration_list(
    nlohmann::json value) {
    return json::from_value<std::vector<ChargingSessionConfiguration>>(std::move(value));
}

json::Result<std::vector<UserConfiguration>> deserialize_user_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<UserConfiguration>>(std::move(value));
}

json::Result<std::vector<HeatingRodConfiguration>> deserialize_heating_rod_configuration_list(
    nlohmann::json value) {
    return json::from_value<std::vector<HeatingRodConfiguration>>(std::move(value));
}

json::Result<std::vector<SwitchConfiguration>> deserialize_switch_configuration_list(nlohmann::json value) {
    return json::from_value<std::vector<SwitchConfiguration>>(std::move(value));
}

}  // namespace vandrel::nymea

// Each name here pairs with one extern line in the header. The element records come first, then
// the Get reply aliases whose values are vectors of them.
VANDREL_JSON_RECORD_IO(, vandrel::nymea::PvConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::BatteryConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::HeatingConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::DevConfigPvSurplus);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::EmsConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::WashingMachineConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::DynamicElectricPricingConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::ChargingConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::ChargingOptimizationConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::ChargingSessionConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::UserConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::HeatingRodConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::SwitchConfiguration);
// From here on the types are HemsReply aliases. Each one's description comes from the single
// partial RecordDesc specialisation in the header, keyed by the alias's own name and key
// arguments.
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetPvConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetBatteryConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetHeatingConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetDevConfigPvSurplus);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetEmsConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetWashingMachineConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetDynamicElectricPricingConfigurations);
// The phase-limit reply holds a bare unsigned number, so no element record of its own stands among
// the lines above.
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetHousholdPhaseLimit);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetChargingConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetChargingOptimizationConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetChargingSessionConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetUserConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetHeatingRodConfigurations);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetSwitchConfigurations);
