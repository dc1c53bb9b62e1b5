// Each record description against nymead's key lists: keys, declaration order, required keys
// and field kinds, checked by one generic routine.

#include "model_test_support.hpp"
#include "nymea/state_type.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <gtest/gtest.h>

namespace vandrel::nymea {
namespace record_tables_test {
namespace {

using namespace testing;
using J = nlohmann::json;

// The kind strings are the phrases the readers put after "expected" in a type error, as the
// messages in thing_class_test and thing_test show ("expected a boolean", "expected i64",
// "expected a formatted UUID string", "expected a sequence"). kEnum goes with fields that take
// either a bare variant string or a one-key map. kAny goes with value, maxValue, minValue and
// defaultValue, which take any JSON value and so carry no type phrase.
const std::string kString = "a string";
const std::string kBool = "a boolean";
const std::string kI64 = "i64";
const std::string kUuid = "a formatted UUID string";
const std::string kSeq = "a sequence";
const std::string kEnum = "string or map";
const std::string kAny;

// Builds a 36-character UUID whose last group ends in n as two decimal digits. For example,
// uuid(7) gives "00000000-0000-4000-8000-000000000007" and uuid(15) ends in "000000000015". Only n
// from 0 to 99 works, because for larger n the value n/10 is no longer a single digit.
std::string uuid(int n) {
    std::string s = "00000000-0000-4000-8000-0000000000";
    s += static_cast<char>('0' + n / 10);
    s += static_cast<char>('0' + n % 10);
    return s;
}

// These are complete sample records for fields that hold lists of them: a Param, a State, and the
// ParamType, StateType, ActionType and EventType pieces of a thing class. Each sample carries
// every key that its own table below marks required. Their ids end in 91 to 96, apart from the 1
// to 17 that the tables pass to uuid().
const J kParam = J::parse(R"({"paramTypeId":"00000000-0000-4000-8000-000000000091","value":{"k":1}})");
const J kState = J::parse(
    R"({"filter":"StateValueFilterNone","stateTypeId":"00000000-0000-4000-8000-000000000092","value":true})");
const J kParamType = J::parse(
    R"({"displayName":"Mode","index":0,"name":"mode","id":"00000000-0000-4000-8000-000000000093","type":"String"})");
const J kStateType = J::parse(
    R"({"defaultValue":null,"displayName":"Power","index":1,"name":"power",
        "id":"00000000-0000-4000-8000-000000000094","type":"Double"})");
const J kActionType = J::parse(
    R"({"displayName":"Reboot","index":0,"name":"reboot","paramTypes":[],
        "id":"00000000-0000-4000-8000-000000000095"})");
const J kEventType = J::parse(
    R"({"displayName":"Pressed","index":0,"name":"pressed","paramTypes":[],
        "id":"00000000-0000-4000-8000-000000000096"})");

// Returns a copy of base with key set to value, so an entry in a list can differ from the shared
// sample, for example a Param whose value is "other".
J with(J base, const std::string& key, J value) {
    base[key] = std::move(value);
    return base;
}

// Each entry gives a key, a sample value of the right kind, the kind phrase and whether the key is
// required, listed in the record's declaration order. For Thing, that order puts id at position 3
// and thingClassId at 12, the indices that visit_thing_field returns in thing_test.
TEST(NymeaRecordTables, ThingsStatesAndParams) {
    // Only value is required. paramTypeId may be absent or null, as the {"value":null} param in
    // thing_test's round trips shows.
    check_record_table<Param>("Param", {
                                           {"paramTypeId", uuid(1), kUuid, false},
                                           {"value", J{{"k", 1}}, kAny, true},
                                       });
    // A State requires filter, stateTypeId and value, while maxValue and minValue are optional and
    // are written as null in a snapshot when absent.
    check_record_table<State>("State", {
                                           {"filter", "StateValueFilterAdaptive", kEnum, true},
                                           {"maxValue", 10, kAny, false},
                                           {"minValue", -3, kAny, false},
                                           {"stateTypeId", uuid(2), kUuid, true},
                                           {"value", 2.5, kAny, true},
                                       });
    // The seven required keys here are exactly the ones minimal_thing in thing_test writes. The
    // other six are optional and come back as null in a snapshot.
    check_record_table<Thing>("Thing", {
                                           {"setupComplete", true, kBool, true},
                                           {"name", "Meter", kString, false},
                                           {"settings", J::array({kParam}), kSeq, false},
                                           {"id", uuid(3), kUuid, true},
                                           {"loggedEventTypeIds", J::array({uuid(4)}), kSeq, false},
                                           {"loggedStateTypeIds", J::array({uuid(5)}), kSeq, false},
                                           {"parentId", uuid(6), kUuid, false},
                                           {"setupDisplayMessage", "Ready", kString, false},
                                           {"params", J::array({with(kParam, "value", "other")}), kSeq, true},
                                           {"setupError", "ThingErrorTimeout", kEnum, true},
                                           {"setupStatus", "ThingSetupStatusComplete", kEnum, true},
                                           {"states", J::array({kState}), kSeq, true},
                                           {"thingClassId", uuid(7), kUuid, true},
                                       });
}

// These replies keep their list optional but thingError required, so a reply with no list still
// reads while one without thingError fails.
TEST(NymeaRecordTables, ThingReplies) {
    check_record_table<GetThings>("GetThings", {
                                                   {"things", J::array(), kSeq, false},
                                                   {"thingError", "ThingErrorThingNotFound", kEnum, true},
                                               });
    check_record_table<GetStateValues>("GetStateValues",
                                       {
                                           {"values", J::array({kState}), kSeq, false},
                                           {"thingError", "ThingErrorHardwareFailure", kEnum, true},
                                       });
    // GetRootMeter has a single optional key, so an empty object reads as a reply with no id.
    check_record_table<GetRootMeter>("GetRootMeter", {{"rootMeterThingId", uuid(8), kUuid, false}});
    // Every StateChanged key is required. value takes any JSON and must be present, though it may
    // be null.
    check_record_table<StateChanged>("StateChanged", {
                                                         {"thingId", uuid(9), kUuid, true},
                                                         {"stateTypeId", uuid(10), kUuid, true},
                                                         {"value", "on", kAny, true},
                                                     });
}

// index is a signed i64, so -1 is a valid sample. defaultValue is required even though it may be
// null, while ioType, maxValue, minValue, possibleValues and unit are optional.
TEST(NymeaRecordTables, StateTypes) {
    check_record_table<StateType>("StateType",
                                  {
                                      {"defaultValue", 0.5, kAny, true},
                                      {"displayName", "Current power", kString, true},
                                      {"index", -1, kI64, true},
                                      {"name", "currentPower", kString, true},
                                      {"ioType", "IOTypeAnalogInput", kEnum, false},
                                      {"maxValue", 100, kAny, false},
                                      {"minValue", 0, kAny, false},
                                      {"possibleValues", J::array({1, "a", nullptr}), kSeq, false},
                                      {"unit", "UnitWatt", kEnum, false},
                                      {"id", uuid(11), kUuid, true},
                                      {"type", "Double", kEnum, true},
                                  });
    // Unlike the thing and thing class replies, GetStateTypes requires its list and has no
    // thingError.
    check_record_table<GetStateTypes>("GetStateTypes", {{"stateTypes", J::array({kStateType}), kSeq, true}});
}

TEST(NymeaRecordTables, ThingClasses) {
    // ParamType puts displayName, index and name first, then its seven optional keys, and ends
    // with id and type.
    check_record_table<ParamType>("ParamType", {
                                                   {"displayName", "Name", kString, true},
                                                   {"index", 3, kI64, true},
                                                   {"name", "name", kString, true},
                                                   {"allowedValues", J::array({"x", "y"}), kSeq, false},
                                                   {"defaultValue", "x", kAny, false},
                                                   {"inputType", "InputTypeTextLine", kEnum, false},
                                                   {"maxValue", 9, kAny, false},
                                                   {"minValue", 1, kAny, false},
                                                   {"readOnly", false, kBool, false},
                                                   {"unit", "UnitVolt", kEnum, false},
                                                   {"id", uuid(12), kUuid, true},
                                                   {"type", "StringList", kEnum, true},
                                               });
    // ActionType keeps index second, right after displayName.
    check_record_table<ActionType>("ActionType", {
                                                     {"displayName", "Set power", kString, true},
                                                     {"index", 2, kI64, true},
                                                     {"name", "power", kString, true},
                                                     {"paramTypes", J::array({kParamType}), kSeq, true},
                                                     {"id", uuid(13), kUuid, true},
                                                 });
    // EventType has the same five keys as ActionType but puts index last, so their positional
    // arrays differ. thing_class_test reads an event type in action-type order and it fails on the
    // integer found where name should be.
    check_record_table<EventType>("EventType", {
                                                   {"displayName", "Pressed", kString, true},
                                                   {"name", "pressed", kString, true},
                                                   {"paramTypes", J::array({kParamType}), kSeq, true},
                                                   {"id", uuid(14), kUuid, true},
                                                   {"index", 4, kI64, true},
                                               });
    // All 18 ThingClass keys are required, and their declaration order is alphabetical. That is
    // why thing_class_test can build the positional form by walking a JSON object's sorted keys.
    check_record_table<ThingClass>(
        "ThingClass",
        {
            {"actionTypes", J::array({kActionType}), kSeq, true},
            {"browsable", true, kBool, true},
            {"browserItemActionTypes", J::array({with(kActionType, "name", "open")}), kSeq, true},
            {"createMethods", J::array({"CreateMethodAuto"}), kSeq, true},
            {"discoveryParamTypes", J::array({with(kParamType, "name", "host")}), kSeq, true},
            {"discoveryType", "DiscoveryTypeWeak", kEnum, true},
            {"displayName", "Inverter", kString, true},
            {"eventTypes", J::array({kEventType}), kSeq, true},
            {"id", uuid(15), kUuid, true},
            {"interfaces", J::array({"solarinverter"}), kSeq, true},
            {"name", "inverter", kString, true},
            {"paramTypes", J::array({kParamType}), kSeq, true},
            {"pluginId", uuid(16), kUuid, true},
            {"providedInterfaces", J::array({"energymeter"}), kSeq, true},
            {"settingsTypes", J::array({with(kParamType, "name", "interval")}), kSeq, true},
            {"setupMethod", "SetupMethodOAuth", kEnum, true},
            {"stateTypes", J::array({kStateType}), kSeq, true},
            {"vendorId", uuid(17), kUuid, true},
        });
    // GetThingClasses follows the same pattern as GetThings: an optional list and a required
    // thingError.
    check_record_table<GetThingClasses>("GetThingClasses",
                                        {
                                            {"thingClasses", J::array(), kSeq, false},
                                            {"thingError", "ThingErrorPluginNotFound", kEnum, true},
                                        });
}

}  // namespace
}  // namespace record_tables_test
}  // namespace vandrel::nymea
