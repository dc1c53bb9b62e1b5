/*
 * Table-driven checks of the things conversions: nymea units and typed JSON values into
 * quantities, JSON into compact text, interface lists into asset kinds, and state names into
 * signal kinds. Each case compares the quantity_debug text or the enum with an expected value, and
 * streams the unit, type or name beside a failing row. LogCapture checks the exact warning that
 * each refused input leaves, including how numbers are printed in it. The parse and shown helpers
 * turn every case into a JSON literal in and a string out.
 */
#include "things/interface_to_assetkind.hpp"
#include "things/name_to_signalkind.hpp"
#include "things/unit_to_quantity.hpp"

#include "json/reader.hpp"
#include "log_capture.hpp"
#include "model/datetime.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vandrel::nymea::test {

using vandrel::testing::LogCapture;

namespace conversions_test {
namespace {

using common::AssetKind;
using common::Quantity;
using common::SignalKind;

// Unwraps the parse result with value(), so every case literal must be valid JSON.
nlohmann::json parse(std::string_view text) {
    return json::parse_value(text).value();
}

// Renders a refused conversion as "none", so a refusal compares like any other expected text.
std::string shown(const std::optional<Quantity>& q) {
    return q ? common::quantity_debug(*q) : "none";
}

TEST(UnitToQuantity, EveryConvertedUnitLandsInTheCanonicalUnit) {
    struct Case {
        Unit unit;
        double value;
        const char* expected;
    };
    // Cases trace the scaling into canonical units: 7200000 ms / 3600000 = 2.0 h, 36 km/h / 3.6 =
    // 10 m/s, 300 K − 273.15 = 26.850000000000023 °C in doubles, and 187.5 €/MWh / 10 = 18.75
    // ct/kWh. Unix times keep whole seconds toward zero, so 1.9 gives 00:00:01 and -1.5 gives
    // 23:59:59 of the day before. NaN and 1e300 both give the epoch. The percentages 0 and 100 are
    // the inclusive ends of the accepted range.
    const Case cases[] = {
        {Unit::UnitMilliSeconds, 7200000, "Time(Time { quantity: 2.0, unit: Hour })"},
        {Unit::UnitSeconds, 5400, "Time(Time { quantity: 1.5, unit: Hour })"},
        {Unit::UnitMinutes, 90, "Time(Time { quantity: 1.5, unit: Hour })"},
        {Unit::UnitHours, 3, "Time(Time { quantity: 3.0, unit: Hour })"},
        {Unit::UnitKiloMeterPerHour, 36, "Velocity(Velocity { quantity: 10.0, unit: MeterPerSecond })"},
        {Unit::UnitDegreeKelvin, 300,
         "Temperature(Temperature { quantity: 26.850000000000023, unit: Celsius })"},
        {Unit::UnitMilliBar, 1013, "Pressure(Pressure { quantity: 1.013, unit: Bar })"},
        {Unit::UnitPascal, 100000, "Pressure(Pressure { quantity: 1.0, unit: Bar })"},
        {Unit::UnitHectoPascal, 1000, "Pressure(Pressure { quantity: 1.0, unit: Bar })"},
        {Unit::UnitAtmosphere, 2, "Pressure(Pressure { quantity: 2.0265, unit: Bar })"},
        {Unit::UnitMilliMeter, 1500, "Length(Length { quantity: 1.5, unit: Meter })"},
        {Unit::UnitCentiMeter, 250, "Length(Length { quantity: 2.5, unit: Meter })"},
        {Unit::UnitKiloMeter, 1.5, "Length(Length { quantity: 1500.0, unit: Meter })"},
        {Unit::UnitMilliWatt, 2500000, "Power(Power { quantity: 2.5, unit: KiloWatt })"},
        {Unit::UnitWatt, 1500, "Power(Power { quantity: 1.5, unit: KiloWatt })"},
        {Unit::UnitKiloWattHour, 12.5, "Energy(Energy { quantity: 12.5, unit: KiloWattHour })"},
        {Unit::UnitEuroPerMegaWattHour, 187.5, "CentPerkWh(CentPerkWh { quantity: 18.75 })"},
        {Unit::UnitPercentage, 0, "Percentage0to100(Percentage0to100 { quantity: 0.0, unit: Percent })"},
        {Unit::UnitPercentage, 100, "Percentage0to100(Percentage0to100 { quantity: 100.0, unit: Percent })"},
        {Unit::UnitMilliAmpere, 500, "ElectricCurrent(ElectricCurrent { quantity: 0.5, unit: Ampere })"},
        {Unit::UnitMilliVolt, 230000, "ElectricPotential(ElectricPotential { quantity: 230.0, unit: Volt })"},
        {Unit::UnitHertz, 50, "Frequency(Frequency { quantity: 50.0, unit: Hertz })"},
        {Unit::UnitUnixTime, 1.9, "DateTime(1970-01-01T00:00:01Z)"},
        {Unit::UnitUnixTime, -1.5, "DateTime(1969-12-31T23:59:59Z)"},
        {Unit::UnitUnixTime, std::nan(""), "DateTime(1970-01-01T00:00:00Z)"},
        {Unit::UnitUnixTime, 1e300, "DateTime(1970-01-01T00:00:00Z)"},
    };
    // Streams the unit name so that a failing row can be told apart from the others.
    for (const auto& c : cases) {
        EXPECT_EQ(shown(convert_unit_to_quantity(c.unit, c.value)), c.expected) << json::variant_name(c.unit);
    }
}

TEST(UnitToQuantity, RefusedValuesWarnWithPlainNumbers) {
    LogCapture logs;
    // 100.5 lies just above the inclusive 0–100 range and NaN fails the range test as well; both
    // are refused, not clamped.
    EXPECT_FALSE(convert_unit_to_quantity(Unit::UnitPercentage, 100.5));
    EXPECT_FALSE(convert_unit_to_quantity(Unit::UnitPercentage, std::nan("")));
    EXPECT_FALSE(convert_unit_to_quantity(Unit::UnitNone, 42));
    // 1e21 makes the warning show the value in full digits, not in exponent form.
    EXPECT_FALSE(convert_unit_to_quantity(Unit::UnitOhm, 1e21));
    EXPECT_TRUE(logs->has(log::Level::Warn, "Percentage value out of range (0-100): 100.5"));
    EXPECT_TRUE(logs->has(log::Level::Warn, "Percentage value out of range (0-100): NaN"));
    EXPECT_TRUE(logs->has(log::Level::Warn, "Unsupported unit for quantity conversion: UnitNone | 42"));
    EXPECT_TRUE(logs->has(log::Level::Warn,
                          "UnitOhm not yet supported for quantity conversion (value: "
                          "1000000000000000000000). Skipping measurement."));
}

TEST(UnitToQuantity, ValuesByTheirDeclaredType) {
    struct Case {
        const char* value;
        std::optional<Unit> unit;
        ParamValueType type;
        const char* expected;
    };
    // The declared type decides the conversion. An Int must fit in i64 and have no fraction, and a
    // Uint must be a non-negative integer literal, so 5.0 is refused. Bool takes only a JSON
    // boolean. Time reads seconds and ignores a given unit. Double also takes an exactly numeric
    // string, but a leading space refuses it, and it needs a unit. String and Object become text,
    // with object keys sorted.
    const Case cases[] = {
        {"-3", std::nullopt, ParamValueType::Int, "I64(-3)"},
        {"18446744073709551615", std::nullopt, ParamValueType::Int, "none"},
        {"1.5", std::nullopt, ParamValueType::Int, "none"},
        {"18446744073709551615", std::nullopt, ParamValueType::Uint, "U64(18446744073709551615)"},
        {"-3", std::nullopt, ParamValueType::Uint, "none"},
        {"5.0", std::nullopt, ParamValueType::Uint, "none"},
        {"true", std::nullopt, ParamValueType::Bool, "Boolean(true)"},
        {R"("true")", std::nullopt, ParamValueType::Bool, "none"},
        {"90", Unit::UnitWatt, ParamValueType::Time, "DateTime(1970-01-01T00:01:30Z)"},
        {"-90", std::nullopt, ParamValueType::Time, "DateTime(1969-12-31T23:58:30Z)"},
        {R"("12.5")", Unit::UnitWatt, ParamValueType::Double,
         "Power(Power { quantity: 0.0125, unit: KiloWatt })"},
        {R"(" 12.5")", Unit::UnitWatt, ParamValueType::Double, "none"},
        {R"("abc")", Unit::UnitWatt, ParamValueType::Double, "none"},
        {"7", std::nullopt, ParamValueType::Double, "none"},
        {"1500", Unit::UnitWatt, ParamValueType::Double, "Power(Power { quantity: 1.5, unit: KiloWatt })"},
        {"5", std::nullopt, ParamValueType::String, "Text(\"5\")"},
        {R"("Auto")", std::nullopt, ParamValueType::String, "Text(\"Auto\")"},
        {R"({"b":[1,2.0],"a":null})", std::nullopt, ParamValueType::Object,
         R"(Text("{\"a\":null,\"b\":[1,2.0]}"))"},
    };
    for (const auto& c : cases) {
        // Streams the literal and the type name so that a failing row is identified.
        EXPECT_EQ(shown(convert_variant_to_quantity(parse(c.value), c.unit, c.type)), c.expected)
            << c.value << " as " << json::variant_name(c.type);
    }
}

TEST(UnitToQuantity, ADoubleThatFailsInTheUnitWarnsTwiceInOrder) {
    LogCapture logs;
    // The number passes the Double check but the unit refuses it. The unit warning comes first,
    // then the general variant warning quoting the JSON, the optional unit and the type.
    EXPECT_FALSE(convert_variant_to_quantity(parse("7"), Unit::UnitOhm, ParamValueType::Double));
    const auto records = logs->records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message,
              "UnitOhm not yet supported for quantity conversion (value: 7). Skipping measurement.");
    EXPECT_EQ(records[1].message, "Could not convert variant to quantity: Number(7), Some(UnitOhm), Double");
    // A double without a unit or a number says nothing.
    EXPECT_FALSE(convert_variant_to_quantity(parse("null"), Unit::UnitWatt, ParamValueType::Double));
    EXPECT_FALSE(convert_variant_to_quantity(parse("1"), std::nullopt, ParamValueType::Double));
    // Still two records: neither silent refusal added a warning.
    EXPECT_EQ(logs->records().size(), 2u);
    // An Int given a fraction is refused with the variant warning, which shows None for the
    // missing unit.
    convert_variant_to_quantity(parse("1.5"), std::nullopt, ParamValueType::Int);
    EXPECT_TRUE(logs->has(log::Level::Warn, "Could not convert variant to quantity: Number(1.5), None, Int"));
}

TEST(CompactJsonText, NumberLayouts) {
    const std::pair<const char*, const char*> cases[] = {
        {"230.0", "230.0"},
        {"230", "230"},
        {"1e16", "1e16"},
        {"1.5e-7", "1.5e-7"},
        {"0.00001", "0.00001"},
        {"1e21", "1e21"},
        {"-0.5", "-0.5"},
        {"123456789.125", "123456789.125"},
        {R"("a\u0001\"b")", R"("a\u0001\"b")"},
        {"[1, {\"z\": 1, \"a\": 2}]", R"([1,{"a":2,"z":1}])"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(compact_json_text(parse(in)), out) << in;
    }
}

TEST(InterfacesToAssetKind, RowOrderAndTheRootMeterDecide) {
    struct Case {
        std::vector<std::string> interfaces;
        bool root;
        AssetKind kind;
    };
    // An energymeter alone is the grid point (NtpEl) only as the root meter. Paired with
    // smartmeterconsumer it is demand, unless it is the root. A powerswitch beside another
    // interface does not decide the kind, and heating with heatpump resolves to Heatpump.
    const Case cases[] = {
        {{"energymeter"}, true, AssetKind::NtpEl},
        {{"energymeter", "smartmeterconsumer"}, false, AssetKind::DemandEl},
        {{"energymeter", "smartmeterconsumer"}, true, AssetKind::NtpEl},
        {{"powerswitch", "heatpump"}, false, AssetKind::Heatpump},
        {{"evcharger", "powerswitch"}, false, AssetKind::EvCharger},
        {{"electricvehicle", "energystorage"}, false, AssetKind::StorageEl},
        {{"heating", "heatpump"}, false, AssetKind::Heatpump},
        {{"limitableproducer"}, false, AssetKind::SourceEl},
        {{"dynamicelectricitypricing"}, false, AssetKind::DynamicElectricPricing},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(interfaces_to_asset_kind(c.interfaces, c.root), c.kind) << c.interfaces.front();
    }
}

TEST(InterfacesToAssetKind, UnknownSetsAreMiscWithAWarning) {
    LogCapture logs;
    EXPECT_EQ(interfaces_to_asset_kind({"energymeter"}, false), AssetKind::Misc);
    // Matching is case sensitive, so HeatPump is unknown; the quote in the second name shows up
    // escaped in the warning.
    EXPECT_EQ(interfaces_to_asset_kind({"HeatPump", "a\"b"}, false), AssetKind::Misc);
    // An empty list is Misc too and is logged as '[]'.
    EXPECT_EQ(interfaces_to_asset_kind({}, false), AssetKind::Misc);
    EXPECT_TRUE(logs->has(log::Level::Warn, "Unknown interfaces '[\"energymeter\"]', cannot determine"));
    EXPECT_TRUE(logs->has(log::Level::Warn, "Unknown interfaces '[\"HeatPump\", \"a\\\"b\"]'"));
    EXPECT_TRUE(logs->has(log::Level::Warn, "Unknown interfaces '[]', cannot determine asset kind from it"));
}

TEST(NameToSignalKind, PowerDependsOnTheAssetKind) {
    struct Case {
        const char* name;
        AssetKind asset;
        SignalKind kind;
    };
    // currentPower is positive power only for Pv here and negative for storage, Misc and chargers.
    // power is positive for a wind station, negative for a heating rod and Misc for storage or a
    // gateway. currentPowerDc is positive even on a heating rod. frequency and windDirection are
    // accepted but map to Misc.
    const Case cases[] = {
        {"currentPower", AssetKind::Pv, SignalKind::ElectricPowerPlus},
        {"currentPower", AssetKind::StorageEl, SignalKind::ElectricPowerMinus},
        {"currentPower", AssetKind::Misc, SignalKind::ElectricPowerMinus},
        {"currentPower", AssetKind::EvCharger, SignalKind::ElectricPowerMinus},
        {"power", AssetKind::WindPowerStation, SignalKind::ElectricPowerPlus},
        {"power", AssetKind::HeatingRod, SignalKind::ElectricPowerMinus},
        {"power", AssetKind::StorageEl, SignalKind::Misc},
        {"power", AssetKind::Gateway, SignalKind::Misc},
        {"currentPowerDc", AssetKind::HeatingRod, SignalKind::ElectricPowerPlus},
        {"frequency", AssetKind::Misc, SignalKind::Misc},
        {"pressure", AssetKind::Misc, SignalKind::Pressure},
        {"batteryLevel", AssetKind::StorageEl, SignalKind::Soc},
        {"windDirection", AssetKind::WeatherStation, SignalKind::Misc},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name_to_signal_kind(c.name, c.asset), c.kind) << c.name;
    }
}

TEST(NameToSignalKind, UnlistedNamesAreUnknownWithAWarning) {
    LogCapture logs;
    // Names must match exactly: a case change, a trailing space or the empty string all fall
    // through to Unknown.
    for (const char* name : {"CurrentPower", "currentpower", "currentPower ", ""}) {
        EXPECT_EQ(name_to_signal_kind(name, AssetKind::Pv), SignalKind::Unknown) << name;
    }
    EXPECT_TRUE(
        logs->has(log::Level::Warn,
                  "Nymea Connector unknown/unsupported signal name: CurrentPower in signalkind_from_name"));
    EXPECT_TRUE(logs->has(log::Level::Warn,
                          "Nymea Connector unknown/unsupported signal name:  in signalkind_from_name"));
    // Each of the four names warns once.
    EXPECT_EQ(logs->count(log::Level::Warn, "unknown/unsupported signal name"), 4u);
}

}  // namespace
}  // namespace conversions_test
}  // namespace vandrel::nymea::test
