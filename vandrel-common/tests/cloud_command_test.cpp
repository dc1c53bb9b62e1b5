/*
 * Checks parse_cloud_command, which reads a JSON text into a command of one of three kinds, Nymea,
 * InvokeCommand or UpdateSettings, written as an object whose single key names the kind. It also
 * checks the routing and debug helpers that take the parsed command. Accepted payloads are read
 * back field by field, and each record may come either as an object with named fields or as an
 * array giving the fields in order. Refused payloads go through one table that pins the whole
 * error text, including the line and column where reading stopped. Further tests cover the nesting
 * limit, the ids that make_skarnold_command assigns and the exact debug text.
 */
#include "model/cloud_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vandrel::common {
namespace cloud_command_test {
namespace {

// One hyphenated UUID, spliced into payloads that are built by concatenation and used for both
// asset and command ids.
constexpr const char* kAsset = "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58";

TEST(CloudCommand, WorkedExamplesAreRead) {
    // The same request is read here from the object form and below from the positional array form;
    // the last check compares the two through their debug text, so any difference in id, method or
    // params would show.
    auto nymea = parse_cloud_command(R"({"Nymea":{"id":42,"method":"Integrations.GetThings"}})");
    ASSERT_TRUE(nymea.has_value()) << nymea.error().to_string();
    auto array = parse_cloud_command(R"({"Nymea":[42,"Integrations.GetThings",null]})");
    ASSERT_TRUE(array.has_value()) << array.error().to_string();
    const auto& r = std::get<NymeaRequest>(nymea->value);
    EXPECT_EQ(r.id, NymeaId{42});
    EXPECT_EQ(r.method, "Integrations.GetThings");
    // The object form has no params key at all and the array form gives null; both must leave
    // params empty.
    EXPECT_FALSE(r.params.has_value());
    EXPECT_EQ(cloud_command_debug(*nymea), cloud_command_debug(*array));

    auto invoke = parse_cloud_command(
        R"({"InvokeCommand":{"asset_id":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","command_id":"0d6f3c1a-2b4e-4f8a-9c7d-5e6f7a8b9c0d","arguments":[{"param_type_id":"c3d4e5f6-a7b8-4c9d-8e0f-1a2b3c4d5e60","value":{"Power":{"quantity":3.7,"unit":"kW"}}}]}})");
    ASSERT_TRUE(invoke.has_value()) << invoke.error().to_string();
    const auto& inv = std::get<CommandInvocation>(invoke->value);
    EXPECT_EQ(json::uuid_to_string(inv.command_id), "0d6f3c1a-2b4e-4f8a-9c7d-5e6f7a8b9c0d");
    ASSERT_EQ(inv.arguments.size(), 1u);
    // quantity_text yields only the number of a Power value, "3.7", without the unit "kW".
    EXPECT_EQ(quantity_text(inv.arguments[0].value), "3.7");

    auto settings = parse_cloud_command(
        R"({"UpdateSettings":{"asset_id":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","updates":[{"id":"b7e2d4c1-3f5a-4e8b-9c6d-1a2b3c4d5e6f","value":{"Boolean":true}}]}})");
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    EXPECT_EQ(std::get<SettingsPatch>(settings->value).updates.size(), 1u);
}

// The years 9999 and 0001 lie outside what a nanosecond system-clock time point can hold, yet a
// settings update carrying them must still be read.
TEST(CloudCommand, FarDatesDoNotFailTheCommand) {
    auto settings = parse_cloud_command(
        R"({"UpdateSettings":{"asset_id":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58","updates":[{"id":"b7e2d4c1-3f5a-4e8b-9c6d-1a2b3c4d5e6f","value":{"DateTime":"9999-12-31T23:59:59Z"}},{"id":"b7e2d4c1-3f5a-4e8b-9c6d-1a2b3c4d5e6f","value":{"DateTime":"0001-01-01T00:00:00+00:00"}}]}})");
    ASSERT_TRUE(settings.has_value()) << settings.error().to_string();
    const auto& updates = std::get<SettingsPatch>(settings->value).updates;
    ASSERT_EQ(updates.size(), 2u);
    // quantity_text writes a DateTime as UTC text with a space separator and a trailing UTC,
    // whether the input used Z or +00:00.
    EXPECT_EQ(quantity_text(updates[0].value), "9999-12-31 23:59:59 UTC");
    EXPECT_EQ(quantity_text(updates[1].value), "0001-01-01 00:00:00 UTC");
}

TEST(CloudCommand, LenientWhereTheFormatAllows) {
    // Each accepted payload shows one leniency: an unknown field with any nested value is skipped
    // and fields come in any order; the id may reach 4294967295, the largest u32; whitespace may
    // surround every token; an argument list may be empty; a patch may use the array form; and
    // UUIDs may be written in simple uppercase, urn:uuid or braced form, with array and object
    // updates mixed in one list.
    const std::string accepted[] = {
        R"({"Nymea":{"method":"Integrations.GetThings","id":42,"params":null,"extra":[1,{"a":2}]}})",
        R"({"Nymea":{"id":4294967295,"method":"x","params":{"b":1,"a":[true]}}})",
        " \t\r\n{ \"Nymea\" : { \"id\" : 1 , \"method\" : \"x\" } } \n",
        std::string(R"({"InvokeCommand":{"asset_id":")") + kAsset + R"(","command_id":")" + kAsset +
            R"(","arguments":[]}})",
        std::string(R"({"UpdateSettings":[")") + kAsset + R"(",[]]})",
        R"({"UpdateSettings":{"asset_id":"6F1C2A9E8D3B5E47A1F02B9C4D7E3A58","updates":[["urn:uuid:6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58",{"CoP":[3.5]}],{"value":{"U64":1},"id":"{6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58}"}]}})",
    };
    for (const auto& payload : accepted) {
        auto c = parse_cloud_command(payload);
        EXPECT_TRUE(c.has_value()) << payload << " -> " << c.error().to_string();
    }
    auto params = parse_cloud_command(accepted[1]);
    ASSERT_TRUE(params.has_value());
    // params is kept as a JSON value tree whose dump sorts keys, so the written order b, a comes
    // back as a, b.
    EXPECT_EQ(std::get<NymeaRequest>(params->value).params->dump(), R"({"a":[true],"b":1})");
    auto patch = parse_cloud_command(accepted[5]);
    ASSERT_TRUE(patch.has_value());
    const auto& updates = std::get<SettingsPatch>(patch->value).updates;
    // The urn:uuid form and the braced form of the same UUID must give equal ids.
    EXPECT_EQ(updates[0].id, updates[1].id);
}

// One refusal case: the input text and the exact text that to_string must give for its error.
struct Refused {
    std::string payload;
    std::string error;
};

class CloudCommandRefused : public ::testing::TestWithParam<Refused> {};

// Each payload must fail and the whole message with its position must match, so a change of
// wording or of column counting fails here.
TEST_P(CloudCommandRefused, WithExactTextAndPosition) {
    auto c = parse_cloud_command(GetParam().payload);
    ASSERT_FALSE(c.has_value()) << GetParam().payload;
    EXPECT_EQ(c.error().to_string(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloudCommandRefused,
    ::testing::Values(
        Refused{"", "EOF while parsing a value at line 1 column 0"},
        Refused{" \n ", "EOF while parsing a value at line 2 column 1"},
        Refused{"42", "expected value at line 1 column 1"},
        Refused{"[]", "expected value at line 1 column 1"},
        Refused{"null", "expected value at line 1 column 1"},
        Refused{R"("Nymea")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
        Refused{R"("Foo")",
                "unknown variant `Foo`, expected one of `Nymea`, `InvokeCommand`, `UpdateSettings` at line 1 "
                "column 5"},
        Refused{R"({"Foo":{}})",
                "unknown variant `Foo`, expected one of `Nymea`, `InvokeCommand`, `UpdateSettings` at line 1 "
                "column 6"},
        Refused{R"({"invokecommand":{}})",
                "unknown variant `invokecommand`, expected one of `Nymea`, `InvokeCommand`, `UpdateSettings` "
                "at line "
                "1 column 16"},
        Refused{R"({5:{}})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        Refused{R"({})", "expected value at line 1 column 2"},
        Refused{R"({"Nymea" {}})", "expected `:` at line 1 column 10"},
        Refused{R"({"Nymea":{"id":1,"method":"x"},"UpdateSettings":{}})",
                "expected value at line 1 column 30"},
        Refused{R"({"Nymea":{"id":1,"method":"x"})", "EOF while parsing an object at line 1 column 30"},
        Refused{R"({"Nymea":{"id":1,"method":"x"}} {})", "trailing characters at line 1 column 33"},
        Refused{R"({"Nymea":7})",
                "invalid type: integer `7`, expected struct NymeaRequest at line 1 column 10"},
        Refused{R"({"InvokeCommand":"x"})",
                "invalid type: string \"x\", expected struct CommandInvocation at line 1 column 20"},
        Refused{R"({"UpdateSettings":true})",
                "invalid type: boolean `true`, expected struct SettingsPatch at line 1 column 22"},
        Refused{std::string(R"({"UpdateSettings":{"asset_id":")") + kAsset + R"(","updates":{}}})",
                "invalid type: map, expected a sequence at line 1 column 79"},
        Refused{std::string(R"({"UpdateSettings":{"asset_id":")") + kAsset + R"(","updates":[5]}})",
                "invalid type: integer `5`, expected struct SettingUpdate at line 1 column 81"},
        Refused{R"({"Nymea":{}})", "missing field `id` at line 1 column 11"},
        Refused{R"({"Nymea":{"id":1}})", "missing field `method` at line 1 column 17"},
        Refused{R"({"Nymea":{"id":1,"id":2,"method":"x"}})", "duplicate field `id` at line 1 column 21"},
        Refused{R"({"Nymea":[42,"x"]})",
                "invalid length 2, expected struct NymeaRequest with 3 elements at line 1 column 17"},
        Refused{R"({"Nymea":[42,"x",null,1]})", "trailing characters at line 1 column 23"},
        Refused{R"({"Nymea":[42,"x",null,]})", "trailing comma at line 1 column 23"},
        Refused{R"({"InvokeCommand":[])",
                "invalid length 0, expected struct CommandInvocation with 3 elements at line 1 column 19"},
        Refused{R"({"UpdateSettings":["6f1c2a9e8d3b5e47a1f02b9c4d7e3a58"]})",
                "invalid length 1, expected struct SettingsPatch with 2 elements at line 1 column 54"},
        Refused{R"({"Nymea":{"id":-1,"method":"x"}})",
                "invalid value: integer `-1`, expected u32 at line 1 column 17"},
        Refused{R"({"Nymea":{"id":4294967296,"method":"x"}})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
        Refused{R"({"Nymea":{"id":7.5,"method":"x"}})",
                "invalid type: floating point `7.5`, expected u32 at line 1 column 18"},
        Refused{R"({"Nymea":{"id":42.0,"method":"x"}})",
                "invalid type: floating point `42.0`, expected u32 at line 1 column 19"},
        Refused{R"({"Nymea":{"id":4e1,"method":"x"}})",
                "invalid type: floating point `40.0`, expected u32 at line 1 column 18"},
        Refused{R"({"Nymea":{"id":"7","method":"x"}})",
                "invalid type: string \"7\", expected u32 at line 1 column 18"},
        Refused{R"({"Nymea":{"id":1,"method":null}})",
                "invalid type: null, expected a string at line 1 column 30"},
        Refused{R"({"InvokeCommand":{"asset_id":5}})",
                "invalid type: integer `5`, expected a formatted UUID string at line 1 column 30"},
        Refused{R"({"InvokeCommand":{"asset_id":"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a5"}})",
                "UUID parsing failed: invalid group length in group 4: expected 12, found 11 at line 1 "
                "column 66"},
        Refused{R"({"InvokeCommand":{"asset_id":"xyz"}})",
                "UUID parsing failed: invalid character: found `x` at 1 at line 1 column 34"},
        Refused{R"({"Nymea":{"id":1,"method":"x\u00"}})", "invalid escape at line 1 column 33"},
        Refused{R"({"Nymea":{"id":1,"method":"x)", "EOF while parsing a string at line 1 column 28"},
        Refused{R"({"Nymea":{"id":1,"method":"x","params":[1,2)",
                "EOF while parsing a list at line 1 column 43"},
        Refused{R"({"Nymea":{"id":1 "method":"x"}})", "expected `,` or `}` at line 1 column 18"},
        Refused{R"({"Nymea":{"id":1,"method":"x","params":[1 2]}})",
                "expected `,` or `]` at line 1 column 43"},
        Refused{R"({"Nymea":{"id":1,"method":"x","params":nul}})", "expected ident at line 1 column 43"},
        Refused{R"({"Nymea":{"id":1,"method":"x","params":-}})", "invalid number at line 1 column 41"},
        Refused{R"({"Nymea":{"id":1,"method":"x","params":1e400}})",
                "number out of range at line 1 column 44"},
        Refused{R"({"Nymea":{"id":1,"method":"x","params":{1:2}}})",
                "key must be a string at line 1 column 41"},
        Refused{R"({"Nymea":{"id":1,"method":"x","extra":[1,}]}})", "expected value at line 1 column 42"}));

TEST(CloudCommand, NestingIsLimitedForReadValuesOnly) {
    // nested(3) gives "[[[]]]", an array nested to the given depth.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The command object and the request record take two levels.
    auto ok = parse_cloud_command(R"({"Nymea":{"id":1,"method":"x","params":)" + nested(125) + "}}");
    EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
    // 126 arrays make 128 levels, one past the limit, and the error carries the plain recursion
    // message.
    auto deep = parse_cloud_command(R"({"Nymea":{"id":1,"method":"x","params":)" + nested(126) + "}}");
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    // A value under an unknown field is skipped without being built, so 10000 levels there do not
    // hit the limit.
    auto skipped = parse_cloud_command(R"({"Nymea":{"id":1,"method":"x","extra":)" + nested(10000) + "}}");
    EXPECT_TRUE(skipped.has_value()) << skipped.error().to_string();
}

TEST(CloudCommand, RouteIdsOfTheThreeKinds) {
    // A fixed seed keeps the drawn ids the same on every run.
    std::mt19937 rng(7);
    auto nymea = parse_cloud_command(R"({"Nymea":{"id":4000000000,"method":"x"}})");
    ASSERT_TRUE(nymea.has_value());
    // A Nymea command keeps its own request id as the route id, here 4000000000, which is above
    // the largest signed 32-bit value.
    EXPECT_EQ(make_skarnold_command(*nymea, rng).id, NymeaId{4000000000u});
    auto patch = parse_cloud_command(std::string(R"({"UpdateSettings":[")") + kAsset + R"(",[]]})");
    ASSERT_TRUE(patch.has_value());
    // For a settings patch the id comes from rng, and over 100 draws each must stay at or below
    // 2147483647.
    for (int i = 0; i < 100; ++i) {
        EXPECT_LE(make_skarnold_command(*patch, rng).id.value, 2147483647u);
    }
}

TEST(CloudCommand, DebugForm) {
    auto c = parse_cloud_command(R"({"Nymea":{"id":42,"method":"Integrations.GetThings"}})");
    ASSERT_TRUE(c.has_value());
    // The debug text writes records as Name { field: value }, the id as NymeaId(n), a string in
    // quotes and an absent optional as None.
    EXPECT_EQ(skarnold_command_debug(SkarnoldCommand{NymeaId{42}, *c}),
              "SkarnoldCommand { id: NymeaId(42), command: Nymea(NymeaRequest { id: NymeaId(42), method: "
              "\"Integrations.GetThings\", params: None }) }");
    auto p = parse_cloud_command(R"({"Nymea":{"id":1,"method":"m","params":{"a":[1,"x",null,2.5,true]}}})");
    ASSERT_TRUE(p.has_value());
    // Present params appear as Some(...), with each JSON value tagged by its kind: Object, Array,
    // Number, String, Null or Bool.
    EXPECT_EQ(
        cloud_command_debug(*p),
        "Nymea(NymeaRequest { id: NymeaId(1), method: \"m\", params: Some(Object {\"a\": Array [Number(1), "
        "String(\"x\"), Null, Number(2.5), Bool(true)]}) })");
}

}  // namespace
}  // namespace cloud_command_test
}  // namespace vandrel::common
