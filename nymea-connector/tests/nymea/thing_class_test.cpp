// Thing classes and state types as "Integrations.GetThingClasses" and
// "Integrations.GetStateTypes" reply with them.

#include "nymea/thing_class.hpp"
#include "model_test_support.hpp"
#include "nymea/state_type.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::nymea {
namespace thing_class_test {
namespace {

using namespace testing;
using J = nlohmann::json;

// A ParamType with only its five required keys. The cases below add or drop one key at a time
// through with() and without().
const J kParamType = J::parse(
    R"({"displayName":"Mode","index":0,"name":"mode","id":"3d6c1f0a-9b2e-4c7d-8a5f-1e0b9c8d7a6f","type":"String"})");

// A StateType with its six required keys. defaultValue is given as null, which counts as a present
// value, not a missing key.
const J kStateType = J::parse(
    R"({"defaultValue":null,"displayName":"Power","index":1,"name":"power",
        "id":"5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d","type":"Double"})");

// Builds a ThingClass holding all 18 keys in declaration order, with every list empty except
// interfaces. Each call returns a fresh value that a case may change freely.
J thing_class() {
    return J::parse(R"({"actionTypes":[],"browsable":false,"browserItemActionTypes":[],"createMethods":[],
        "discoveryParamTypes":[],"discoveryType":"DiscoveryTypePrecise","displayName":"Meter","eventTypes":[],
        "id":"7c6b5a49-3827-4165-9a8b-7c6d5e4f3a2b","interfaces":["energymeter"],"name":"meter","paramTypes":[],
        "pluginId":"8d7c6b5a-4938-4276-8b9c-8d7e6f5a4b3c","providedInterfaces":[],"settingsTypes":[],
        "setupMethod":"SetupMethodJustAdd","stateTypes":[],"vendorId":"9e8d7c6b-5a49-4387-9cad-9e8f7a6b5c4d"})");
}

// Returns a copy of value without each listed key. A key that is not present is simply skipped,
// because nlohmann::json::erase by key returns 0 for it.
J without(J value, std::initializer_list<std::string> keys) {
    for (const auto& k : keys)
        value.erase(k);
    return value;
}

// Returns a copy of value with key set to v.
J with(J value, const std::string& key, J v) {
    value[key] = std::move(v);
    return value;
}

// Wraps a class list into a GetThingClasses reply whose thingError is ThingErrorNoError, so any
// failure in such a case comes from the classes themselves.
std::string classes(const J& list) {
    return J{{"thingClasses", list}, {"thingError", "ThingErrorNoError"}}.dump();
}

// Each case pairs an input with the outcome text expected from reading it as the case's record
// type, either kOk or an error message.
class NymeaThingClassReading : public ::testing::TestWithParam<OutcomeCase> {};

// The case itself produces its outcome text; this test only compares that text with the expected
// one, so successes and failures are checked the same way.
TEST_P(NymeaThingClassReading, GivesRecordOrError) {
    EXPECT_EQ(GetParam().outcome(), GetParam().expected);
}

// A positional reply must have exactly two elements even though thingClasses is optional: one
// element is too short and three are too many. When several keys are missing, the error names the
// first in declaration order, eventTypes before vendorId. A bad param type nested inside an action
// type of the second class fails the whole reply, and the hyphen-free id beside it is accepted.
// createMethods takes bare strings or one-key maps, and an unknown variant lists every allowed
// one. A 12-element StateType is one element too many.
INSTANTIATE_TEST_SUITE_P(
    Table, NymeaThingClassReading,
    ::testing::Values(
        value_case<GetThingClasses>("positional reply", R"([null,"ThingErrorThingClassNotFound"])",
                                    std::string(kOk)),
        value_case<GetThingClasses>("positional reply of one", "[null]",
                                    "invalid length 1, expected struct GetThingClasses with 2 elements"),
        value_case<GetThingClasses>("positional reply of three", R"([null,"ThingErrorNoError",1])",
                                    "invalid length 3, expected fewer elements in array"),
        value_case<GetThingClasses>("thingError is required beside good classes",
                                    J{{"thingClasses", J::array({thing_class()})}}.dump(),
                                    "missing field `thingError`"),
        value_case<GetThingClasses>("every list key is required",
                                    classes(J::array({without(thing_class(), {"browserItemActionTypes"})})),
                                    "missing field `browserItemActionTypes`"),
        value_case<GetThingClasses>("the first missing key in declaration order",
                                    classes(J::array({without(thing_class(), {"vendorId", "eventTypes"})})),
                                    "missing field `eventTypes`"),
        value_case<GetThingClasses>("browsable given a string",
                                    classes(J::array({with(thing_class(), "browsable", "yes")})),
                                    "invalid type: string \"yes\", expected a boolean"),
        value_case<GetThingClasses>("a class element that is no record",
                                    classes(J::array({thing_class(), 7})),
                                    "invalid type: integer `7`, expected struct ThingClass"),
        value_case<GetThingClasses>(
            "one bad param type deep inside fails the reply",
            classes(
                J::array({thing_class(),
                          with(thing_class(), "actionTypes",
                               J::array({{{"displayName", "Set"},
                                          {"index", 0},
                                          {"name", "set"},
                                          {"id", "3d6c1f0a9b2e4c7d8a5f1e0b9c8d7a6f"},
                                          {"paramTypes", J::array({without(kParamType, {"type"})})}}}))})),
            "missing field `type`"),
        value_case<GetThingClasses>(
            "a create method outside the list",
            classes(J::array({with(
                thing_class(), "createMethods",
                J::array({"CreateMethodUser", {{"CreateMethodAuto", nullptr}}, "CreateMethodManual"}))})),
            "unknown variant `CreateMethodManual`, expected one of `CreateMethodUser`, "
            "`CreateMethodAuto`, `CreateMethodDiscovery`"),
        value_case<ParamType>("param type index 1.0", with(kParamType, "index", 1.0).dump(),
                              "invalid type: floating point `1.0`, expected i64"),
        value_case<ParamType>(
            "param type unit outside the list", with(kParamType, "unit", "UnitKilowatt").dump(),
            "unknown variant `UnitKilowatt`, expected one of `UnitNone`, `UnitMilliSeconds`, "
            "`UnitSeconds`, `UnitMinutes`, `UnitHours`, `UnitUnixTime`, `UnitMeterPerSecond`, "
            "`UnitKiloMeterPerHour`, `UnitDegree`, `UnitRadiant`, `UnitDegreeCelsius`, "
            "`UnitDegreeKelvin`, `UnitMired`, `UnitMilliBar`, `UnitBar`, `UnitPascal`, "
            "`UnitHectoPascal`, `UnitAtmosphere`, `UnitLumen`, `UnitLux`, `UnitCandela`, "
            "`UnitMilliMeter`, `UnitCentiMeter`, `UnitMeter`, `UnitKiloMeter`, `UnitGram`, "
            "`UnitKiloGram`, `UnitDezibel`, `UnitBpm`, `UnitKiloByte`, `UnitMegaByte`, "
            "`UnitGigaByte`, `UnitTeraByte`, `UnitMilliWatt`, `UnitWatt`, `UnitKiloWatt`, "
            "`UnitKiloWattHour`, `UnitEuroPerMegaWattHour`, `UnitEuroCentPerKiloWattHour`, "
            "`UnitPercentage`, `UnitPartsPerMillion`, `UnitPartsPerBillion`, `UnitEuro`, "
            "`UnitDollar`, `UnitHertz`, `UnitAmpere`, `UnitMilliAmpere`, `UnitVolt`, "
            "`UnitMilliVolt`, `UnitVoltAmpere`, `UnitVoltAmpereReactive`, `UnitAmpereHour`, "
            "`UnitOhm`, `UnitMicroSiemensPerCentimeter`, `UnitDuration`, `UnitNewton`, "
            "`UnitNewtonMeter`, `UnitRpm`, `UnitMilligramPerLiter`, `UnitLiter`, "
            "`UnitMicroGrammPerCubicalMeter`"),
        value_case<EventType>("an event type in the order of an action type",
                              R"(["Pressed",2,"pressed",[],"3d6c1f0a-9b2e-4c7d-8a5f-1e0b9c8d7a6f"])",
                              "invalid type: integer `2`, expected a string"),
        value_case<EventType>("an event type in its own order",
                              R"(["Pressed","pressed",[],"3d6c1f0a-9b2e-4c7d-8a5f-1e0b9c8d7a6f",2])",
                              std::string(kOk)),
        value_case<StateType>("state type without name and id", without(kStateType, {"name", "id"}).dump(),
                              "missing field `name`"),
        value_case<StateType>("state type without defaultValue", without(kStateType, {"defaultValue"}).dump(),
                              "missing field `defaultValue`"),
        value_case<StateType>(
            "state type of 12 elements",
            R"([0,"P",0,"p",null,null,null,null,null,"5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d","Double",0])",
            "invalid length 12, expected fewer elements in array"),
        value_case<GetStateTypes>("state types reply given a string", R"("x")",
                                  "invalid type: string \"x\", expected struct GetStateTypes")),
    case_name);

// nlohmann::json keeps object keys sorted, and for ThingClass that sorted order equals declaration
// order, so pushing the values in iteration order yields the positional form. The changes made
// first give that form a weak discovery type, a setupMethod in map form and one nested state type,
// all of which are checked after the read.
TEST(NymeaThingClasses, ClassInPositionalFormReadsLikeTheObject) {
    auto object = thing_class();
    object["discoveryType"] = "DiscoveryTypeWeak";
    object["setupMethod"] = {{"SetupMethodPushButton", nullptr}};
    object["stateTypes"] = J::array({kStateType});
    auto array = J::array();
    for (const auto& [key, value] : object.items())
        array.push_back(value);  // keys are in table order
    // Eighteen elements show that no key was lost or added before the positional read.
    ASSERT_EQ(array.size(), 18u);
    auto from_array = read_value_or_fail<ThingClass>(array.dump());
    EXPECT_EQ(from_array, read_value_or_fail<ThingClass>(object.dump()));
    EXPECT_EQ(from_array.discovery_type, DiscoveryType::DiscoveryTypeWeak);
    EXPECT_EQ(from_array.setup_method, SetupMethod::SetupMethodPushButton);
    ASSERT_EQ(from_array.state_types.size(), 1u);
    EXPECT_EQ(from_array.state_types[0].type, ParamValueType::Double);
    EXPECT_EQ(from_array.interfaces, std::vector<std::string>{"energymeter"});
}

// An absent thingClasses key and an explicit null both read as no list, while [] gives an engaged
// but empty list.
TEST(NymeaThingClasses, ReplyListsTellNoneFromEmpty) {
    EXPECT_FALSE(read_value_or_fail<GetThingClasses>(R"({"thingError":"ThingErrorNoError"})").thing_classes);
    EXPECT_FALSE(
        read_value_or_fail<GetThingClasses>(R"({"thingClasses":null,"thingError":"ThingErrorNoError"})")
            .thing_classes);
    auto empty =
        read_value_or_fail<GetThingClasses>(R"({"thingClasses":[],"thingError":"ThingErrorNoError"})");
    ASSERT_TRUE(empty.thing_classes.has_value());
    EXPECT_TRUE(empty.thing_classes->empty());
}

// A bare ParamType leaves all seven optional fields disengaged. For these fields null also reads
// as absent, while readOnly set to false stays an engaged false.
TEST(NymeaThingClasses, ParamTypeOptionalFields) {
    auto bare = read_value_or_fail<ParamType>(kParamType.dump());
    EXPECT_FALSE(bare.allowed_values || bare.default_value || bare.input_type || bare.max_value ||
                 bare.min_value || bare.read_only || bare.unit);
    EXPECT_EQ(bare.type, ParamValueType::String);
    EXPECT_FALSE(read_value_or_fail<ParamType>(with(kParamType, "readOnly", nullptr).dump()).read_only);
    EXPECT_EQ(read_value_or_fail<ParamType>(with(kParamType, "readOnly", false).dump()).read_only, false);
    EXPECT_FALSE(
        read_value_or_fail<ParamType>(with(kParamType, "defaultValue", nullptr).dump()).default_value);
    // An empty allowedValues is kept as an engaged empty list, not treated as absent.
    auto allowed = read_value_or_fail<ParamType>(with(kParamType, "allowedValues", J::array()).dump());
    ASSERT_TRUE(allowed.allowed_values.has_value());
    EXPECT_TRUE(allowed.allowed_values->empty());
}

// For StateType, the required defaultValue keeps null as a JSON null value. The optional maxValue
// set to null reads equal to the bare record.
TEST(NymeaStateTypes, NullDefaultAndPossibleValues) {
    auto bare = read_value_or_fail<StateType>(kStateType.dump());
    EXPECT_TRUE(bare.default_value.is_null());
    EXPECT_FALSE(bare.io_type || bare.max_value || bare.min_value || bare.possible_values || bare.unit);
    EXPECT_EQ(bare.index, 1);
    EXPECT_EQ(read_value_or_fail<StateType>(with(kStateType, "maxValue", nullptr).dump()), bare);
    // A null inside possibleValues counts as an element, so [null] gives a list of size one.
    auto one_null =
        read_value_or_fail<StateType>(with(kStateType, "possibleValues", J::array({nullptr})).dump());
    ASSERT_TRUE(one_null.possible_values.has_value());
    ASSERT_EQ(one_null.possible_values->size(), 1u);
    EXPECT_TRUE((*one_null.possible_values)[0].is_null());
    // The standalone state type list reader treats null as an error, as befits a required list,
    // and reads an empty array as an empty list.
    auto list =
        deserialize_state_type_list(J::array({kStateType, with(kStateType, "unit", "UnitKiloWattHour")}));
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[1].unit, Unit::UnitKiloWattHour);
    EXPECT_EQ(deserialize_state_type_list(nullptr).error().to_string(),
              "invalid type: null, expected a sequence");
    EXPECT_TRUE(deserialize_state_type_list(J::array())->empty());
}

// Null handling follows each list's role in its record. The optional thing class and value lists
// read null as a success holding no list. The required action, event and param type lists reject
// null and any non-sequence, and a bad element fails with the element's expected struct. Create
// methods keep their input order.
TEST(NymeaThingClasses, ListReaders) {
    EXPECT_FALSE(*deserialize_thing_class_list(nullptr));
    EXPECT_EQ(deserialize_action_type_list(nullptr).error().to_string(),
              "invalid type: null, expected a sequence");
    EXPECT_EQ(deserialize_event_type_list(J::array({1})).error().to_string(),
              "invalid type: integer `1`, expected struct EventType");
    EXPECT_EQ(deserialize_param_type_list(J::object()).error().to_string(),
              "invalid type: map, expected a sequence");
    auto methods = deserialize_create_method_list(J::array({"CreateMethodDiscovery", "CreateMethodUser"}));
    ASSERT_TRUE(methods.has_value());
    EXPECT_EQ(*methods, (std::vector{CreateMethod::CreateMethodDiscovery, CreateMethod::CreateMethodUser}));
    EXPECT_FALSE(*deserialize_optional_value_list(nullptr));
    EXPECT_EQ(deserialize_optional_value_list(J::array({1, "a"}))->value(),
              J::array({1, "a"}).get<std::vector<J>>());
}

}  // namespace
}  // namespace thing_class_test
}  // namespace vandrel::nymea
