// The reading rules shared by every nymea record, shown on the records of the model: number
// kinds and ranges, skipped and repeated keys, UUID forms, positional arrays, lists.

#include "model_test_support.hpp"
#include "nymea/state_type.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::nymea {
namespace reading_rules_test {
namespace {

using namespace testing;

// A state type with its six required keys; cases append or replace keys behind it (a repeated
// key keeps its last value, so appending replaces).
std::string state_type(const std::string& extra,
                       const std::string& id = "\"ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1\"") {
    // Builds the text of a state type with its six required keys. extra starts with a comma and is
    // placed after id, so a key repeated there replaces the earlier one. For example, extra
    // ,"index":1.0 leaves index twice, and the 1.0 decides. id is raw JSON text, so passing 5
    // gives a number rather than a string.
    return R"({"defaultValue":null,"displayName":"Power","index":0,"name":"power","type":"Double","id":)" +
           id + extra + "}";
}

// Each parameter carries its own outcome function, so one test body serves records of different
// types.
class NymeaReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

// The outcome is kOk or the reader's error text, compared as plain strings.
TEST_P(NymeaReadingRules, GivesTheRuleText) {
    EXPECT_EQ(GetParam().outcome(), GetParam().expected);
}

// The lambda copies extra because it runs only when the test executes, after the call that built
// the row has returned.
OutcomeCase st(std::string what, const std::string& extra, std::string expected) {
    return {std::move(what), [=] { return value_outcome<StateType>(state_type(extra)); },
            std::move(expected)};
}

// Same as st, but it replaces the id text and adds no extra keys.
OutcomeCase st_id(std::string what, const std::string& id, std::string expected) {
    return {std::move(what), [=] { return value_outcome<StateType>(state_type("", id)); },
            std::move(expected)};
}

// The rows fix these rules. i64 refuses any float, even 1.0 or 1e3, and 1e3 is shown as 1000.0.
// 9223372036854775808 is one past the i64 maximum and fails as an invalid value, while the minimum
// reads. Among bad keys the first in byte order wins: displayName comes before index and name, so
// its boolean fails first though written last. Keys that differ only in case are skipped. A
// missing required key is reported only after every present key has read.
INSTANTIATE_TEST_SUITE_P(
    Table, NymeaReadingRules,
    ::testing::Values(
        st("the six required keys suffice", "", std::string(kOk)),
        st("i64 refuses a whole float", R"(,"index":1.0)",
           "invalid type: floating point `1.0`, expected i64"),
        st("i64 refuses an exponent", R"(,"index":1e3)",
           "invalid type: floating point `1000.0`, expected i64"),
        st("large floats are described with an exponent", R"(,"index":1e300)",
           "invalid type: floating point `1e300`, expected i64"),
        st("i64 above its range", R"(,"index":9223372036854775808)",
           "invalid value: integer `9223372036854775808`, expected i64"),
        st("i64 lowest value", R"(,"index":-9223372036854775808)", std::string(kOk)),
        st("strings are quoted and escaped in errors", R"(,"index":"a\"b\n")",
           R"(invalid type: string "a\"b\n", expected i64)"),
        st("required string given null", R"(,"displayName":null)", "invalid type: null, expected a string"),
        st("unknown keys are skipped unread", R"(,"zzz":{"id":"not a uuid","index":[1.5]},"Id":5)",
           std::string(kOk)),
        st("a later repeated key replaces an earlier bad one", R"(,"index":"x","index":4)", std::string(kOk)),
        st("a later repeated bad key wins", R"(,"unit":"UnitWatt","unit":"Watt")",
           "unknown variant `Watt`, expected one of `UnitNone`, `UnitMilliSeconds`, `UnitSeconds`, "
           "`UnitMinutes`, `UnitHours`, `UnitUnixTime`, `UnitMeterPerSecond`, `UnitKiloMeterPerHour`, "
           "`UnitDegree`, `UnitRadiant`, `UnitDegreeCelsius`, `UnitDegreeKelvin`, `UnitMired`, "
           "`UnitMilliBar`, "
           "`UnitBar`, `UnitPascal`, `UnitHectoPascal`, `UnitAtmosphere`, `UnitLumen`, `UnitLux`, "
           "`UnitCandela`, `UnitMilliMeter`, `UnitCentiMeter`, `UnitMeter`, `UnitKiloMeter`, `UnitGram`, "
           "`UnitKiloGram`, `UnitDezibel`, `UnitBpm`, `UnitKiloByte`, `UnitMegaByte`, `UnitGigaByte`, "
           "`UnitTeraByte`, `UnitMilliWatt`, `UnitWatt`, `UnitKiloWatt`, `UnitKiloWattHour`, "
           "`UnitEuroPerMegaWattHour`, `UnitEuroCentPerKiloWattHour`, `UnitPercentage`, "
           "`UnitPartsPerMillion`, `UnitPartsPerBillion`, `UnitEuro`, `UnitDollar`, `UnitHertz`, "
           "`UnitAmpere`, `UnitMilliAmpere`, `UnitVolt`, `UnitMilliVolt`, `UnitVoltAmpere`, "
           "`UnitVoltAmpereReactive`, `UnitAmpereHour`, `UnitOhm`, `UnitMicroSiemensPerCentimeter`, "
           "`UnitDuration`, `UnitNewton`, `UnitNewtonMeter`, `UnitRpm`, `UnitMilligramPerLiter`, "
           "`UnitLiter`, "
           "`UnitMicroGrammPerCubicalMeter`"),
        st("of two bad keys the first in byte order decides", R"(,"name":5,"index":"x","displayName":true)",
           "invalid type: boolean `true`, expected a string"),
        value_case<StateType>(
            "keys are read before required keys are tested",
            R"({"defaultValue":0,"displayName":"P","index":"1","name":"p","type":"Double"})",
            "invalid type: string \"1\", expected i64"),
        st("optional list given a number", R"(,"possibleValues":5)",
           "invalid type: integer `5`, expected a sequence"),
        st("any values in a list, then an enumeration given an array",
           R"(,"possibleValues":[1,2,{"a":1}],"ioType":[])",
           "invalid type: sequence, expected string or map"),
        st_id("UUID, upper-case digits", "\"AD9A4E94-5E4D-4A34-8DBA-4BA7D5C8E3D1\"", std::string(kOk)),
        st_id("UUID, simple form", "\"ad9a4e945e4d4a348dba4ba7d5c8e3d1\"", std::string(kOk)),
        st_id("UUID, braced form", "\"{ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1}\"", std::string(kOk)),
        st_id("UUID, URN form", "\"urn:uuid:ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1\"", std::string(kOk)),
        st_id("UUID, nil", "\"00000000-0000-0000-0000-000000000000\"", std::string(kOk)),
        st_id("UUID, empty", "\"\"",
              "UUID parsing failed: invalid length: expected length 32 for simple format, found 0"),
        st_id("UUID, upper-case URN prefix", "\"URN:UUID:ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1\"",
              "UUID parsing failed: invalid character: found `U` at 1"),
        st_id("UUID, a letter beyond f", "\"ad9a4e945e4d4a348dba4ba7d5c8e3dg\"",
              "UUID parsing failed: invalid character: found `g` at 32"),
        st_id("UUID, too short", "\"ad9a4e94\"",
              "UUID parsing failed: invalid length: expected length 32 for simple format, found 8"),
        st_id("UUID, four groups", "\"ad9a4e94-5e4d-4a34-8dba\"",
              "UUID parsing failed: invalid group count: expected 5, found 4"),
        st_id("UUID, a hyphen moved", "\"ad9a4e9-45e4d-4a34-8dba-4ba7d5c8e3d1\"",
              "UUID parsing failed: invalid group length in group 0: expected 8, found 7"),
        st_id("UUID, 35 characters", "\"ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d\"",
              "UUID parsing failed: invalid group length in group 4: expected 12, found 11"),
        st_id("UUID given a number", "5", "invalid type: integer `5`, expected a formatted UUID string"),
        value_case<StateType>("an empty positional array", "[]",
                              "invalid length 0, expected struct StateType with 11 elements"),
        value_case<StateType>("a record given a string", R"("power")",
                              "invalid type: string \"power\", expected struct StateType"),
        value_case<GetStateTypes>("positional reply of one empty list", "[[]]", std::string(kOk)),
        value_case<GetStateTypes>("one-element positional text", "[]",
                                  "invalid length 0, expected struct GetStateTypes with 1 element"),
        value_case<GetStateTypes>("required list given null", R"({"stateTypes":null})",
                                  "invalid type: null, expected a sequence"),
        value_case<GetStateTypes>("an empty object names the first required key", "{}",
                                  "missing field `stateTypes`"),
        value_case<GetStateTypes>("the third element decides",
                                  R"({"stateTypes":[)" + state_type("") + "," + state_type("") +
                                      R"(,{"index":1}]})",
                                  "missing field `defaultValue`"),
        value_case<GetRootMeter>("a record without required keys from {}", "{}", std::string(kOk)),
        value_case<ParamType>(
            "optional bool given a string",
            R"({"displayName":"d","index":0,"name":"n","id":"ad9a4e945e4d4a348dba4ba7d5c8e3d1",
                                  "type":"Bool","readOnly":"true"})",
            "invalid type: string \"true\", expected a boolean")),
    case_name);

// Mixed-case digits, braces and a URN prefix all normalise to the same lower-case hyphenated text
// when written back.
TEST(NymeaReadingRules, UuidFormsReadAsOneUuid) {
    const std::string forms[] = {"ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1", "AD9A4E945E4D4A348DBA4BA7D5C8E3D1",
                                 "{Ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1}",
                                 "urn:uuid:ad9a4e94-5E4D-4a34-8dba-4ba7d5c8e3d1"};
    for (const auto& form : forms) {
        auto st = read_value_or_fail<StateType>(state_type("", "\"" + form + "\""));
        EXPECT_EQ(json::uuid_to_string(st.id), "ad9a4e94-5e4d-4a34-8dba-4ba7d5c8e3d1") << form;
    }
}

// Values in possibleValues and minValue are kept as JSON numbers of their own kind rather than
// converted to one type.
TEST(NymeaReadingRules, NumbersKeepTheirKindInAnyValue) {
    auto st =
        read_value_or_fail<StateType>(state_type(R"(,"possibleValues":[18446744073709551615,-7,2.5,3.0,1e3],
                                                           "minValue":-9223372036854775808,"index":-1)"));
    ASSERT_TRUE(st.possible_values.has_value());
    const auto& v = *st.possible_values;
    ASSERT_EQ(v.size(), 5u);
    // The u64 maximum stays unsigned, and -7 stays signed.
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_EQ(v[0].get<std::uint64_t>(), 18446744073709551615u);
    EXPECT_TRUE(v[1].is_number_integer() && !v[1].is_number_unsigned());
    EXPECT_TRUE(v[2].is_number_float());
    // 3.0 and 1e3 stay floats even though their values are whole.
    EXPECT_TRUE(v[3].is_number_float());
    EXPECT_TRUE(v[4].is_number_float());
    // The i64 minimum reads as a value for minValue, just as it does for index in the table above.
    EXPECT_EQ(st.min_value->get<std::int64_t>(), INT64_MIN);
    EXPECT_EQ(st.index, -1);
}

// Key order in the message does not change the record; State equality compares the fields read.
TEST(NymeaReadingRules, KeysInAnyOrderReadTheSameRecord) {
    auto a = read_value_or_fail<State>(
        R"({"filter":"StateValueFilterAdaptive","maxValue":5,"stateTypeId":"ad9a4e945e4d4a348dba4ba7d5c8e3d1","value":1})");
    auto b = read_value_or_fail<State>(
        R"({"value":1,"stateTypeId":"ad9a4e945e4d4a348dba4ba7d5c8e3d1","maxValue":5,"filter":"StateValueFilterAdaptive"})");
    EXPECT_EQ(a, b);
    // Read from text, with maxValue left out, State still reads, so maxValue is not among its
    // required keys.
    EXPECT_EQ(
        text_outcome<State>(
            R"({"value":1,"stateTypeId":"ad9a4e945e4d4a348dba4ba7d5c8e3d1","filter":"StateValueFilterAdaptive"})"),
        kOk);
}

}  // namespace
}  // namespace reading_rules_test
}  // namespace vandrel::nymea
