/*
 * Checks the JSON reading layer: from_text reads text straight into a record, parse_value builds
 * an nlohmann::json tree, from_value turns such a tree into a record, and parse_uuid reads UUID
 * text. Records are described by a RecordDesc specialization, whose field list gives the names
 * read from an object and the order read from an array. Errors from text carry a message with a
 * line and column, while errors from a tree carry the message only. The tests pin exact messages,
 * the nesting limit, which errors count as end of input, and the accepted UUID forms.
 */
#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/tree_codec.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vandrel::json {
namespace json_reader_test {
namespace {

// A test record with a u32, a string and an optional JSON value, so each of these field readers is
// reached.
struct Probe {
    std::uint32_t id = 0;
    std::string method;
    std::optional<nlohmann::json> params;
};

}  // namespace
}  // namespace json_reader_test

// The specialization must sit in vandrel::json, so the namespaces are closed and reopened around
// it. Its name appears in errors as struct Probe, and its three fields give the array form its
// length and order.
template <>
struct RecordDesc<json_reader_test::Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::make_tuple(field("id", &json_reader_test::Probe::id),
                                                   field("method", &json_reader_test::Probe::method),
                                                   field("params", &json_reader_test::Probe::params));
};

namespace json_reader_test {
namespace {

struct TextCase {
    std::string input;
    std::string error;  // empty: accepted
};

class ProbeFromText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ProbeFromText, ReadsOrFailsWithPosition) {
    const auto& c = GetParam();
    // An empty expected error means the input must be read; otherwise the failure must give
    // exactly that text.
    auto r = from_text<Probe>(c.input);
    if (c.error.empty()) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    } else {
        ASSERT_FALSE(r.has_value()) << c.input;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
}

// A duplicate key fails once its second name is read, at column 12; a leading zero as in 01 is an
// invalid number; a raw control byte or a 0xFF byte inside a string is refused; and a bare 5 fails
// as the wrong type at column 1.
INSTANTIATE_TEST_SUITE_P(
    Table, ProbeFromText,
    ::testing::Values(
        TextCase{R"({"method":"x","id":42,"extra":[1,{"a":null}]})", ""}, TextCase{R"([42,"x",null])", ""},
        TextCase{" {\"id\":1,\"method\":\"m\"} \n", ""},
        TextCase{"", "EOF while parsing a value at line 1 column 0"},
        TextCase{"  \n ", "EOF while parsing a value at line 2 column 1"},
        TextCase{R"({"id":1})", "missing field `method` at line 1 column 8"},
        TextCase{R"({"id":1,"id":2,"method":"x"})", "duplicate field `id` at line 1 column 12"},
        TextCase{R"([42,"x"])", "invalid length 2, expected struct Probe with 3 elements at line 1 column 8"},
        TextCase{R"([42,"x",null,1])", "trailing characters at line 1 column 14"},
        TextCase{R"([42,"x",null,])", "trailing comma at line 1 column 14"},
        TextCase{R"({"id":-1,"method":"x"})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        TextCase{R"({"id":4294967296,"method":"x"})",
                 "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        TextCase{R"({"id":7.0,"method":"x"})",
                 "invalid type: floating point `7.0`, expected u32 at line 1 column 9"},
        TextCase{R"({"id":"7","method":"x"})", "invalid type: string \"7\", expected u32 at line 1 column 9"},
        TextCase{R"({"id":[1],"method":"x"})", "invalid type: sequence, expected u32 at line 1 column 6"},
        TextCase{R"({"id":1 "method":"x"})", "expected `,` or `}` at line 1 column 9"},
        TextCase{R"({"id" 1})", "expected `:` at line 1 column 7"},
        TextCase{R"({"id":1,)", "EOF while parsing a value at line 1 column 8"},
        TextCase{R"({"id":1,})", "trailing comma at line 1 column 9"},
        TextCase{R"({1:2})", "key must be a string at line 1 column 2"},
        TextCase{R"(5)", "invalid type: integer `5`, expected struct Probe at line 1 column 1"},
        TextCase{R"({"id":1,"method":"a\q"})", "invalid escape at line 1 column 21"},
        TextCase{R"({"id":1,"method":"x","params":tru})", "expected ident at line 1 column 34"},
        TextCase{R"({"id":01})", "invalid number at line 1 column 8"},
        TextCase{R"({"id":1,"method":"x","params":1e999})", "number out of range at line 1 column 35"},
        TextCase{"{\"id\":1,\"method\":\"a\x01\"}",
                 "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 20"},
        TextCase{"{\"id\":1,\"method\":\"\xff\"}", "invalid unicode code point at line 1 column 19"},
        TextCase{R"({"id":1,"method":"\ud800x"})", "unexpected end of hex escape at line 1 column 25"},
        TextCase{R"({"id":1,"method":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 24"},
        TextCase{R"({"id":1,"method":"x"} {})", "trailing characters at line 1 column 23"}));

TEST(TextReader, NestingLimitIs127ForReadValuesButNotForSkippedOnes) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 nested arrays are read and 128 are refused.
    EXPECT_TRUE(parse_value(nested(127)).has_value());
    auto deep = parse_value(nested(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");

    // A value under an unknown field is skipped rather than built, so 5000 levels there pass.
    auto skipped = from_text<Probe>(R"({"id":1,"method":"m","other":)" + nested(5000) + "}");
    EXPECT_TRUE(skipped.has_value()) << skipped.error().to_string();
}

// Each cut text ends inside a value that more text could still complete, such as an open string,
// key, number or array, or \xc3, the first byte of a two-byte UTF-8 character, and is_eof must
// report that.
TEST(TextReader, EndOfInputInsideAValueIsToldApart) {
    for (std::string cut : {R"({"id":1,"method":"abc)", R"({"id":1,"meth)", R"({"id":1,)", R"({"id":-)",
                            "{\"id\":1,\"method\":\"\xc3", R"([1,2)", R"({"id":1 )"}) {
        auto r = parse_value(cut);
        ASSERT_FALSE(r.has_value()) << cut;
        EXPECT_TRUE(r.error().is_eof()) << cut << " -> " << r.error().to_string();
    }
    // E0 80 can begin no character, so no more input would mend it.
    for (std::string bad : {R"({"id":1,]})", R"({"id":x})", "{\"a\":\"\xff\"}", "{\"a\":\"\xe0\x80"}) {
        auto r = parse_value(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_FALSE(r.error().is_eof()) << bad;
    }
}

TEST(TextReader, ValueTreeKeepsNumberKindsSortsKeysAndLastDuplicateWins) {
    auto v = parse_value(
        R"({"b":1,"a":-2,"c":2.5,"d":18446744073709551616,"b":3,"e":-0,"s":"\u00e9\ud83d\ude00"})");
    ASSERT_TRUE(v.has_value());
    // The tree sorts keys, keeps the last of the duplicate b, turns 2^64, too large for an
    // unsigned 64-bit integer, into a float, keeps -0 as the float -0.0, and decodes the escaped
    // surrogate pair into one UTF-8 character.
    EXPECT_EQ(v->dump(), R"({"a":-2,"b":3,"c":2.5,"d":1.8446744073709552e+19,"e":-0.0,"s":"é😀"})");
    // A non-negative integer is stored as unsigned and a negative one as signed.
    EXPECT_EQ((*v)["b"].type(), nlohmann::json::value_t::number_unsigned);
    EXPECT_EQ((*v)["a"].type(), nlohmann::json::value_t::number_integer);
    EXPECT_EQ((*v)["e"].type(), nlohmann::json::value_t::number_float);
}

TEST(ValueReading, ErrorsCarryNoPositionAndDescribeTheFoundValue) {
    struct Case {
        std::string json;
        std::string error;
    };
    std::vector<Case> cases{
        {R"({"id":1})", "missing field `method`"},
        {R"({"id":true,"method":"x"})", "invalid type: boolean `true`, expected u32"},
        {R"({"id":null,"method":"x"})", "invalid type: null, expected u32"},
        {R"({"id":1,"method":{"a":1}})", "invalid type: map, expected a string"},
        {R"([1,"x"])", "invalid length 2, expected struct Probe with 3 elements"},
        {R"([1,"x",null,4])", "invalid length 4, expected fewer elements in array"},
        {R"("x\"y")", "invalid type: string \"x\\\"y\", expected struct Probe"},
        {R"({"id":1e16,"method":"x"})", "invalid type: floating point `1e16`, expected u32"},
    };
    for (const auto& c : cases) {
        auto v = parse_value(c.json);
        ASSERT_TRUE(v.has_value()) << c.json;
        auto r = from_value<Probe>(std::move(*v));
        ASSERT_FALSE(r.has_value()) << c.json;
        EXPECT_EQ(r.error().to_string(), c.error);
        EXPECT_EQ(r.error().line, 0u);
    }
}

// The simple, braced and urn:uuid forms, in any hex case, read to the same UUID, which is written
// back lowercase and hyphenated.
TEST(Uuid, FourFormsReadTheSameAndErrorsNameTheReason) {
    auto expected = parse_uuid("6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58");
    ASSERT_TRUE(expected.has_value());
    for (std::string form : {"6F1C2A9E8D3B5E47A1F02B9C4D7E3A58", "{6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58}",
                             "urn:uuid:6f1c2a9e-8D3B-5e47-a1f0-2b9c4d7e3a58"}) {
        auto u = parse_uuid(form);
        ASSERT_TRUE(u.has_value()) << form;
        EXPECT_EQ(*u, *expected);
    }
    EXPECT_EQ(uuid_to_string(*expected), "6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58");
    struct Case {
        std::string text;
        std::string reason;
    };
    // Character positions in these messages count from 1, so the g that closes a 36-character text
    // is at 36, while groups count from 0. An empty text is judged by the simple format's length,
    // the urn prefix must be lowercase, and {} holds one group.
    std::vector<Case> cases{
        {"", "invalid length: expected length 32 for simple format, found 0"},
        {"6f1c2a9e8d3b", "invalid length: expected length 32 for simple format, found 12"},
        {"6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a5g", "invalid character: found `g` at 36"},
        {"6f1c2a9e-8d3b-5e47-a1f02b9c4d7e3a58", "invalid group count: expected 5, found 4"},
        {"6f1c2a9e8-d3b-5e47-a1f0-2b9c4d7e3a58", "invalid group length in group 0: expected 8, found 9"},
        {"URN:UUID:6f1c2a9e-8d3b-5e47-a1f0-2b9c4d7e3a58", "invalid character: found `U` at 1"},
        {"{}", "invalid group count: expected 5, found 1"},
    };
    for (const auto& c : cases) {
        auto u = parse_uuid(c.text);
        ASSERT_FALSE(u.has_value()) << c.text;
        EXPECT_EQ(u.error().message, "UUID parsing failed: " + c.reason);
    }
}

}  // namespace
}  // namespace json_reader_test
}  // namespace vandrel::json
