/*
 * Checks that StreamFramer cuts a byte stream from nymead into JSON values however the bytes are
 * chunked, and turns each value into either a parsed message or an error item in a Batch. Each
 * test passes chunks to feed, which fills a Batch and returns false once the unfinished bytes it
 * holds outgrow the bound given to the constructor; pending_bytes reports what is still held.
 * describe reduces each item to a short string so whole streams can be compared at once. Further
 * tests cover nesting depth, the log records written for bad values and for nymead's own parse
 * complaints, and the byte bound.
 */
#include "client/stream_framer.hpp"
#include "log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::nymea {
namespace framing_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// 1 << 20 is 1048576 bytes, far above any stream here, so only the tests that build their own
// small bound ever see feed return false.
constexpr std::size_t kLargeBound = 1 << 20;

// A message as "id" (with ":name" for a notification), an error item as "error: <text>".
std::string describe(const ParseResult& item) {
    if (const auto* message = std::get_if<common::NymeaResponse>(&item)) {
        return std::to_string(message->id) + (message->notification ? ":" + *message->notification : "");
    }
    return "error: " + std::get<common::NymeaIdError>(item).to_string();
}

// Feeds the chunks in order with a fresh Batch per chunk and expects every feed to stay within the
// bound; items are collected across chunks in delivery order.
std::vector<std::string> feed_all(StreamFramer& framer, const std::vector<std::string>& chunks) {
    std::vector<std::string> seen;
    for (const auto& chunk : chunks) {
        Batch batch;
        EXPECT_TRUE(framer.feed(chunk, batch));
        for (const auto& item : batch) {
            seen.push_back(describe(item));
        }
    }
    return seen;
}

// A new framer on each call means no bytes carry over between cases; every value in these streams
// has ended after the last chunk, so nothing may remain pending.
std::vector<std::string> frame(const std::vector<std::string>& chunks) {
    StreamFramer framer(kLargeBound);
    auto seen = feed_all(framer, chunks);
    EXPECT_EQ(framer.pending_bytes(), 0u);
    return seen;
}

// Braces, brackets, quotes and backslashes inside strings, the positional form, whitespace of every kind and
// values that follow each other directly.
const std::string kStream =
    "{\"id\":1,\"status\":\"success\",\"params\":{\"a\":\"}{\\\"][\\\\\",\"b\":[]}}\n"
    "{\"id\":2,\"notification\":\"Integrations.StateChanged\",\"params\":[1,[2,{\"c\":null}]]}  "
    "[3,\"success\",null,null,null]\r\n\t{\"id\":4}{\"id\":5,\"error\":\"\\\\\"}";
// Five messages: the positional array form yields id 3, and only the second value names a
// notification.
const std::vector<std::string> kStreamMessages{"1", "2:Integrations.StateChanged", "3", "4", "5"};

TEST(StreamFramer, ReadsTheWholeStreamInOneChunk) {
    EXPECT_THAT(frame({kStream}), ElementsAreArray(kStreamMessages));
}

// The outer loop tries every cut, including an empty first or last chunk; the inner loop adds a
// second cut every 7 bytes from the first, which keeps the three-chunk cases to about a seventh of
// all pairs of cuts.
TEST(StreamFramer, EverySplitIntoTwoOrThreeChunksGivesTheSameMessages) {
    for (std::size_t first = 0; first <= kStream.size(); ++first) {
        ASSERT_THAT(frame({kStream.substr(0, first), kStream.substr(first)}),
                    ElementsAreArray(kStreamMessages))
            << "split at " << first;
        for (std::size_t second = first; second <= kStream.size(); second += 7) {
            ASSERT_THAT(frame({kStream.substr(0, first), kStream.substr(first, second - first),
                               kStream.substr(second)}),
                        ElementsAreArray(kStreamMessages))
                << "split at " << first << " and " << second;
        }
    }
}

// Fed one byte at a time, a message must come out in the same feed call as its closing brace or
// bracket, not later when whitespace or the next value arrives; exactly five feeds may yield
// anything.
TEST(StreamFramer, ByteByByteDeliversEachMessageWithTheByteThatEndsIt) {
    StreamFramer framer(kLargeBound);
    std::vector<std::size_t> completed_at;
    for (std::size_t i = 0; i < kStream.size(); ++i) {
        Batch batch;
        ASSERT_TRUE(framer.feed(kStream.substr(i, 1), batch));
        if (!batch.empty()) {
            completed_at.push_back(i);
        }
    }
    ASSERT_EQ(completed_at.size(), kStreamMessages.size());
    for (auto end : completed_at) {
        EXPECT_TRUE(kStream[end] == '}' || kStream[end] == ']') << end;
    }
}

TEST(StreamFramer, AnIncompleteValueIsHeldUntilItsEnd) {
    StreamFramer framer(kLargeBound);
    // The second chunk ends inside a string whose text is a lone closing brace, so that brace must
    // not close the object and message 8 stays pending.
    EXPECT_THAT(feed_all(framer, {"{\"id\":7}{\"id\":", "8,\"params\":{\"x\":\"}"}), ElementsAre("7"));
    EXPECT_GT(framer.pending_bytes(), 0u);
    // The closing quote and two braces end the string, the params object and the message, in that
    // order.
    EXPECT_THAT(feed_all(framer, {"\"}}"}), ElementsAre("8"));
    EXPECT_EQ(framer.pending_bytes(), 0u);
}

TEST(StreamFramer, WhitespaceAloneGivesNothing) {
    EXPECT_TRUE(frame({" \n\r\t", "\n"}).empty());
}

// One case of the parameterised test: name becomes the test name, and expected holds prefixes of
// the described items, so "error: " alone accepts any error text.
struct BadInput {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;
};

class StreamFramerBadInput : public ::testing::TestWithParam<BadInput> {};

// A bad value becomes one error item and the valid messages after it are still delivered.
TEST_P(StreamFramerBadInput, KeepsTheMessagesAroundTheBadValue) {
    const auto& input = GetParam();
    const auto seen = frame({input.stream});
    ASSERT_EQ(seen.size(), input.expected.size()) << ::testing::PrintToString(seen);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_THAT(seen[i], StartsWith(input.expected[i]));
    }
}

// The stray } after message 1 yields one error item. A value that parses as JSON but fails the
// message shape (an id of the wrong type, a missing or duplicate id, an id of 4294967296, a
// two-element array) replaces its own message with one error, and the next message is still kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamFramerBadInput,
    ::testing::Values(
        BadInput{"GarbageWord",
                 R"({"id":1}garbage{"id":2})",
                 {"1", "error: Error parsing the json slice: expected value at line 1 column 1", "2"}},
        BadInput{"Number",
                 R"({"id":1} 42 {"id":2})",
                 {"1", "error: Error parsing the json slice: invalid type", "2"}},
        BadInput{"TopLevelString",
                 R"({"id":1}"t{e}xt"{"id":2})",
                 {"1", "error: Error parsing the json slice: invalid type: string", "2"}},
        BadInput{"StrayClosingBrace", R"({"id":1}}{"id":2})", {"1", "error: ", "2"}},
        BadInput{"IdOfWrongType",
                 R"({"id":"x"}{"id":2})",
                 {"error: Error parsing the json slice: invalid type", "2"}},
        BadInput{"MissingId",
                 R"({"status":"success"} {"id":2})",
                 {"error: Error parsing the json slice: missing field `id`", "2"}},
        BadInput{"DuplicateKey",
                 R"({"id":1,"id":2}{"id":3})",
                 {"error: Error parsing the json slice: duplicate field `id`", "3"}},
        BadInput{"BadSyntaxInside", R"({"id":1,"params":[1,,2]}{"id":3})", {"error: ", "3"}},
        BadInput{"IdBeyondRange", R"({"id":4294967296}{"id":3})", {"error: ", "3"}},
        BadInput{
            "ShortArrayForm",
            R"([1,"success"] {"id":3})",
            {"error: Error parsing the json slice: invalid length 2, expected struct NymeaResponse with 5 "
             "elements",
             "3"}}),
    [](const auto& info) { return info.param.name; });

// Builds a message whose params is levels nested empty arrays, e.g. levels 2 gives
// {"id":1,"params":[[]]}.
std::string nested_params(int levels) {
    return "{\"id\":1,\"params\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(StreamFramer, AcceptsHundredTwentySevenLevelsAndRefusesOneMore) {
    // The message itself is the first level.
    EXPECT_THAT(frame({nested_params(126), "{\"id\":2}"}), ElementsAre("1", "2"));
    // 127 arrays inside the message object make 128 levels, one more than is accepted, and the
    // error item still leaves message 2 intact.
    EXPECT_THAT(frame({nested_params(127), "{\"id\":2}"}),
                ElementsAre(HasSubstr("recursion limit exceeded"), "2"));
    // Far deeper nesting costs no recursion in the framer.
    EXPECT_THAT(frame({nested_params(100000), "{\"id\":2}"}), ElementsAre(StartsWith("error: "), "2"));
}

// nymead answers a request it cannot parse with id -1. Such a value, although not valid JSON here
// because of the x, is logged at error level in nymead's own wording and gives no batch item, so
// only message 2 comes out.
TEST(StreamFramer, NymeadsOwnParseComplaintIsOnlyLogged) {
    vandrel::testing::LogCapture log;
    EXPECT_THAT(frame({R"({"id":-1,"status":"error","error":"bad" x}{"id":2})"}), ElementsAre("2"));
    EXPECT_TRUE(
        log->has(log::Level::Error,
                 "Nymea was unable to parse the JSON data. Returning an error response with id -1: "));
    EXPECT_FALSE(log->has(log::Level::Error, "Error parsing the json slice"));

    // Also when the complaint stands beyond the part of the value that is logged.
    const std::string padded = R"({"pad":")" + std::string(70000, 'p') + R"(","id":-1,"status":"error" x})";
    EXPECT_THAT(frame({padded, R"({"id":3})"}), ElementsAre("3"));
    EXPECT_FALSE(log->has(log::Level::Error, "Error parsing the json slice"));
}

TEST(StreamFramer, LogsABadValueWithItsBytesAndText) {
    vandrel::testing::LogCapture log;
    // The two bytes between the messages form one bad value. It is logged once under the
    // vandrel_common target, first as its byte values (120 for x, 255 for the 0xff byte) and then
    // as text in which the invalid byte becomes the UTF-8 replacement character.
    EXPECT_THAT(frame({"{\"id\":1}x\xff{\"id\":2}"}), ElementsAre("1", StartsWith("error: "), "2"));
    const auto records = log->matching(log::Level::Error, "Error parsing the json slice: ");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "vandrel_common");
    EXPECT_THAT(records[0].message, HasSubstr(" - Buffer: [120,255] - x\xEF\xBF\xBD"));
}

// A 220-byte message is fed 10 bytes at a time against a bound of 100: feed must turn false at
// some chunk, and no partial message or error item is ever emitted.
TEST(StreamFramer, RefusesAValueThatOutgrowsTheBound) {
    StreamFramer framer(100);
    const std::string large = "{\"id\":1,\"params\":\"" + std::string(200, 'a') + "\"}";
    bool within = true;
    for (std::size_t i = 0; i < large.size() && within; i += 10) {
        Batch batch;
        within = framer.feed(large.substr(i, 10), batch);
        EXPECT_TRUE(batch.empty());
    }
    EXPECT_FALSE(within);
}

// Each message is 37 bytes for a one-digit id and 38 for two digits, and chunks are 37 bytes. A
// finished message leaves the buffer as soon as it ends, so the held tail plus one chunk stays
// below the bound of 100.
TEST(StreamFramer, ManySmallMessagesStayWithinTheBound) {
    StreamFramer framer(100);
    std::string stream;
    for (int i = 0; i < 50; ++i) {
        stream += "{\"id\":" + std::to_string(i) + ",\"params\":{\"v\":\"0123456789\"}}\n";
    }
    std::size_t delivered = 0;
    for (std::size_t i = 0; i < stream.size(); i += 37) {
        Batch batch;
        ASSERT_TRUE(framer.feed(stream.substr(i, 37), batch));
        delivered += batch.size();
    }
    EXPECT_EQ(delivered, 50u);
}

// Bytes that never start a valid value are held as well: 60 of them fit a bound of 64, 70 do not,
// and the refused feed emits no error item for the run.
TEST(StreamFramer, AGarbageRunLongerThanTheBoundIsRefused) {
    StreamFramer framer(64);
    Batch batch;
    EXPECT_TRUE(framer.feed(std::string(60, 'x'), batch));
    EXPECT_FALSE(framer.feed(std::string(10, 'x'), batch));
    EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace framing_test
}  // namespace vandrel::nymea
