/*
 * Pins down the two kind enumerations, AssetKind and SignalKind, against tables of their JSON
 * texts. For each member it checks its position, that to_text writes it as a quoted string, that
 * debug_name is the capitalised form of that text, that the text needs no escaping and that no
 * text is used twice. Further tests cover spellings that a naming rule could get wrong, a lookup
 * that must fail, and serialize_signal_kind writing a single member into an open JSON object.
 */
#include "model/asset_kind.hpp"

#include "json/codec.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>

namespace vandrel::common {
namespace asset_kind_test {
namespace {

// One row: a member and the exact text it must have on the wire, without quotes.
template <class E>
struct KindCase {
    E kind;
    std::string_view json;
};

// Every member with its text, in declaration order: a member moved, renamed or left out of
// the enumeration or of its table fails here.
constexpr KindCase<AssetKind> kAssetKinds[] = {
    {AssetKind::Chp, "chp"},
    {AssetKind::Heatpump, "heatpump"},
    {AssetKind::HeatpumpThermalSource, "heatpump_thermal_source"},
    {AssetKind::Gasboiler, "gasboiler"},
    {AssetKind::HeatingRod, "heating_rod"},
    {AssetKind::Pv, "pv"},
    {AssetKind::StorageEl, "storage_el"},
    {AssetKind::StorageTh, "storage_th"},
    {AssetKind::StorageColdTh, "storage_cold_th"},
    {AssetKind::StorageFuel, "storage_fuel"},
    {AssetKind::AggStorageTh, "agg_storage_th"},
    {AssetKind::DemandEl, "demand_el"},
    {AssetKind::DemandTh, "demand_th"},
    {AssetKind::DemandFuel, "demand_fuel"},
    {AssetKind::DemandFlexibleEl, "demand_flexible_el"},
    {AssetKind::NtpEl, "ntp_el"},
    {AssetKind::NtpTh, "ntp_th"},
    {AssetKind::NtpFuel, "ntp_fuel"},
    {AssetKind::SourceEl, "source_el"},
    {AssetKind::SourceTh, "source_th"},
    {AssetKind::SourceFuel, "source_fuel"},
    {AssetKind::Ar, "ar"},
    {AssetKind::Electrolyzer, "electrolyzer"},
    {AssetKind::Fuelcell, "fuelcell"},
    {AssetKind::WindPowerStation, "wind_power_station"},
    {AssetKind::WeatherStation, "weather_station"},
    {AssetKind::AssistTh, "assist_th"},
    {AssetKind::AssistEl, "assist_el"},
    {AssetKind::AssistFuel, "assist_fuel"},
    {AssetKind::Chiller, "chiller"},
    {AssetKind::Misc, "misc"},
    {AssetKind::MeterEl, "meter_el"},
    {AssetKind::MeterTh, "meter_th"},
    {AssetKind::MeterWt, "meter_wt"},
    {AssetKind::MeterFuel, "meter_fuel"},
    {AssetKind::GridSupport, "grid_support"},
    {AssetKind::Account, "account"},
    {AssetKind::Gateway, "gateway"},
    {AssetKind::EpexDataSource, "epex_data_source"},
    {AssetKind::DynamicElectricPricing, "dynamic_electric_pricing"},
    {AssetKind::EvCharger, "ev_charger"},
};

// Same check for SignalKind; Misc also appears in AssetKind with the same text, while Unknown
// exists only here.
constexpr KindCase<SignalKind> kSignalKinds[] = {
    {SignalKind::ElectricPowerPlus, "electric_power_plus"},
    {SignalKind::ElectricPowerMinus, "electric_power_minus"},
    {SignalKind::ElectricRenergyPlus, "electric_renergy_plus"},
    {SignalKind::ElectricRenergyMinus, "electric_renergy_minus"},
    {SignalKind::ThermalPowerPlus, "thermal_power_plus"},
    {SignalKind::ThermalPowerMinus, "thermal_power_minus"},
    {SignalKind::ThermalRenergyPlus, "thermal_renergy_plus"},
    {SignalKind::ThermalRenergyMinus, "thermal_renergy_minus"},
    {SignalKind::MaxThermalPowerPlus, "max_thermal_power_plus"},
    {SignalKind::FuelPowerPlus, "fuel_power_plus"},
    {SignalKind::FuelPowerMinus, "fuel_power_minus"},
    {SignalKind::FuelEnergyPlus, "fuel_energy_plus"},
    {SignalKind::FuelEnergyMinus, "fuel_energy_minus"},
    {SignalKind::OperatingStatus, "operating_status"},
    {SignalKind::OperatingHours, "operating_hours"},
    {SignalKind::Cop, "cop"},
    {SignalKind::Soc, "soc"},
    {SignalKind::ElectricEnergyState, "electric_energy_state"},
    {SignalKind::Tp, "tp"},
    {SignalKind::Wtp, "wtp"},
    {SignalKind::GridOperatorSignal, "grid_operator_signal"},
    {SignalKind::Threshold, "threshold"},
    {SignalKind::Misc, "misc"},
    {SignalKind::Unknown, "unknown"},
    {SignalKind::Setpoint, "setpoint"},
    {SignalKind::ConnectionStatus, "connection_status"},
    {SignalKind::Error, "error"},
    {SignalKind::NextService, "next_service"},
    {SignalKind::NStarts, "n_starts"},
    {SignalKind::FlowRate, "flow_rate"},
    {SignalKind::VolumePercentage, "volume_percentage"},
    {SignalKind::PositionPercentage, "position_percentage"},
    {SignalKind::Pressure, "pressure"},
    {SignalKind::Humidity, "humidity"},
    {SignalKind::Current, "current"},
    {SignalKind::Voltage, "voltage"},
    {SignalKind::Velocity, "velocity"},
    {SignalKind::NumberOfDevices, "number_of_devices"},
    {SignalKind::NumberOfFaultyDevices, "number_of_faulty_devices"},
    {SignalKind::OperatorLimitingPercentage, "operator_limiting_percentage"},
    {SignalKind::SmartGridState, "smart_grid_state"},
    {SignalKind::RatedOutput, "rated_output"},
    {SignalKind::ElEfficiency, "el_efficiency"},
    {SignalKind::ThEfficiency, "th_efficiency"},
    {SignalKind::FuelEfficiency, "fuel_efficiency"},
    {SignalKind::ThermalEnergyState, "thermal_energy_state"},
    {SignalKind::FuelEnergyState, "fuel_energy_state"},
};

// The member name is the JSON text with each word capitalised and the underscores dropped.
std::string member_name_of(std::string_view json) {
    std::string out;
    bool word_start = true;
    for (char c : json) {
        // An underscore is dropped and only marks that the next letter starts a word; consecutive
        // underscores act as one.
        if (c == '_') {
            word_start = true;
            continue;
        }
        // heatpump_thermal_source gives HeatpumpThermalSource and n_starts gives NStarts, since a
        // one-letter word still gets its capital.
        out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        word_start = false;
    }
    return out;
}

template <class E, std::size_t N>
void expect_vocabulary(const KindCase<E> (&cases)[N], std::size_t expected_count) {
    // Both the table length and enum_count must equal the given count, and ASSERT_EQ stops the
    // check at once otherwise, so a member added without a row, or a row without a member, fails
    // before any row is compared.
    ASSERT_EQ(N, expected_count);
    ASSERT_EQ(json::enum_count<E>(), expected_count);
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < N; ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.json));
        // The member's underlying value must equal its row index; this is what catches a reordered
        // member.
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
        // Written as a JSON string of the text, the same at every writing, never null.
        auto first = json::to_text(c.kind);
        auto second = json::to_text(c.kind);
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, "\"" + std::string(c.json) + "\"");
        // Comparing the two results themselves, not only their text, also requires the second
        // writing to succeed.
        EXPECT_EQ(first, second);
        // debug_name must be the capitalised form of the wire text, as rebuilt by member_name_of.
        EXPECT_EQ(debug_name(c.kind), member_name_of(c.json));
        for (char ch : c.json) {
            // Only lower-case ASCII letters and underscores are allowed, so the text can be
            // written between quotes as it stands.
            EXPECT_TRUE(ch == '_' || (ch >= 'a' && ch <= 'z')) << "needs escaping: " << ch;
        }
        // set::insert sets second to false for a text already seen.
        EXPECT_TRUE(seen.insert(c.json).second) << "text used twice";
    }
}

TEST(AssetKind, EveryMemberWritesItsTextAndDebugsAsItsName) {
    expect_vocabulary(kAssetKinds, 41);
}

TEST(SignalKind, EveryMemberWritesItsTextAndDebugsAsItsName) {
    expect_vocabulary(kSignalKinds, 47);
}

// Texts that a simple rule could spell differently: Chp and Cop stay one word, NStarts splits
// after a single letter, and renergy is kept as written. Both enumerations use misc, while unknown
// is a SignalKind text only, so from_wire_name for AssetKind finds nothing.
TEST(Kinds, TrickySpellingsAndEnds) {
    EXPECT_EQ(json::wire_name(AssetKind::Chp), "chp");
    EXPECT_EQ(json::wire_name(AssetKind::EvCharger), "ev_charger");
    EXPECT_EQ(debug_name(AssetKind::EvCharger), "EvCharger");
    EXPECT_EQ(debug_name(AssetKind::HeatpumpThermalSource), "HeatpumpThermalSource");
    EXPECT_EQ(json::wire_name(SignalKind::NStarts), "n_starts");
    EXPECT_EQ(debug_name(SignalKind::NStarts), "NStarts");
    EXPECT_EQ(debug_name(SignalKind::Cop), "Cop");
    EXPECT_EQ(json::wire_name(SignalKind::ElectricRenergyPlus), "electric_renergy_plus");
    EXPECT_EQ(json::wire_name(SignalKind::ElectricRenergyMinus), "electric_renergy_minus");
    EXPECT_EQ(json::wire_name(SignalKind::FuelEnergyPlus), "fuel_energy_plus");
    EXPECT_EQ(json::wire_name(SignalKind::ThermalEnergyState), "thermal_energy_state");
    EXPECT_EQ(json::wire_name(AssetKind::Misc), "misc");
    EXPECT_EQ(json::wire_name(SignalKind::Misc), "misc");
    EXPECT_EQ(json::wire_name(SignalKind::Unknown), "unknown");
    EXPECT_FALSE(json::from_wire_name<AssetKind>("unknown").has_value());
}

// serialize_signal_kind writes just the "kind" key and its text into an object the caller has
// opened; the writer adds the comma when other members came first, as the second object shows.
TEST(SerializeSignalKind, AppendsOnlyTheKindMember) {
    json::Writer first;
    first.begin_object();
    serialize_signal_kind(first, SignalKind::Cop);
    first.end_object();
    EXPECT_EQ(first.finish().value(), R"({"kind":"cop"})");

    json::Writer third;
    third.begin_object();
    third.key("a");
    third.u64(1);
    third.key("b");
    third.null();
    serialize_signal_kind(third, SignalKind::Cop);
    third.end_object();
    EXPECT_EQ(third.finish().value(), R"({"a":1,"b":null,"kind":"cop"})");
}

}  // namespace
}  // namespace asset_kind_test
}  // namespace vandrel::common
