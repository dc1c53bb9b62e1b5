/*
 * Checks how reply envelopes from the Nymea daemon are read from JSON and turned into outbound
 * messages. read parses text into a NymeaResponse, and payload_of passes that through
 * nymea_response_into_result and then serialize_outbound_payload. payload_of folds an id error or
 * an unwritable message into a string, so each table row is a single string comparison. Other
 * tests check the id held on both sides of a response, the warning logged for negative ids, exact
 * parse errors with their positions, and reading from an already parsed value tree.
 */
#include "model/nymea_response.hpp"
#include "json/tree_codec.hpp"
#include "log_capture.hpp"
#include "model/outbound.hpp"

#include <gtest/gtest.h>

namespace vandrel::common {
namespace nymea_response_test {
namespace {

// Fixture whose base captures log output; tests built on it read `sink->records()` to check what
// was logged.
class EnvelopeTest : public vandrel::testing::LogCaptureTest {};

// On failure this records a non-fatal error with the text and the parse error, then returns a
// default NymeaResponse so the calling test keeps going. The streamed message is only evaluated
// when the expectation fails, so `r.error()` is reached only when there is no value.
NymeaResponse read(std::string_view text) {
    auto r = json::from_text<NymeaResponse>(text);
    EXPECT_TRUE(r.has_value()) << text << " -> " << r.error().to_string();
    return r.has_value() ? *r : NymeaResponse{};
}

// A refused id becomes "error: " plus the NymeaIdError text, and a message the writer rejects
// becomes "unwritable", so every outcome compares as a string.
std::string payload_of(std::string_view text) {
    auto result = nymea_response_into_result(read(text));
    auto* message = std::get_if<OutboundMessage>(&result);
    if (message == nullptr)
        return "error: " + std::get<NymeaIdError>(result).to_string();
    auto payload = serialize_outbound_payload(*message);
    return payload.has_value() ? *payload : "unwritable";
}

TEST_F(EnvelopeTest, ConversionTable) {
    struct Case {
        const char* envelope;
        const char* payload;
    };
    // A success status keeps params as the Ok value, null when absent, and ignores error. An error
    // or missing status gives Err with the error text, or "Unknown error" when there is none.
    // Unauthorized adds the "Unauthorized access: " prefix even when error is absent. A
    // notification field wins over any status, and unknown keys are skipped. The last row is the
    // five-element array form: its fourth element lands as params, and the object keys come out
    // sorted.
    const Case cases[] = {
        {R"({"id":7,"status":"success","params":{"thingError":"ThingErrorNoError"}})",
         R"({"Nymea":{"id":7,"value":{"Ok":{"thingError":"ThingErrorNoError"}}}})"},
        {R"({"id":7,"status":"success"})", R"({"Nymea":{"id":7,"value":{"Ok":null}}})"},
        {R"({"id":7,"status":"success","params":null,"error":"ignored"})",
         R"({"Nymea":{"id":7,"value":{"Ok":null}}})"},
        {R"({"id":7,"status":"error","error":"Invalid thing id","params":{"a":1}})",
         R"({"Nymea":{"id":7,"value":{"Err":"Invalid thing id"}}})"},
        {R"({"id":7,"status":"error"})", R"({"Nymea":{"id":7,"value":{"Err":"Unknown error"}}})"},
        {R"({"id":7})", R"({"Nymea":{"id":7,"value":{"Err":"Unknown error"}}})"},
        {R"({"id":7,"status":"unauthorized"})",
         R"({"Nymea":{"id":7,"value":{"Err":"Unauthorized access: "}}})"},
        {R"({"id":7,"status":"unauthorized","error":"Not allowed"})",
         R"({"Nymea":{"id":7,"value":{"Err":"Unauthorized access: Not allowed"}}})"},
        {R"({"id":12,"notification":"Integrations.StateChanged","params":{"value":5}})",
         R"({"NymeaNotification":{"id":12,"notification":"Integrations.StateChanged","params":{"value":5}}})"},
        {R"({"id":12,"notification":"Integrations.StateChanged","params":{"value":5},"status":"error","error":"x"})",
         R"({"NymeaNotification":{"id":12,"notification":"Integrations.StateChanged","params":{"value":5}}})"},
        {R"({"id":0,"notification":""})",
         R"({"NymeaNotification":{"id":0,"notification":"","params":null}})"},
        {R"({"id":7,"status":"success","extra":[1,2,{"a":null}]})",
         R"({"Nymea":{"id":7,"value":{"Ok":null}}})"},
        // Replies to the daemon's own ids above 2147483647 are readable.
        {R"({"id":4294967295,"status":"success"})", R"({"Nymea":{"id":4294967295,"value":{"Ok":null}}})"},
        {R"([7,"success",null,{"b":2,"a":1},null])", R"({"Nymea":{"id":7,"value":{"Ok":{"a":1,"b":2}}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_of(c.envelope), c.payload) << c.envelope;
    }
    // None of the rows above logs anything; only a refused negative id does.
    EXPECT_TRUE(sink->records().empty());
}

// The Response keeps the id both as its own field and inside the NymeaResponse payload it wraps.
TEST_F(EnvelopeTest, ResponsePairCarriesTheSameId) {
    auto result = nymea_response_into_result(read(R"({"id":9,"status":"success"})"));
    const auto& response = std::get<OutboundMessage::Response>(std::get<OutboundMessage>(result).value);
    EXPECT_EQ(response.id, NymeaId{9});
    EXPECT_EQ(std::get<outbound::NymeaResponse>(response.payload.value).id, NymeaId{9});
}

// A negative id is not forwarded. The result is a NymeaIdError, and one Warn record is logged
// under the vandrel_common target, quoting the error field as Some(...) with its inner quotes
// escaped.
TEST_F(EnvelopeTest, NegativeIdIsLoggedAndRefused) {
    auto result =
        nymea_response_into_result(read(R"({"id":-1,"status":"error","error":"Failed to parse \"JSON\""})"));
    ASSERT_TRUE(std::holds_alternative<NymeaIdError>(result));
    EXPECT_EQ(std::get<NymeaIdError>(result).to_string(), "Negative response ID: -1");
    ASSERT_EQ(sink->records().size(), 1u);
    EXPECT_EQ(sink->records()[0].level, log::Level::Warn);
    EXPECT_EQ(sink->records()[0].target, "vandrel_common");
    EXPECT_EQ(sink->records()[0].message,
              R"(Skipping Nymea response with negative ID -1: Some("Failed to parse \"JSON\""))");

    // -2147483648 is the lowest id that still reads, and with no error field the log ends in None.
    // The sink keeps the earlier record, so the count is now two.
    nymea_response_into_result(read(R"({"id":-2147483648})"));
    ASSERT_EQ(sink->records().size(), 2u);
    EXPECT_EQ(sink->records()[1].message, "Skipping Nymea response with negative ID -2147483648: None");
}

// The id must be an integer from -2147483648 to 4294967295, so a quoted or floating id is refused
// even when it is whole. Status is case-sensitive, text input refuses duplicate keys, and the
// array form needs exactly five elements. Columns point where reading stopped:
// {"status":"success"} is 20 characters long, so the missing id is reported at column 20, its
// closing brace.
TEST(Envelope, UnreadableEnvelopes) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"status":"success"})", "missing field `id` at line 1 column 20"},
        {R"({"id":"7"})",
         "invalid type: string \"7\", expected an integer from -2147483648 to 4294967295 at line 1 column 9"},
        {R"({"id":7.0})",
         "invalid type: floating point `7.0`, expected an integer from -2147483648 to 4294967295 at line 1 "
         "column 9"},
        {R"({"id":4294967296})",
         "invalid value: integer `4294967296`, expected an integer from -2147483648 to 4294967295 at line 1 "
         "column 16"},
        {R"({"id":-2147483649})",
         "invalid value: integer `-2147483649`, expected an integer from -2147483648 to 4294967295 at line 1 "
         "column 17"},
        {R"({"id":7,"status":"Success"})",
         "unknown variant `Success`, expected one of `success`, `error`, `unauthorized` at line 1 column 26"},
        {R"({"id":7,"status":5})",
         "invalid type: integer `5`, expected variant identifier at line 1 column 18"},
        // The status is one of three texts; the object form that other enumerations take is refused.
        {R"({"id":7,"status":{"success":null}})",
         "invalid type: map, expected variant identifier at line 1 column 17"},
        {R"({"id":7,"status":["success"]})",
         "invalid type: sequence, expected variant identifier at line 1 column 17"},
        {R"({"id":7,"id":8})", "duplicate field `id` at line 1 column 12"},
        {R"({"id":7,"notification":5})", "invalid type: integer `5`, expected a string at line 1 column 24"},
        {R"([7,"success"])",
         "invalid length 2, expected struct NymeaResponse with 5 elements at line 1 column 13"},
        {R"("x")", "invalid type: string \"x\", expected struct NymeaResponse at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<NymeaResponse>(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().to_string(), c.error);
    }
    // json_parse keeps the reader's message after its own prefix. "{" runs out right after the
    // opening brace, at column 1.
    EXPECT_EQ(NymeaIdError::json_parse(json::from_text<NymeaResponse>("{").error()).to_string(),
              "Error parsing the json slice: EOF while parsing an object at line 1 column 1");
}

// A value tree reads differently from text: the duplicate id that text input refuses is not an
// error here, and errors carry no line and column. The object form of status is still refused on
// this path.
TEST(Envelope, ReadFromAValueTreeToo) {
    auto v = json::parse_value(R"({"params":[1],"id":3,"status":"success","id":4})");
    ASSERT_TRUE(v.has_value());
    auto r = json::from_value<NymeaResponse>(std::move(*v));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->id, 4);  // the tree keeps the last duplicate
    EXPECT_EQ(r->status, NymeaResponseStatus::Success);

    auto object_status = json::parse_value(R"({"id":3,"status":{"success":null}})");
    ASSERT_TRUE(object_status.has_value());
    auto refused = json::from_value<NymeaResponse>(std::move(*object_status));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "invalid type: map, expected variant identifier");
}

}  // namespace
}  // namespace nymea_response_test
}  // namespace vandrel::common
