/*
 * Turns nymea state values into `common::Quantity` values for telemetry.
 * `convert_variant_to_quantity` is the entry point and dispatches on the declared value type. A
 * double needs both a unit and a number, given as a JSON number or a decimal string. It goes
 * through `convert_unit_to_quantity`, which rescales it to one unit per dimension: hours, m/s, °C,
 * bar, metres, kW, kWh, cents per kWh, amperes or volts. Integers and times are range-checked,
 * booleans must be booleans, and any other type becomes text. A conversion that fails is logged as
 * a warning and yields nothing.
 */
#include "things/unit_to_quantity.hpp"

#include "json/debug.hpp"
#include "json/number_format.hpp"
#include "json/writer.hpp"
#include "log/log.hpp"
#include "nymea_log_targets.hpp"
#include "util/ascii.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace vandrel::nymea {

namespace {

using common::Quantity;

// Formats a value without exponent notation for the warning logs.
std::string plain(double value) {
    return json::format_double(value, json::FloatStyle::Plain);
}

template <class M, class U>
Quantity measure(double value, U unit) {
    return Quantity{M{value, unit}};
}

// Bounds the seconds a date-time can take, so that seconds times this factor never overflows
// `int64`.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds since the epoch; outside what a date-time can hold, the epoch itself.
common::DateTime date_time_from_seconds(std::int64_t seconds) {
    // `kMax` is 9223372036 seconds and `kMin` is -9223372036 seconds; a value beyond either bound
    // maps to the epoch.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / kNanosPerSecond;
    if (seconds > kMax || seconds < kMin) {
        return common::DateTime{};
    }
    return common::DateTime{std::chrono::seconds(seconds)};
}

// Truncates toward zero and saturates; NaN counts as 0.
std::int64_t seconds_from_double(double value) {
    if (std::isnan(value)) {
        return 0;
    }
    // 9223372036854775808.0 is 2^63, the first double above the `int64` range, so `>=` catches it.
    // -2^63 itself fits, hence `<` below. Infinities saturate as well.
    if (value >= 9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -9223372036854775808.0) {
        return std::numeric_limits<std::int64_t>::min();
    }
    // The conversion truncates toward zero.
    return static_cast<std::int64_t>(value);
}

// A decimal floating-point number filling the whole text: sign, digits with an optional
// point, optional exponent; or inf, infinity or nan in any case. No white space.
std::optional<double> parse_decimal(std::string_view text) {
    // The sign is stripped here and applied at the end, so `from_chars` only sees unsigned text. A
    // negative NaN keeps its sign.
    std::string_view rest = text;
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (util::equals_ignoring_ascii_case(rest, "inf") || util::equals_ignoring_ascii_case(rest, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (util::equals_ignoring_ascii_case(rest, "nan")) {
        return negative ? -std::numeric_limits<double>::quiet_NaN()
                        : std::numeric_limits<double>::quiet_NaN();
    }
    std::size_t i = 0;
    std::size_t digits = 0;
    auto skip_digits = [&] {
        while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
            ++i;
            ++digits;
        }
    };
    skip_digits();
    if (i < rest.size() && rest[i] == '.') {
        ++i;
        skip_digits();
    }
    // Digits may sit before the point, after it, or both: "1." and ".5" pass, while "." and "e5"
    // fail.
    if (digits == 0) {
        return std::nullopt;
    }
    if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
        ++i;
        if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
            ++i;
        }
        const std::size_t before = digits;
        skip_digits();
        // An exponent marker needs at least one digit: "1e" and "1e+" fail, and "2E-3" passes.
        if (digits == before) {
            return std::nullopt;
        }
    }
    if (i != rest.size()) {
        return std::nullopt;
    }
    double value = 0.0;
    // from_chars takes neither a leading '+' nor a lone '.', both accepted above.
    std::string digits_text(rest);
    if (digits_text.front() == '.') {
        digits_text.insert(digits_text.begin(), '0');
    }
    auto [end, ec] = std::from_chars(digits_text.data(), digits_text.data() + digits_text.size(), value);
    if (end != digits_text.data() + digits_text.size()) {
        return std::nullopt;
    }
    // On a range error `from_chars` leaves `value` unchanged, so `strtod` recomputes it. "1e400"
    // becomes infinity and "1e-400" becomes zero.
    if (ec == std::errc::result_out_of_range) {
        // Overflow becomes infinity, underflow zero, as the usual parsers do.
        value = std::strtod(digits_text.c_str(), nullptr);
    }
    return negative ? -value : value;
}

// Booleans, null, arrays and objects give nothing. Integer JSON numbers convert to double.
std::optional<double> as_double(const nlohmann::json& value) {
    if (value.is_string()) {
        return parse_decimal(value.get_ref<const std::string&>());
    }
    if (value.is_number()) {
        return value.get<double>();
    }
    return std::nullopt;
}

// An integer that fits signed 64 bits.
std::optional<std::int64_t> as_i64(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) {
        return value.get<std::int64_t>();
    }
    return std::nullopt;
}

// The Double branch relies on `convert_variant_to_quantity` having checked that a unit and a
// number exist. Uint also takes a signed integer that is zero or more.
std::optional<Quantity> convert_by_type(const nlohmann::json& value, std::optional<Unit> unit,
                                        ParamValueType type) {
    switch (type) {
        case ParamValueType::Int:
            if (auto i = as_i64(value)) {
                return Quantity{*i};
            }
            return std::nullopt;
        case ParamValueType::Uint:
            if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
                return Quantity{value.get<std::uint64_t>()};
            }
            return std::nullopt;
        case ParamValueType::Bool:
            if (value.is_boolean()) {
                return Quantity{value.get<bool>()};
            }
            return std::nullopt;
        case ParamValueType::Time:
            // Time values are integer seconds since the epoch. Out-of-range seconds give the
            // epoch, while float seconds give nothing.
            if (auto i = as_i64(value)) {
                return Quantity{date_time_from_seconds(*i)};
            }
            return std::nullopt;
        case ParamValueType::Double:
            return convert_unit_to_quantity(*unit, *as_double(value));
        default:
            if (value.is_string()) {
                return Quantity{value.get<std::string>()};
            }
            // Any other type becomes text: strings as they are, and every other value as its
            // compact JSON.
            return Quantity{compact_json_text(value)};
    }
}

}  // namespace

std::string compact_json_text(const nlohmann::json& value) {
    json::Writer writer(json::Layout::compact());
    writer.value(value);
    auto text = writer.finish();
    // A value tree always has a JSON form.
    return text ? std::move(*text) : std::string("null");
}

// Each dimension has one target unit. For example, 1500 W gives 1.5 kW, 90 minutes give 1.5 h, 300
// K gives 26.85 °C, 1013 hPa gives 1.013 bar, and 85 €/MWh gives 8.5 ct/kWh.
std::optional<common::Quantity> convert_unit_to_quantity(Unit unit, double value) {
    using namespace common;
    switch (unit) {
        case Unit::UnitMilliSeconds:
            return measure<Time>(value / 3600000.0, TimeUnit::Hour);
        case Unit::UnitSeconds:
            return measure<Time>(value / 3600.0, TimeUnit::Hour);
        case Unit::UnitMinutes:
            return measure<Time>(value / 60.0, TimeUnit::Hour);
        case Unit::UnitHours:
            return measure<Time>(value, TimeUnit::Hour);
        case Unit::UnitUnixTime:
            // A NaN time becomes 0 seconds, the epoch, and infinities saturate to the epoch as
            // well.
            return Quantity{date_time_from_seconds(seconds_from_double(value))};
        case Unit::UnitMeterPerSecond:
            return measure<Velocity>(value, VelocityUnit::MeterPerSecond);
        case Unit::UnitKiloMeterPerHour:
            return measure<Velocity>(value / 3.6, VelocityUnit::MeterPerSecond);
        case Unit::UnitDegreeCelsius:
            return measure<Temperature>(value, TemperatureUnit::Celsius);
        case Unit::UnitDegreeKelvin:
            return measure<Temperature>(value + (-273.15), TemperatureUnit::Celsius);
        case Unit::UnitMilliBar:
            return measure<Pressure>(value / 1000.0, PressureUnit::Bar);
        case Unit::UnitBar:
            return measure<Pressure>(value, PressureUnit::Bar);
        case Unit::UnitPascal:
            return measure<Pressure>(value / 100000.0, PressureUnit::Bar);
        case Unit::UnitHectoPascal:
            return measure<Pressure>(value / 1000.0, PressureUnit::Bar);
        case Unit::UnitAtmosphere:
            return measure<Pressure>(value * 1.01325, PressureUnit::Bar);
        case Unit::UnitMilliMeter:
            return measure<Length>(value / 1000.0, LengthUnit::Meter);
        case Unit::UnitCentiMeter:
            return measure<Length>(value / 100.0, LengthUnit::Meter);
        case Unit::UnitMeter:
            return measure<Length>(value, LengthUnit::Meter);
        case Unit::UnitKiloMeter:
            return measure<Length>(value * 1000.0, LengthUnit::Meter);
        case Unit::UnitMilliWatt:
            return measure<Power>(value / 1000000.0, PowerUnit::KiloWatt);
        case Unit::UnitWatt:
            return measure<Power>(value / 1000.0, PowerUnit::KiloWatt);
        case Unit::UnitKiloWatt:
            return measure<Power>(value, PowerUnit::KiloWatt);
        case Unit::UnitKiloWattHour:
            return measure<Energy>(value, EnergyUnit::KiloWattHour);
        case Unit::UnitEuroPerMegaWattHour:
            return Quantity{CentPerkWh{value / 10.0}};
        case Unit::UnitEuroCentPerKiloWattHour:
            return Quantity{CentPerkWh{value}};
        case Unit::UnitPercentage:
            // Both ends are inclusive, and NaN fails both comparisons, so it is rejected with a
            // warning.
            if (value >= 0.0 && value <= 100.0) {
                return measure<Percentage0to100>(value, PercentageUnit::Percent);
            }
            log::warn(kUnitToQuantityTarget, "Percentage value out of range (0-100): {}", plain(value));
            return std::nullopt;
        case Unit::UnitHertz:
            return measure<Frequency>(value, FrequencyUnit::Hertz);
        case Unit::UnitAmpere:
            return measure<ElectricCurrent>(value, ElectricCurrentUnit::Ampere);
        case Unit::UnitMilliAmpere:
            return measure<ElectricCurrent>(value / 1000.0, ElectricCurrentUnit::Ampere);
        case Unit::UnitVolt:
            return measure<ElectricPotential>(value, ElectricPotentialUnit::Volt);
        case Unit::UnitMilliVolt:
            return measure<ElectricPotential>(value / 1000.0, ElectricPotentialUnit::Volt);
        case Unit::UnitOhm:
            log::warn(kUnitToQuantityTarget,
                      "UnitOhm not yet supported for quantity conversion (value: {}). Skipping measurement.",
                      plain(value));
            return std::nullopt;
        default:
            log::warn(kUnitToQuantityTarget, "Unsupported unit for quantity conversion: {} | {}",
                      json::variant_name(unit), plain(value));
            return std::nullopt;
    }
}

std::optional<common::Quantity> convert_variant_to_quantity(const nlohmann::json& value,
                                                            std::optional<Unit> unit, ParamValueType type) {
    // The early return logs nothing. Failures inside `convert_by_type`, including those of
    // `convert_unit_to_quantity`, are logged below, after any warning of their own.
    if (type == ParamValueType::Double && (!unit || !as_double(value))) {
        // Without a unit, or without a number, a double is quietly nothing.
        return std::nullopt;
    }
    auto quantity = convert_by_type(value, unit, type);
    if (!quantity) {
        log::warn(kUnitToQuantityTarget, "Could not convert variant to quantity: {}, {}, {}",
                  json::debug_text(value), json::debug_text(unit), json::variant_name(type));
    }
    return quantity;
}

}  // namespace vandrel::nymea
