/*
 * Converts a number from any member of a unit enumeration into that enumeration's member 0, and
 * builds the error used when a unit cannot be written. Every enumeration except temperature and
 * percentage goes through one helper. That helper indexes a table of steps by the member's numeric
 * value, so each table must list one step per member, in declaration order. Temperature uses its
 * own formulas, and percentage returns the number unchanged.
 */
#include "model/units.hpp"

#include <fmt/format.h>

namespace vandrel::common {

namespace {

// How one member turns into the canonical unit: a single multiplication or division by the
// factor exactly as written. q * (1 / 1000) can differ from q / 1000 in the last bit, and
// quantities read from the cloud are compared bit for bit.
struct Step {
    // Keep leaves the number as it is, so a default-constructed step is the identity and its
    // factor is ignored.
    enum class Op { Keep, Multiply, Divide } op = Op::Keep;
    double factor = 1.0;
};

constexpr Step keep{};
constexpr Step times(double f) {
    return {Step::Op::Multiply, f};
}
constexpr Step over(double f) {
    return {Step::Op::Divide, f};
}

// One step per member, in member order.
template <UnitEnum U, std::size_t N>
double convert(const std::array<Step, N>& steps, U unit, double q) {
    // Ties each table's length to the enumeration's member count, so adding a member without
    // adding its step fails to compile.
    static_assert(N == json::enum_count<U>());
    const auto i = static_cast<std::size_t>(unit);
    // A value cast from outside the declared members has no step, so the number comes back
    // unchanged instead of reading past the table.
    if (i >= N)
        return q;
    switch (steps[i].op) {
        case Step::Op::Multiply:
            return q * steps[i].factor;
        case Step::Op::Divide:
            return q / steps[i].factor;
        case Step::Op::Keep:
            break;
    }
    return q;
}

}  // namespace

double to_canonical(ElectricCurrentUnit unit, double q) {
    // Index 0 is Ampere and keeps the value; 2500 mA becomes 2500 / 1000 = 2.5, and 3 kA becomes 3
    // * 1000 = 3000.
    static constexpr std::array steps = {keep, over(1000.0), times(1000.0), times(1000000.0)};
    return convert(steps, unit, q);
}

double to_canonical(ElectricPotentialUnit unit, double q) {
    static constexpr std::array steps = {keep, over(1000.0), times(1000.0), times(1000000.0)};
    return convert(steps, unit, q);
}

double to_canonical(EnergyUnit unit, double q) {
    // GJ: the double nearest to 1000 / 3.6, multiplied rather than divided.
    static constexpr std::array steps = {keep,
                                         over(1000.0),
                                         times(1000.0),
                                         over(3600000.0),
                                         over(3600.0),
                                         over(3.6),
                                         times(277.77777777777777)};
    return convert(steps, unit, q);
}

double to_canonical(FlowRateUnit unit, double q) {
    // Cubic metres per second is canonical: 7200 per hour gives 7200 / 3600 = 2, and 120 litres
    // per minute gives 120 / 60000 = 0.002.
    static constexpr std::array steps = {keep, over(3600.0), over(1000.0), over(60000.0), over(3600000.0)};
    return convert(steps, unit, q);
}

double to_canonical(LengthUnit unit, double q) {
    static constexpr std::array steps = {keep, over(1000.0), over(100.0), times(1000.0)};
    return convert(steps, unit, q);
}

double to_canonical(PowerUnit unit, double q) {
    static constexpr std::array steps = {keep, over(1000.0), times(1000.0), over(1000000.0)};
    return convert(steps, unit, q);
}

double to_canonical(PressureUnit unit, double q) {
    // Bar is canonical; Pascal divides by 100000, so 250000 becomes 2.5, while MegaPascal
    // multiplies by 10, so 0.3 becomes 3.
    static constexpr std::array steps = {keep,        over(1000.0), over(100000.0),         over(1000.0),
                                         over(100.0), times(10.0),  times(0.0689475729318), times(1.01325)};
    return convert(steps, unit, q);
}

double to_canonical(TemperatureUnit unit, double q) {
    // Celsius is canonical, and each formula runs in the written order: 212 Fahrenheit gives (180
    // * 5) / 9 = 100, and 300 Kelvin gives about 26.85.
    switch (unit) {
        case TemperatureUnit::Celsius:
            return q;
        case TemperatureUnit::Fahrenheit:
            return ((q - 32.0) * 5.0) / 9.0;
        case TemperatureUnit::Kelvin:
            return q - 273.15;
    }
    // Reached only for a value outside the three members, which is returned as given.
    return q;
}

double to_canonical(TimeUnit unit, double q) {
    static constexpr std::array steps = {keep, over(3600.0), over(60.0), times(24.0), over(3600000.0)};
    return convert(steps, unit, q);
}

double to_canonical(VolumeUnit unit, double q) {
    static constexpr std::array steps = {keep, over(1000.0), over(1000000.0), over(1000000.0), over(1000.0)};
    return convert(steps, unit, q);
}

double to_canonical(VelocityUnit unit, double q) {
    static constexpr std::array steps = {keep, over(3.6), times(0.44704)};
    return convert(steps, unit, q);
}

double to_canonical(FrequencyUnit unit, double q) {
    static constexpr std::array steps = {keep, times(1000.0), times(1000000.0), times(1000000000.0)};
    return convert(steps, unit, q);
}

double to_canonical(MolarMassUnit unit, double q) {
    static constexpr std::array steps = {keep, over(1000.0), over(1000000.0)};
    return convert(steps, unit, q);
}

double to_canonical(SpecificEnergyUnit unit, double q) {
    static constexpr std::array steps = {keep,         over(1000.0), times(1000.0), over(3600000.0),
                                         over(3600.0), over(3.6)};
    return convert(steps, unit, q);
}

double to_canonical(PercentageUnit, double q) {
    return q;
}

// write_unit calls this with the type's name and the member's variant name, not its wire text.
json::Error unit_not_serializable(std::string_view enumeration, std::string_view member) {
    return json::data_error(fmt::format("the enum variant {}::{} cannot be serialized", enumeration, member));
}

}  // namespace vandrel::common
