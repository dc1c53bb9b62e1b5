/*
 * Declares the asset and signal kind enumerations. Each has a constexpr table with one row per
 * enumerator, pairing its debug name with its JSON text. kind_column splits a table into the two
 * string arrays that EnumDesc expects, so each table is the single source of both the debug form
 * and the wire form. A row is found by the enumerator's value, so the tables must follow
 * declaration order exactly. The static_asserts at the end tie each table's length to the last
 * enumerator. debug_name and serialize_signal_kind, defined in asset_kind.cpp, read the resulting
 * descriptors.
 */
#pragma once

// The cloud's two classification vocabularies: the kind of an asset and the kind of a signal
// (also of a telemetry measurement). They are only ever written, never read back.

#include "json/enum_table.hpp"
#include "json/writer.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vandrel::common {

// Each value indexes kAssetKindTexts, so a new kind goes in at the same position in both. For
// example, Pv is value 5 and row 5 is {"Pv", "pv"}.
enum class AssetKind : std::uint8_t {
    Chp,
    Heatpump,
    HeatpumpThermalSource,
    Gasboiler,
    HeatingRod,
    Pv,
    StorageEl,
    StorageTh,
    StorageColdTh,
    StorageFuel,
    AggStorageTh,
    DemandEl,
    DemandTh,
    DemandFuel,
    DemandFlexibleEl,
    NtpEl,
    NtpTh,
    NtpFuel,
    SourceEl,
    SourceTh,
    SourceFuel,
    Ar,
    Electrolyzer,
    Fuelcell,
    WindPowerStation,
    WeatherStation,
    AssistTh,
    AssistEl,
    AssistFuel,
    Chiller,
    Misc,
    MeterEl,
    MeterTh,
    MeterWt,
    MeterFuel,
    GridSupport,
    Account,
    Gateway,
    EpexDataSource,
    DynamicElectricPricing,
    // EvCharger is the last enumerator, and the static_assert below takes the count from it. A
    // kind added after it must also replace it in that assert.
    EvCharger,
};

// The values index kSignalKindTexts. For example, Soc is value 16 and writes "soc".
enum class SignalKind : std::uint8_t {
    ElectricPowerPlus,
    ElectricPowerMinus,
    ElectricRenergyPlus,
    ElectricRenergyMinus,
    ThermalPowerPlus,
    ThermalPowerMinus,
    ThermalRenergyPlus,
    ThermalRenergyMinus,
    MaxThermalPowerPlus,
    FuelPowerPlus,
    FuelPowerMinus,
    FuelEnergyPlus,
    FuelEnergyMinus,
    OperatingStatus,
    OperatingHours,
    Cop,
    Soc,
    ElectricEnergyState,
    Tp,
    Wtp,
    GridOperatorSignal,
    Threshold,
    Misc,
    Unknown,
    Setpoint,
    ConnectionStatus,
    Error,
    NextService,
    NStarts,
    FlowRate,
    VolumePercentage,
    PositionPercentage,
    Pressure,
    Humidity,
    Current,
    Voltage,
    Velocity,
    NumberOfDevices,
    NumberOfFaultyDevices,
    OperatorLimitingPercentage,
    SmartGridState,
    RatedOutput,
    ElEfficiency,
    ThEfficiency,
    FuelEfficiency,
    ThermalEnergyState,
    // FuelEnergyState is the last enumerator and plays the same role in the signal assert that
    // EvCharger plays for assets.
    FuelEnergyState,
};

// One row per member, in declaration order: the member name (the debug text) and the JSON text.
struct KindText {
    std::string_view member;
    std::string_view json;
};

// The JSON text is the member name split at each capital into lowercase words joined by
// underscores. For example, HeatpumpThermalSource becomes "heatpump_thermal_source".
inline constexpr std::array<KindText, 41> kAssetKindTexts = {{
    {"Chp", "chp"},
    {"Heatpump", "heatpump"},
    {"HeatpumpThermalSource", "heatpump_thermal_source"},
    {"Gasboiler", "gasboiler"},
    {"HeatingRod", "heating_rod"},
    {"Pv", "pv"},
    {"StorageEl", "storage_el"},
    {"StorageTh", "storage_th"},
    {"StorageColdTh", "storage_cold_th"},
    {"StorageFuel", "storage_fuel"},
    {"AggStorageTh", "agg_storage_th"},
    {"DemandEl", "demand_el"},
    {"DemandTh", "demand_th"},
    {"DemandFuel", "demand_fuel"},
    {"DemandFlexibleEl", "demand_flexible_el"},
    {"NtpEl", "ntp_el"},
    {"NtpTh", "ntp_th"},
    {"NtpFuel", "ntp_fuel"},
    {"SourceEl", "source_el"},
    {"SourceTh", "source_th"},
    {"SourceFuel", "source_fuel"},
    {"Ar", "ar"},
    {"Electrolyzer", "electrolyzer"},
    {"Fuelcell", "fuelcell"},
    {"WindPowerStation", "wind_power_station"},
    {"WeatherStation", "weather_station"},
    {"AssistTh", "assist_th"},
    {"AssistEl", "assist_el"},
    {"AssistFuel", "assist_fuel"},
    {"Chiller", "chiller"},
    {"Misc", "misc"},
    {"MeterEl", "meter_el"},
    {"MeterTh", "meter_th"},
    {"MeterWt", "meter_wt"},
    {"MeterFuel", "meter_fuel"},
    {"GridSupport", "grid_support"},
    {"Account", "account"},
    {"Gateway", "gateway"},
    {"EpexDataSource", "epex_data_source"},
    {"DynamicElectricPricing", "dynamic_electric_pricing"},
    {"EvCharger", "ev_charger"},
}};

// The same naming rule applies here. NStarts becomes "n_starts", and Renergy stays one word as
// spelled. Misc writes "misc" here, the same text as AssetKind's Misc.
inline constexpr std::array<KindText, 47> kSignalKindTexts = {{
    {"ElectricPowerPlus", "electric_power_plus"},
    {"ElectricPowerMinus", "electric_power_minus"},
    {"ElectricRenergyPlus", "electric_renergy_plus"},
    {"ElectricRenergyMinus", "electric_renergy_minus"},
    {"ThermalPowerPlus", "thermal_power_plus"},
    {"ThermalPowerMinus", "thermal_power_minus"},
    {"ThermalRenergyPlus", "thermal_renergy_plus"},
    {"ThermalRenergyMinus", "thermal_renergy_minus"},
    {"MaxThermalPowerPlus", "max_thermal_power_plus"},
    {"FuelPowerPlus", "fuel_power_plus"},
    {"FuelPowerMinus", "fuel_power_minus"},
    {"FuelEnergyPlus", "fuel_energy_plus"},
    {"FuelEnergyMinus", "fuel_energy_minus"},
    {"OperatingStatus", "operating_status"},
    {"OperatingHours", "operating_hours"},
    {"Cop", "cop"},
    {"Soc", "soc"},
    {"ElectricEnergyState", "electric_energy_state"},
    {"Tp", "tp"},
    {"Wtp", "wtp"},
    {"GridOperatorSignal", "grid_operator_signal"},
    {"Threshold", "threshold"},
    {"Misc", "misc"},
    {"Unknown", "unknown"},
    {"Setpoint", "setpoint"},
    {"ConnectionStatus", "connection_status"},
    {"Error", "error"},
    {"NextService", "next_service"},
    {"NStarts", "n_starts"},
    {"FlowRate", "flow_rate"},
    {"VolumePercentage", "volume_percentage"},
    {"PositionPercentage", "position_percentage"},
    {"Pressure", "pressure"},
    {"Humidity", "humidity"},
    {"Current", "current"},
    {"Voltage", "voltage"},
    {"Velocity", "velocity"},
    {"NumberOfDevices", "number_of_devices"},
    {"NumberOfFaultyDevices", "number_of_faulty_devices"},
    {"OperatorLimitingPercentage", "operator_limiting_percentage"},
    {"SmartGridState", "smart_grid_state"},
    {"RatedOutput", "rated_output"},
    {"ElEfficiency", "el_efficiency"},
    {"ThEfficiency", "th_efficiency"},
    {"FuelEfficiency", "fuel_efficiency"},
    {"ThermalEnergyState", "thermal_energy_state"},
    {"FuelEnergyState", "fuel_energy_state"},
}};

// The member name, as log records print a kind.
std::string_view debug_name(AssetKind kind);
std::string_view debug_name(SignalKind kind);

// Appends the member "kind" with the signal kind's text to the object being written.
void serialize_signal_kind(json::Writer& writer, SignalKind kind);

}  // namespace vandrel::common

namespace vandrel::json {

namespace detail {

// Copies one column of a table through a pointer to member. Because it is constexpr, the
// descriptor arrays below are built at compile time. N is deduced from the table, so every column
// has exactly as many entries as the table has rows. For example, kind_column(kAssetKindTexts,
// &KindText::json)[5] is "pv".
template <std::size_t N>
constexpr std::array<std::string_view, N> kind_column(const std::array<common::KindText, N>& rows,
                                                      std::string_view common::KindText::*column) {
    std::array<std::string_view, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        out[i] = rows[i].*column;
    return out;
}

}  // namespace detail

template <>
struct EnumDesc<common::AssetKind> {
    static constexpr std::string_view name = "AssetKind";
    // variants carries the debug names and wire carries the JSON texts. Both arrays are indexed by
    // AssetKind's value.
    static constexpr auto variants = detail::kind_column(common::kAssetKindTexts, &common::KindText::member);
    static constexpr auto wire = detail::kind_column(common::kAssetKindTexts, &common::KindText::json);
};

template <>
struct EnumDesc<common::SignalKind> {
    static constexpr std::string_view name = "SignalKind";
    static constexpr auto variants = detail::kind_column(common::kSignalKindTexts, &common::KindText::member);
    static constexpr auto wire = detail::kind_column(common::kSignalKindTexts, &common::KindText::json);
};

// The enumerations and their tables are kept apart; a row added to one alone is caught here.
static_assert(enum_count<common::AssetKind>() == static_cast<std::size_t>(common::AssetKind::EvCharger) + 1);
// This applies the same length check to the signal table, with FuelEnergyState, value 46, giving
// the 47 rows.
static_assert(enum_count<common::SignalKind>() ==
              static_cast<std::size_t>(common::SignalKind::FuelEnergyState) + 1);

}  // namespace vandrel::json
