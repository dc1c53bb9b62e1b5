// nymead's enumerations: exact names (misspellings included), the two value forms, and the
// errors of the value and text readers.

#include "nymea/enums.hpp"
#include "model_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vandrel::nymea {
namespace enums_test {
namespace {

using namespace testing;

// Fixes value_outcome to E so that it fits the function-pointer type EnumCase takes.
template <class E>
std::string enum_value_outcome(std::string_view text) {
    return testing::value_outcome<E>(text);
}

// Reads straight from text through TextReader. Success gives the variant's name, and failure gives
// the error text, which for this reader carries line and column.
template <class E>
std::string enum_text_outcome(std::string_view text) {
    json::TextReader r(text);
    auto e = read_enum_text<E>(r);
    return e ? std::string(to_string(*e)) : e.error().to_string();
}

// The counts pin each enumeration's size, so an added or dropped variant fails here. The numeric
// checks pin declaration order, e.g. UnitWatt is 34 and ThingErrorTimeout, the last of 27 errors,
// is 26.
TEST(NymeaEnums, CountsAndNamesAsNymeadSendsThem) {
    EXPECT_EQ(json::enum_count<Unit>(), 61u);
    EXPECT_EQ(json::enum_count<ThingError>(), 27u);
    EXPECT_EQ(json::enum_count<ParamValueType>(), 11u);
    EXPECT_EQ(json::enum_count<InputType>(), 10u);
    EXPECT_EQ(json::enum_count<HouseType>(), 8u);
    EXPECT_EQ(json::enum_count<SetupMethod>(), 6u);
    EXPECT_EQ(json::enum_count<PermissionScope>(), 6u);
    EXPECT_EQ(json::enum_count<IOType>(), 5u);
    EXPECT_EQ(json::enum_count<ThingSetupStatus>(), 4u);
    EXPECT_EQ(json::enum_count<CreateMethod>(), 3u);
    EXPECT_EQ(json::enum_count<DiscoveryType>(), 2u);
    EXPECT_EQ(json::enum_count<StateValueFilter>(), 2u);
    // The wire names are nymead's, spelling mistakes and all.
    EXPECT_EQ(json::from_wire_name<Unit>("UnitDezibel"), Unit::UnitDezibel);
    EXPECT_EQ(json::from_wire_name<Unit>("UnitMicroGrammPerCubicalMeter"),
              Unit::UnitMicroGrammPerCubicalMeter);
    EXPECT_EQ(json::from_wire_name<Unit>("UnitMilligramPerLiter"), Unit::UnitMilligramPerLiter);
    EXPECT_EQ(static_cast<int>(Unit::UnitWatt), 34);
    EXPECT_EQ(to_string(ThingError::ThingErrorTimeout), "ThingErrorTimeout");
    EXPECT_EQ(static_cast<int>(ThingError::ThingErrorTimeout), 26);
    EXPECT_EQ(to_string(HouseType::HouseTypeEnEV2016), "HouseTypeEnEV2016");
    EXPECT_EQ(to_string(InputType::InputTypeIPv6Address), "InputTypeIPv6Address");
    EXPECT_EQ(to_string(ParamValueType::Uuid), "Uuid");
    EXPECT_EQ(static_cast<int>(ParamValueType::Object), 10);
}

class NymeaEnumReading : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(NymeaEnumReading, GivesVariantOrError) {
    EXPECT_EQ(GetParam().outcome(), GetParam().expected);
}

// input is copied twice, once as the case's text and once into the lambda, so the case can run
// after the caller's string is gone.
OutcomeCase EnumCase(std::string input, std::string (*read)(std::string_view), std::string expected) {
    auto what = input;
    return {std::move(what), [input, read] { return read(input); }, std::move(expected)};
}

// All 27 ThingError names in declaration order, as the unknown-variant message lists them; an
// enumeration with exactly two variants instead reads "expected `A` or `B`".
const std::string kThingErrorNames =
    "`ThingErrorNoError`, `ThingErrorPluginNotFound`, `ThingErrorVendorNotFound`, `ThingErrorThingNotFound`, "
    "`ThingErrorThingClassNotFound`, `ThingErrorActionTypeNotFound`, `ThingErrorStateTypeNotFound`, "
    "`ThingErrorEventTypeNotFound`, `ThingErrorThingDescriptorNotFound`, `ThingErrorMissingParameter`, "
    "`ThingErrorInvalidParameter`, `ThingErrorSetupFailed`, `ThingErrorDuplicateUuid`, "
    "`ThingErrorCreationMethodNotSupported`, `ThingErrorSetupMethodNotSupported`, "
    "`ThingErrorHardwareNotAvailable`, `ThingErrorHardwareFailure`, `ThingErrorAuthenticationFailure`, "
    "`ThingErrorThingInUse`, `ThingErrorThingInRule`, `ThingErrorThingIsChild`, "
    "`ThingErrorPairingTransactionIdNotFound`, `ThingErrorParameterNotWritable`, `ThingErrorItemNotFound`, "
    "`ThingErrorItemNotExecutable`, `ThingErrorUnsupportedFeature`, `ThingErrorTimeout`";

// Each alias fixes one enumeration and one reader so the case lists stay short; the Text aliases
// go through TextReader, the others through value_outcome.
const auto kUnit = enum_value_outcome<Unit>;
const auto kPvt = enum_value_outcome<ParamValueType>;
const auto kDiscovery = enum_value_outcome<DiscoveryType>;
const auto kCreate = enum_value_outcome<CreateMethod>;
const auto kThingError = enum_value_outcome<ThingError>;
const auto kScope = enum_value_outcome<PermissionScope>;
const auto kStatusText = enum_text_outcome<ThingSetupStatus>;
const auto kFilterText = enum_text_outcome<StateValueFilter>;
const auto kThingErrorText = enum_text_outcome<ThingError>;

// A value is either the plain name or a map with the name as its only key and null as its value.
// Any other map value, an empty or two-key map, or a value that is neither string nor map is
// refused, and names must match exactly, e.g. ParamValueType names carry no prefix.
INSTANTIATE_TEST_SUITE_P(
    FromValue, NymeaEnumReading,
    ::testing::Values(
        EnumCase(R"("UnitWatt")", kUnit, std::string(kOk)),
        EnumCase(R"({"UnitWatt":null})", kUnit, std::string(kOk)),
        EnumCase(R"({"UnitWatt":1})", kUnit, "invalid type: integer `1`, expected unit"),
        EnumCase(R"({"UnitWatt":{}})", kUnit, "invalid type: map, expected unit"),
        EnumCase("{}", kUnit, "invalid value: map, expected map with a single key"),
        EnumCase(R"({"UnitWatt":null,"UnitVolt":null})", kUnit,
                 "invalid value: map, expected map with a single key"),
        EnumCase(R"(["UnitWatt"])", kUnit, "invalid type: sequence, expected string or map"),
        EnumCase("5", kUnit, "invalid type: integer `5`, expected string or map"),
        EnumCase("true", kUnit, "invalid type: boolean `true`, expected string or map"),
        EnumCase("null", kUnit, "invalid type: null, expected string or map"),
        EnumCase(R"("Uuid")", kPvt, std::string(kOk)),
        EnumCase(R"("ParamValueTypeUuid")", kPvt,
                 "unknown variant `ParamValueTypeUuid`, expected one of `Uuid`, `String`, "
                 "`StringList`, `Int`, `Uint`, `Double`, `Bool`, `Variant`, `Color`, `Time`, `Object`"),
        EnumCase(R"("DiscoveryTypeExact")", kDiscovery,
                 "unknown variant `DiscoveryTypeExact`, expected `DiscoveryTypePrecise` or "
                 "`DiscoveryTypeWeak`"),
        EnumCase(R"({"CreateMethodManual":null})", kCreate,
                 "unknown variant `CreateMethodManual`, expected one of `CreateMethodUser`, "
                 "`CreateMethodAuto`, `CreateMethodDiscovery`"),
        EnumCase(R"("ThingErrorNoSuchThing")", kThingError,
                 "unknown variant `ThingErrorNoSuchThing`, expected one of " + kThingErrorNames),
        EnumCase(R"("PermissionScopeAdmin")", kScope, std::string(kOk))),
    case_name);

// The text reader accepts whitespace around the tokens of both forms. In these errors the column
// is that of the last byte read, e.g. 24 after the 24-byte quoted name "thingSetupStatusFailed",
// and 30 at the end of null or true in the map form.
INSTANTIATE_TEST_SUITE_P(
    FromText, NymeaEnumReading,
    ::testing::Values(
        EnumCase(R"("ThingSetupStatusFailed")", kStatusText, "ThingSetupStatusFailed"),
        EnumCase(" \t\r\n{ \"ThingSetupStatusInProgress\" :\n null }", kStatusText,
                 "ThingSetupStatusInProgress"),
        EnumCase(R"("StateValueFilterAdaptive")", kFilterText, "StateValueFilterAdaptive"),
        EnumCase(R"("ThingErrorNoError")", kThingErrorText, "ThingErrorNoError"),
        EnumCase("  ", kStatusText, "EOF while parsing a value at line 1 column 2"),
        EnumCase("3", kStatusText, "expected value at line 1 column 1"),
        EnumCase("null", kStatusText, "expected value at line 1 column 1"),
        EnumCase(
            R"("thingSetupStatusFailed")", kStatusText,
            "unknown variant `thingSetupStatusFailed`, expected one of `ThingSetupStatusNone`, "
            "`ThingSetupStatusInProgress`, `ThingSetupStatusComplete`, `ThingSetupStatusFailed` at line 1 "
            "column 24"),
        EnumCase(R"("StateValueFilterOff")", kFilterText,
                 "unknown variant `StateValueFilterOff`, expected `StateValueFilterNone` or "
                 "`StateValueFilterAdaptive` at line 1 column 21"),
        EnumCase("{3:null}", kStatusText,
                 "invalid type: integer `3`, expected variant identifier at line 1 column 2"),
        EnumCase(R"({"ThingSetupStatusFailed" null})", kStatusText, "expected `:` at line 1 column 27"),
        EnumCase(R"({"ThingSetupStatusFailed")", kStatusText,
                 "EOF while parsing an object at line 1 column 25"),
        EnumCase(R"({"ThingSetupStatusFailed":null)", kStatusText,
                 "EOF while parsing an object at line 1 column 30"),
        EnumCase(R"({"ThingSetupStatusFailed":true})", kStatusText,
                 "invalid type: boolean `true`, expected unit at line 1 column 30"),
        EnumCase(R"({"ThingSetupStatusFailed":null,"x":null})", kStatusText,
                 "expected value at line 1 column 30")),
    case_name);

// Writes every ThingError by index 0 to 26 and reads it back, which relies on the values being
// those indices in order; write_enum writes the plain quoted name, not the map form.
TEST(NymeaEnums, WrittenNamesReadBack) {
    for (std::size_t i = 0; i < json::enum_count<ThingError>(); ++i) {
        json::Writer w;
        write_enum(w, static_cast<ThingError>(i));
        auto text = w.finish();
        ASSERT_TRUE(text.has_value());
        json::TextReader r(*text);
        auto back = read_enum_text<ThingError>(r);
        ASSERT_TRUE(back.has_value()) << *text;
        EXPECT_EQ(*back, static_cast<ThingError>(i));
    }
    json::Writer w;
    write_enum(w, ThingSetupStatus::ThingSetupStatusComplete);
    EXPECT_EQ(*w.finish(), "\"ThingSetupStatusComplete\"");
}

}  // namespace
}  // namespace enums_test
}  // namespace vandrel::nymea
