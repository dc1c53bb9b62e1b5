/*
 * Declares the twelve home-energy configuration payloads an asset can carry, gathers them in the
 * AssetConfig variant, and describes each one to the json library through EnumDesc and RecordDesc
 * specializations. The field tuple of each RecordDesc gives that payload's keys and their order.
 * The EnumDesc wire table, indexed by the variant's alternative through kind(), gives the text of
 * the leading "type" member. Codec and Debug for AssetConfig forward to the free functions
 * declared here, so any generic writer or debug printer that meets an AssetConfig ends up in
 * serialize_asset_config or append_asset_config_debug.
 */
#pragma once

// The home-energy configuration an asset may carry (at most one per asset; the energy
// management system's own belongs to the gateway asset). Written only, as one object whose
// first member "type" names the variant, followed by the payload's members. No key is ever
// left out: an absent value is written null, so each variant always has the same keys.

#include "json/codec.hpp"
#include "json/debug.hpp"
#include "json/enum_table.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vandrel::common {

// The asset id is the one member that is not optional, so it never writes null. A PvConfig holding
// only an id still writes all eight keys, with the other seven null.
struct PvConfig {
    json::Uuid pv_asset_id{};
    std::optional<double> alignment{};
    std::optional<double> kw_peak{};
    std::optional<double> latitude{};
    std::optional<double> longitude{};
    std::optional<double> roof_pitch{};
    std::optional<bool> controllable_local_system{};
    std::optional<bool> optimization_enabled{};
};

struct BatteryConfig {
    json::Uuid battery_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<bool> controllable_local_system{};
    std::optional<double> price_threshold{};
    std::optional<bool> relative_price_enabled{};
    std::optional<bool> charge_once{};
    std::optional<bool> avoid_zero_feed_in_enabled{};
    std::optional<bool> avoid_zero_feed_in_active{};
    std::optional<double> discharge_price_threshold{};
    std::optional<std::int64_t> block_battery_on_grid_consumption{};
    std::optional<double> max_electrical_power{};
    // An empty optional writes null, while an engaged but empty vector writes []. The two are
    // different on the wire.
    std::optional<std::vector<std::int64_t>> target_soc_pv_surplus{};
};

// target_percentage is the only unsigned member here, so it can never write a negative number.
// car_asset_id and unique_identifier are optional ids next to the required charger id.
struct ChargingConfig {
    json::Uuid ev_charger_asset_id{};
    std::optional<json::Uuid> car_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<bool> controllable_local_system{};
    std::optional<std::string> end_time{};
    std::optional<std::uint64_t> target_percentage{};
    std::optional<std::int64_t> optimization_mode{};
    std::optional<double> price_threshold{};
    std::optional<bool> relative_price_enabled{};
    std::optional<json::Uuid> unique_identifier{};
    std::optional<std::string> charging_schedule{};
};

// The p, i and d values and the setpoint are separate optionals, and nothing here requires them to
// be set together. Each one writes null on its own when unset.
struct ChargingOptimizationConfig {
    json::Uuid ev_charger_asset_id{};
    std::optional<bool> controllable_local_system{};
    std::optional<double> p_value{};
    std::optional<double> i_value{};
    std::optional<double> d_value{};
    std::optional<double> setpoint{};
    std::optional<bool> reenable_chargepoint{};
};

// A session may be recorded before its charger is known, so here the charger is optional.
struct ChargingSessionConfig {
    // Every member of a session is optional, so in the written object any key, this one included,
    // may be null.
    std::optional<json::Uuid> ev_charger_asset_id{};
    std::optional<json::Uuid> car_asset_id{};
    std::optional<json::Uuid> session_id{};
    std::optional<std::int64_t> battery_level{};
    std::optional<std::int64_t> duration{};
    std::optional<double> energy_battery{};
    std::optional<double> energy_charged{};
    std::optional<double> initial_battery_energy{};
    // started_at and finished_at are written as the strings they hold. Nothing in this header
    // checks their format.
    std::optional<std::string> started_at{};
    std::optional<std::string> finished_at{};
    std::optional<std::int64_t> state{};
    std::optional<std::int64_t> timestamp{};
};

// Fourteen keys. heat_meter_asset_id is an optional id next to the required heat pump id.
struct HeatingConfig {
    json::Uuid heat_pump_asset_id{};
    std::optional<json::Uuid> heat_meter_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<bool> controllable_local_system{};
    std::optional<double> max_electrical_power{};
    std::optional<double> max_thermal_energy{};
    std::optional<double> price_threshold{};
    std::optional<bool> relative_price_enabled{};
    std::optional<std::int64_t> house_type{};
    std::optional<std::int64_t> optimization_mode{};
    std::optional<double> floor_heating_area{};
    std::optional<double> pv_surplus_threshold{};
    std::optional<std::int64_t> duration_min_after_turn_on{};
    // This is a double, unlike the integer duration_min_after_turn_on, so it may be written with a
    // fraction.
    std::optional<double> duration_max_total{};
};

struct HeatingRodConfig {
    json::Uuid heating_rod_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<bool> controllable_local_system{};
    std::optional<double> max_electrical_power{};
};

// Each installer string is optional on its own, so any mix of them can be written as null.
struct UserConfig {
    json::Uuid user_config_id{};
    std::optional<std::int64_t> default_charging_mode{};
    std::optional<std::string> installer_email{};
    std::optional<std::string> installer_name{};
    std::optional<std::string> installer_phone_nr{};
    std::optional<std::string> installer_workplace{};
    std::optional<json::Uuid> last_selected_car_asset_id{};
};

struct WashingMachineConfig {
    json::Uuid washing_machine_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<double> max_electrical_power{};
};

struct SwitchConfig {
    json::Uuid switch_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<bool> controllable_local_system{};
};

struct DynamicElectricPricingConfig {
    json::Uuid dynamic_electric_pricing_asset_id{};
    std::optional<bool> optimization_enabled{};
    std::optional<double> max_electrical_power{};
};

// Tuning of the photovoltaic-surplus control; nested in the EMS configuration, no "type".
struct DevConfigPvSurplusConfig {
    std::optional<std::int64_t> filter_time_constant{};
    std::optional<std::int64_t> phase_change_timeout{};
    std::optional<std::int64_t> post_switch_timeout{};
    std::optional<double> pid_kp{};
    std::optional<double> pid_ki{};
    std::optional<double> pid_kd{};
    std::optional<double> pid_setpoint{};
    std::optional<double> battery_power_margin{};
    std::optional<double> battery_power_rate_limit{};
};

// The energy management system itself. The priority lists are ordered and never absent.
struct EmsConfig {
    // These lists are not optional, so an empty list writes [] and never null. Ids are written in
    // the order the list holds them.
    std::vector<json::Uuid> pv_surplus_priolist{};
    std::vector<json::Uuid> default_pv_surplus_priolist{};
    std::vector<json::Uuid> limit_priolist{};
    std::vector<json::Uuid> default_limit_priolist{};
    // The cloud's key is spelt "houshold"; the member follows it.
    std::optional<std::uint64_t> houshold_phase_limit{};
    std::optional<bool> cloud_connection_enabled{};
    std::optional<bool> energy_monitoring_enabled{};
    std::optional<bool> research_data_enabled{};
    // When absent it writes null. When present it writes a nested object with the nine keys of
    // DevConfigPvSurplusConfig.
    std::optional<DevConfigPvSurplusConfig> dev_config_pv_surplus{};
};

// The variants, numbered like the alternatives of AssetConfig::Payload.
enum class AssetConfigKind : std::uint8_t {
    Pv,
    Battery,
    Charging,
    ChargingOptimization,
    ChargingSession,
    Heating,
    HeatingRod,
    User,
    WashingMachine,
    Switch,
    DynamicElectricPricing,
    // Ems is the last alternative, value 11. Both EnumDesc arrays hold twelve entries ending with
    // Ems.
    Ems,
};

// A config holds one payload at a time. Its alternative alone decides the "type" text and which
// descriptor lists the keys that follow.
struct AssetConfig {
    using Payload = std::variant<PvConfig, BatteryConfig, ChargingConfig, ChargingOptimizationConfig,
                                 ChargingSessionConfig, HeatingConfig, HeatingRodConfig, UserConfig,
                                 WashingMachineConfig, SwitchConfig, DynamicElectricPricingConfig, EmsConfig>;
    // A default-constructed variant holds its first alternative. A default AssetConfig is
    // therefore a PvConfig whose kind is Pv and whose optional members are all null.
    Payload payload{};

    // This works only because the enumerators are in the same order as the Payload alternatives.
    // For example, a payload holding HeatingConfig has index 5, giving AssetConfigKind::Heating,
    // which writes "type" as "heating". Reordering either list alone changes which text is
    // written.
    AssetConfigKind kind() const { return static_cast<AssetConfigKind>(payload.index()); }
};

// Writing cannot fail: a configuration holds no value the cloud refuses.
void serialize_asset_config(json::Writer& writer, const AssetConfig& config);
// Appends the compact JSON object to `out`.
void serialize_asset_config(std::string& out, const AssetConfig& config);

// Switch(SwitchConfig { switch_asset_id: …, optimization_enabled: None, … })
void append_asset_config_debug(std::string& out, const AssetConfig& config);
std::string asset_config_debug(const AssetConfig& config);

}  // namespace vandrel::common

namespace vandrel::json {

// Both arrays are indexed by AssetConfigKind's value, so entry i belongs to Payload alternative i.
// For example, Switch has value 9: the debug text prints it as "Switch" and the "type" member
// writes "switch".
template <>
struct EnumDesc<common::AssetConfigKind> {
    static constexpr std::string_view name = "AssetConfig";
    static constexpr std::array<std::string_view, 12> variants = {
        "Pv",
        "Battery",
        "Charging",
        "ChargingOptimization",
        "ChargingSession",
        "Heating",
        "HeatingRod",
        "User",
        "WashingMachine",
        "Switch",
        "DynamicElectricPricing",
        "Ems",
    };
    // The "type" member's text.
    static constexpr std::array<std::string_view, 12> wire = {
        "pv",
        "battery",
        "charging",
        "chargingOptimization",
        "chargingSession",
        "heating",
        "heatingRod",
        "user",
        "washingMachine",
        "switch",
        "dynamicElectricPricing",
        "ems",
    };
};
// Only the counts are compared. An alternative added without a matching enumerator or table entry
// fails here, but the order must still be kept in step by hand.
static_assert(enum_count<common::AssetConfigKind>() == std::variant_size_v<common::AssetConfig::Payload>);

// The tuple order is the key order on the wire, after "type". The key is the string, not the
// member, so renaming a member keeps its key unless the string is edited as well.
template <>
struct RecordDesc<common::PvConfig> {
    using T = common::PvConfig;
    static constexpr std::string_view name = "PvConfig";
    static constexpr auto fields =
        std::make_tuple(field("pv_asset_id", &T::pv_asset_id), field("alignment", &T::alignment),
                        field("kw_peak", &T::kw_peak), field("latitude", &T::latitude),
                        field("longitude", &T::longitude), field("roof_pitch", &T::roof_pitch),
                        field("controllable_local_system", &T::controllable_local_system),
                        field("optimization_enabled", &T::optimization_enabled));
};

// Twelve keys. Here optimization_enabled comes before controllable_local_system, the reverse of
// PvConfig; each descriptor follows its own struct's declaration order.
template <>
struct RecordDesc<common::BatteryConfig> {
    using T = common::BatteryConfig;
    static constexpr std::string_view name = "BatteryConfig";
    static constexpr auto fields = std::make_tuple(
        field("battery_asset_id", &T::battery_asset_id),
        field("optimization_enabled", &T::optimization_enabled),
        field("controllable_local_system", &T::controllable_local_system),
        field("price_threshold", &T::price_threshold),
        field("relative_price_enabled", &T::relative_price_enabled), field("charge_once", &T::charge_once),
        field("avoid_zero_feed_in_enabled", &T::avoid_zero_feed_in_enabled),
        field("avoid_zero_feed_in_active", &T::avoid_zero_feed_in_active),
        field("discharge_price_threshold", &T::discharge_price_threshold),
        field("block_battery_on_grid_consumption", &T::block_battery_on_grid_consumption),
        field("max_electrical_power", &T::max_electrical_power),
        field("target_soc_pv_surplus", &T::target_soc_pv_surplus));
};

// Eleven keys, in ChargingConfig's declaration order.
template <>
struct RecordDesc<common::ChargingConfig> {
    using T = common::ChargingConfig;
    static constexpr std::string_view name = "ChargingConfig";
    static constexpr auto fields = std::make_tuple(
        field("ev_charger_asset_id", &T::ev_charger_asset_id), field("car_asset_id", &T::car_asset_id),
        field("optimization_enabled", &T::optimization_enabled),
        field("controllable_local_system", &T::controllable_local_system), field("end_time", &T::end_time),
        field("target_percentage", &T::target_percentage), field("optimization_mode", &T::optimization_mode),
        field("price_threshold", &T::price_threshold),
        field("relative_price_enabled", &T::relative_price_enabled),
        field("unique_identifier", &T::unique_identifier), field("charging_schedule", &T::charging_schedule));
};

// Seven keys. The required charger id comes first.
template <>
struct RecordDesc<common::ChargingOptimizationConfig> {
    using T = common::ChargingOptimizationConfig;
    static constexpr std::string_view name = "ChargingOptimizationConfig";
    static constexpr auto fields = std::make_tuple(
        field("ev_charger_asset_id", &T::ev_charger_asset_id),
        field("controllable_local_system", &T::controllable_local_system), field("p_value", &T::p_value),
        field("i_value", &T::i_value), field("d_value", &T::d_value), field("setpoint", &T::setpoint),
        field("reenable_chargepoint", &T::reenable_chargepoint));
};

// Twelve keys, none of them required.
template <>
struct RecordDesc<common::ChargingSessionConfig> {
    using T = common::ChargingSessionConfig;
    static constexpr std::string_view name = "ChargingSessionConfig";
    static constexpr auto fields = std::make_tuple(
        field("ev_charger_asset_id", &T::ev_charger_asset_id), field("car_asset_id", &T::car_asset_id),
        field("session_id", &T::session_id), field("battery_level", &T::battery_level),
        field("duration", &T::duration), field("energy_battery", &T::energy_battery),
        field("energy_charged", &T::energy_charged),
        field("initial_battery_energy", &T::initial_battery_energy), field("started_at", &T::started_at),
        field("finished_at", &T::finished_at), field("state", &T::state), field("timestamp", &T::timestamp));
};

// Fourteen keys, in HeatingConfig's declaration order.
template <>
struct RecordDesc<common::HeatingConfig> {
    using T = common::HeatingConfig;
    static constexpr std::string_view name = "HeatingConfig";
    static constexpr auto fields = std::make_tuple(
        field("heat_pump_asset_id", &T::heat_pump_asset_id),
        field("heat_meter_asset_id", &T::heat_meter_asset_id),
        field("optimization_enabled", &T::optimization_enabled),
        field("controllable_local_system", &T::controllable_local_system),
        field("max_electrical_power", &T::max_electrical_power),
        field("max_thermal_energy", &T::max_thermal_energy), field("price_threshold", &T::price_threshold),
        field("relative_price_enabled", &T::relative_price_enabled), field("house_type", &T::house_type),
        field("optimization_mode", &T::optimization_mode),
        field("floor_heating_area", &T::floor_heating_area),
        field("pv_surplus_threshold", &T::pv_surplus_threshold),
        field("duration_min_after_turn_on", &T::duration_min_after_turn_on),
        field("duration_max_total", &T::duration_max_total));
};

// Four keys.
template <>
struct RecordDesc<common::HeatingRodConfig> {
    using T = common::HeatingRodConfig;
    static constexpr std::string_view name = "HeatingRodConfig";
    static constexpr auto fields =
        std::make_tuple(field("heating_rod_asset_id", &T::heating_rod_asset_id),
                        field("optimization_enabled", &T::optimization_enabled),
                        field("controllable_local_system", &T::controllable_local_system),
                        field("max_electrical_power", &T::max_electrical_power));
};

// Seven keys. The required user_config_id comes first.
template <>
struct RecordDesc<common::UserConfig> {
    using T = common::UserConfig;
    static constexpr std::string_view name = "UserConfig";
    static constexpr auto fields = std::make_tuple(
        field("user_config_id", &T::user_config_id),
        field("default_charging_mode", &T::default_charging_mode),
        field("installer_email", &T::installer_email), field("installer_name", &T::installer_name),
        field("installer_phone_nr", &T::installer_phone_nr),
        field("installer_workplace", &T::installer_workplace),
        field("last_selected_car_asset_id", &T::last_selected_car_asset_id));
};

// Three keys. WashingMachineConfig has no controllable_local_system key.
template <>
struct RecordDesc<common::WashingMachineConfig> {
    using T = common::WashingMachineConfig;
    static constexpr std::string_view name = "WashingMachineConfig";
    static constexpr auto fields =
        std::make_tuple(field("washing_machine_asset_id", &T::washing_machine_asset_id),
                        field("optimization_enabled", &T::optimization_enabled),
                        field("max_electrical_power", &T::max_electrical_power));
};

// Three keys.
template <>
struct RecordDesc<common::SwitchConfig> {
    using T = common::SwitchConfig;
    static constexpr std::string_view name = "SwitchConfig";
    static constexpr auto fields =
        std::make_tuple(field("switch_asset_id", &T::switch_asset_id),
                        field("optimization_enabled", &T::optimization_enabled),
                        field("controllable_local_system", &T::controllable_local_system));
};

// Three keys.
template <>
struct RecordDesc<common::DynamicElectricPricingConfig> {
    using T = common::DynamicElectricPricingConfig;
    static constexpr std::string_view name = "DynamicElectricPricingConfig";
    static constexpr auto fields =
        std::make_tuple(field("dynamic_electric_pricing_asset_id", &T::dynamic_electric_pricing_asset_id),
                        field("optimization_enabled", &T::optimization_enabled),
                        field("max_electrical_power", &T::max_electrical_power));
};

// This descriptor is reached only through EmsConfig's field list. That is why it exists even
// though this type is not a Payload alternative.
template <>
struct RecordDesc<common::DevConfigPvSurplusConfig> {
    using T = common::DevConfigPvSurplusConfig;
    static constexpr std::string_view name = "DevConfigPvSurplusConfig";
    static constexpr auto fields = std::make_tuple(
        field("filter_time_constant", &T::filter_time_constant),
        field("phase_change_timeout", &T::phase_change_timeout),
        field("post_switch_timeout", &T::post_switch_timeout), field("pid_kp", &T::pid_kp),
        field("pid_ki", &T::pid_ki), field("pid_kd", &T::pid_kd), field("pid_setpoint", &T::pid_setpoint),
        field("battery_power_margin", &T::battery_power_margin),
        field("battery_power_rate_limit", &T::battery_power_rate_limit));
};

// Nine keys. The four priority lists come first, and dev_config_pv_surplus comes last as a nested
// object or null.
template <>
struct RecordDesc<common::EmsConfig> {
    using T = common::EmsConfig;
    static constexpr std::string_view name = "EmsConfig";
    static constexpr auto fields =
        std::make_tuple(field("pv_surplus_priolist", &T::pv_surplus_priolist),
                        field("default_pv_surplus_priolist", &T::default_pv_surplus_priolist),
                        field("limit_priolist", &T::limit_priolist),
                        field("default_limit_priolist", &T::default_limit_priolist),
                        field("houshold_phase_limit", &T::houshold_phase_limit),
                        field("cloud_connection_enabled", &T::cloud_connection_enabled),
                        field("energy_monitoring_enabled", &T::energy_monitoring_enabled),
                        field("research_data_enabled", &T::research_data_enabled),
                        field("dev_config_pv_surplus", &T::dev_config_pv_surplus));
};

// With this specialization, any record or container that holds an AssetConfig writes it through
// serialize_asset_config, "type" member included.
template <>
struct Codec<common::AssetConfig> {
    static void write(Writer& writer, const common::AssetConfig& config) {
        common::serialize_asset_config(writer, config);
    }
};

// Debug output for a contained AssetConfig goes through append_asset_config_debug in the same way.
template <>
struct Debug<common::AssetConfig> {
    static void append(std::string& out, const common::AssetConfig& config) {
        common::append_asset_config_debug(out, config);
    }
};

}  // namespace vandrel::json

// Compiled once, in asset_config.cpp.
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::PvConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::PvConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::BatteryConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::BatteryConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::ChargingConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::ChargingConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::ChargingOptimizationConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::ChargingOptimizationConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::ChargingSessionConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::ChargingSessionConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::HeatingConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::HeatingConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::HeatingRodConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::HeatingRodConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::UserConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::UserConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::WashingMachineConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::WashingMachineConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::SwitchConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::SwitchConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::DynamicElectricPricingConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::DynamicElectricPricingConfig);
// DevConfigPvSurplusConfig needs its own writer and debug pair although it is not an alternative,
// because EmsConfig writes it as a nested member.
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::DevConfigPvSurplusConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::DevConfigPvSurplusConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::EmsConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::EmsConfig);
