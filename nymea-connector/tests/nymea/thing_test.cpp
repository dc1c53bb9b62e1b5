// Things, states and params: the replies that carry them, the snapshot form written and read
// back, the params handed to nymead and the diagnostic forms.

#include "nymea/thing.hpp"
#include "model_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::nymea {
namespace thing_test {
namespace {

using namespace testing;

// kId is in the lowercase hyphenated form that the writer produces. Inputs elsewhere give the same
// id braced, uppercase or without hyphens and expect this text back.
constexpr std::string_view kId = "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58";
constexpr std::string_view kClass = "0b7f4d3e-2c1a-4f5e-9d8c-7b6a5f4e3d2c";
constexpr std::string_view kStateType = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// A thing with its seven required keys only.
std::string minimal_thing(const std::string& states = "[]") {
    // Only setupComplete, id, params, setupError, setupStatus, states and thingClassId are
    // written. The states text is spliced in verbatim, so callers pass raw JSON array text. With
    // the default "[]" the result is 219 characters, and the error columns in the text table below
    // count against that length.
    return R"({"setupComplete":false,"id":")" + std::string(kId) +
           R"(","params":[],"setupError":"ThingErrorNoError","setupStatus":"ThingSetupStatusComplete","states":)" +
           states + R"(,"thingClassId":")" + std::string(kClass) + "\"}";
}

// Writes thing in the snapshot layout. A writer failure is recorded as a test failure and yields
// an empty string, so the calling test still runs and fails at its comparison.
std::string snapshot_text(const Thing& thing) {
    json::Writer w(kSnapshotLayout);
    write_thing(w, thing);
    auto text = w.finish();
    EXPECT_TRUE(text.has_value());
    return text ? *text : std::string();
}

// Reads a thing from snapshot text and then requires end_document to succeed, so any text left
// over also fails. On error it reports the message together with the text and returns a default
// Thing.
Thing read_snapshot(const std::string& text) {
    json::TextReader r(text);
    auto thing = deserialize_thing_text(r);
    EXPECT_TRUE(thing.has_value()) << thing.error().to_string() << "\n" << text;
    EXPECT_TRUE(r.end_document().has_value());
    return thing ? std::move(*thing) : Thing{};
}

// Every optional key is written, as null when absent, so this snapshot lists all 13 keys in
// declaration order. maxValue, missing from the input, and minValue, given as null, both come out
// as null. Inside the state value, object keys are written sorted as a, b, c. 3.0 keeps its
// fraction and stays a float, while -2 stays an integer.
TEST(NymeaThingSnapshot, MinimalThingIsWrittenWithAllKeysInDeclarationOrder) {
    auto thing = read_value_or_fail<Thing>(
        minimal_thing(R"([{"filter":"StateValueFilterNone","minValue":null,"stateTypeId":")" +
                      std::string(kStateType) + R"(","value":{"b":1,"a":[3.0,-2,{}],"c":[]}}])"));
    EXPECT_FALSE(thing.name.has_value());
    EXPECT_FALSE(thing.settings.has_value());
    EXPECT_FALSE(thing.logged_event_type_ids.has_value());
    EXPECT_FALSE(thing.parent_id.has_value());
    ASSERT_EQ(thing.states.size(), 1u);
    EXPECT_FALSE(thing.states[0].min_value.has_value());

    const std::string expected = R"({
  "setupComplete": false,
  "name": null,
  "settings": null,
  "id": "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58",
  "loggedEventTypeIds": null,
  "loggedStateTypeIds": null,
  "parentId": null,
  "setupDisplayMessage": null,
  "params": [],
  "setupError": "ThingErrorNoError",
  "setupStatus": "ThingSetupStatusComplete",
  "states": [
    {
      "filter": "StateValueFilterNone",
      "maxValue": null,
      "minValue": null,
      "stateTypeId": "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",
      "value": {
        "a": [
          3.0,
          -2,
          {}
        ],
        "b": 1,
        "c": []
      }
    }
  ],
  "thingClassId": "0b7f4d3e-2c1a-4f5e-9d8c-7b6a5f4e3d2c"
})";
    EXPECT_EQ(snapshot_text(thing), expected);
}

// Things as nymead sends them; each must come back equal from its snapshot, and write the
// same text again (which also shows that no number changed its kind).
const std::string kRoundTrips[] = {
    minimal_thing(),
    R"({"setupComplete":true,"name":"K\u00fcche \"1\"\n\u0001\ud83d\ude00","settings":[],"id":"{6F1C2A9E-8D3B-5E47-A1F0-2B9C4D7E3A58}",
        "loggedEventTypeIds":[],"loggedStateTypeIds":["urn:uuid:1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"],
        "parentId":"0b7f4d3e2c1a4f5e9d8c7b6a5f4e3d2c","setupDisplayMessage":"","params":[{"value":null},
        {"paramTypeId":"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d","value":[18446744073709551615,-9223372036854775808,
        1e300,5e-324,0.1,-0.0,1e16,123456789.125,-1.5e-7]}],"setupError":"ThingErrorHardwareFailure",
        "setupStatus":"ThingSetupStatusFailed","states":[{"filter":"StateValueFilterAdaptive","maxValue":{"z":{"y":[[]]}},
        "minValue":false,"stateTypeId":"1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d","value":null}],
        "thingClassId":"0b7f4d3e-2c1a-4f5e-9d8c-7b6a5f4e3d2c","unknown":[1,2,3]})",
    R"([true,null,[{"paramTypeId":null,"value":"\\"}],"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58",null,null,null,null,
        [["1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",{"k":"v"}]],"ThingErrorNoError","ThingSetupStatusInProgress",
        [["StateValueFilterNone",null,1,"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d",2]],
        "0b7f4d3e-2c1a-4f5e-9d8c-7b6a5f4e3d2c"])",
};

// Each input is read, written, read back and written again. Equal records and identical second
// text show that the snapshot keeps u64 and i64 extremes, 1e300, the smallest subnormal, -0.0,
// escaped and non-BMP strings, and UUIDs given braced, as urn or without hyphens. It also covers
// the unknown key the reader skips and the positional form.
TEST(NymeaThingSnapshot, WrittenSnapshotReadsBackEqual) {
    for (const auto& input : kRoundTrips) {
        SCOPED_TRACE(input);
        auto thing = read_value_or_fail<Thing>(input);
        auto text = snapshot_text(thing);
        auto back = read_snapshot(text);
        EXPECT_EQ(back, thing);
        EXPECT_EQ(snapshot_text(back), text);
    }
}

// substr(1) drops the opening brace so that settings becomes the first key. An empty list survives
// the snapshot as [] and reads back engaged, while null is written as null, so the two cases never
// merge.
TEST(NymeaThingSnapshot, EmptyAndAbsentSettingsStayApart) {
    auto with_empty = read_value_or_fail<Thing>(R"({"settings":[],)" + minimal_thing().substr(1));
    ASSERT_TRUE(with_empty.settings.has_value());
    EXPECT_TRUE(with_empty.settings->empty());
    auto text = snapshot_text(with_empty);
    EXPECT_NE(text.find("\"settings\": [],"), std::string::npos) << text;
    EXPECT_EQ(read_snapshot(text).settings, with_empty.settings);

    auto with_null = read_value_or_fail<Thing>(R"({"settings":null,)" + minimal_thing().substr(1));
    EXPECT_FALSE(with_null.settings.has_value());
    EXPECT_NE(snapshot_text(with_null).find("\"settings\": null,"), std::string::npos);
}

// Each case pairs a text with its expected outcome. Errors from the text reader carry the line and
// column where reading stopped.
class NymeaThingText : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(NymeaThingText, ReadsOrFailsWithPosition) {
    EXPECT_EQ(GetParam().outcome(), GetParam().expected);
}

// Replaces only the first occurrence of from. If from is not found, the case fails here and the
// text is returned unchanged, so that table row still runs.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Every text case below is made from this minimal thing by replace(), so each one changes a single
// spot.
const std::string kThing = minimal_thing();

INSTANTIATE_TEST_SUITE_P(
    Table, NymeaThingText,
    ::testing::Values(
        text_case<Thing>(kThing, std::string(kOk)),
        text_case<Thing>(replace(kThing, "{", R"({"x":1,"x":2,)"), std::string(kOk)),
        text_case<Thing>(replace(kThing, "{", R"({"name":"a","name":"b",)"),
                         "duplicate field `name` at line 1 column 18"),
        text_case<Thing>(replace(kThing, R"("ThingSetupStatusComplete")", "3"),
                         "expected value at line 1 column 127"),
        text_case<Thing>(replace(kThing, R"("ThingSetupStatusComplete")", R"("ThingSetupStatusFailed")"),
                         std::string(kOk)),
        text_case<Thing>(replace(kThing, R"("params":[])", R"("params":null)"),
                         "invalid type: null, expected a sequence at line 1 column 80"),
        text_case<Thing>(replace(kThing, R"("id")", R"("ID")"), "missing field `id` at line 1 column 219"),
        text_case<Thing>(replace(kThing, "false", "1"),
                         "invalid type: integer `1`, expected a boolean at line 1 column 18"),
        text_case<Thing>(
            replace(kThing, "3a58", "3a5"),
            "UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 "
            "column 65"),
        text_case<Thing>(replace(kThing, "{", "\n\n  {\"setupComplete\":true,"),
                         "duplicate field `setupComplete` at line 3 column 39"),
        text_case<Thing>(replace(kThing, R"("states":[])",
                                 R"("states":[{"filter":"StateValueFilterNone","value":1,"value":2}])"),
                         "duplicate field `value` at line 1 column 213"),
        text_case<Thing>(replace(kThing, R"("params":[])", R"("params":[{"paramTypeId":null}])"),
                         "missing field `value` at line 1 column 97"),
        text_case<Thing>(R"([false,null,null,"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58",null,null,null,null,[],
                  "ThingErrorNoError","ThingSetupStatusNone",[]])",
                         "invalid length 12, expected struct Thing with 13 elements at line 2 column 64"),
        text_case<Thing>(R"([false,null,null,"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58",null,null,null,null,[],
                  "ThingErrorNoError","ThingSetupStatusNone",[],"0b7f4d3e-2c1a-4f5e-9d8c-7b6a5f4e3d2c",7])",
                         "trailing characters at line 2 column 104"),
        text_case<Thing>(kThing.substr(0, 60), "EOF while parsing a string at line 1 column 60"),
        text_case<Thing>(kThing + " x", "trailing characters at line 1 column 221")),
    case_name);

// One TextReader feeds seven field readers in a row, each consuming exactly one value and leaving
// the reader at the next. null reads as a success holding no UUID, the hyphen-free id comes back
// as kId, and 1.5 stays a float. The last reader meets the x at column 70: "null " takes columns 1
// to 5, the id array 6 to 41, and the values after it end at 68.
TEST(NymeaThingText, FieldReadersStopAfterTheirValue) {
    json::TextReader r(R"(null ["6f1c2a9e8d3b5e47a1f02b9c4d7e3a58"] "n" 1.5 true [{"value":0}] x)");
    auto uuid = deserialize_uuid_text(r);
    ASSERT_TRUE(uuid.has_value());
    EXPECT_FALSE(uuid->has_value());
    auto ids = deserialize_optional_uuid_list_text(r);
    ASSERT_TRUE(ids.has_value() && ids->has_value());
    EXPECT_EQ(json::uuid_to_string((**ids)[0]), kId);
    auto name = deserialize_optional_string_text(r);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(*name, std::optional<std::string>("n"));
    auto value = deserialize_optional_value_text(r);
    ASSERT_TRUE(value.has_value() && value->has_value());
    EXPECT_TRUE((*value)->is_number_float());
    auto flag = deserialize_bool_text(r);
    ASSERT_TRUE(flag.has_value());
    EXPECT_TRUE(*flag);
    auto params = deserialize_param_list_text(r);
    ASSERT_TRUE(params.has_value());
    EXPECT_EQ(params->size(), 1u);
    auto states = deserialize_state_list_text(r);
    ASSERT_FALSE(states.has_value());
    EXPECT_EQ(states.error().to_string(), "expected value at line 1 column 70");
}

// For GetThings, an absent key and null both mean no list and [] means an engaged empty one, yet
// thingError must be present. GetStateValues checks each state fully, so a state without
// stateTypeId fails the whole reply. StateChanged's value may be null but not missing.
TEST(NymeaThingReplies, OptionalListsTellNoneFromEmpty) {
    EXPECT_FALSE(read_value_or_fail<GetThings>(R"({"thingError":"ThingErrorNoError"})").things.has_value());
    EXPECT_FALSE(read_value_or_fail<GetThings>(R"({"things":null,"thingError":"ThingErrorNoError"})")
                     .things.has_value());
    auto empty = read_value_or_fail<GetThings>(R"({"things":[],"thingError":"ThingErrorNoError"})");
    ASSERT_TRUE(empty.things.has_value());
    EXPECT_TRUE(empty.things->empty());
    EXPECT_EQ(value_outcome<GetThings>(R"({"things":[]})"), "missing field `thingError`");

    EXPECT_FALSE(
        read_value_or_fail<GetStateValues>(R"({"values":null,"thingError":"ThingErrorThingNotFound"})")
            .values.has_value());
    EXPECT_EQ(
        value_outcome<GetStateValues>(
            R"({"values":[{"filter":"StateValueFilterNone","value":1}],"thingError":"ThingErrorNoError"})"),
        "missing field `stateTypeId`");
    EXPECT_FALSE(read_value_or_fail<GetRootMeter>("{}").root_meter_thing_id.has_value());
    EXPECT_FALSE(
        read_value_or_fail<GetRootMeter>(R"({"rootMeterThingId":null})").root_meter_thing_id.has_value());

    auto changed = read_value_or_fail<StateChanged>(
        R"({"thingId":"6f1c2a9e8d3b5e47a1f02b9c4d7e3a58","stateTypeId":"1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d","value":null})");
    EXPECT_TRUE(changed.value.is_null());
    EXPECT_EQ(json::uuid_to_string(changed.state_type_id), kStateType);
    EXPECT_EQ(
        value_outcome<StateChanged>(
            R"({"thingId":"6f1c2a9e8d3b5e47a1f02b9c4d7e3a58","stateTypeId":"1a2b3c4d5e6f4a7b8c9d0e1f2a3b4c5d"})"),
        "missing field `value`");
}

// The optional thing list reads null as none, while the required state and param lists reject it.
// The UUID list fails on its first non-string element with the same kind phrase the tables use.
// The optional value reader tells null (none) apart from [] (an engaged array).
TEST(NymeaThingReplies, ListReadersOfValues) {
    auto things = deserialize_thing_list(nullptr);
    ASSERT_TRUE(things.has_value());
    EXPECT_FALSE(things->has_value());
    EXPECT_EQ(deserialize_state_list(nullptr).error().to_string(), "invalid type: null, expected a sequence");
    EXPECT_EQ(deserialize_param_list(nullptr).error().to_string(), "invalid type: null, expected a sequence");
    auto ids = deserialize_optional_uuid_list(nlohmann::json::array({"6f1c2a9e8d3b5e47a1f02b9c4d7e3a58", 5}));
    EXPECT_EQ(ids.error().to_string(), "invalid type: integer `5`, expected a formatted UUID string");
    auto none = deserialize_optional_value(nullptr);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    auto some = deserialize_optional_value(nlohmann::json::array());
    ASSERT_TRUE(some.has_value() && some->has_value());
    EXPECT_TRUE((*some)->is_array());
}

// Indices follow declaration order: Thing's id is 3 and thingClassId is 12, and State's value is 4
// after filter, maxValue, minValue and stateTypeId. Matching is exact and case-sensitive, so "ID",
// "Value" and "thingClassIds" find nothing.
TEST(NymeaThingFields, KeysMapToDeclarationOrder) {
    EXPECT_EQ(visit_thing_field("setupComplete"), 0u);
    EXPECT_EQ(visit_thing_field("id"), 3u);
    EXPECT_EQ(visit_thing_field("thingClassId"), 12u);
    EXPECT_EQ(visit_thing_field("ID"), std::nullopt);
    EXPECT_EQ(visit_thing_field("thingClassIds"), std::nullopt);
    EXPECT_EQ(visit_state_field("filter"), 0u);
    EXPECT_EQ(visit_state_field("value"), 4u);
    EXPECT_EQ(visit_state_field("Value"), std::nullopt);
}

// Each optional field writer writes its key and then either the value or null. The UUID parsed
// from uppercase hyphen-free text is written lowercase and hyphenated. JSON object keys come out
// sorted, with 2.0 kept as a float. An empty id list is written as [] rather than null, and a
// Param without a type id writes "paramTypeId": null.
TEST(NymeaThingFields, FieldWritersWriteKeyAndValueOrNull) {
    json::Writer w(kSnapshotLayout);
    w.begin_object();
    write_optional_string_field(w, "name", std::string("a\"b"));
    write_optional_string_field(w, "none", std::nullopt);
    write_optional_uuid_field(w, "id", *json::parse_uuid(std::string("6F1C2A9E8D3B5E47A1F02B9C4D7E3A58")));
    write_optional_uuid_field(w, "parentId", std::nullopt);
    write_optional_value_field(w, "maxValue", nlohmann::json{{"b", 2.0}, {"a", 1}});
    write_optional_value_field(w, "minValue", std::nullopt);
    write_optional_uuid_list_field(w, "ids", std::vector<Uuid>{});
    write_optional_uuid_list_field(w, "logged", std::nullopt);
    w.key("params");
    write_param_list(w, {Param{std::nullopt, nullptr}});
    w.end_object();
    EXPECT_EQ(*w.finish(), R"({
  "name": "a\"b",
  "none": null,
  "id": "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58",
  "parentId": null,
  "maxValue": {
    "a": 1,
    "b": 2.0
  },
  "minValue": null,
  "ids": [],
  "logged": null,
  "params": [
    {
      "paramTypeId": null,
      "value": null
    }
  ]
})");
}

// param_to_value returns an array even when there are no params. Each param becomes an object
// whose paramTypeId is present, as null when absent. Object keys are sorted, and a braced
// uppercase UUID becomes lowercase and hyphenated.
TEST(NymeaParams, ParamToValue) {
    EXPECT_EQ(param_to_value({}), nlohmann::json::array());
    auto params = read_value_or_fail<Thing>(replace(minimal_thing(), R"("params":[])",
                                                    R"("params":[{"value":{"b":1,"a":null}},
                                                             {"paramTypeId":"{1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D}","value":2.5}])"))
                      .params;
    auto value = param_to_value(params);
    EXPECT_EQ(value.dump(), R"([{"paramTypeId":null,"value":{"a":null,"b":1}},)"
                            R"({"paramTypeId":"1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d","value":2.5}])");
}

// The diagnostic text tags each JSON value by kind (Number, Bool, Null, String, Array, Object) and
// sorts object keys, so n comes before s. It keeps the quote escaped and prints an optional type
// id or list as None or Some(...).
TEST(NymeaParams, DiagnosticForms) {
    auto params =
        read_value_or_fail<Thing>(replace(minimal_thing(), R"("params":[])",
                                          R"("params":[{"value":{"s":"a\"b","n":[1,-2,2.5,true,null]}},
                                           {"paramTypeId":"1A2B3C4D-5E6F-4A7B-8C9D-0E1F2A3B4C5D","value":{}}])"))
            .params;
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(
        debug_param(params[0]),
        R"(Param { param_type_id: None, value: Object {"n": Array [Number(1), Number(-2), Number(2.5), )"
        R"(Bool(true), Null], "s": String("a\"b")} })");
    EXPECT_EQ(debug_param(params[1]),
              "Param { param_type_id: Some(1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d), value: Object {} }");
    EXPECT_EQ(debug_optional_param_list(std::nullopt), "None");
    EXPECT_EQ(debug_optional_param_list(std::vector<Param>{}), "Some([])");
    EXPECT_EQ(debug_optional_param_list(
                  std::vector<Param>{params[1], Param{std::nullopt, nlohmann::json::array()}}),
              "Some([Param { param_type_id: Some(1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d), value: Object {} }, "
              "Param { param_type_id: None, value: Array [] }])");
}

}  // namespace
}  // namespace thing_test
}  // namespace vandrel::nymea
