/*
 * Declares the records read from the "Hems" replies together with their JSON key mappings. Each
 * plain struct holds one configuration or session as sent, and its RecordDesc specialisation pairs
 * every member with its exact JSON key; the generic codec walks those tuples to read and write.
 * The Get replies are not written out one by one. HemsReply carries the method name and the params
 * key as FixedName template arguments, and one partial RecordDesc turns any such instance into a
 * one-field record. The deserialize functions and the extern record lines are what other files
 * call and link to.
 */
#pragma once

// How nymead's energy manager treats the things of the home (PV plant, batteries, heat pumps,
// heating rods, switches, washing machines, EV chargers and their sessions, dynamic price
// sources) and its own settings (priority lists, PV-surplus control, household phase limit,
// the user's settings), as read from the replies of the "Hems" namespace. Only read: the
// things store carries the values into the asset configurations.

#include "json/codec.hpp"
#include "json/uuid.hpp"
#include "nymea/enums.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::nymea {

// Every member but the thing id is std::optional and can stay empty. The id is held by value and
// is value-initialized until the reader fills it.
struct PvConfiguration {
    std::optional<double> alignment;
    std::optional<double> kw_peak;
    // nymead sends the coordinates as numbers or as numeric texts; both are kept as sent.
    std::optional<nlohmann::json> latitude;
    // Both coordinates are raw JSON values, so a consumer has to test the kind (is_number or
    // is_string) before converting either one.
    std::optional<nlohmann::json> longitude;
    std::optional<double> roof_pitch;
    json::Uuid pv_thing_id{};
};

// Holds the same members as SwitchConfiguration, but the two declare the flags in a different
// order and each has its own id key.
struct BatteryConfiguration {
    json::Uuid battery_thing_id{};
    std::optional<bool> controllable_local_system;
    std::optional<bool> optimization_enabled;
};

// The heat-pump id is held by value while the heat-meter id is optional, so a heat pump without a
// meter can be represented.
struct HeatingConfiguration {
    json::Uuid heat_pump_thing_id{};
    std::optional<bool> controllable_local_system;
    std::optional<double> floor_heating_area;
    std::optional<json::Uuid> heat_meter_thing_id;
    std::optional<HouseType> house_type;
    std::optional<double> max_electrical_power;
    std::optional<double> max_thermal_energy;
    std::optional<bool> optimization_enabled;
};

// Every member is optional, so any setting can stay empty. Three are signed 64-bit integers and
// the other six are doubles, which matters when a consumer compares or converts them.
struct DevConfigPvSurplus {
    std::optional<std::int64_t> filter_time_constant;
    std::optional<std::int64_t> phase_change_timeout;
    std::optional<std::int64_t> post_switch_timeout;
    std::optional<double> pid_kp;
    std::optional<double> pid_ki;
    std::optional<double> pid_kd;
    std::optional<double> pid_setpoint;
    std::optional<double> battery_power_margin;
    std::optional<double> battery_power_rate_limit;
};

// The priority lists hold thing ids in nymead's order.
struct EmsConfiguration {
    // An empty std::optional and an empty vector are different states: the first holds no list at
    // all, the second a list with no ids. Each of the four lists can be in either state on its
    // own.
    std::optional<std::vector<json::Uuid>> pv_surplus_priolist;
    std::optional<std::vector<json::Uuid>> default_pv_surplus_priolist;
    std::optional<std::vector<json::Uuid>> limit_priolist;
    std::optional<std::vector<json::Uuid>> default_limit_priolist;
};

// Has the same three kinds of member as DynamicElectricPricingConfiguration (a thing id, a power
// limit and a flag); only the id key and the declaration order differ.
struct WashingMachineConfiguration {
    std::optional<double> max_electrical_power;
    std::optional<bool> optimization_enabled;
    json::Uuid washing_machine_thing_id{};
};

struct DynamicElectricPricingConfiguration {
    json::Uuid dynamic_electric_pricing_thing_id{};
    std::optional<double> max_electrical_power;
    std::optional<bool> optimization_enabled;
};

// The settings of an EV charger; "priceThreshold" is kept as sent, number or text.
struct ChargingConfiguration {
    // The charger id is the one member held by value. The car, the mode, the end time and the
    // other settings may each stay empty.
    json::Uuid ev_charger_thing_id{};
    std::optional<json::Uuid> car_thing_id;
    std::optional<bool> controllable_local_system;
    // Held as text and never parsed in these records, so its format is whatever nymead sends.
    std::optional<std::string> end_time;
    std::optional<bool> optimization_enabled;
    // A plain signed integer, not an enum, so no list of allowed modes is checked while it is
    // read.
    std::optional<std::int64_t> optimization_mode;
    std::optional<nlohmann::json> price_threshold;
    // Unsigned, unlike every other integer member of these records, so it cannot hold a negative
    // value.
    std::optional<std::uint64_t> target_percentage;
    std::optional<json::Uuid> unique_identifier;
};

// The controller values d_value, i_value, p_value and setpoint are raw JSON values, unlike the
// double PID members of DevConfigPvSurplus. Whatever kind nymead sends is kept, and the consumer
// must check it.
struct ChargingOptimizationConfiguration {
    json::Uuid ev_charger_thing_id{};
    std::optional<bool> controllable_local_system;
    std::optional<nlohmann::json> d_value;
    std::optional<nlohmann::json> i_value;
    std::optional<nlohmann::json> p_value;
    std::optional<bool> reenable_chargepoint;
    std::optional<nlohmann::json> setpoint;
};

// The times stay texts: nothing here depends on their date format.
struct ChargingSessionConfiguration {
    // Unlike the charger configurations above, even the charger id is optional here. Every member
    // of a session may stay empty.
    std::optional<std::int64_t> battery_level;
    std::optional<json::Uuid> car_thing_id;
    std::optional<std::int64_t> duration;
    // The three energy values are raw JSON, like the charger's price threshold, so a consumer must
    // check whether each one is a number or a text.
    std::optional<nlohmann::json> energy_battery;
    std::optional<nlohmann::json> energy_charged;
    std::optional<json::Uuid> ev_charger_thing_id;
    std::optional<std::string> finished_at;
    std::optional<nlohmann::json> initial_battery_energy;
    std::optional<json::Uuid> session_id;
    std::optional<std::string> started_at;
    std::optional<std::int64_t> state;
    // The timestamp is an integer while started_at and finished_at are texts; nothing here relates
    // the two forms.
    std::optional<std::int64_t> timestamp;
};

// Holds the installer's contact texts and the user's charging defaults. All members but the record
// id are optional.
struct UserConfiguration {
    std::optional<std::int64_t> default_charging_mode;
    std::optional<std::string> installer_email;
    std::optional<std::string> installer_name;
    std::optional<std::string> installer_phone_nr;
    std::optional<std::string> installer_workplace;
    std::optional<json::Uuid> last_selected_car;
    json::Uuid user_config_id{};
};

// Has the battery record's two flags and adds a power limit; its id key is heatingRodThingId.
struct HeatingRodConfiguration {
    json::Uuid heating_rod_thing_id{};
    std::optional<bool> controllable_local_system;
    std::optional<double> max_electrical_power;
    std::optional<bool> optimization_enabled;
};

// The id comes first, but the flags follow in the opposite order to BatteryConfiguration; the key
// table below repeats this order.
struct SwitchConfiguration {
    json::Uuid switch_thing_id{};
    std::optional<bool> optimization_enabled;
    std::optional<bool> controllable_local_system;
};

// Spelling of a record or key as a template argument, so that one template serves every reply.
template <std::size_t N>
struct FixedName {
    // Holds all N characters of the literal, the terminating NUL included. The type is public and
    // constexpr, so in C++20 it can stand as a class-type template argument, and two different
    // spellings make two different types.
    char text[N]{};
    constexpr FixedName(const char (&name)[N]) {  // implicit: a string literal stands as the argument
        // Arrays cannot be assigned as a whole, so the characters are copied one by one in the
        // constexpr constructor.
        for (std::size_t i = 0; i < N; ++i)
            text[i] = name[i];
    }
    // N counts the NUL, so the view drops the last character. For example, "pvConfigurations" is a
    // char[17], which gives N = 17 and a view of length 16.
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// The params of a "Hems.Get..." reply: one required key holding the list (or the one record,
// or the number) that the method returns.
template <class V, FixedName Name, FixedName Key>
struct HemsReply {
    // Value-initialized: an empty vector, a zero phase limit, or a DevConfigPvSurplus with every
    // setting empty, until the reader fills it.
    V value{};
};

using GetPvConfigurations =
    HemsReply<std::vector<PvConfiguration>, "GetPvConfigurations", "pvConfigurations">;
using GetBatteryConfigurations =
    HemsReply<std::vector<BatteryConfiguration>, "GetBatteryConfigurations", "batteryConfigurations">;
using GetHeatingConfigurations =
    HemsReply<std::vector<HeatingConfiguration>, "GetHeatingConfigurations", "heatingConfigurations">;
using GetDevConfigPvSurplus = HemsReply<DevConfigPvSurplus, "GetDevConfigPvSurplus", "devConfigPvSurplus">;
using GetEmsConfigurations =
    HemsReply<std::vector<EmsConfiguration>, "GetEmsConfigurations", "emsConfigurations">;
using GetWashingMachineConfigurations =
    HemsReply<std::vector<WashingMachineConfiguration>, "GetWashingMachineConfigurations",
              "washingMachineConfigurations">;
using GetDynamicElectricPricingConfigurations =
    HemsReply<std::vector<DynamicElectricPricingConfiguration>, "GetDynamicElectricPricingConfigurations",
              "dynamicElectricPricingConfigurations">;
// nymead spells the method and its key without the "e" of household.
using GetHousholdPhaseLimit = HemsReply<std::uint64_t, "GetHousholdPhaseLimit", "housholdPhaseLimit">;
using GetChargingConfigurations =
    HemsReply<std::vector<ChargingConfiguration>, "GetChargingConfigurations", "chargingConfigurations">;
using GetChargingOptimizationConfigurations =
    HemsReply<std::vector<ChargingOptimizationConfiguration>, "GetChargingOptimizationConfigurations",
              "chargingOptimizationConfigurations">;
using GetChargingSessionConfigurations =
    HemsReply<std::vector<ChargingSessionConfiguration>, "GetChargingSessionConfigurations",
              "chargingSessionConfigurations">;
using GetUserConfigurations =
    HemsReply<std::vector<UserConfiguration>, "GetUserConfigurations", "userConfigurations">;
using GetHeatingRodConfigurations = HemsReply<std::vector<HeatingRodConfiguration>,
                                              "GetHeatingRodConfigurations", "heatingRodConfigurations">;
using GetSwitchConfigurations =
    HemsReply<std::vector<SwitchConfiguration>, "GetSwitchConfigurations", "switchConfigurations">;

// Each reads a JSON array (null and every other kind refused) and returns the whole list or
// the first element's error.
json::Result<std::vector<PvConfiguration>> deserialize_pv_configuration_list(nlohmann::json value);
// Each is defined in hems_configuration.cpp as a single call into the tree reader for the matching
// vector type.
json::Result<std::vector<BatteryConfiguration>> deserialize_battery_configuration_list(nlohmann::json value);
json::Result<std::vector<HeatingConfiguration>> deserialize_heating_configuration_list(nlohmann::json value);
json::Result<std::vector<EmsConfiguration>> deserialize_ems_configuration_list(nlohmann::json value);
json::Result<std::vector<WashingMachineConfiguration>> deserialize_washing_machine_configuration_list(
    nlohmann::json value);
json::Result<std::vector<DynamicElectricPricingConfiguration>>
deserialize_dynamic_electric_pricing_configuration_list(nlohmann::json value);
json::Result<std::vector<ChargingConfiguration>> deserialize_charging_configuration_list(
    nlohmann::json value);
json::Result<std::vector<ChargingOptimizationConfiguration>>
deserialize_charging_optimization_configuration_list(nlohmann::json value);
json::Result<std::vector<ChargingSessionConfiguration>> deserialize_charging_session_configuration_list(
    nlohmann::json value);
json::Result<std::vector<UserConfiguration>> deserialize_user_configuration_list(nlohmann::json value);
json::Result<std::vector<HeatingRodConfiguration>> deserialize_heating_rod_configuration_list(
    nlohmann::json value);
json::Result<std::vector<SwitchConfiguration>> deserialize_switch_configuration_list(nlohmann::json value);
// One record, not a list; null is refused.
json::Result<DevConfigPvSurplus> deserialize_dev_config_pv_surplus(nlohmann::json value);

}  // namespace vandrel::nymea

namespace vandrel::json {

// Each field pairs a JSON key with a member pointer. The reply must contain the key text, not the
// member name, so renaming a member needs no change here, but changing a key changes what is read.
template <>
struct RecordDesc<nymea::PvConfiguration> {
    using T = nymea::PvConfiguration;
    static constexpr std::string_view name = "PvConfiguration";
    static constexpr auto fields =
        std::make_tuple(field("alignment", &T::alignment), field("kwPeak", &T::kw_peak),
                        field("latitude", &T::latitude), field("longitude", &T::longitude),
                        field("roofPitch", &T::roof_pitch), field("pvThingId", &T::pv_thing_id));
};

template <>
struct RecordDesc<nymea::BatteryConfiguration> {
    using T = nymea::BatteryConfiguration;
    static constexpr std::string_view name = "BatteryConfiguration";
    static constexpr auto fields =
        std::make_tuple(field("batteryThingId", &T::battery_thing_id),
                        field("controllableLocalSystem", &T::controllable_local_system),
                        field("optimizationEnabled", &T::optimization_enabled));
};

template <>
struct RecordDesc<nymea::HeatingConfiguration> {
    using T = nymea::HeatingConfiguration;
    static constexpr std::string_view name = "HeatingConfiguration";
    // houseType is read into an optional HouseType, the only enum-typed member among these
    // records.
    static constexpr auto fields = std::make_tuple(
        field("heatPumpThingId", &T::heat_pump_thing_id),
        field("controllableLocalSystem", &T::controllable_local_system),
        field("floorHeatingArea", &T::floor_heating_area), field("heatMeterThingId", &T::heat_meter_thing_id),
        field("houseType", &T::house_type), field("maxElectricalPower", &T::max_electrical_power),
        field("maxThermalEnergy", &T::max_thermal_energy),
        field("optimizationEnabled", &T::optimization_enabled));
};

template <>
struct RecordDesc<nymea::DevConfigPvSurplus> {
    using T = nymea::DevConfigPvSurplus;
    static constexpr std::string_view name = "DevConfigPvSurplus";
    // The PID keys are camel case (pidKp, pidKi, pidKd), unlike the snake-case d_value keys of the
    // charging optimization record.
    static constexpr auto fields = std::make_tuple(
        field("filterTimeConstant", &T::filter_time_constant),
        field("phaseChangeTimeout", &T::phase_change_timeout),
        field("postSwitchTimeout", &T::post_switch_timeout), field("pidKp", &T::pid_kp),
        field("pidKi", &T::pid_ki), field("pidKd", &T::pid_kd), field("pidSetpoint", &T::pid_setpoint),
        field("batteryPowerMargin", &T::battery_power_margin),
        field("batteryPowerRateLimit", &T::battery_power_rate_limit));
};

template <>
struct RecordDesc<nymea::EmsConfiguration> {
    using T = nymea::EmsConfiguration;
    static constexpr std::string_view name = "EmsConfiguration";
    // Each default list sits under a key prefixed with "default", next to the list it pairs with.
    static constexpr auto fields =
        std::make_tuple(field("pvSurplusPriolist", &T::pv_surplus_priolist),
                        field("defaultPvSurplusPriolist", &T::default_pv_surplus_priolist),
                        field("limitPriolist", &T::limit_priolist),
                        field("defaultLimitPriolist", &T::default_limit_priolist));
};

template <>
struct RecordDesc<nymea::WashingMachineConfiguration> {
    using T = nymea::WashingMachineConfiguration;
    static constexpr std::string_view name = "WashingMachineConfiguration";
    static constexpr auto fields =
        std::make_tuple(field("maxElectricalPower", &T::max_electrical_power),
                        field("optimizationEnabled", &T::optimization_enabled),
                        field("washingMachineThingId", &T::washing_machine_thing_id));
};

template <>
struct RecordDesc<nymea::DynamicElectricPricingConfiguration> {
    using T = nymea::DynamicElectricPricingConfiguration;
    static constexpr std::string_view name = "DynamicElectricPricingConfiguration";
    static constexpr auto fields =
        std::make_tuple(field("dynamicElectricPricingThingId", &T::dynamic_electric_pricing_thing_id),
                        field("maxElectricalPower", &T::max_electrical_power),
                        field("optimizationEnabled", &T::optimization_enabled));
};

template <>
struct RecordDesc<nymea::ChargingConfiguration> {
    using T = nymea::ChargingConfiguration;
    static constexpr std::string_view name = "ChargingConfiguration";
    // targetPercentage is the only key here that is read into an unsigned member.
    static constexpr auto fields = std::make_tuple(
        field("evChargerThingId", &T::ev_charger_thing_id), field("carThingId", &T::car_thing_id),
        field("controllableLocalSystem", &T::controllable_local_system), field("endTime", &T::end_time),
        field("optimizationEnabled", &T::optimization_enabled),
        field("optimizationMode", &T::optimization_mode), field("priceThreshold", &T::price_threshold),
        field("targetPercentage", &T::target_percentage), field("uniqueIdentifier", &T::unique_identifier));
};

template <>
struct RecordDesc<nymea::ChargingOptimizationConfiguration> {
    using T = nymea::ChargingOptimizationConfiguration;
    static constexpr std::string_view name = "ChargingOptimizationConfiguration";
    // The controller keys keep nymead's snake-case spelling (d_value, i_value, p_value) among
    // camel-case neighbours. Camel-case spellings would be other keys, and these members would not
    // receive the values.
    static constexpr auto fields = std::make_tuple(
        field("evChargerThingId", &T::ev_charger_thing_id),
        field("controllableLocalSystem", &T::controllable_local_system), field("d_value", &T::d_value),
        field("i_value", &T::i_value), field("p_value", &T::p_value),
        field("reenableChargepoint", &T::reenable_chargepoint), field("setpoint", &T::setpoint));
};

template <>
struct RecordDesc<nymea::ChargingSessionConfiguration> {
    using T = nymea::ChargingSessionConfiguration;
    static constexpr std::string_view name = "ChargingSessionConfiguration";
    // startedAt and finishedAt are read into std::string members, while duration, state and
    // timestamp are read into integers.
    static constexpr auto fields = std::make_tuple(
        field("batteryLevel", &T::battery_level), field("carThingId", &T::car_thing_id),
        field("duration", &T::duration), field("energyBattery", &T::energy_battery),
        field("energyCharged", &T::energy_charged), field("evChargerThingId", &T::ev_charger_thing_id),
        field("finishedAt", &T::finished_at), field("initialBatteryEnergy", &T::initial_battery_energy),
        field("sessionId", &T::session_id), field("startedAt", &T::started_at), field("state", &T::state),
        field("timestamp", &T::timestamp));
};

template <>
struct RecordDesc<nymea::UserConfiguration> {
    using T = nymea::UserConfiguration;
    static constexpr std::string_view name = "UserConfiguration";
    // The id key is "userConfigID" with a capital ID, not "userConfigId". The key must keep that
    // spelling for the one member held by value to be filled.
    static constexpr auto fields = std::make_tuple(
        field("defaultChargingMode", &T::default_charging_mode), field("installerEmail", &T::installer_email),
        field("installerName", &T::installer_name), field("installerPhoneNr", &T::installer_phone_nr),
        field("installerWorkplace", &T::installer_workplace), field("lastSelectedCar", &T::last_selected_car),
        field("userConfigID", &T::user_config_id));
};

template <>
struct RecordDesc<nymea::HeatingRodConfiguration> {
    using T = nymea::HeatingRodConfiguration;
    static constexpr std::string_view name = "HeatingRodConfiguration";
    static constexpr auto fields =
        std::make_tuple(field("heatingRodThingId", &T::heating_rod_thing_id),
                        field("controllableLocalSystem", &T::controllable_local_system),
                        field("maxElectricalPower", &T::max_electrical_power),
                        field("optimizationEnabled", &T::optimization_enabled));
};

template <>
struct RecordDesc<nymea::SwitchConfiguration> {
    using T = nymea::SwitchConfiguration;
    static constexpr std::string_view name = "SwitchConfiguration";
    static constexpr auto fields = std::make_tuple(
        field("switchThingId", &T::switch_thing_id), field("optimizationEnabled", &T::optimization_enabled),
        field("controllableLocalSystem", &T::controllable_local_system));
};

// A partial specialisation over every HemsReply, so no alias needs a RecordDesc of its own. For
// example, GetHousholdPhaseLimit yields the name "GetHousholdPhaseLimit" and one field that reads
// key "housholdPhaseLimit" into value as a std::uint64_t.
template <class V, nymea::FixedName Name, nymea::FixedName Key>
struct RecordDesc<nymea::HemsReply<V, Name, Key>> {
    // The views point into the template parameter objects, which have static storage duration, so
    // they never dangle.
    static constexpr std::string_view name = Name.view();
    static constexpr auto fields = std::make_tuple(field(Key.view(), &nymea::HemsReply<V, Name, Key>::value));
};

}  // namespace vandrel::json

// Each record's readers and writer are compiled once, in hems_configuration.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::PvConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::BatteryConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::HeatingConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::DevConfigPvSurplus);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::EmsConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::WashingMachineConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::DynamicElectricPricingConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::ChargingConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::ChargingOptimizationConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::ChargingSessionConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::UserConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::HeatingRodConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::SwitchConfiguration);
// The reply aliases follow the element records. A new Get alias needs its extern line here and a
// matching line in hems_configuration.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetPvConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetBatteryConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetHeatingConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetDevConfigPvSurplus);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetEmsConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetWashingMachineConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetDynamicElectricPricingConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetHousholdPhaseLimit);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetChargingConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetChargingOptimizationConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetChargingSessionConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetUserConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetHeatingRodConfigurations);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetSwitchConfigurations);
