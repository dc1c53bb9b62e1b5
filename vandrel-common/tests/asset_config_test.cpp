/*
 * Checks that each kind of asset configuration is written to JSON exactly as expected, through
 * both serialize_asset_config and the generic json::to_text codec, and that its debug text has the
 * expected shape. A parameterised table pairs a built AssetConfig with its expected
 * AssetConfigKind and exact output text. The rows show that the "type" key comes first, every
 * field follows in declaration order, and an unset optional is written as null rather than left
 * out. Separate tests cover the lower-case type names, appending to a buffer that already holds
 * text, and asset_config_debug.
 */
#include "model/asset_config.hpp"

#include "json/codec.hpp"
#include "json/uuid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vandrel::common {
namespace asset_config_test {
namespace {

// Parses a UUID literal and takes its value at once, so every literal passed here must be well
// formed; the constants below are built this way before any test runs.
json::Uuid uuid(std::string_view text) {
    return json::parse_uuid(text).value();
}

const json::Uuid kU1 = uuid("8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13");
// kU2 is given in upper case while its U2 text below is lower case, so the rows using it also show
// that parsing accepts either case and writing produces lower case.
const json::Uuid kU2 = uuid("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
const json::Uuid kU3 = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");

// The same UUIDs as quoted JSON strings, spliced into the expected texts by adjacent-literal
// concatenation: R"(,"a":)" U1 R"(})" becomes one string literal.
#define U1 "\"8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13\""
#define U2 "\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\""
#define U3 "\"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\""

// Non-finite doubles: the rows show NaN, +infinity and -infinity each written as null, where a
// finite value keeps its number.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One table row: name labels the test instance and the printed parameter, config is the input,
// kind is what config.kind() must report, and json is the exact expected output.
struct ConfigCase {
    std::string name;
    AssetConfig config;
    AssetConfigKind kind;
    std::string json;
};

// Lets googletest print a failing parameter by its row name instead of dumping the bytes of the
// whole record.
std::ostream& operator<<(std::ostream& os, const ConfigCase& c) {
    return os << c.name;
}

// Empty fixture; each instance receives one ConfigCase through GetParam().
class AssetConfigWrite : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(AssetConfigWrite, WritesTypeFirstThenEveryKey) {
    const auto& c = GetParam();
    // The kind reported by the variant must match the row, so a row built with the wrong
    // alternative fails here and not only through its text.
    EXPECT_EQ(c.config.kind(), c.kind);
    // Starts from an empty buffer, so the whole of out can be compared with the expected text.
    std::string out;
    serialize_asset_config(out, c.config);
    EXPECT_EQ(out, c.json);
    // Embedded in another record through its codec, the same bytes come out.
    EXPECT_EQ(json::to_text(c.config).value(), c.json);
}

// Rows cover each config alternative with all fields set, none set and odd values. They show that
// non-finite doubles become null; floating-point fields carry a fraction or exponent (30 as 30.0,
// 1e16 as 1e+16) while integer fields do not (80, -1); the int64 minimum and uint64 maximum print
// in full; an empty list prints as [] and an empty DevConfigPvSurplusConfig as an object of nulls,
// unlike an absent one; strings escape quote, backslash, newline and tab but keep non-ASCII
// letters as they are. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, AssetConfigWrite,
    ::testing::Values(
        ConfigCase{"PvNumbers",
                   {PvConfig{.pv_asset_id = kU1,
                             .alignment = kNaN,
                             .kw_peak = kInf,
                             .latitude = 48.5,
                             .longitude = -kInf,
                             .roof_pitch = 30,
                             .controllable_local_system = true,
                             .optimization_enabled = false}},
                   AssetConfigKind::Pv,
                   R"({"type":"pv","pv_asset_id":)" U1 R"(,"alignment":null,"kw_peak":null,"latitude":48.5,)"
                   R"("longitude":null,"roof_pitch":30.0,"controllable_local_system":true,)"
                   R"("optimization_enabled":false})"},
        ConfigCase{
            "BatteryFull",
            {BatteryConfig{.battery_asset_id = kU1,
                           .optimization_enabled = true,
                           .controllable_local_system = false,
                           .price_threshold = 12.5,
                           .relative_price_enabled = true,
                           .charge_once = false,
                           .avoid_zero_feed_in_enabled = true,
                           .avoid_zero_feed_in_active = false,
                           .discharge_price_threshold = 30,
                           .block_battery_on_grid_consumption = -3,
                           .max_electrical_power = 4200,
                           .target_soc_pv_surplus = std::vector<std::int64_t>{20, 80, -5}}},
            AssetConfigKind::Battery,
            R"({"type":"battery","battery_asset_id":)" U1 R"(,"optimization_enabled":true,)"
            R"("controllable_local_system":false,"price_threshold":12.5,"relative_price_enabled":true,)"
            R"("charge_once":false,"avoid_zero_feed_in_enabled":true,"avoid_zero_feed_in_active":false,)"
            R"("discharge_price_threshold":30.0,"block_battery_on_grid_consumption":-3,)"
            R"("max_electrical_power":4200.0,"target_soc_pv_surplus":[20,80,-5]})"},
        ConfigCase{
            "BatteryAbsentAndEmptyList",
            {BatteryConfig{.battery_asset_id = kU2, .target_soc_pv_surplus = std::vector<std::int64_t>{}}},
            AssetConfigKind::Battery,
            R"({"type":"battery","battery_asset_id":)" U2 R"(,"optimization_enabled":null,)"
            R"("controllable_local_system":null,"price_threshold":null,"relative_price_enabled":null,)"
            R"("charge_once":null,"avoid_zero_feed_in_enabled":null,"avoid_zero_feed_in_active":null,)"
            R"("discharge_price_threshold":null,"block_battery_on_grid_consumption":null,)"
            R"("max_electrical_power":null,"target_soc_pv_surplus":[]})"},
        ConfigCase{"ChargingFull",
                   {ChargingConfig{.ev_charger_asset_id = kU1,
                                   .car_asset_id = kU2,
                                   .optimization_enabled = true,
                                   .controllable_local_system = true,
                                   .end_time = "07:30",
                                   .target_percentage = 80,
                                   .optimization_mode = -1,
                                   .price_threshold = 0.25,
                                   .relative_price_enabled = false,
                                   .unique_identifier = kU3,
                                   .charging_schedule = "{\"mo\":\"x\\y\"}\n"}},
                   AssetConfigKind::Charging,
                   R"({"type":"charging","ev_charger_asset_id":)" U1 R"(,"car_asset_id":)" U2
                   R"(,"optimization_enabled":true,"controllable_local_system":true,"end_time":"07:30",)"
                   R"("target_percentage":80,"optimization_mode":-1,"price_threshold":0.25,)"
                   R"("relative_price_enabled":false,"unique_identifier":)" U3
                   R"(,"charging_schedule":"{\"mo\":\"x\\y\"}\n"})"},
        ConfigCase{"ChargingOptimizationNumberForms",
                   {ChargingOptimizationConfig{.ev_charger_asset_id = kU1,
                                               .p_value = 0.001,
                                               .i_value = 1.5e-7,
                                               .d_value = 1e16,
                                               .setpoint = -2.5,
                                               .reenable_chargepoint = true}},
                   AssetConfigKind::ChargingOptimization,
                   R"({"type":"chargingOptimization","ev_charger_asset_id":)" U1
                   R"(,"controllable_local_system":null,"p_value":0.001,"i_value":1.5e-7,"d_value":1e+16,)"
                   R"("setpoint":-2.5,"reenable_chargepoint":true})"},
        ConfigCase{"ChargingSessionWithoutCharger",
                   {ChargingSessionConfig{.car_asset_id = kU2,
                                          .session_id = kU3,
                                          .battery_level = 55,
                                          .duration = 3600,
                                          .energy_battery = 10.5,
                                          .energy_charged = 7.25,
                                          .initial_battery_energy = 3,
                                          .started_at = "2024-05-01T10:00:00Z",
                                          .state = 2,
                                          .timestamp = std::numeric_limits<std::int64_t>::min()}},
                   AssetConfigKind::ChargingSession,
                   R"({"type":"chargingSession","ev_charger_asset_id":null,"car_asset_id":)" U2
                   R"(,"session_id":)" U3
                   R"(,"battery_level":55,"duration":3600,"energy_battery":10.5,"energy_charged":7.25,)"
                   R"("initial_battery_energy":3.0,"started_at":"2024-05-01T10:00:00Z","finished_at":null,)"
                   R"("state":2,"timestamp":-9223372036854775808})"},
        ConfigCase{
            "HeatingAllAbsent",
            {HeatingConfig{.heat_pump_asset_id = kU1}},
            AssetConfigKind::Heating,
            R"({"type":"heating","heat_pump_asset_id":)" U1
            R"(,"heat_meter_asset_id":null,"optimization_enabled":null,"controllable_local_system":null,)"
            R"("max_electrical_power":null,"max_thermal_energy":null,"price_threshold":null,)"
            R"("relative_price_enabled":null,"house_type":null,"optimization_mode":null,)"
            R"("floor_heating_area":null,"pv_surplus_threshold":null,"duration_min_after_turn_on":null,)"
            R"("duration_max_total":null})"},
        ConfigCase{
            "HeatingFull",
            {HeatingConfig{.heat_pump_asset_id = kU1,
                           .heat_meter_asset_id = kU2,
                           .optimization_enabled = true,
                           .controllable_local_system = false,
                           .max_electrical_power = 9,
                           .max_thermal_energy = 20.5,
                           .price_threshold = 0.3,
                           .relative_price_enabled = true,
                           .house_type = 2,
                           .optimization_mode = 0,
                           .floor_heating_area = 140,
                           .pv_surplus_threshold = 1.5,
                           .duration_min_after_turn_on = 30,
                           .duration_max_total = 720}},
            AssetConfigKind::Heating,
            R"({"type":"heating","heat_pump_asset_id":)" U1 R"(,"heat_meter_asset_id":)" U2
            R"(,"optimization_enabled":true,"controllable_local_system":false,"max_electrical_power":9.0,)"
            R"("max_thermal_energy":20.5,"price_threshold":0.3,"relative_price_enabled":true,)"
            R"("house_type":2,"optimization_mode":0,"floor_heating_area":140.0,)"
            R"("pv_surplus_threshold":1.5,"duration_min_after_turn_on":30,"duration_max_total":720.0})"},
        ConfigCase{
            "HeatingRod",
            {HeatingRodConfig{
                .heating_rod_asset_id = kU1, .optimization_enabled = true, .max_electrical_power = 3}},
            AssetConfigKind::HeatingRod,
            R"({"type":"heatingRod","heating_rod_asset_id":)" U1
            R"(,"optimization_enabled":true,"controllable_local_system":null,"max_electrical_power":3.0})"},
        ConfigCase{"UserTexts",
                   {UserConfig{.user_config_id = kU3,
                               .default_charging_mode = 1,
                               .installer_email = "anna@example.com",
                               .installer_name = "Anna \"Sun\" Müller",
                               .installer_phone_nr = "+49\t30",
                               .last_selected_car_asset_id = kU2}},
                   AssetConfigKind::User,
                   R"({"type":"user","user_config_id":)" U3
                   R"(,"default_charging_mode":1,"installer_email":"anna@example.com",)"
                   R"("installer_name":"Anna \"Sun\" Müller","installer_phone_nr":"+49\t30",)"
                   R"("installer_workplace":null,"last_selected_car_asset_id":)" U2 "}"},
        ConfigCase{
            "WashingMachine",
            {WashingMachineConfig{
                .washing_machine_asset_id = kU1, .optimization_enabled = false, .max_electrical_power = 2.2}},
            AssetConfigKind::WashingMachine,
            R"({"type":"washingMachine","washing_machine_asset_id":)" U1
            R"(,"optimization_enabled":false,"max_electrical_power":2.2})"},
        ConfigCase{"SwitchBothAbsent",
                   {SwitchConfig{.switch_asset_id = kU1}},
                   AssetConfigKind::Switch,
                   R"({"type":"switch","switch_asset_id":)" U1
                   R"(,"optimization_enabled":null,"controllable_local_system":null})"},
        ConfigCase{"DynamicElectricPricing",
                   {DynamicElectricPricingConfig{.dynamic_electric_pricing_asset_id = kU2,
                                                 .optimization_enabled = true,
                                                 .max_electrical_power = 11}},
                   AssetConfigKind::DynamicElectricPricing,
                   R"({"type":"dynamicElectricPricing","dynamic_electric_pricing_asset_id":)" U2
                   R"(,"optimization_enabled":true,"max_electrical_power":11.0})"},
        ConfigCase{"EmsEmpty",
                   {EmsConfig{}},
                   AssetConfigKind::Ems,
                   R"({"type":"ems","pv_surplus_priolist":[],"default_pv_surplus_priolist":[],)"
                   R"("limit_priolist":[],"default_limit_priolist":[],"houshold_phase_limit":null,)"
                   R"("cloud_connection_enabled":null,"energy_monitoring_enabled":null,)"
                   R"("research_data_enabled":null,"dev_config_pv_surplus":null})"},
        ConfigCase{
            "EmsListsAndEmptyTuning",
            {EmsConfig{.pv_surplus_priolist = {kU1, kU2},
                       .default_pv_surplus_priolist = {kU2, kU1},
                       .limit_priolist = {kU3},
                       .houshold_phase_limit = std::numeric_limits<std::uint64_t>::max(),
                       .cloud_connection_enabled = true,
                       .energy_monitoring_enabled = false,
                       .research_data_enabled = true,
                       .dev_config_pv_surplus = DevConfigPvSurplusConfig{}}},
            AssetConfigKind::Ems,
            R"({"type":"ems","pv_surplus_priolist":[)" U1 "," U2 R"(],"default_pv_surplus_priolist":[)" U2
            "," U1 R"(],"limit_priolist":[)" U3
            R"(],"default_limit_priolist":[],"houshold_phase_limit":18446744073709551615,)"
            R"("cloud_connection_enabled":true,"energy_monitoring_enabled":false,)"
            R"("research_data_enabled":true,"dev_config_pv_surplus":{"filter_time_constant":null,)"
            R"("phase_change_timeout":null,"post_switch_timeout":null,"pid_kp":null,"pid_ki":null,)"
            R"("pid_kd":null,"pid_setpoint":null,"battery_power_margin":null,"battery_power_rate_limit":null}})"},
        ConfigCase{
            "EmsFullTuning",
            {EmsConfig{.dev_config_pv_surplus = DevConfigPvSurplusConfig{.filter_time_constant = 10,
                                                                         .phase_change_timeout = 60,
                                                                         .post_switch_timeout = -5,
                                                                         .pid_kp = 0.5,
                                                                         .pid_ki = 0.1,
                                                                         .pid_kd = 0,
                                                                         .pid_setpoint = -200,
                                                                         .battery_power_margin = kNaN,
                                                                         .battery_power_rate_limit = 100}}},
            AssetConfigKind::Ems,
            R"({"type":"ems","pv_surplus_priolist":[],"default_pv_surplus_priolist":[],)"
            R"("limit_priolist":[],"default_limit_priolist":[],"houshold_phase_limit":null,)"
            R"("cloud_connection_enabled":null,"energy_monitoring_enabled":null,)"
            R"("research_data_enabled":null,"dev_config_pv_surplus":{"filter_time_constant":10,)"
            R"("phase_change_timeout":60,"post_switch_timeout":-5,"pid_kp":0.5,"pid_ki":0.1,)"
            R"("pid_kd":0.0,"pid_setpoint":-200.0,"battery_power_margin":null,)"
            R"("battery_power_rate_limit":100.0}})"}),
    [](const auto& info) { return info.param.name; });

// Walks every enumerator by index, which relies on AssetConfigKind's values running from zero to
// enum_count() - 1 without gaps; each wire name must be the variant name with only its first
// letter lowered, e.g. ChargingOptimization gives chargingOptimization.
TEST(AssetConfigTypeText, IsTheVariantNameStartingLowerCase) {
    for (std::size_t i = 0; i < json::enum_count<AssetConfigKind>(); ++i) {
        auto kind = static_cast<AssetConfigKind>(i);
        std::string expected(json::variant_name(kind));
        // tolower takes an int that must be representable as unsigned char or be EOF, hence the
        // cast before the call.
        expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        EXPECT_EQ(json::wire_name(kind), expected);
    }
    // Spot checks against literal text, so a change made to variant_name and wire_name together
    // still fails here.
    EXPECT_EQ(json::variant_name(AssetConfigKind::DynamicElectricPricing), "DynamicElectricPricing");
    EXPECT_EQ(json::wire_name(AssetConfigKind::Ems), "ems");
}

// serialize_asset_config keeps what out already holds and adds only the record, with no separator
// or closing brace of its own, so a caller can write it as the value of a key it has opened.
TEST(SerializeAssetConfig, AppendsToWhatTheBufferHolds) {
    std::string out = R"({"config":)";
    serialize_asset_config(out,
                           AssetConfig{SwitchConfig{.switch_asset_id = kU1, .optimization_enabled = true}});
    EXPECT_EQ(out, R"({"config":{"type":"switch","switch_asset_id":)" U1
                   R"(,"optimization_enabled":true,"controllable_local_system":null})");
}

// Debug text is the alternative's name, then the record name and each field in declaration order,
// with optionals as None or Some(value), UUIDs bare in lower case and lists in brackets.
TEST(AssetConfigDebug, VariantNameThenRecordInParentheses) {
    EXPECT_EQ(asset_config_debug(
                  AssetConfig{SwitchConfig{.switch_asset_id = kU1, .controllable_local_system = true}}),
              "Switch(SwitchConfig { switch_asset_id: 8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13, "
              "optimization_enabled: None, controllable_local_system: Some(true) })");

    // Only some fields are set, so the expected text shows unset lists as [] and unset optionals
    // as None beside set ones, the uint64 maximum in full, and an integer field next to a floating
    // one (filter_time_constant -3 against pid_kp 3.0).
    EmsConfig ems{.pv_surplus_priolist = {kU1, kU2},
                  .houshold_phase_limit = std::numeric_limits<std::uint64_t>::max(),
                  .energy_monitoring_enabled = false,
                  .dev_config_pv_surplus = DevConfigPvSurplusConfig{.filter_time_constant = -3, .pid_kp = 3}};
    EXPECT_EQ(
        asset_config_debug(AssetConfig{ems}),
        "Ems(EmsConfig { pv_surplus_priolist: [8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13, "
        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d], default_pv_surplus_priolist: [], limit_priolist: [], "
        "default_limit_priolist: [], houshold_phase_limit: Some(18446744073709551615), "
        "cloud_connection_enabled: None, energy_monitoring_enabled: Some(false), research_data_enabled: "
        "None, "
        "dev_config_pv_surplus: Some(DevConfigPvSurplusConfig { filter_time_constant: Some(-3), "
        "phase_change_timeout: None, post_switch_timeout: None, pid_kp: Some(3.0), pid_ki: None, "
        "pid_kd: None, pid_setpoint: None, battery_power_margin: None, battery_power_rate_limit: None }) })");

    // A string field is debug-printed inside quotes with its own inner quotes preceded by a
    // backslash, wrapped in Some(...).
    EXPECT_EQ(asset_config_debug(AssetConfig{UserConfig{.user_config_id = kU3, .installer_name = "A \"B\""}}),
              "User(UserConfig { user_config_id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b, "
              "default_charging_mode: None, installer_email: None, installer_name: Some(\"A \\\"B\\\"\"), "
              "installer_phone_nr: None, installer_workplace: None, last_selected_car_asset_id: None })");
}

}  // namespace
}  // namespace asset_config_test
}  // namespace vandrel::common
