// The peer's answering rules without a socket: reply shapes, params patterns, the order in
// which scripted replies are used, and how messages are cut into pieces.

#include "script.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vandrel::testing {
namespace script_test {
namespace {

using nlohmann::json;

// A parse failure records a non-fatal test failure naming the text, and the test goes on with a
// null value.
json parsed(std::string_view text) {
    auto v = vandrel::json::parse_value(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json();
}

// `expected` is compared as parsed JSON, so key order and spacing in it do not matter; `name`
// becomes the test's suffix.
struct ReplyCase {
    const char* name;
    Reply reply;
    const char* expected;
};

class ReplyShape : public ::testing::TestWithParam<ReplyCase> {};

// Each case answers request 7: `with_id` replaces that id, while `with_id_offset` adds to it, so 7
// + 1000 gives 1007.
TEST_P(ReplyShape, MessageForRequestSeven) {
    const auto& c = GetParam();
    auto message = c.reply.message_for(7);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, parsed(c.expected));
}

// The name generator uses each case's `name`, so names must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(
    ReplyKinds, ReplyShape,
    ::testing::Values(
        ReplyCase{"success", Reply::success(json{{"a", 1}}),
                  R"({"id":7,"status":"success","params":{"a":1}})"},
        ReplyCase{"empty_success", Reply::success(), R"({"id":7,"status":"success","params":{}})"},
        ReplyCase{"success_without_params", Reply::success_without_params(),
                  R"({"id":7,"status":"success"})"},
        ReplyCase{"error", Reply::failure("No such thing"),
                  R"({"id":7,"status":"error","error":"No such thing"})"},
        ReplyCase{"unauthorized", Reply::unauthorized(),
                  R"({"id":7,"status":"unauthorized","error":"Unauthorized"})"},
        ReplyCase{"other_id", Reply::success().with_id(99), R"({"id":99,"status":"success","params":{}})"},
        ReplyCase{"negative_id", Reply::failure("bad").with_id(-1),
                  R"({"id":-1,"status":"error","error":"bad"})"},
        ReplyCase{"id_offset", Reply::success().with_id_offset(1000),
                  R"({"id":1007,"status":"success","params":{}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyShape, NeverHasNoMessage) {
    EXPECT_FALSE(Reply::never().delayed(std::chrono::milliseconds{5}).message_for(1));
}

// Each pattern key must exist with a matching value, recursing into objects; arrays must be equal
// as a whole, so [1] fails against [1,2]; a null value does not stand for a missing key.
TEST(ParamsMatch, ObjectPatternsAreSubsetsAtEveryLevel) {
    json params = parsed(R"({"thingId":"a","inner":{"x":1,"y":[1,2]},"n":3})");
    struct Case {
        const char* pattern;
        bool matches;
    } cases[] = {
        {R"({})", true},
        {R"({"thingId":"a"})", true},
        {R"({"inner":{"x":1}})", true},
        {R"({"inner":{"y":[1,2]},"n":3})", true},
        {R"({"thingId":"b"})", false},
        {R"({"missing":null})", false},
        {R"({"inner":{"y":[1]}})", false},
        {R"({"inner":1})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(params_match(parsed(c.pattern), params), c.matches) << c.pattern;
    }
    EXPECT_FALSE(params_match(json::object(), json())) << "an object pattern needs params";
    EXPECT_TRUE(params_match(json(), json())) << "a null pattern matches absent params";
}

// The fourth field set to true keeps the last reply in use once the earlier ones are spent:
// "first" is used once, then {"n":2} every time after.
TEST(Script, UsesRepliesInOrderAndKeepsTheLast) {
    Script s;
    s.add({"X.Get", std::nullopt, {Reply::failure("first"), Reply::success(json{{"n", 2}})}, true});
    EXPECT_EQ(s.take("X.Get", json())->error_text, "first");
    for (int i = 0; i < 3; ++i) {
        auto r = s.take("X.Get", json());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->params, json({{"n", 2}}));
    }
    EXPECT_FALSE(s.take("X.Other", json()));
}

// With the fourth field false, the rule is used up after its single reply and the next rule for
// the method answers from then on.
TEST(Script, RuleThatRunsDryPassesOnToTheNextRule) {
    Script s;
    s.add({"X.Get", std::nullopt, {Reply::failure("once")}, false});
    s.add({"X.Get", std::nullopt, {Reply::unauthorized()}, true});
    EXPECT_EQ(s.take("X.Get", json())->kind, Reply::Kind::Error);
    EXPECT_EQ(s.take("X.Get", json())->kind, Reply::Kind::Unauthorized);
    EXPECT_EQ(s.take("X.Get", json())->kind, Reply::Kind::Unauthorized);
}

// Rules are tried in the order they were added. The extra key "more" still matches the subset
// pattern, and null params match no object pattern, so they fall through to the rule without one.
TEST(Script, PatternSelectsTheRule) {
    Script s;
    s.add({"X.Get", parsed(R"({"thingId":"b"})"), {Reply::failure("b")}, true});
    s.add({"X.Get", std::nullopt, {Reply::failure("any")}, true});
    EXPECT_EQ(s.take("X.Get", parsed(R"({"thingId":"a"})"))->error_text, "any");
    EXPECT_EQ(s.take("X.Get", parsed(R"({"thingId":"b","more":1})"))->error_text, "b");
    EXPECT_EQ(s.take("X.Get", json())->error_text, "any");
}

TEST(WireText, CompactSortedAndLineFeedOnRequest) {
    json m = parsed(R"({"status":"success","id":3,"params":{"b":1,"a":[true,null]}})");
    EXPECT_EQ(wire_text(m), "{\"id\":3,\"params\":{\"a\":[true,null],\"b\":1},\"status\":\"success\"}\n");
    EXPECT_EQ(wire_text(m, false).back(), '}');
    // Both sides are parsed, so the check rests on values rather than on how 1.5 is printed.
    EXPECT_EQ(parsed(wire_text(notification_message(-4, "N.X", json{{"v", 1.5}}))),
              parsed(R"({"id":-4,"notification":"N.X","params":{"v":1.5}})"));
}

// Sizes are used in turn, the last repeating, and the final piece takes what is left: {1,2} on ten
// characters gives 1,2,2,2,2 and then the remaining 1. A size of zero gives one-character pieces;
// no sizes, or one past the end, gives the whole text.
TEST(SplitText, PiecesJoinToTheTextAndTheLastSizeRepeats) {
    std::string text = "0123456789";
    struct Case {
        std::vector<std::size_t> sizes;
        std::vector<std::size_t> expected;
    } cases[] = {
        {{1, 2}, {1, 2, 2, 2, 2, 1}},
        {{4}, {4, 4, 2}},
        {{0}, std::vector<std::size_t>(10, 1)},
        {{100}, {10}},
        {{}, {10}},
    };
    for (const auto& c : cases) {
        auto pieces = split_text(text, c.sizes);
        std::vector<std::size_t> sizes;
        for (const auto& p : pieces) {
            sizes.push_back(p.size());
        }
        EXPECT_EQ(sizes, c.expected);
        // Joining the pieces back into the text shows that no character was dropped or repeated.
        EXPECT_EQ(std::accumulate(pieces.begin(), pieces.end(), std::string()), text);
    }
}

TEST(HelloConfig, RoundTripsThroughItsParams) {
    HelloConfig h;
    h.uuid = "0f9c6f41-4a3e-4bb1-9a55-7e0b2f0c1d22";
    h.initial_setup_required = true;
    h.authenticated = false;
    h.username = "installer";
    h.experiences = json::array();
    json p = h.to_params();
    // The protocol version key contains a space, and the camel-case spelling must not be written
    // as well.
    EXPECT_EQ(p["protocol version"], "8.3");
    EXPECT_FALSE(p.contains("protocolVersion"));
    EXPECT_EQ(HelloConfig::from_params(p).to_params(), p);
    // A default config writes neither key, so both are optional fields left unset.
    json bare = HelloConfig{}.to_params();
    EXPECT_FALSE(bare.contains("authenticated"));
    EXPECT_FALSE(bare.contains("username"));
}

}  // namespace
}  // namespace script_test
}  // namespace vandrel::testing
