/*
 * Declares the unit enumerations, their conversion into member 0, and the reading and writing of a
 * unit as JSON. Each enumeration has an EnumDesc specialization whose variants and wire arrays are
 * indexed by the member's numeric value. The enum order, those arrays and the step tables in the
 * conversion source must therefore all agree. Writing first asks unit_is_written and fails the
 * writer rather than emit a refused member; reading only forwards to the json layer's codec.
 */
#pragma once

// The fifteen unit enumerations of dimensioned quantities. Member 0 of each is the canonical
// unit: what a quantity read from the cloud is converted into, and (power aside) the only
// member the cloud accepts from us.

#include "json/codec.hpp"
#include "json/enum_table.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace vandrel::common {

// Members take the values 0, 1, 2 and so on in declaration order. Those values index the
// conversion steps and the EnumDesc arrays, so a member may only be added where all of them change
// alike, and reordering changes which member is canonical.
enum class ElectricCurrentUnit : std::uint8_t { Ampere, MilliAmpere, KiloAmpere, MegaAmpere };
enum class ElectricPotentialUnit : std::uint8_t { Volt, MilliVolt, KiloVolt, MegaVolt };
// KiloWattHour comes first, so it, not Joule, is the canonical energy unit.
enum class EnergyUnit : std::uint8_t {
    KiloWattHour,
    WattHour,
    MegaWattHour,
    Joule,
    KiloJoule,
    MegaJoule,
    GigaJoule
};
enum class FlowRateUnit : std::uint8_t {
    CubicMeterPerSecond,
    CubicMeterPerHour,
    LiterPerSecond,
    LiterPerMinute,
    LiterPerHour
};
enum class LengthUnit : std::uint8_t { Meter, Millimeter, Centimeter, Kilometer };
// The one enumeration whose every member may be written, by the overload of unit_is_written below.
enum class PowerUnit : std::uint8_t { KiloWatt, Watt, MegaWatt, MilliWatt };
enum class PressureUnit : std::uint8_t {
    Bar,
    MilliBar,
    Pascal,
    HectoPascal,
    KiloPascal,
    MegaPascal,
    Psi,
    Atmosphere
};
// Converted by formula rather than by a single factor, since Fahrenheit and Kelvin are offset from
// Celsius.
enum class TemperatureUnit : std::uint8_t { Celsius, Fahrenheit, Kelvin };
enum class TimeUnit : std::uint8_t { Hour, Second, Minute, Day, Millisecond };
enum class VolumeUnit : std::uint8_t { CubicMeter, Liter, Milliliter, CubicCentimeter, CubicDecimeter };
enum class VelocityUnit : std::uint8_t { MeterPerSecond, KilometerPerHour, MilesPerHour };
enum class FrequencyUnit : std::uint8_t { Hertz, KiloHertz, MegaHertz, GigaHertz };
enum class MolarMassUnit : std::uint8_t { KilogramPerMole, GramPerMole, MilligramPerMole };
enum class SpecificEnergyUnit : std::uint8_t {
    KiloWattHourPerKilogram,
    WattHourPerKilogram,
    MegaWattHourPerKilogram,
    JoulePerKilogram,
    KiloJoulePerKilogram,
    MegaJoulePerKilogram
};
// A single member, so it is both canonical and the only unit ever written.
enum class PercentageUnit : std::uint8_t { Percent };

// The number `q`, given in `unit`, expressed in the canonical unit of the enumeration. Each
// conversion is one multiplication or division (temperatures: the steps of the usual
// formula) in a fixed order, so the result is the same to the last bit on every build.
double to_canonical(ElectricCurrentUnit unit, double q);
double to_canonical(ElectricPotentialUnit unit, double q);
double to_canonical(EnergyUnit unit, double q);
double to_canonical(FlowRateUnit unit, double q);
double to_canonical(LengthUnit unit, double q);
double to_canonical(PowerUnit unit, double q);
double to_canonical(PressureUnit unit, double q);
double to_canonical(TemperatureUnit unit, double q);
double to_canonical(TimeUnit unit, double q);
double to_canonical(VolumeUnit unit, double q);
double to_canonical(VelocityUnit unit, double q);
double to_canonical(FrequencyUnit unit, double q);
double to_canonical(MolarMassUnit unit, double q);
double to_canonical(SpecificEnergyUnit unit, double q);
double to_canonical(PercentageUnit unit, double q);

// Met by a type the json layer accepts as a described enumeration that also has a to_canonical
// overload returning exactly double; convert and the read and write templates take only such
// types.
template <class U>
concept UnitEnum = json::DescribedEnum<U> && requires(U u, double q) {
    { to_canonical(u, q) } -> std::same_as<double>;
};

// The cloud accepts every power unit, but of the other enumerations only the canonical one.
template <UnitEnum U>
constexpr bool unit_is_written(U unit) {
    // Compares the numeric value with 0, so a value cast from outside the members is refused like
    // any non-canonical member.
    return static_cast<std::size_t>(unit) == 0;
}
// For an exact PowerUnit argument a non-template function is preferred over the template, so this
// overload decides for every power member.
constexpr bool unit_is_written(PowerUnit) {
    return true;
}

// "the enum variant EnergyUnit::WattHour cannot be serialized"
json::Error unit_not_serializable(std::string_view enumeration, std::string_view member);

// Reads a unit as its JSON text ("kWh") or as the object form {"kWh":null}; the texts are
// compared byte for byte.
template <UnitEnum U>
json::Status read_unit(json::TextReader& r, U& out) {
    // Unlike write_unit, this makes no unit_is_written check.
    return json::Codec<U>::read(r, out);
}

// Writes the unit's JSON text, or fails the writer for a member the cloud does not accept;
// nothing is converted and nothing is written in its place.
template <UnitEnum U>
void write_unit(json::Writer& w, U unit) {
    // The check comes first, so nothing reaches the output for a refused member; for PowerUnit it
    // always passes.
    if (unit_is_written(unit)) {
        // What goes out is the wire text, such as "kWh", not the variant name.
        w.string(json::wire_name(unit));
    } else {
        // Names the type and the member through EnumDesc, for example EnergyUnit and WattHour, and
        // leaves the writer failed.
        w.fail(unit_not_serializable(json::EnumDesc<U>::name, json::variant_name(unit)));
    }
}

}  // namespace vandrel::common

namespace vandrel::json {

template <>
struct EnumDesc<common::ElectricCurrentUnit> {
    // name is the type name used in error texts; variants holds the member names and wire the JSON
    // texts, both in member order with exactly one entry per member.
    static constexpr std::string_view name = "ElectricCurrentUnit";
    static constexpr std::array<std::string_view, 4> variants = {"Ampere", "MilliAmpere", "KiloAmpere",
                                                                 "MegaAmpere"};
    // Entry 0 is the canonical unit and, outside PowerUnit, the only wire text write_unit ever
    // emits.
    static constexpr std::array<std::string_view, 4> wire = {"A", "mA", "kA", "MA"};
};

template <>
struct EnumDesc<common::ElectricPotentialUnit> {
    static constexpr std::string_view name = "ElectricPotentialUnit";
    static constexpr std::array<std::string_view, 4> variants = {"Volt", "MilliVolt", "KiloVolt", "MegaVolt"};
    static constexpr std::array<std::string_view, 4> wire = {"V", "mV", "kV", "MV"};
};

template <>
struct EnumDesc<common::EnergyUnit> {
    static constexpr std::string_view name = "EnergyUnit";
    static constexpr std::array<std::string_view, 7> variants = {
        "KiloWattHour", "WattHour", "MegaWattHour", "Joule", "KiloJoule", "MegaJoule", "GigaJoule"};
    // Index 0 is canonical, so writing an EnergyUnit emits only "kWh" and fails for the other six
    // members.
    static constexpr std::array<std::string_view, 7> wire = {"kWh", "Wh", "MWh", "J", "kJ", "MJ", "GJ"};
};

template <>
struct EnumDesc<common::FlowRateUnit> {
    static constexpr std::string_view name = "FlowRateUnit";
    static constexpr std::array<std::string_view, 5> variants = {
        "CubicMeterPerSecond", "CubicMeterPerHour", "LiterPerSecond", "LiterPerMinute", "LiterPerHour"};
    // Some wire texts contain characters written as universal character name escapes; texts from
    // the wire are compared with these bytes exactly, so another spelling of the same unit would
    // not match.
    static constexpr std::array<std::string_view, 5> wire = {"m\u00b3/s", "m\u00b3/h", "L/s", "L/min", "L/h"};
};

template <>
struct EnumDesc<common::LengthUnit> {
    static constexpr std::string_view name = "LengthUnit";
    static constexpr std::array<std::string_view, 4> variants = {"Meter", "Millimeter", "Centimeter",
                                                                 "Kilometer"};
    static constexpr std::array<std::string_view, 4> wire = {"m", "mm", "cm", "km"};
};

template <>
struct EnumDesc<common::PowerUnit> {
    static constexpr std::string_view name = "PowerUnit";
    static constexpr std::array<std::string_view, 4> variants = {"KiloWatt", "Watt", "MegaWatt", "MilliWatt"};
    // All four of these may be written, by the PowerUnit overload of unit_is_written.
    static constexpr std::array<std::string_view, 4> wire = {"kW", "W", "MW", "mW"};
};

template <>
struct EnumDesc<common::PressureUnit> {
    static constexpr std::string_view name = "PressureUnit";
    static constexpr std::array<std::string_view, 8> variants = {
        "Bar", "MilliBar", "Pascal", "HectoPascal", "KiloPascal", "MegaPascal", "Psi", "Atmosphere"};
    // Bar sits at index 0 and Pascal comes before its multiples; the step table in the conversion
    // source follows this same order.
    static constexpr std::array<std::string_view, 8> wire = {"bar", "mbar", "Pa",  "hPa",
                                                             "kPa", "MPa",  "psi", "atm"};
};

template <>
struct EnumDesc<common::TemperatureUnit> {
    static constexpr std::string_view name = "TemperatureUnit";
    static constexpr std::array<std::string_view, 3> variants = {"Celsius", "Fahrenheit", "Kelvin"};
    static constexpr std::array<std::string_view, 3> wire = {"\u00b0C", "\u00b0F", "K"};
};

template <>
struct EnumDesc<common::TimeUnit> {
    static constexpr std::string_view name = "TimeUnit";
    static constexpr std::array<std::string_view, 5> variants = {"Hour", "Second", "Minute", "Day",
                                                                 "Millisecond"};
    static constexpr std::array<std::string_view, 5> wire = {"h", "s", "min", "d", "ms"};
};

template <>
struct EnumDesc<common::VolumeUnit> {
    static constexpr std::string_view name = "VolumeUnit";
    static constexpr std::array<std::string_view, 5> variants = {"CubicMeter", "Liter", "Milliliter",
                                                                 "CubicCentimeter", "CubicDecimeter"};
    static constexpr std::array<std::string_view, 5> wire = {"m\u00b3", "L", "mL", "cm\u00b3", "dm\u00b3"};
};

template <>
struct EnumDesc<common::VelocityUnit> {
    static constexpr std::string_view name = "VelocityUnit";
    static constexpr std::array<std::string_view, 3> variants = {"MeterPerSecond", "KilometerPerHour",
                                                                 "MilesPerHour"};
    static constexpr std::array<std::string_view, 3> wire = {"m/s", "km/h", "mph"};
};

template <>
struct EnumDesc<common::FrequencyUnit> {
    static constexpr std::string_view name = "FrequencyUnit";
    static constexpr std::array<std::string_view, 4> variants = {"Hertz", "KiloHertz", "MegaHertz",
                                                                 "GigaHertz"};
    static constexpr std::array<std::string_view, 4> wire = {"Hz", "kHz", "MHz", "GHz"};
};

template <>
struct EnumDesc<common::MolarMassUnit> {
    static constexpr std::string_view name = "MolarMassUnit";
    static constexpr std::array<std::string_view, 3> variants = {"KilogramPerMole", "GramPerMole",
                                                                 "MilligramPerMole"};
    static constexpr std::array<std::string_view, 3> wire = {"kg/mol", "g/mol", "mg/mol"};
};

template <>
struct EnumDesc<common::SpecificEnergyUnit> {
    static constexpr std::string_view name = "SpecificEnergyUnit";
    static constexpr std::array<std::string_view, 6> variants = {
        "KiloWattHourPerKilogram", "WattHourPerKilogram",  "MegaWattHourPerKilogram",
        "JoulePerKilogram",        "KiloJoulePerKilogram", "MegaJoulePerKilogram"};
    static constexpr std::array<std::string_view, 6> wire = {"kWh/kg", "Wh/kg", "MWh/kg",
                                                             "J/kg",   "kJ/kg", "MJ/kg"};
};

template <>
struct EnumDesc<common::PercentageUnit> {
    static constexpr std::string_view name = "PercentageUnit";
    static constexpr std::array<std::string_view, 1> variants = {"Percent"};
    // The lone member's text is the only one ever written for a percentage.
    static constexpr std::array<std::string_view, 1> wire = {"%"};
};

}  // namespace vandrel::json
