#pragma once

// The typed value of the cloud message model: a number, integer, flag, text, date and time or
// smart-grid state that says what it measures.
//
// Reading from the cloud is the guarded direction: angles, percentages and prices are checked
// against their ranges, and every dimensioned value is converted into the canonical unit of
// its enumeration. Writing checks and converts nothing.

#include "json/codec.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "model/datetime.hpp"
#include "model/units.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vandrel::common {

// A number in the unit it names. Every dimensioned kind has its own unit enumeration, so each
// alias below is a type of its own.
template <UnitEnum U>
struct Measure {
    double quantity = 0.0;
    U unit{};
    friend bool operator==(const Measure&, const Measure&) = default;
};

using ElectricCurrent = Measure<ElectricCurrentUnit>;
using ElectricPotential = Measure<ElectricPotentialUnit>;
using Energy = Measure<EnergyUnit>;
using FlowRate = Measure<FlowRateUnit>;
using Length = Measure<LengthUnit>;
using Power = Measure<PowerUnit>;
using Pressure = Measure<PressureUnit>;
using Temperature = Measure<TemperatureUnit>;
using Time = Measure<TimeUnit>;
using Volume = Measure<VolumeUnit>;
using Velocity = Measure<VelocityUnit>;
using Frequency = Measure<FrequencyUnit>;
using MolarMass = Measure<MolarMassUnit>;
using SpecificEnergy = Measure<SpecificEnergyUnit>;
using Percentage0to100 = Measure<PercentageUnit>;  // read only within [0, 100]

// A number without unit; the tag only keeps the kinds apart.
template <class Tag>
struct Scalar {
    double quantity = 0.0;
    friend bool operator==(const Scalar&, const Scalar&) = default;
};

using CoP = Scalar<struct CoPTag>;
using DegreeAzimuth = Scalar<struct DegreeAzimuthTag>;  // read within [-360, 360], kept in (-180, 180]
using DegreeDeclination = Scalar<struct DegreeDeclinationTag>;  // read only within [0, 90]
using CentPerHour = Scalar<struct CentPerHourTag>;              // read only when not negative
using CentPerStart = Scalar<struct CentPerStartTag>;            // read only when not negative
using CentPerkWh = Scalar<struct CentPerkWhTag>;

// The SG-Ready operating states; there is no state 0.
enum class SmartGridState : std::uint8_t { State1 = 1, State2 = 2, State3 = 3, State4 = 4 };

// "State1" to "State4".
std::string_view smart_grid_state_name(SmartGridState s);

struct Quantity {
    // The alternatives' order is the variant's number and the order of names in the
    // unknown-variant message; keep it in step with kQuantityVariantNames.
    using Value = std::variant<ElectricCurrent, ElectricPotential, Energy, FlowRate, Length, Power, Pressure,
                               Temperature, Time, Volume, Velocity, Frequency, MolarMass, SpecificEnergy,
                               Percentage0to100, CoP, DegreeAzimuth, DegreeDeclination, CentPerHour,
                               CentPerStart, CentPerkWh,
                               std::uint64_t,    // U64
                               std::int64_t,     // I64
                               bool,             // Boolean
                               std::string,      // Text
                               DateTime,         // DateTime
                               SmartGridState>;  // SmartGridState
    Value value;

    // Copying, moving, destroying and comparing visit all 27 alternatives; they are compiled
    // once, in quantity.cpp, rather than in every file that handles an asset or a command.
    Quantity();
    // Any alternative: Quantity{Power{1.5, PowerUnit::KiloWatt}}, Quantity{std::uint64_t{42}}.
    template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Quantity> && std::is_constructible_v<Value, T>)
        Quantity(T&& v)
        : value(std::forward<T>(v)) {}
    Quantity(const Quantity&);
    Quantity(Quantity&&) noexcept;
    Quantity& operator=(const Quantity&);
    Quantity& operator=(Quantity&&) noexcept;
    ~Quantity();

    friend bool operator==(const Quantity&, const Quantity&);
};

inline constexpr std::array<std::string_view, 27> kQuantityVariantNames = {"ElectricCurrent",
                                                                           "ElectricPotential",
                                                                           "Energy",
                                                                           "FlowRate",
                                                                           "Length",
                                                                           "Power",
                                                                           "Pressure",
                                                                           "Temperature",
                                                                           "Time",
                                                                           "Volume",
                                                                           "Velocity",
                                                                           "Frequency",
                                                                           "MolarMass",
                                                                           "SpecificEnergy",
                                                                           "Percentage0to100",
                                                                           "CoP",
                                                                           "DegreeAzimuth",
                                                                           "DegreeDeclination",
                                                                           "CentPerHour",
                                                                           "CentPerStart",
                                                                           "CentPerkWh",
                                                                           "U64",
                                                                           "I64",
                                                                           "Boolean",
                                                                           "Text",
                                                                           "DateTime",
                                                                           "SmartGridState"};
static_assert(std::variant_size_v<Quantity::Value> == kQuantityVariantNames.size());

// The variant name, which is also the quantity's JSON key: "Power", "U64", ...
std::string_view quantity_variant_name(const Quantity& q);

// Reads {"Variant": payload} with the checks and the conversion into canonical units.
json::Status deserialize_quantity(json::TextReader& r, Quantity& out);

// Writes {"Variant": payload} unchanged. A unit the cloud does not accept fails the writer
// ("the enum variant EnergyUnit::WattHour cannot be serialized").
void serialize_quantity(json::Writer& w, const Quantity& q);

// Log form: Power(Power { quantity: 1.5, unit: KiloWatt }), U64(42), Text("auto"),
// DateTime(2024-05-01T10:00:00Z), SmartGridState(State2). `alternate` puts each field on its
// own indented line.
std::string quantity_debug(const Quantity& q, bool alternate = false);

// Display form, handed to nymead as a param value: the number alone without unit ("1.5",
// "5", never an exponent), integers in decimal, true/false, the text unchanged,
// "2024-05-01 12:00:00 UTC", "State2".
std::string quantity_text(const Quantity& q);

}  // namespace vandrel::common

namespace vandrel::json {

// Lets records list a quantity like any other field: field("value", &SettingUpdate::value).
// Quantities are read from text only (inbound commands), never from a value tree.
template <>
struct Codec<common::Quantity> {
    static Status read(TextReader& r, common::Quantity& out) { return common::deserialize_quantity(r, out); }
    static void write(Writer& w, const common::Quantity& v) { common::serialize_quantity(w, v); }
};

}  // namespace vandrel::json
