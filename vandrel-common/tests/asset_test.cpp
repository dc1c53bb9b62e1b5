/*
 * Checks `serialize_asset` against exact expected JSON text and `asset_debug` against an exact
 * debug string. Expected texts are raw string literals joined with the ID macros, so any change in
 * key order, null handling, escaping or number formatting shows up as a mismatch. A table of
 * parameterized cases builds each asset with `with`, which sets only id and kind and lets a lambda
 * fill in the rest. Separate tests cover appending to existing output, matching `json::to_text`,
 * and failing on a quantity that cannot be written while leaving the output string untouched.
 */
#include "model/asset.hpp"

#include "json/codec.hpp"
#include "json/uuid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::common {
namespace asset_test {
namespace {

json::Uuid uuid(std::string_view text) {
    // Unwraps the parse result directly; the constants below depend on every literal being a
    // well-formed UUID.
    return json::parse_uuid(text).value();
}

// Each UUID constant has a quoted copy (a macro below, or text spelled out in an expected string),
// and the two must match character for character.
const json::Uuid kAsset = uuid("8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13");
const json::Uuid kSignal = uuid("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
const json::Uuid kCommand = uuid("5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b");
const json::Uuid kThing = uuid("1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a");
const json::Uuid kThingClass = uuid("2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b");
const json::Uuid kParamType = uuid("3f4a5b6c-7d8e-4f9a-8b1c-2d3e4f5a6b7c");

// The macros hold the IDs already wrapped in JSON quotes, so adjacent string-literal concatenation
// can splice them between raw string pieces.
#define ASSET_ID "\"8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13\""
#define SIGNAL_ID "\"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\""
#define COMMAND_ID "\"5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b\""
// The keys every asset writes, all of them null.
#define NULL_PARTS                                                                                            \
    R"("label":null,"manufacturer":null,"model":null,"serial_number":null,"interfaces":null,"signals":null,)" \
    R"("settings":null,"commands":null)"

// A kilowatt power quantity; the tests expect it written as {"Power":{"quantity":…,"unit":"kW"}}.
Quantity kilowatts(double v) {
    return Quantity{Power{v, PowerUnit::KiloWatt}};
}

// Appends into a fresh string. On failure it records a non-fatal failure and still returns
// whatever was written, so the caller's comparison reports the output too. gtest evaluates the
// streamed `st.error()` only when the check fails, so it is never read from a successful result.
std::string write(const Asset& asset) {
    std::string out;
    auto st = serialize_asset(out, asset);
    EXPECT_TRUE(st.has_value()) << st.error().to_string();
    return out;
}

// The small meter asset, as the cloud expects it.
Asset meter_asset() {
    // Sets only some optional fields, so the expected text mixes written values, nulls and an
    // absent config key.
    Asset a;
    a.id = kAsset;
    a.kind = AssetKind::NtpEl;
    a.label = "Meter";
    // An engaged optional holding one string, written as ["energymeter"] rather than null.
    a.interfaces = std::vector<std::string>{"energymeter"};
    a.signals = std::vector<Signal>{Signal{.id = kSignal,
                                           .display_name = "Power",
                                           .name = "currentPower",
                                           .kind = SignalKind::ElectricPowerMinus}};
    // No parameters are given, and the expected text shows "parameters":[]: a command writes an
    // empty list here, never null.
    a.commands = std::vector<Command>{Command{.id = kCommand, .display_name = "Reset", .name = "reset"}};
    // The asset writes a thing_config key only when this is set; `config` stays empty, so no
    // "config" key appears.
    a.thing_config =
        ThingConfig{.thing_id = kThing,
                    .thing_class_id = kThingClass,
                    .name = "Meter",
                    .params = {ThingConfigParam{.param_type_id = kParamType, .name = "slaveId", .value = 1}}};
    return a;
}

// Key order is fixed: id, kind, the four texts, interfaces, signals, settings, commands, then
// thing_config. Unset fields inside a signal are written as null, and enum kinds are written in
// snake_case ("ntp_el", "electric_power_minus").
TEST(SerializeAsset, SmallMeterAssetByteForByte) {
    EXPECT_EQ(
        write(meter_asset()),
        R"({"id":)" ASSET_ID R"(,"kind":"ntp_el","label":"Meter","manufacturer":null,)"
        R"("model":null,"serial_number":null,"interfaces":["energymeter"],"signals":[{"id":)" SIGNAL_ID
        R"(,"display_name":"Power","name":"currentPower","kind":"electric_power_minus","default_value":null,)"
        R"("min_value":null,"max_value":null,"possible_values":null}],"settings":null,"commands":[{"id":)" COMMAND_ID
        R"(,"display_name":"Reset","name":"reset","parameters":[]}],"thing_config":{"thing_id":)"
        R"("1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a","thing_class_id":"2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b",)"
        R"("name":"Meter","params":[{"param_type_id":"3f4a5b6c-7d8e-4f9a-8b1c-2d3e4f5a6b7c","name":"slaveId",)"
        R"("value":1}]}})");
}

// Two properties: `serialize_asset` appends after existing content ("x") instead of replacing it,
// and what it appends is exactly what `json::to_text` produces for the same asset.
TEST(SerializeAsset, AppendsAndEmbedsThroughItsCodec) {
    std::string out = "x";
    ASSERT_TRUE(serialize_asset(out, meter_asset()).has_value());
    auto alone = json::to_text(meter_asset());
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(out, "x" + *alone);
}

// `name` becomes the suffix of the generated test name and is what `operator<<` prints for a
// failing case.
struct AssetCase {
    std::string name;
    Asset asset;
    std::string json;
};

// Prints only the case name, so a failure message names the row instead of dumping the whole
// asset.
std::ostream& operator<<(std::ostream& os, const AssetCase& c) {
    return os << c.name;
}

// Only id and kind are set; everything else stays default-constructed until `fill` changes it.
// This keeps each row's expected text down to the fields it touches.
Asset with(AssetKind kind, auto&& fill) {
    Asset a{.id = kAsset, .kind = kind};
    fill(a);
    return a;
}

class SerializeAssetCases : public ::testing::TestWithParam<AssetCase> {};

TEST_P(SerializeAssetCases, WritesExactly) {
    // Each row compares the full serialized text, not individual keys.
    EXPECT_EQ(write(GetParam().asset), GetParam().json);
}

// Each row's name doubles as its test name, so names must stay unique and valid as identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, SerializeAssetCases,
    ::testing::Values(
        // Neither config nor thing_config: ten keys, the last one commands.
        AssetCase{"OnlyIdAndKind", Asset{.id = kAsset, .kind = AssetKind::EvCharger},
                  R"({"id":)" ASSET_ID R"(,"kind":"ev_charger",)" NULL_PARTS "}"},
        AssetCase{"EmptyListsAreNotNull",
                  with(AssetKind::Gateway,
                       [](Asset& a) {
                           // Engaged but empty optionals write [] where a disengaged one writes
                           // null.
                           a.interfaces = std::vector<std::string>{};
                           a.signals = std::vector<Signal>{};
                           a.commands = std::vector<Command>{};
                       }),
                  R"({"id":)" ASSET_ID R"(,"kind":"gateway","label":null,"manufacturer":null,"model":null,)"
                  R"("serial_number":null,"interfaces":[],"signals":[],"settings":null,"commands":[]})"},
        AssetCase{
            "TextsEscapedOnlyWhereNeeded",
            with(AssetKind::HeatingRod,
                 [](Asset& a) {
                     a.label = "Keller \"Süd\"\\\n";
                     // Non-ASCII symbols pass through unescaped.
                     a.manufacturer = "m³ °C";
                     a.model = std::string("a\x01\tb", 4);
                     // An empty but engaged string writes "" and not null.
                     a.serial_number = "";
                 }),
            R"({"id":)" ASSET_ID
            R"(,"kind":"heating_rod","label":"Keller \"Süd\"\\\n","manufacturer":"m³ °C",)"
            R"("model":"a\u0001\tb","serial_number":"","interfaces":null,"signals":null,"settings":null,)"
            R"("commands":null})"},
        // A setting writes its value right after id and read_only last; power in W is written.
        AssetCase{
            "SettingWithQuantities",
            with(AssetKind::Heatpump,
                 [](Asset& a) {
                     // The expected text shows three rules. The 1000 W default, a double, is
                     // written as 1000.0. `value` follows id directly while `read_only` comes
                     // last. `min_value` is left unset and writes null between the set bounds.
                     a.settings = std::vector<Setting>{
                         Setting{.id = kSignal,
                                 .value = kilowatts(1.5),
                                 .display_name = "Limit",
                                 .name = "powerLimit",
                                 .default_value = Quantity{Power{1000, PowerUnit::Watt}},
                                 .max_value = Quantity{Temperature{21.5, TemperatureUnit::Celsius}},
                                 .possible_values = std::vector<std::string>{"low", "high"},
                                 .read_only = true}};
                 }),
            R"({"id":)" ASSET_ID R"(,"kind":"heatpump","label":null,"manufacturer":null,"model":null,)"
            R"("serial_number":null,"interfaces":null,"signals":null,"settings":[{"id":)" SIGNAL_ID
            R"(,"value":{"Power":{"quantity":1.5,"unit":"kW"}},"display_name":"Limit","name":"powerLimit",)"
            R"("default_value":{"Power":{"quantity":1000.0,"unit":"W"}},"min_value":null,)"
            R"("max_value":{"Temperature":{"quantity":21.5,"unit":"°C"}},"possible_values":["low","high"],)"
            R"("read_only":true}],"commands":null})"},
        AssetCase{
            "SignalBoundsAndEmptyPossibleValues",
            with(AssetKind::Pv,
                 [](Asset& a) {
                     // The second signal reuses kCommand only to get a distinct id. Its
                     // `SmartGridState::State2` is expected as {"SmartGridState":2}. The first
                     // signal's empty `possible_values` writes [] while the second's unset one
                     // writes null.
                     a.signals =
                         std::vector<Signal>{Signal{.id = kSignal,
                                                    .display_name = "Yield",
                                                    .name = "currentPower",
                                                    .kind = SignalKind::ElectricPowerPlus,
                                                    .min_value = kilowatts(0),
                                                    .max_value = Quantity{Power{8000, PowerUnit::Watt}},
                                                    .possible_values = std::vector<std::string>{}},
                                             Signal{.id = kCommand,
                                                    .display_name = "State",
                                                    .name = "sgState",
                                                    .kind = SignalKind::SmartGridState,
                                                    .default_value = Quantity{SmartGridState::State2}}};
                 }),
            R"({"id":)" ASSET_ID R"(,"kind":"pv","label":null,"manufacturer":null,"model":null,)"
            R"("serial_number":null,"interfaces":null,"signals":[{"id":)" SIGNAL_ID
            R"(,"display_name":"Yield","name":"currentPower","kind":"electric_power_plus","default_value":null,)"
            R"("min_value":{"Power":{"quantity":0.0,"unit":"kW"}},)"
            R"("max_value":{"Power":{"quantity":8000.0,"unit":"W"}},"possible_values":[]},{"id":)" COMMAND_ID
            R"(,"display_name":"State","name":"sgState","kind":"smart_grid_state",)"
            R"("default_value":{"SmartGridState":2},"min_value":null,"max_value":null,"possible_values":null}],)"
            R"("settings":null,"commands":null})"},
        // A parameter writes name before display_name, unlike its command.
        AssetCase{
            "CommandParameters",
            with(AssetKind::EvCharger,
                 [](Asset& a) {
                     // Non-power quantities are tagged by their type: the unsigned 16 as
                     // {"U64":16}, the signed -6 as {"I64":-6}, and the string as {"Text":"32 A"}.
                     a.commands = std::vector<Command>{
                         Command{.id = kCommand,
                                 .display_name = "Set current",
                                 .name = "maxChargingCurrent",
                                 .parameters = {CommandParameter{
                                     .id = kSignal,
                                     .name = "current",
                                     .display_name = "Current",
                                     .default_value = Quantity{std::uint64_t{16}},
                                     .min_value = Quantity{std::int64_t{-6}},
                                     .max_value = Quantity{std::string("32 A")},
                                     .possible_values = std::vector<std::string>{"6", "16"}}}}};
                 }),
            R"({"id":)" ASSET_ID R"(,"kind":"ev_charger",)"
            R"("label":null,"manufacturer":null,"model":null,"serial_number":null,"interfaces":null,)"
            R"("signals":null,"settings":null,"commands":[{"id":)" COMMAND_ID
            R"(,"display_name":"Set current","name":"maxChargingCurrent","parameters":[{"id":)" SIGNAL_ID
            R"(,"name":"current","display_name":"Current","default_value":{"U64":16},)"
            R"("min_value":{"I64":-6},"max_value":{"Text":"32 A"},"possible_values":["6","16"]}]}]})"},
        // config comes before thing_config; pass-through values are compact with sorted keys.
        AssetCase{
            "ConfigAndThingConfig",
            with(AssetKind::HeatingRod,
                 [](Asset& a) {
                     // A switch config writes its "type":"switch" tag first, then
                     // `switch_asset_id`, then its unset options as null.
                     a.config = AssetConfig{SwitchConfig{.switch_asset_id = kAsset}};
                     // The first param's JSON has keys out of order, spaces, and an escaped quote.
                     // The expected text has it compact with keys sorted at every level ("a"
                     // before "z", "b" before "y"), while array order and 2.5 are kept. Unset
                     // `param_type_id` and `name` write null.
                     a.thing_config = ThingConfig{
                         .thing_id = kThing,
                         .thing_class_id = kThingClass,
                         .params = {
                             ThingConfigParam{.value = nlohmann::json::parse(
                                                  R"({"z": [1, 2.5, null], "a": {"y": "q\"", "b": true}})")},
                             ThingConfigParam{.name = "list", .value = nlohmann::json::array()}}};
                 }),
            R"({"id":)" ASSET_ID R"(,"kind":"heating_rod",)" NULL_PARTS R"(,"config":{"type":"switch",)"
            R"("switch_asset_id":)" ASSET_ID
            R"(,"optimization_enabled":null,"controllable_local_system":null},)"
            R"("thing_config":{"thing_id":"1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a",)"
            R"("thing_class_id":"2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b","name":null,"params":[)"
            R"({"param_type_id":null,"name":null,"value":{"a":{"b":true,"y":"q\""},"z":[1,2.5,null]}},)"
            R"({"param_type_id":null,"name":"list","value":[]}]}})"},
        AssetCase{
            "ConfigWithoutThingConfig",
            with(AssetKind::Gateway, [](Asset& a) { a.config = AssetConfig{EmsConfig{}}; }),
            R"({"id":)" ASSET_ID R"(,"kind":"gateway",)" NULL_PARTS
            R"(,"config":{"type":"ems","pv_surplus_priolist":[],"default_pv_surplus_priolist":[],)"
            R"("limit_priolist":[],"default_limit_priolist":[],"houshold_phase_limit":null,)"
            R"("cloud_connection_enabled":null,"energy_monitoring_enabled":null,"research_data_enabled":null,)"
            R"("dev_config_pv_surplus":null}})"},
        AssetCase{"ThingConfigWithoutParams",
                  with(AssetKind::Misc,
                       [](Asset& a) {
                           // No params are given, and the expected text has "params":[]. Using
                           // kThing for both ids shows the two fields are written independently.
                           a.thing_config = ThingConfig{.thing_id = kThing, .thing_class_id = kThing};
                       }),
                  R"({"id":)" ASSET_ID R"(,"kind":"misc",)" NULL_PARTS
                  R"(,"thing_config":{"thing_id":"1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a",)"
                  R"("thing_class_id":"1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a","name":null,"params":[]}})"}),
    [](const auto& info) { return info.param.name; });

// Wherever a quantity sits, one the cloud does not take (energy in Wh) fails the whole asset,
// and nothing of it reaches the output.
TEST(SerializeAsset, UnwritableQuantityAnywhereFailsTheWholeAsset) {
    // An energy quantity in watt-hours is the case that cannot be written.
    const Quantity watt_hours{Energy{5, EnergyUnit::WattHour}};
    std::vector<Asset> assets;
    // Three assets, each placing the same quantity in a different spot: a setting's value, a
    // signal's default, and a command parameter's max bound.
    assets.push_back(with(AssetKind::Misc, [&](Asset& a) {
        a.settings = std::vector<Setting>{Setting{.id = kSignal, .value = watt_hours, .name = "energy"}};
    }));
    assets.push_back(with(AssetKind::Misc, [&](Asset& a) {
        a.signals = std::vector<Signal>{Signal{.id = kSignal, .default_value = watt_hours}};
    }));
    assets.push_back(with(AssetKind::Misc, [&](Asset& a) {
        a.commands = std::vector<Command>{Command{
            .id = kCommand, .parameters = {CommandParameter{.id = kSignal, .max_value = watt_hours}}}};
    }));
    for (const auto& asset : assets) {
        // Output that is already there must survive a failed write unchanged, so nothing may be
        // appended before the whole asset is known to be writable.
        std::string out = "kept";
        auto st = serialize_asset(out, asset);
        ASSERT_FALSE(st.has_value());
        // The error message names the enum variant that could not be written.
        EXPECT_EQ(st.error().message, "the enum variant EnergyUnit::WattHour cannot be serialized");
        EXPECT_EQ(out, "kept");
        // `json::to_text` fails on the same asset, consistent with both paths using one codec.
        EXPECT_FALSE(json::to_text(asset).has_value());
    }
}

TEST(AssetDebug, RecordsInDeclarationOrder) {
    // Adds a max bound, a switch config and a second thing param to the meter, so the debug string
    // covers Some/None, nested enums and raw JSON.
    Asset a = meter_asset();
    // `signals` is an optional vector; the meter asset is known to hold exactly one signal here.
    a.signals->front().max_value = kilowatts(3);
    a.config = AssetConfig{SwitchConfig{.switch_asset_id = kAsset, .optimization_enabled = false}};
    a.thing_config->params.push_back(
        ThingConfigParam{.value = nlohmann::json::parse(R"({"b":[true],"a":"x"})")});
    // Fields appear in declaration order, with `config` between `commands` and `thing_config`.
    // Enums print by variant name, doubles keep ".0" (3.0), and JSON values print as tagged trees;
    // object keys are sorted ("a" before "b") even though "b" was parsed first.
    EXPECT_EQ(
        asset_debug(a),
        "Asset { id: 8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13, kind: NtpEl, label: Some(\"Meter\"), "
        "manufacturer: None, "
        "model: None, serial_number: None, interfaces: Some([\"energymeter\"]), signals: Some([Signal { "
        "id: 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d, display_name: \"Power\", name: \"currentPower\", "
        "kind: ElectricPowerMinus, default_value: None, min_value: None, "
        "max_value: Some(Power(Power { quantity: 3.0, unit: KiloWatt })), possible_values: None }]), "
        "settings: None, commands: Some([Command { id: 5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b, "
        "display_name: \"Reset\", name: \"reset\", parameters: [] }]), config: Some(Switch(SwitchConfig { "
        "switch_asset_id: 8c5f2a1e-4b7d-5c3a-9e61-2f0d7b4a8c13, optimization_enabled: Some(false), "
        "controllable_local_system: None })), thing_config: Some(ThingConfig { "
        "thing_id: 1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a, thing_class_id: "
        "2e3f4a5b-6c7d-4e8f-9a0b-1c2d3e4f5a6b, "
        "name: Some(\"Meter\"), params: [ThingConfigParam { param_type_id: "
        "Some(3f4a5b6c-7d8e-4f9a-8b1c-2d3e4f5a6b7c), name: Some(\"slaveId\"), value: Number(1) }, "
        "ThingConfigParam { param_type_id: None, name: None, "
        "value: Object {\"a\": String(\"x\"), \"b\": Array [Bool(true)]} }] }) }");
}

}  // namespace
}  // namespace asset_test
}  // namespace vandrel::common
