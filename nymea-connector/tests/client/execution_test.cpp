/*
 * Checks the helpers that turn commands into nymea request params and turn nymea replies into
 * outbound answers. quantity_param renders each Quantity as text inside a JSON string.
 * execute_action_params and set_thing_settings_params wrap those params together with the ids.
 * Replies decode through from_value into ExecuteAction or SetThingSettings. thing_error_text and
 * the two answer builders then map them to a Response keyed by the command's id.
 */
#include "client/execution.hpp"
#include "json/tree_codec.hpp"
#include "json/uuid.hpp"
#include "model/datetime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vandrel::nymea {
namespace execution_test {
namespace {

using nlohmann::json;

// Parses a literal id; every literal used here is well formed, so the result is dereferenced
// directly.
vandrel::json::Uuid uuid(std::string_view text) {
    return *vandrel::json::parse_uuid(text);
}

const auto kParamType = uuid("11111111-2222-4333-8444-555555555555");
const auto kThing = uuid("8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21");
const auto kAction = uuid("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

// One quantity case: a test name, the input and the exact text expected inside the JSON string.
struct ParamCase {
    const char* name;
    common::Quantity value;
    std::string sent;
};

class QuantityParam : public ::testing::TestWithParam<ParamCase> {};

TEST_P(QuantityParam, SendsTheTextFormAsAJsonString) {
    const auto param = quantity_param(kParamType, GetParam().value);
    EXPECT_EQ(param.param_type_id, kParamType);
    // The value is always a JSON string, even for numbers and booleans; e.g. -7 is sent as the
    // string "-7".
    EXPECT_EQ(param.value, json(GetParam().sent));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuantityParam,
    ::testing::Values(
        ParamCase{"PowerWithoutUnit", {common::Power{5.0, common::PowerUnit::Watt}}, "5"},
        ParamCase{"WholeFloat", {common::Temperature{20.0, {}}}, "20"},
        ParamCase{"Fraction", {common::Percentage0to100{12.5, {}}}, "12.5"},
        ParamCase{"Tenth", {common::CoP{0.1}}, "0.1"}, ParamCase{"Boolean", {true}, "true"},
        ParamCase{"Negative", {std::int64_t{-7}}, "-7"},
        ParamCase{"QuotedText", {std::string("\"on\"")}, "on"},
        ParamCase{"EscapedQuotesAtBothEnds", {std::string("\\\"a\"b\\\"")}, "a\"b"},
        ParamCase{"OnlyQuotesAndBackslashes", {std::string("\"\\\"\\")}, ""},
        ParamCase{"SmartGrid", {common::SmartGridState::State3}, "State3"},
        ParamCase{"DateTime", {*common::parse_rfc3339("2024-05-01T12:00:00Z")}, "2024-05-01 12:00:00 UTC"}),
    [](const auto& info) { return info.param.name; });

TEST(ExecuteActionParams, ListArgumentsInOrderOrNullWithoutThem) {
    common::CommandInvocation invocation{kThing, kAction, {}};
    // With no arguments, params is null rather than an empty array.
    EXPECT_EQ(execute_action_params(invocation),
              (json{{"actionTypeId", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
                    {"params", nullptr},
                    {"thingId", "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"}}));

    // Arguments keep their order and each value goes through quantity_param, so 21.5 and false are
    // sent as strings.
    invocation.arguments = {common::CommandArgument{kParamType, common::Quantity{common::Power{21.5, {}}}},
                            common::CommandArgument{kThing, common::Quantity{false}}};
    EXPECT_EQ(execute_action_params(invocation)["params"],
              (json::array({{{"paramTypeId", "11111111-2222-4333-8444-555555555555"}, {"value", "21.5"}},
                            {{"paramTypeId", "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"}, {"value", "false"}}})));
}

TEST(SetThingSettingsParams, AlwaysCarryAnArray) {
    common::SettingsPatch patch{kThing, {}};
    // Unlike execute_action_params, an empty patch still yields an empty settings array, never
    // null.
    EXPECT_EQ(set_thing_settings_params(patch),
              (json{{"settings", json::array()}, {"thingId", "8a1e1f4e-2b7c-4d3a-9f1e-0c6b5a4d3e21"}}));
    patch.updates = {common::SettingUpdate{kParamType, common::Quantity{std::uint64_t{3}}}};
    EXPECT_EQ(set_thing_settings_params(patch)["settings"],
              (json::array({{{"paramTypeId", "11111111-2222-4333-8444-555555555555"}, {"value", "3"}}})));
}

TEST(ThingErrorText, NoneOnlyForNoError) {
    // Only the no-error value maps to nullopt; every other tested error maps to its enumerator
    // name.
    EXPECT_EQ(thing_error_text(ThingError::ThingErrorNoError), std::nullopt);
    EXPECT_EQ(thing_error_text(ThingError::ThingErrorThingInUse), "ThingErrorThingInUse");
    EXPECT_EQ(thing_error_text(ThingError::ThingErrorTimeout), "ThingErrorTimeout");
}

TEST(ReplyRecords, ReadObjectAndPositionalForms) {
    auto action = vandrel::json::from_value<ExecuteAction>(
        json{{"displayMessage", "Busy"}, {"thingError", "ThingErrorThingInUse"}});
    ASSERT_TRUE(action);
    EXPECT_EQ(action->display_message, "Busy");
    EXPECT_EQ(action->thing_error, ThingError::ThingErrorThingInUse);

    // A null displayMessage is accepted, but a missing thingError fails with an error naming the
    // field.
    auto missing = vandrel::json::from_value<ExecuteAction>(json{{"displayMessage", nullptr}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "missing field `thingError`");

    // The positional form is an array; an empty one fails with a length error because
    // SetThingSettings expects one element.
    auto short_array = vandrel::json::from_value<SetThingSettings>(json::array());
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().to_string(),
              "invalid length 0, expected struct SetThingSettings with 1 element");
}

TEST(Answers, CarryTheThingErrorAndTheCommandsId) {
    // The answer is a Response carrying the command's id; its payload holds the display message
    // and the thing error as text.
    auto invoke =
        invoke_command_answer(common::NymeaId{42}, ExecuteAction{"Busy", ThingError::ThingErrorThingInUse});
    const auto& response = std::get<common::OutboundMessage::Response>(invoke.value);
    EXPECT_EQ(response.id, common::NymeaId{42});
    const auto& payload = std::get<common::InvokeCommandResponse>(response.payload.value);
    EXPECT_EQ(payload.display_message, "Busy");
    EXPECT_EQ(payload.error, "ThingErrorThingInUse");

    auto settings =
        update_settings_answer(common::NymeaId{7}, SetThingSettings{ThingError::ThingErrorNoError});
    const auto& settings_response = std::get<common::OutboundMessage::Response>(settings.value);
    EXPECT_EQ(settings_response.id, common::NymeaId{7});
    // A no-error reply yields no text, matching thing_error_text.
    EXPECT_EQ(std::get<common::UpdateSettingsResponse>(settings_response.payload.value).text, std::nullopt);
}

}  // namespace
}  // namespace execution_test
}  // namespace vandrel::nymea
