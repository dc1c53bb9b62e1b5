/*
 * Exercises Quantity, the tagged union of measured values, prices, scalars, date-times and
 * smart-grid states, through the JSON codec and its text forms. Parameterized suites feed case
 * tables to one test body each. QuantityRead checks that reading converts to canonical units and
 * range-checks, or fails with an exact message and position. QuantityWrite checks byte-exact
 * output or the write error, and QuantityForms checks quantity_text and quantity_debug. Separate
 * tests cover reading in place, a Quantity embedded in a record described through RecordDesc,
 * round trips, the alternate debug layout and variant names.
 */
#include "model/quantity.hpp"

#include "json/codec.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace vandrel::common {
namespace quantity_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// 2024-05-01, the day most cases below use.
const sys_days kMayDay = year{2024} / 5 / 1;

// The 27 names in the order the reader lists them in an unknown-variant error. This list has to
// change whenever Quantity gains, loses or reorders an alternative.
constexpr const char* kVariantList =
    "one of `ElectricCurrent`, `ElectricPotential`, `Energy`, `FlowRate`, `Length`, `Power`, `Pressure`, "
    "`Temperature`, `Time`, `Volume`, `Velocity`, `Frequency`, `MolarMass`, `SpecificEnergy`, "
    "`Percentage0to100`, `CoP`, `DegreeAzimuth`, `DegreeDeclination`, `CentPerHour`, `CentPerStart`, "
    "`CentPerkWh`, `U64`, `I64`, `Boolean`, `Text`, `DateTime`, `SmartGridState`";

// One read case: when expected is set, the text must read to that value; otherwise reading must
// fail with exactly this error.
struct ReadCase {
    std::string input;
    std::optional<Quantity> expected;  // none: the reading fails with `error`
    std::string error;
};

// Lets gtest show a failing parameter by its input text instead of dumping the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.input;
}

// Expected values are in the form reading produces: canonical units and wrapped angles. Azimuth
// lands in (-180, 180]: 270 reads as -90, 181 as -179, -180 as 180, 360 as 0, and -360 as -0.
ReadCase ok(std::string input, Quantity q) {
    return {std::move(input), std::move(q), {}};
}
// Range failures point at the closing bracket of the body. In {"Percentage0to100":[-1,"%"]} that
// bracket is character 28.
ReadCase bad(std::string input, std::string error) {
    return {std::move(input), std::nullopt, std::move(error)};
}

// Runs the single test body once for each case of every suite instantiated below.
class QuantityRead : public ::testing::TestWithParam<ReadCase> {};

// A successful read must equal the expectation under ==, which cannot tell 0.0 from -0.0, and must
// also match it in debug form.
TEST_P(QuantityRead, ReadsOrFailsWithPosition) {
    const auto& c = GetParam();
    auto r = json::from_text<Quantity>(c.input);
    if (c.expected) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(*r, *c.expected);
        // The debug form shows every bit that matters, the sign of a zero included.
        EXPECT_EQ(quantity_debug(*r), quantity_debug(*c.expected));
    } else {
        // The streamed debug text is only built when this assertion fails, that is, when r does
        // hold a value.
        ASSERT_FALSE(r.has_value()) << quantity_debug(*r);
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// Reading converts to the canonical unit: 1500 W gives 1.5 kW, 2 MW gives 2000 kW, 273.15 K gives
// 0 Celsius, and 1 GJ gives 1e9 / 3.6e6 = 277.77... kWh. A body is either a positional array or an
// object with fields in any order. In the object form, unknown keys are skipped however deeply
// nested, and the unit may itself be an object. CoP ignores a unit key, and both CoP and
// CentPerkWh accept negatives. A missing quantity in {"Power":{"unit":"kW"}} is reported at column
// 22, the inner closing brace.
INSTANTIATE_TEST_SUITE_P(
    Records, QuantityRead,
    ::testing::Values(
        ok(R"({"Power":{"quantity":1500,"unit":"W"}})", {Power{1.5, PowerUnit::KiloWatt}}),
        ok(R"({"Power":[1500,"W"]})", {Power{1.5, PowerUnit::KiloWatt}}),
        ok(R"({"Power":{"unit":"W","quantity":1500}})", {Power{1.5, PowerUnit::KiloWatt}}),
        ok(R"({"Power":{"quantity":1500,"unit":"kW"}})", {Power{1500.0, PowerUnit::KiloWatt}}),
        ok(R"({"Power":{"x":{"a":[1,{"b":null}]},"quantity":2,"y":"kW","unit":{"MW":null}}})",
           {Power{2000.0, PowerUnit::KiloWatt}}),
        ok(" \n{ \"Power\" :\t{ \"quantity\" : 2 , \"unit\" : \"kW\" } } ",
           {Power{2.0, PowerUnit::KiloWatt}}),
        ok("{\"Temperature\":{\"quantity\":212,\"unit\":\"\xC2\xB0"
           "F\"}}",
           {Temperature{100.0, TemperatureUnit::Celsius}}),
        ok(R"({"Temperature":{"quantity":273.15,"unit":"K"}})", {Temperature{0.0, TemperatureUnit::Celsius}}),
        ok(R"({"Energy":{"quantity":1,"unit":"GJ"}})",
           {Energy{277.77777777777777, EnergyUnit::KiloWattHour}}),
        ok(R"({"CoP":{"quantity":3.2,"unit":"kW"}})", {CoP{3.2}}), ok(R"({"CoP":[3.5]})", {CoP{3.5}}),
        ok(R"({"CoP":{"quantity":-5}})", {CoP{-5.0}}),
        ok(R"({"CentPerkWh":{"quantity":-5}})", {CentPerkWh{-5.0}}),
        bad(R"({"Power":{"quantity":1,"quantity":2,"unit":"kW"}})",
            "duplicate field `quantity` at line 1 column 33"),
        bad(R"({"Power":{"unit":"W","quantity":2,"unit":"W"}})",
            "duplicate field `unit` at line 1 column 40"),
        bad(R"({"Power":{"unit":"kW"}})", "missing field `quantity` at line 1 column 22"),
        bad(R"({"Power":{}})", "missing field `quantity` at line 1 column 11"),
        bad(R"({"Power":{"quantity":2}})", "missing field `unit` at line 1 column 23"),
        bad(R"({"Power":{"quantity":null,"unit":"kW"}})",
            "invalid type: null, expected f64 at line 1 column 25"),
        bad(R"({"Power":{"quantity":"2","unit":"kW"}})",
            "invalid type: string \"2\", expected f64 at line 1 column 24"),
        bad(R"({"Power":{"quantity":2,"unit":"watt"}})",
            "unknown variant `watt`, expected one of `kW`, `W`, `MW`, `mW` at line 1 column 36"),
        bad(R"({"Power":[1500]})",
            "invalid length 1, expected struct Helper with 2 elements at line 1 column 15"),
        bad(R"({"Power":[1500,"W",1]})", "trailing characters at line 1 column 20"),
        bad(R"({"Power":5})", "invalid type: integer `5`, expected struct Helper at line 1 column 10"),
        bad(R"({"Power":"kW"})", "invalid type: string \"kW\", expected struct Helper at line 1 column 13"),
        bad(R"({"CoP":[]})", "invalid length 0, expected struct CoP with 1 element at line 1 column 9"),
        bad(R"({"CentPerkWh":[]})",
            "invalid length 0, expected struct CentPerkWh with 1 element at line 1 column 16"),
        bad(R"({"CentPerHour":[]})",
            "invalid length 0, expected struct Helper with 1 element at line 1 column 17"),
        bad(R"({"CoP":true})", "invalid type: boolean `true`, expected struct CoP at line 1 column 11"),
        bad(R"({"CentPerkWh":null})", "invalid type: null, expected struct CentPerkWh at line 1 column 18"),
        bad(R"({"DegreeAzimuth":"x"})",
            "invalid type: string \"x\", expected struct Helper at line 1 column 20")));

// Range checks run after the whole body, so their position is its closing brace or bracket.
INSTANTIATE_TEST_SUITE_P(
    Ranges, QuantityRead,
    ::testing::Values(
        ok(R"({"Percentage0to100":{"quantity":0,"unit":"%"}})", {Percentage0to100{0.0}}),
        ok(R"({"Percentage0to100":{"quantity":100,"unit":"%"}})", {Percentage0to100{100.0}}),
        ok(R"({"Percentage0to100":[-0.0,"%"]})", {Percentage0to100{-0.0}}),
        bad(R"({"Percentage0to100":{"quantity":100.5,"unit":"%"}})",
            "percentage out of range [0, 100]: got 100.5 at line 1 column 49"),
        bad(R"({"Percentage0to100":[-1,"%"]})",
            "percentage out of range [0, 100]: got -1 at line 1 column 28"),
        bad(R"({"Percentage0to100":{"quantity":50}})", "missing field `unit` at line 1 column 35"),
        bad(R"({"Percentage0to100":{"quantity":50,"unit":"percent"}})",
            "unknown variant `percent`, expected `%` at line 1 column 51"),
        ok(R"({"DegreeAzimuth":{"quantity":360}})", {DegreeAzimuth{0.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":-360}})", {DegreeAzimuth{-0.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":180}})", {DegreeAzimuth{180.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":-180}})", {DegreeAzimuth{180.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":181}})", {DegreeAzimuth{-179.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":270}})", {DegreeAzimuth{-90.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":-270}})", {DegreeAzimuth{90.0}}),
        ok(R"({"DegreeAzimuth":{"quantity":359.5}})", {DegreeAzimuth{-0.5}}),
        ok(R"({"DegreeAzimuth":{"quantity":-179.5}})", {DegreeAzimuth{-179.5}}),
        bad(R"({"DegreeAzimuth":{"quantity":360.5}})",
            "azimuth out of range [-360, 360]: got 360.5 at line 1 column 35"),
        bad(R"({"DegreeAzimuth":[-1e21]})",
            "azimuth out of range [-360, 360]: got -1000000000000000000000 at line 1 column 24"),
        ok(R"({"DegreeDeclination":{"quantity":0}})", {DegreeDeclination{0.0}}),
        ok(R"({"DegreeDeclination":{"quantity":90}})", {DegreeDeclination{90.0}}),
        ok(R"({"DegreeDeclination":{"quantity":-0.0}})", {DegreeDeclination{-0.0}}),
        bad(R"({"DegreeDeclination":{"quantity":90.5}})",
            "declination out of range [0, 90]: got 90.5 at line 1 column 38"),
        ok(R"({"CentPerHour":{"quantity":0}})", {CentPerHour{0.0}}),
        ok(R"({"CentPerHour":{"quantity":-0.0}})", {CentPerHour{-0.0}}),
        ok(R"({"CentPerHour":{"quantity":1e308}})", {CentPerHour{1e308}}),
        bad(R"({"CentPerHour":{"quantity":-0.01}})",
            "cent per hour out of range [0, \xE2\x88\x9E): got -0.01 at line 1 column 33"),
        ok(R"({"CentPerStart":[1e308]})", {CentPerStart{1e308}}),
        bad(R"({"CentPerStart":{"quantity":-0.01}})",
            "cent per start out of range [0, \xE2\x88\x9E): got -0.01 at line 1 column 34")));

// Integers must be JSON integers within the target's range. 18446744073709551616 is one past the
// u64 maximum, so it is taken as a float and reported as 1.8446744073709552e19; 1e3 is also a
// float and shows as 1000.0. SmartGridState reads a u8 first and then requires 1 to 4. So 0, 5 and
// 255 give the state message, while 256 and -1 fail as u8. Boolean and Text take no other JSON
// types, and Text decodes its escapes into UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Scalars, QuantityRead,
    ::testing::Values(
        ok(R"({"U64":18446744073709551615})", {std::uint64_t{18446744073709551615u}}),
        ok(R"({"U64":0})", {std::uint64_t{0}}),
        bad(R"({"U64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"),
        bad(R"({"U64":18446744073709551616})",
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"),
        bad(R"({"U64":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 10"),
        bad(R"({"U64":"1"})", "invalid type: string \"1\", expected u64 at line 1 column 10"),
        ok(R"({"I64":-9223372036854775808})", {std::int64_t{std::numeric_limits<std::int64_t>::min()}}),
        ok(R"({"I64":9223372036854775807})", {std::int64_t{std::numeric_limits<std::int64_t>::max()}}),
        bad(R"({"I64":9223372036854775808})",
            "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"),
        bad(R"({"I64":1e3})", "invalid type: floating point `1000.0`, expected i64 at line 1 column 10"),
        ok(R"({"Boolean":true})", {true}), ok(R"({"Boolean":false})", {false}),
        bad(R"({"Boolean":1})", "invalid type: integer `1`, expected a boolean at line 1 column 12"),
        bad(R"({"Boolean":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 17"),
        ok(R"({"Text":"auto"})", {std::string("auto")}),
        ok(R"({"Text":"a\"b\nc\u00e9"})", {std::string("a\"b\nc\xC3\xA9")}),
        bad(R"({"Text":5})", "invalid type: integer `5`, expected a string at line 1 column 9"),
        ok(R"({"SmartGridState":1})", {SmartGridState::State1}),
        ok(R"({"SmartGridState":4})", {SmartGridState::State4}),
        bad(R"({"SmartGridState":0})", "invalid value: 0, expected one of: 1, 2, 3, 4 at line 1 column 19"),
        bad(R"({"SmartGridState":5})", "invalid value: 5, expected one of: 1, 2, 3, 4 at line 1 column 19"),
        bad(R"({"SmartGridState":255})",
            "invalid value: 255, expected one of: 1, 2, 3, 4 at line 1 column 21"),
        bad(R"({"SmartGridState":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"),
        bad(R"({"SmartGridState":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"),
        bad(R"({"SmartGridState":2.0})",
            "invalid type: floating point `2.0`, expected u8 at line 1 column 21"),
        bad(R"({"SmartGridState":"2"})", "invalid type: string \"2\", expected u8 at line 1 column 21")));

// Offsets are applied to reach UTC: 2024-04-30T23:30 at -10:30 is 2024-05-01T10:00Z. Lowercase t
// and z, a space separator and a UTC suffix are accepted, with fractions down to nanoseconds. A
// leap second reads as 23:59:59 with a nanosecond part of exactly 1000000000. A bare date runs out
// at its closing quote, column 24, and a Unix integer is refused.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, QuantityRead,
    ::testing::Values(
        ok(R"({"DateTime":"2024-05-01T12:00:00+02:00"})", {DateTime{kMayDay + 10h}}),
        ok(R"({"DateTime":"2024-05-01t10:00:00.5z"})", {DateTime{kMayDay + 10h + 500ms}}),
        ok(R"({"DateTime":"2024-05-01 10:00:00.000001UTC"})", {DateTime{kMayDay + 10h + 1us}}),
        ok(R"({"DateTime":"2024-04-30T23:30:00.000000001-10:30"})", {DateTime{kMayDay + 10h + 1ns}}),
        // The common "never" and a leap second are ordinary values.
        ok(R"({"DateTime":"9999-12-31T23:59:59Z"})",
           {DateTime{sys_days{year{9999} / 12 / 31} + 23h + 59min + 59s}}),
        ok(R"({"DateTime":"2016-12-31T23:59:60Z"})",
           {DateTime::from_parts((sys_days{year{2017} / 1 / 1} - 1s).time_since_epoch().count(),
                                 1000000000)}),
        bad(R"({"DateTime":"2024-05-01"})", "premature end of input at line 1 column 24"),
        bad(R"({"DateTime":"2024-05-32T10:00:00Z"})", "input is out of range at line 1 column 34"),
        bad(R"({"DateTime":"2024-05-01T10:00:00Zx"})", "trailing input at line 1 column 35"),
        bad(R"({"DateTime":1714557600})",
            "invalid type: integer `1714557600`, expected an RFC 3339 formatted date and time string at line "
            "1 column 22")));

// The variant key: exactly one of the 27 names, and exactly one key.
INSTANTIATE_TEST_SUITE_P(
    Envelope, QuantityRead,
    ::testing::Values(
        bad(R"({"power":{"quantity":1,"unit":"kW"}})",
            std::string("unknown variant `power`, expected ") + kVariantList + " at line 1 column 8"),
        bad(R"({" Power":{"quantity":1,"unit":"kW"}})",
            std::string("unknown variant ` Power`, expected ") + kVariantList + " at line 1 column 9"),
        bad(R"("Power")", "invalid type: unit variant, expected newtype variant at line 1 column 7"),
        bad(R"("Watts")",
            std::string("unknown variant `Watts`, expected ") + kVariantList + " at line 1 column 7"),
        bad(R"({"U64":1,"I64":2})", "expected value at line 1 column 8"),
        bad(R"({})", "expected value at line 1 column 2"), bad("[]", "expected value at line 1 column 1"),
        bad("42", "expected value at line 1 column 1"), bad("null", "expected value at line 1 column 1"),
        bad("", "EOF while parsing a value at line 1 column 0"),
        bad(R"({"U64":1)", "EOF while parsing an object at line 1 column 8"),
        bad(R"({"U64" 1})", "expected `:` at line 1 column 8"),
        bad(R"({"U64":1} x)", "trailing characters at line 1 column 11")));

// A read that fails its range check after the body is parsed must leave the target with its
// earlier value. The starting value uses Watt, a unit that reading always converts away from, so
// any partial write-back would show.
TEST(QuantityReadInPlace, FailureLeavesTheTargetUntouched) {
    const Quantity before{Power{7.0, PowerUnit::Watt}};
    Quantity q = before;
    json::TextReader r(R"({"Percentage0to100":{"quantity":101,"unit":"%"}})");
    ASSERT_FALSE(deserialize_quantity(r, q).has_value());
    EXPECT_EQ(q, before);
}

// A record that embeds quantities, as the inbound commands do.
struct Holder {
    std::string name;
    // Required: a text without `value` fails, and the error points at the record's closing brace.
    Quantity value;
    // Optional: JSON null reads as empty, and empty is written as null.
    std::optional<Quantity> limit;
};

}  // namespace
}  // namespace quantity_test
}  // namespace vandrel::common

// Describes Holder to the codec: fields maps each JSON key to a member, and written text lists the
// keys in this order. The specialization sits outside the anonymous namespace because a qualified
// specialization must be declared in a namespace enclosing vandrel::json, hence the closing and
// reopening around it.
template <>
struct vandrel::json::RecordDesc<vandrel::common::quantity_test::Holder> {
    using H = vandrel::common::quantity_test::Holder;
    static constexpr std::string_view name = "Holder";
    static constexpr auto fields =
        std::make_tuple(field("name", &H::name), field("value", &H::value), field("limit", &H::limit));
};

namespace vandrel::common {
namespace quantity_test {
namespace {

TEST(QuantityInRecord, ReadsAndWritesThroughTheCodec) {
    auto h = json::from_text<Holder>(R"({"name":"x","value":{"Power":[1500,"W"]},"limit":null})");
    ASSERT_TRUE(h.has_value()) << h.error().to_string();
    EXPECT_EQ(h->value, (Quantity{Power{1.5, PowerUnit::KiloWatt}}));
    EXPECT_FALSE(h->limit.has_value());
    EXPECT_EQ(*json::to_text(*h),
              R"({"name":"x","value":{"Power":{"quantity":1.5,"unit":"kW"}},"limit":null})");

    auto bad = json::from_text<Holder>("{\"name\":\"x\",\n\"value\":{\"CentPerStart\":{\"quantity\":-1}}}");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(),
              "cent per start out of range [0, \xE2\x88\x9E): got -1 at line 2 column 39");

    auto missing = json::from_text<Holder>(R"({"name":"x"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "missing field `value` at line 1 column 12");

    // A unit the cloud does not take fails the whole enclosing text.
    Holder h2{"y", Quantity{Energy{1.0, EnergyUnit::WattHour}}, std::nullopt};
    // A write error from an embedded quantity passes up unchanged as the record's error.
    auto out = json::to_text(h2);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().to_string(), "the enum variant EnergyUnit::WattHour cannot be serialized");
}

}  // namespace
}  // namespace quantity_test
}  // namespace vandrel::common

namespace vandrel::common {
namespace quantity_test {
namespace {

// Non-finite inputs for the write cases; NaN and either infinity are written as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One write case: fails decides whether json holds the expected output or the expected error text.
struct WriteCase {
    Quantity q;
    std::string json;  // the written text, or the error text when `fails`
    bool fails = false;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.json;
}

class QuantityWrite : public ::testing::TestWithParam<WriteCase> {};

// The streamed *out is only evaluated when ASSERT_FALSE fails, which is when out holds text.
TEST_P(QuantityWrite, WritesByteExactly) {
    const auto& c = GetParam();
    auto out = json::to_text(c.q);
    if (c.fails) {
        ASSERT_FALSE(out.has_value()) << *out;
        EXPECT_EQ(out.error().to_string(), c.json);
    } else {
        ASSERT_TRUE(out.has_value()) << out.error().to_string();
        EXPECT_EQ(*out, c.json);
    }
}

// Doubles always show a fraction or an exponent, so 16 goes out as 16.0. Unitless kinds write only
// quantity, and U64 and I64 are bare integers. Text escapes quote, newline, backslash and control
// bytes and leaves other bytes as they are. A leap second is written back with :60, and
// SmartGridState is written as its number.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, QuantityWrite,
    ::testing::Values(
        WriteCase{{ElectricCurrent{16.0, ElectricCurrentUnit::Ampere}},
                  R"({"ElectricCurrent":{"quantity":16.0,"unit":"A"}})"},
        WriteCase{{ElectricPotential{230.5, ElectricPotentialUnit::Volt}},
                  R"({"ElectricPotential":{"quantity":230.5,"unit":"V"}})"},
        WriteCase{{Energy{12.25, EnergyUnit::KiloWattHour}}, R"({"Energy":{"quantity":12.25,"unit":"kWh"}})"},
        WriteCase{{FlowRate{0.001, FlowRateUnit::CubicMeterPerSecond}},
                  "{\"FlowRate\":{\"quantity\":0.001,\"unit\":\"m\xC2\xB3/s\"}}"},
        WriteCase{{Length{3.0, LengthUnit::Meter}}, R"({"Length":{"quantity":3.0,"unit":"m"}})"},
        WriteCase{{Power{1.5, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":1.5,"unit":"kW"}})"},
        WriteCase{{Pressure{1.2, PressureUnit::Bar}}, R"({"Pressure":{"quantity":1.2,"unit":"bar"}})"},
        WriteCase{{Temperature{21.5, TemperatureUnit::Celsius}},
                  "{\"Temperature\":{\"quantity\":21.5,\"unit\":\"\xC2\xB0"
                  "C\"}}"},
        WriteCase{{Time{0.25, TimeUnit::Hour}}, R"({"Time":{"quantity":0.25,"unit":"h"}})"},
        WriteCase{{Volume{0.2, VolumeUnit::CubicMeter}},
                  "{\"Volume\":{\"quantity\":0.2,\"unit\":\"m\xC2\xB3\"}}"},
        WriteCase{{Velocity{4.0, VelocityUnit::MeterPerSecond}},
                  R"({"Velocity":{"quantity":4.0,"unit":"m/s"}})"},
        WriteCase{{Frequency{50.0, FrequencyUnit::Hertz}}, R"({"Frequency":{"quantity":50.0,"unit":"Hz"}})"},
        WriteCase{{MolarMass{0.018, MolarMassUnit::KilogramPerMole}},
                  R"({"MolarMass":{"quantity":0.018,"unit":"kg/mol"}})"},
        WriteCase{{SpecificEnergy{33.3, SpecificEnergyUnit::KiloWattHourPerKilogram}},
                  R"({"SpecificEnergy":{"quantity":33.3,"unit":"kWh/kg"}})"},
        WriteCase{{Percentage0to100{80.0}}, R"({"Percentage0to100":{"quantity":80.0,"unit":"%"}})"},
        WriteCase{{CoP{3.2}}, R"({"CoP":{"quantity":3.2}})"},
        WriteCase{{DegreeAzimuth{-90.0}}, R"({"DegreeAzimuth":{"quantity":-90.0}})"},
        WriteCase{{DegreeDeclination{30.0}}, R"({"DegreeDeclination":{"quantity":30.0}})"},
        WriteCase{{CentPerHour{0.5}}, R"({"CentPerHour":{"quantity":0.5}})"},
        WriteCase{{CentPerStart{12.0}}, R"({"CentPerStart":{"quantity":12.0}})"},
        WriteCase{{CentPerkWh{-5.0}}, R"({"CentPerkWh":{"quantity":-5.0}})"},
        WriteCase{{std::uint64_t{18446744073709551615u}}, R"({"U64":18446744073709551615})"},
        WriteCase{{std::int64_t{std::numeric_limits<std::int64_t>::min()}},
                  R"({"I64":-9223372036854775808})"},
        WriteCase{{true}, R"({"Boolean":true})"}, WriteCase{{false}, R"({"Boolean":false})"},
        WriteCase{{std::string("a\"b\nc\\\x01\xC3\xA9")},
                  R"({"Text":"a\"b\nc\\\u0001)"
                  "\xC3\xA9\"}"},
        WriteCase{{DateTime{kMayDay + 10h}}, R"({"DateTime":"2024-05-01T10:00:00Z"})"},
        WriteCase{{*parse_rfc3339("2016-12-31T23:59:60.5Z")}, R"({"DateTime":"2016-12-31T23:59:60.500Z"})"},
        WriteCase{{*parse_rfc3339("9999-12-31T23:59:59Z")}, R"({"DateTime":"9999-12-31T23:59:59Z"})"},
        WriteCase{{SmartGridState::State2}, R"({"SmartGridState":2})"}));

INSTANTIATE_TEST_SUITE_P(
    NumbersAndUnits, QuantityWrite,
    ::testing::Values(
        WriteCase{{Power{100.0, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":100.0,"unit":"kW"}})"},
        WriteCase{{Power{0.0, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":0.0,"unit":"kW"}})"},
        WriteCase{{Power{-0.0, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":-0.0,"unit":"kW"}})"},
        WriteCase{{Power{1e16, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":1e+16,"unit":"kW"}})"},
        WriteCase{{Power{1.5e-7, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":1.5e-7,"unit":"kW"}})"},
        WriteCase{{Power{kNaN, PowerUnit::KiloWatt}}, R"({"Power":{"quantity":null,"unit":"kW"}})"},
        WriteCase{{Energy{kInf, EnergyUnit::KiloWattHour}}, R"({"Energy":{"quantity":null,"unit":"kWh"}})"},
        WriteCase{{CoP{-kInf}}, R"({"CoP":{"quantity":null}})"},
        // Writing never converts: every power unit goes out as it is held.
        WriteCase{{Power{1500.0, PowerUnit::Watt}}, R"({"Power":{"quantity":1500.0,"unit":"W"}})"},
        WriteCase{{Power{2.0, PowerUnit::MegaWatt}}, R"({"Power":{"quantity":2.0,"unit":"MW"}})"},
        WriteCase{{Power{3.0, PowerUnit::MilliWatt}}, R"({"Power":{"quantity":3.0,"unit":"mW"}})"},
        // Nor does it check ranges.
        WriteCase{{Percentage0to100{150.0}}, R"({"Percentage0to100":{"quantity":150.0,"unit":"%"}})"},
        WriteCase{{DegreeAzimuth{720.0}}, R"({"DegreeAzimuth":{"quantity":720.0}})"},
        WriteCase{{Energy{1.0, EnergyUnit::WattHour}},
                  "the enum variant EnergyUnit::WattHour cannot be serialized",
                  true},
        WriteCase{{Temperature{300.0, TemperatureUnit::Kelvin}},
                  "the enum variant TemperatureUnit::Kelvin cannot be serialized",
                  true},
        WriteCase{{FlowRate{kNaN, FlowRateUnit::LiterPerMinute}},
                  "the enum variant FlowRateUnit::LiterPerMinute cannot be serialized",
                  true}));

// Fractions are written in groups of three digits, as many groups as reach the last nonzero digit:
// 500 ms is .500, 120 us is .000120, and 1 ns needs all nine.
INSTANTIATE_TEST_SUITE_P(
    DateTimes, QuantityWrite,
    ::testing::Values(
        WriteCase{{DateTime{kMayDay + 10h + 500ms}}, R"({"DateTime":"2024-05-01T10:00:00.500Z"})"},
        WriteCase{{DateTime{kMayDay + 10h + 1us}}, R"({"DateTime":"2024-05-01T10:00:00.000001Z"})"},
        WriteCase{{DateTime{kMayDay + 10h + 1ns}}, R"({"DateTime":"2024-05-01T10:00:00.000000001Z"})"},
        WriteCase{{DateTime{kMayDay + 10h + 120us}}, R"({"DateTime":"2024-05-01T10:00:00.000120Z"})"}));

// What the daemon writes it can read back unchanged, as long as it holds canonical units and
// values within the ranges.
TEST(QuantityRoundTrip, WrittenCanonicalValuesReadBackEqual) {
    // The cases sit at edges: negative zero, 1e-300 and 1e300, absolute zero, a percentage needing
    // 17 significant digits, the azimuth 180 that wrapping keeps, multibyte text with a quote and
    // a tab, and a time with nanoseconds.
    const Quantity values[] = {
        {ElectricCurrent{0.1, ElectricCurrentUnit::Ampere}},
        {Energy{-0.0, EnergyUnit::KiloWattHour}},
        {Power{1e-300, PowerUnit::KiloWatt}},
        {Temperature{-273.15, TemperatureUnit::Celsius}},
        {Percentage0to100{33.333333333333336}},
        {DegreeAzimuth{180.0}},
        {CentPerHour{1e300}},
        {std::uint64_t{1}},
        {std::int64_t{-1}},
        {std::string("\xF0\x9F\x94\x8B \"quoted\"\t")},
        {DateTime{kMayDay - 10000h + 123456789ns}},
        {SmartGridState::State3},
    };
    // Debug forms are compared, so the sign of -0.0 and every digit must survive the round trip.
    for (const auto& q : values) {
        auto text = json::to_text(q);
        ASSERT_TRUE(text.has_value());
        auto back = json::from_text<Quantity>(*text);
        ASSERT_TRUE(back.has_value()) << *text << ": " << back.error().to_string();
        EXPECT_EQ(quantity_debug(*back), quantity_debug(q)) << *text;
    }
}

// One row: a value together with its expected quantity_text and quantity_debug forms.
struct FormCase {
    Quantity q;
    std::string text;
    std::string debug;
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.debug;
}

class QuantityForms : public ::testing::TestWithParam<FormCase> {};

// quantity_text gives the bare value without its unit. Doubles print in shortest form without an
// exponent, so 5.0 is 5, 1e21 prints all its digits, and 1e-5 is 0.00001. Non-finite values print
// as NaN and -inf, text is raw, and date-times read YYYY-MM-DD hh:mm:ss UTC with grouped fraction
// digits.
TEST_P(QuantityForms, TextAndDebug) {
    const auto& c = GetParam();
    EXPECT_EQ(quantity_text(c.q), c.text);
    EXPECT_EQ(quantity_debug(c.q), c.debug);
}

// The debug form keeps type and unit. Doubles always show a fraction or an exponent (5.0, 1e21,
// 1e-5, -0.0), units use their enum names, text is quoted and escaped, and date-times use the RFC
// 3339 form ending in Z.
INSTANTIATE_TEST_SUITE_P(
    Table, QuantityForms,
    ::testing::Values(
        FormCase{{Power{1.5, PowerUnit::KiloWatt}}, "1.5", "Power(Power { quantity: 1.5, unit: KiloWatt })"},
        FormCase{{Power{5.0, PowerUnit::Watt}}, "5", "Power(Power { quantity: 5.0, unit: Watt })"},
        FormCase{
            {Energy{0.1, EnergyUnit::WattHour}}, "0.1", "Energy(Energy { quantity: 0.1, unit: WattHour })"},
        FormCase{{Temperature{-0.5, TemperatureUnit::Celsius}},
                 "-0.5",
                 "Temperature(Temperature { quantity: -0.5, unit: Celsius })"},
        FormCase{{Length{1e21, LengthUnit::Meter}},
                 "1000000000000000000000",
                 "Length(Length { quantity: 1e21, unit: Meter })"},
        FormCase{{Time{0.00001, TimeUnit::Hour}}, "0.00001", "Time(Time { quantity: 1e-5, unit: Hour })"},
        FormCase{{Percentage0to100{50.0}},
                 "50",
                 "Percentage0to100(Percentage0to100 { quantity: 50.0, unit: Percent })"},
        FormCase{{FlowRate{kNaN, FlowRateUnit::LiterPerHour}},
                 "NaN",
                 "FlowRate(FlowRate { quantity: NaN, unit: LiterPerHour })"},
        FormCase{{CoP{3.2}}, "3.2", "CoP(CoP { quantity: 3.2 })"},
        FormCase{{CentPerkWh{-kInf}}, "-inf", "CentPerkWh(CentPerkWh { quantity: -inf })"},
        FormCase{{DegreeAzimuth{-0.0}}, "-0", "DegreeAzimuth(DegreeAzimuth { quantity: -0.0 })"},
        FormCase{{std::uint64_t{42}}, "42", "U64(42)"}, FormCase{{std::int64_t{-5}}, "-5", "I64(-5)"},
        FormCase{{true}, "true", "Boolean(true)"},
        FormCase{{std::string(" a \"b\"\n")}, " a \"b\"\n", R"(Text(" a \"b\"\n"))"},
        FormCase{{DateTime{kMayDay + 12h}}, "2024-05-01 12:00:00 UTC", "DateTime(2024-05-01T12:00:00Z)"},
        FormCase{{DateTime{kMayDay + 12h + 250ms}},
                 "2024-05-01 12:00:00.250 UTC",
                 "DateTime(2024-05-01T12:00:00.250Z)"},
        FormCase{{DateTime{kMayDay + 12h + 7ns}},
                 "2024-05-01 12:00:00.000000007 UTC",
                 "DateTime(2024-05-01T12:00:00.000000007Z)"},
        FormCase{{SmartGridState::State4}, "State4", "SmartGridState(State4)"}));

// The alternate form indents each level by four spaces and puts a trailing comma after every field
// and every closed inner item.
TEST(QuantityDebug, AlternateFormPutsEachFieldOnItsOwnLine) {
    EXPECT_EQ(quantity_debug(Quantity{Power{1.5, PowerUnit::Watt}}, true),
              "Power(\n"
              "    Power {\n"
              "        quantity: 1.5,\n"
              "        unit: Watt,\n"
              "    },\n"
              ")");
    EXPECT_EQ(quantity_debug(Quantity{CoP{2.0}}, true),
              "CoP(\n"
              "    CoP {\n"
              "        quantity: 2.0,\n"
              "    },\n"
              ")");
    EXPECT_EQ(quantity_debug(Quantity{std::uint64_t{7}}, true), "U64(\n    7,\n)");
}

// The names match the JSON variant keys, so the built-in types map to U64, I64, Boolean and Text.
TEST(QuantityNames, VariantNamesFollowTheDeclarationOrder) {
    EXPECT_EQ(quantity_variant_name(Quantity{ElectricCurrent{}}), "ElectricCurrent");
    EXPECT_EQ(quantity_variant_name(Quantity{CentPerkWh{}}), "CentPerkWh");
    EXPECT_EQ(quantity_variant_name(Quantity{std::uint64_t{1}}), "U64");
    EXPECT_EQ(quantity_variant_name(Quantity{std::int64_t{1}}), "I64");
    EXPECT_EQ(quantity_variant_name(Quantity{false}), "Boolean");
    EXPECT_EQ(quantity_variant_name(Quantity{std::string()}), "Text");
    EXPECT_EQ(quantity_variant_name(Quantity{DateTime{}}), "DateTime");
    EXPECT_EQ(quantity_variant_name(Quantity{SmartGridState::State1}), "SmartGridState");
}

}  // namespace
}  // namespace quantity_test
}  // namespace vandrel::common
