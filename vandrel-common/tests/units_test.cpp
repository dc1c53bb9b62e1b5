/*
 * Tests how the unit enumerations are read from and written to JSON, and how a Quantity converts a
 * value read in a non-canonical unit. check_every_member walks an enumeration by index and sends
 * each member through json::from_text and write_unit. read_error folds success and failure into
 * one string, so tables of inputs can be checked against exact parser messages. The conversion
 * table is fed through Quantity parsing; stored_number and stored_unit_index pull the number and
 * unit out of whichever alternative the variant holds, so the result can be compared bit for bit
 * and shown to write back.
 */
#include "model/units.hpp"
#include "model/quantity.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

namespace vandrel::common {
namespace units_test {
namespace {

// Every member reads from its text and from the object form; only the canonical member (every
// member for power) is written, the others fail with the enumeration and member name.
template <UnitEnum U>
void check_every_member() {
    // Casting the indices 0 to enum_count-1 reaches every member only while the enumerators are
    // numbered contiguously from zero, and index 0 is taken as the canonical member.
    for (std::size_t i = 0; i < json::enum_count<U>(); ++i) {
        const auto member = static_cast<U>(i);
        const std::string text(json::wire_name(member));
        // The trace names the failing member as Enum::Member, so one failure among fifteen
        // enumerations can be found directly.
        SCOPED_TRACE(std::string(json::EnumDesc<U>::name) + "::" + std::string(json::variant_name(member)));

        auto plain = json::from_text<U>("\"" + text + "\"");
        ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
        EXPECT_EQ(*plain, member);
        // The object form is a one-key object whose value is null; the spaces around the braces
        // and colon show that whitespace is skipped.
        auto object = json::from_text<U>(" { \"" + text + "\" : null } ");
        ASSERT_TRUE(object.has_value()) << object.error().to_string();
        EXPECT_EQ(*object, member);

        json::Writer w;
        write_unit(w, member);
        auto out = w.finish();
        // Only index 0 writes, except for PowerUnit, where every member writes; for any other
        // enumeration, index 1 and up must fail with exactly the message below.
        if (i == 0 || std::is_same_v<U, PowerUnit>) {
            ASSERT_TRUE(out.has_value()) << out.error().to_string();
            EXPECT_EQ(*out, "\"" + text + "\"");
        } else {
            ASSERT_FALSE(out.has_value());
            EXPECT_EQ(out.error().to_string(), "the enum variant " + std::string(json::EnumDesc<U>::name) +
                                                   "::" + std::string(json::variant_name(member)) +
                                                   " cannot be serialized");
        }
    }
}

// An enumeration missing from this list is not checked by any test here.
TEST(Units, EveryMemberReadsAndOnlyAcceptedMembersWrite) {
    check_every_member<ElectricCurrentUnit>();
    check_every_member<ElectricPotentialUnit>();
    check_every_member<EnergyUnit>();
    check_every_member<FlowRateUnit>();
    check_every_member<LengthUnit>();
    check_every_member<PowerUnit>();
    check_every_member<PressureUnit>();
    check_every_member<TemperatureUnit>();
    check_every_member<TimeUnit>();
    check_every_member<VolumeUnit>();
    check_every_member<VelocityUnit>();
    check_every_member<FrequencyUnit>();
    check_every_member<MolarMassUnit>();
    check_every_member<SpecificEnergyUnit>();
    check_every_member<PercentageUnit>();
}

TEST(Units, TextsAreTheExactUtf8Bytes) {
    // The literal is split after the escape because a hex escape would otherwise take in the
    // following C, which is a hex digit; the same holds for F below.
    EXPECT_EQ(json::wire_name(TemperatureUnit::Celsius),
              "\xC2\xB0"
              "C");
    EXPECT_EQ(json::wire_name(TemperatureUnit::Fahrenheit),
              "\xC2\xB0"
              "F");
    EXPECT_EQ(json::wire_name(VolumeUnit::CubicMeter), "m\xC2\xB3");
    EXPECT_EQ(json::wire_name(VolumeUnit::CubicCentimeter), "cm\xC2\xB3");
    EXPECT_EQ(json::wire_name(VolumeUnit::CubicDecimeter), "dm\xC2\xB3");
    EXPECT_EQ(json::wire_name(FlowRateUnit::CubicMeterPerSecond), "m\xC2\xB3/s");
    EXPECT_EQ(json::wire_name(FlowRateUnit::CubicMeterPerHour), "m\xC2\xB3/h");
}

struct UnitReadCase {
    const char* input;
    std::string error;
};

// A successful read becomes "accepted as " plus the member name, so one expected string can state
// either acceptance or the exact error.
template <class U>
std::string read_error(std::string_view input) {
    auto r = json::from_text<U>(input);
    return r ? std::string("accepted as ") + std::string(json::variant_name(*r)) : r.error().to_string();
}

constexpr const char* kEnergyList = "one of `kWh`, `Wh`, `MWh`, `J`, `kJ`, `MJ`, `GJ`";

TEST(Units, TextsCompareExactly) {
    EXPECT_EQ(*json::from_text<ElectricCurrentUnit>(R"("mA")"), ElectricCurrentUnit::MilliAmpere);
    EXPECT_EQ(*json::from_text<ElectricCurrentUnit>(R"("MA")"), ElectricCurrentUnit::MegaAmpere);
    // Matching is case-sensitive: mA and MA are distinct members, so ma and Ma match neither. The
    // column is that of the closing quote, since "ma" with its quotes spans columns 1 to 4.
    EXPECT_EQ(read_error<ElectricCurrentUnit>(R"("ma")"),
              "unknown variant `ma`, expected one of `A`, `mA`, `kA`, `MA` at line 1 column 4");
    EXPECT_EQ(read_error<ElectricCurrentUnit>(R"("Ma")"),
              "unknown variant `Ma`, expected one of `A`, `mA`, `kA`, `MA` at line 1 column 4");

    // A leading space, a change of case, the enumerator's own name and a trailing space in an
    // object key are all rejected; in the last row, column 6 is the closing quote of the key "Wh
    // ".
    const UnitReadCase energy[] = {
        {R"(" kWh")", std::string("unknown variant ` kWh`, expected ") + kEnergyList + " at line 1 column 6"},
        {R"("KWH")", std::string("unknown variant `KWH`, expected ") + kEnergyList + " at line 1 column 5"},
        {R"("kwh")", std::string("unknown variant `kwh`, expected ") + kEnergyList + " at line 1 column 5"},
        {R"("KiloWattHour")",
         std::string("unknown variant `KiloWattHour`, expected ") + kEnergyList + " at line 1 column 14"},
        {R"({"Wh ":null})",
         std::string("unknown variant `Wh `, expected ") + kEnergyList + " at line 1 column 6"},
    };
    for (const auto& c : energy) {
        EXPECT_EQ(read_error<EnergyUnit>(c.input), c.error) << c.input;
    }

    // The degree sign may come as an escape; the comparison is on the resolved bytes.
    EXPECT_EQ(*json::from_text<TemperatureUnit>(R"("\u00b0C")"), TemperatureUnit::Celsius);
    EXPECT_EQ(*json::from_text<TemperatureUnit>(R"("\u00B0F")"), TemperatureUnit::Fahrenheit);
    // Without its prefix bytes the text is unknown, and the error lists every temperature text in
    // member order.
    EXPECT_EQ(read_error<TemperatureUnit>(R"("C")"),
              "unknown variant `C`, expected one of `\xC2\xB0"
              "C`, `\xC2\xB0"
              "F`, `K` at line 1 column 3");
    // After the prefix the match is still case-sensitive. Column 5 shows that columns count bytes:
    // the two prefix bytes, the c and the opening quote put the closing quote at byte 5.
    EXPECT_EQ(read_error<TemperatureUnit>("\"\xC2\xB0"
                                          "c\""),
              "unknown variant `\xC2\xB0"
              "c`, expected one of `\xC2\xB0"
              "C`, `\xC2\xB0"
              "F`, `K` at line 1 column 5");

    // A single-member enumeration lists its text without "one of".
    EXPECT_EQ(read_error<PercentageUnit>(R"("percent")"),
              "unknown variant `percent`, expected `%` at line 1 column 9");
}

TEST(Units, ShapesOtherThanTextAndObjectFail) {
    // The first two rows show the object form accepted with a newline and a tab around the colon.
    // Every other shape fails: a non-null object value, a misspelled null, a missing colon, a
    // second key, a non-string key, an array, and a bare number, boolean or null. Input that ends
    // early also fails, and empty input reports column 0 because nothing was read.
    const UnitReadCase cases[] = {
        {R"({"m/s":null})", "accepted as MeterPerSecond"},
        {"{ \"km/h\"\n :\tnull }", "accepted as KilometerPerHour"},
        {R"({"m/s":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
        {R"({"m/s":"x"})", "invalid type: string \"x\", expected unit at line 1 column 10"},
        {R"({"m/s":nul})", "expected ident at line 1 column 11"},
        {R"({"m/s" null})", "expected `:` at line 1 column 8"},
        {R"({"m/s":null,"mph":null})", "expected value at line 1 column 11"},
        {R"({5:null})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"(["m/s"])", "expected value at line 1 column 1"},
        {"12", "expected value at line 1 column 1"},
        {"true", "expected value at line 1 column 1"},
        {"null", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"m/s":null)", "EOF while parsing an object at line 1 column 11"},
        {R"("m/s)", "EOF while parsing a string at line 1 column 4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_error<VelocityUnit>(c.input), c.error) << c.input;
    }
}

// The reader's depth is raised with enter() rather than by parsing brackets, so read_unit sees
// only the object form's own level; at the full limit that one level fails, even though the value
// is just a unit.
TEST(Units, ObjectFormCountsAgainstTheNestingLimit) {
    const std::string input = std::string(json::TextReader::kMaxDepth, '[') + R"({"kWh":null})";
    json::TextReader r(input);
    for (int i = 0; i < json::TextReader::kMaxDepth; ++i) {
        ASSERT_TRUE(r.enter().has_value());
    }
    EnergyUnit unit{};
    auto st = read_unit(r, unit);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().to_string(), "recursion limit exceeded at line 1 column 128");

    // One level less leaves room for it.
    json::TextReader ok(input);
    for (int i = 0; i < json::TextReader::kMaxDepth - 1; ++i) {
        ASSERT_TRUE(ok.enter().has_value());
    }
    ok.eat();
    ASSERT_TRUE(read_unit(ok, unit).has_value());
    EXPECT_EQ(unit, EnergyUnit::KiloWattHour);
}

// Reading converts into the canonical unit with the one operation the factor table names; the
// inputs are chosen so that the reciprocal factor (or the other operand order) gives a
// different last bit.
struct ConversionCase {
    const char* variant;
    const char* unit;
    const char* number;
    double expected;
};

// Expected values carry enough digits to fix every bit. For example, 0.3 L/min reads as
// 4.9999999999999996e-06, not 5e-06, and 1 GJ reads as 277.77777777777777, which is 1e9 J over the
// 3.6e6 J in a kWh. Because 212 °F reads as 100.0 and 273.15 K as 0.0, temperature is stored in
// its first-listed member.
const ConversionCase kConversions[] = {
    {"ElectricCurrent", "mA", "17.23", 0.01723},
    {"ElectricCurrent", "kA", "7.1", 7100.0},
    {"ElectricCurrent", "MA", "1e-3", 1000.0},
    {"ElectricPotential", "mV", "17.23", 0.01723},
    {"ElectricPotential", "kV", "7.1", 7100.0},
    {"ElectricPotential", "MV", "1e-3", 1000.0},
    {"Energy", "Wh", "17.23", 0.01723},
    {"Energy", "MWh", "7.1", 7100.0},
    {"Energy", "J", "123456.789", 0.034293552500000005},
    {"Energy", "kJ", "1234.5678", 0.3429355},
    {"Energy", "MJ", "1234.5678", 342.9355},
    {"Energy", "GJ", "1", 277.77777777777777},
    {"Energy", "GJ", "9.87654321", 2743.4842249999997},
    {"FlowRate", "m\xC2\xB3/h", "1234.5678", 0.3429355},
    {"FlowRate", "L/s", "17.23", 0.01723},
    {"FlowRate", "L/min", "0.3", 4.9999999999999996e-06},
    {"FlowRate", "L/h", "123456.789", 0.034293552500000005},
    {"Length", "mm", "17.23", 0.01723},
    {"Length", "cm", "1234.5678", 12.345678},
    {"Length", "km", "7.1", 7100.0},
    {"Power", "W", "1500", 1.5},
    {"Power", "W", "17.23", 0.01723},
    {"Power", "MW", "7.1", 7100.0},
    {"Power", "mW", "7.1", 7.1e-06},
    {"Pressure", "mbar", "17.23", 0.01723},
    {"Pressure", "Pa", "7.1", 7.099999999999999e-05},
    {"Pressure", "hPa", "17.23", 0.01723},
    {"Pressure", "kPa", "1234.5678", 12.345678},
    {"Pressure", "MPa", "0.3", 3.0},
    {"Pressure", "psi", "1234.5678", 85.12045342975188},
    {"Pressure", "atm", "123456.789", 125092.59145425},
    {"Temperature",
     "\xC2\xB0"
     "F",
     "212", 100.0},
    {"Temperature",
     "\xC2\xB0"
     "F",
     "4.4e-5", -17.777753333333337},
    {"Temperature",
     "\xC2\xB0"
     "F",
     "451", 232.77777777777777},
    {"Temperature", "K", "273.15", 0.0},
    {"Temperature", "K", "300", 26.850000000000023},
    {"Time", "s", "1234.5678", 0.3429355},
    {"Time", "min", "3.3", 0.055},
    {"Time", "d", "0.3", 7.199999999999999},
    {"Time", "ms", "123456.789", 0.034293552500000005},
    {"Volume", "L", "17.23", 0.01723},
    {"Volume", "mL", "7.1", 7.1e-06},
    {"Volume", "cm\xC2\xB3", "7.1", 7.1e-06},
    {"Volume", "dm\xC2\xB3", "17.23", 0.01723},
    {"Velocity", "km/h", "1234.5678", 342.9355},
    {"Velocity", "mph", "1234.5678", 551.901189312},
    {"Frequency", "kHz", "7.1", 7100.0},
    {"Frequency", "MHz", "1e-3", 1000.0},
    {"Frequency", "GHz", "7.1", 7100000000.0},
    {"MolarMass", "g/mol", "17.23", 0.01723},
    {"MolarMass", "mg/mol", "7.1", 7.1e-06},
    {"SpecificEnergy", "Wh/kg", "17.23", 0.01723},
    {"SpecificEnergy", "MWh/kg", "7.1", 7100.0},
    {"SpecificEnergy", "J/kg", "123456.789", 0.034293552500000005},
    {"SpecificEnergy", "kJ/kg", "1234.5678", 0.3429355},
    {"SpecificEnergy", "MJ/kg", "1234.5678", 342.9355},
};

// An alternative without a quantity field gives NaN, whose bits match no expected value in the
// table, so that case fails rather than passing silently.
double stored_number(const Quantity& q) {
    return std::visit(
        [](const auto& body) -> double {
            if constexpr (requires { body.quantity; }) {
                return body.quantity;
            } else {
                return std::nan("");
            }
        },
        q.value);
}

// An alternative without a unit field gives 99, which can never equal the expected index 0.
std::size_t stored_unit_index(const Quantity& q) {
    return std::visit(
        [](const auto& body) -> std::size_t {
            if constexpr (requires { body.unit; }) {
                return static_cast<std::size_t>(body.unit);
            } else {
                return 99;
            }
        },
        q.value);
}

TEST(Units, ReadingConvertsIntoTheCanonicalUnitBitExactly) {
    for (const auto& c : kConversions) {
        // The first row becomes {"ElectricCurrent":{"quantity":17.23,"unit":"mA"}}; the number is
        // pasted unquoted, so exponent forms such as 1e-3 go through the JSON number parser.
        const std::string input = std::string("{\"") + c.variant + "\":{\"quantity\":" + c.number +
                                  ",\"unit\":\"" + c.unit + "\"}}";
        SCOPED_TRACE(input);
        auto q = json::from_text<Quantity>(input);
        ASSERT_TRUE(q.has_value()) << q.error().to_string();
        EXPECT_EQ(quantity_variant_name(*q), c.variant);
        const double got = stored_number(*q);
        // Comparing bit patterns catches a last-bit difference and tells +0.0 from -0.0, which ==
        // treats as equal; on failure both sides are printed with format_double.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(c.expected))
            << json::format_double(got, json::FloatStyle::Cloud) << " vs "
            << json::format_double(c.expected, json::FloatStyle::Cloud);

        // The canonical member replaces the one read, so the value writes back.
        EXPECT_EQ(stored_unit_index(*q), 0u);
        // to_text can succeed only because the stored unit is index 0, since check_every_member
        // shows that other non-power members refuse to write.
        EXPECT_TRUE(json::to_text(*q).has_value());
    }
}

TEST(Units, CanonicalMembersAreKeptUnchanged) {
    // A reading already in the canonical unit keeps its exact value, so 0.1 kWh stays 0.1.
    auto q = json::from_text<Quantity>(R"({"Energy":{"quantity":0.1,"unit":"kWh"}})");
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, (Quantity{Energy{0.1, EnergyUnit::KiloWattHour}}));
    // The body is also accepted as an array of quantity followed by unit.
    auto t = json::from_text<Quantity>(
        "{\"Temperature\":[-0.0,\"\xC2\xB0"
        "C\"]}");
    ASSERT_TRUE(t.has_value());
    // The sign of -0.0 survives; adding 0.0 would not keep it, because -0.0 + 0.0 is +0.0.
    EXPECT_TRUE(std::signbit(std::get<Temperature>(t->value).quantity));
}

}  // namespace
}  // namespace units_test
}  // namespace vandrel::common
