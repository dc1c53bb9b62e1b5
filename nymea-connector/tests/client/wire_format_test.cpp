/*
 * Checks the text forms the client writes and prints. request_line turns a FullRpcRequest into the
 * single JSON line sent to nymead, and new_rpc_request checks params before a request is built.
 * The to_string and debug forms of requests, replies and NymeaClientError are compared with exact
 * expected strings, and each parameterised suite names its cases after their name field.
 */
#include "client/wire_format.hpp"
#include "client/errors.hpp"
#include "client/request.hpp"

#include <boost/asio/error.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vandrel::nymea {
namespace wire_format_test {
namespace {

using nlohmann::json;

struct LineCase {
    const char* name;
    FullRpcRequest request;
    std::string line;
};

class RequestLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(RequestLine, IsOneCompactObjectWithItsKeysInOrderAndOneLineFeed) {
    auto line = request_line(GetParam().request);
    ASSERT_TRUE(line) << line.error().to_string();
    EXPECT_EQ(*line, GetParam().line);
}

// Keys come out as id, method, params, token; params is left out when absent but written as null
// when it is a JSON null. Keys inside params are sorted, 1e16 keeps its exponent form, strings are
// escaped, the id 4294967295 is written in full, and each line ends in one line feed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestLine,
    ::testing::Values(
        LineCase{"Hello",
                 {1, "JSONRPC.Hello", json{{"locale", "de_DE"}}, std::nullopt},
                 "{\"id\":1,\"method\":\"JSONRPC.Hello\",\"params\":{\"locale\":\"de_DE\"}}\n"},
        LineCase{"NoParams",
                 {4294967295u, "Hems.GetCloudConfiguration", std::nullopt, std::nullopt},
                 "{\"id\":4294967295,\"method\":\"Hems.GetCloudConfiguration\"}\n"},
        LineCase{"NullParams",
                 {2, "X", json(nullptr), std::nullopt},
                 "{\"id\":2,\"method\":\"X\",\"params\":null}\n"},
        LineCase{"ParamsKeysSortedAndNumbersKept",
                 {3, "M", json{{"z", 1e16}, {"a", json::array({-1, 0.5, "q\"\n"})}}, std::nullopt},
                 "{\"id\":3,\"method\":\"M\",\"params\":{\"a\":[-1,0.5,\"q\\\"\\n\"],\"z\":1e16}}\n"},
        LineCase{"TokenLast",
                 {5, "M", json::object(), std::string("t")},
                 "{\"id\":5,\"method\":\"M\",\"params\":{},\"token\":\"t\"}\n"},
        LineCase{"EscapedMethod",
                 {6, "a\"b\\c", std::nullopt, std::nullopt},
                 "{\"id\":6,\"method\":\"a\\\"b\\\\c\"}\n"}),
    [](const auto& info) { return info.param.name; });

TEST(RequestLine, DebugFormNamesEveryField) {
    EXPECT_EQ(debug(FullRpcRequest{1, "JSONRPC.Hello", json{{"locale", "de_DE"}}, std::nullopt}),
              "FullRpcRequest { id: 1, method: \"JSONRPC.Hello\", params: Some(Object {\"locale\": "
              "String(\"de_DE\")}), token: None }");
}

// Only a JSON object or absent params make a request. Null, a boolean, a number, a string and an
// array are each refused, and the error text ends with the method, a colon and the refused value
// dumped as JSON.
TEST(NewRpcRequest, TakesAnObjectOrNothingAndRefusesEveryOtherValue) {
    auto with_object = new_rpc_request("Integrations.GetThings", json::object());
    ASSERT_TRUE(with_object);
    EXPECT_EQ(*with_object, (RpcRequest{std::nullopt, "Integrations.GetThings", json::object()}));
    EXPECT_TRUE(new_rpc_request("Integrations.GetThings", std::nullopt));

    for (const auto& params : {json(nullptr), json(true), json(1), json("x"), json::array({1})}) {
        auto refused = new_rpc_request("Integrations.GetThings", params);
        ASSERT_FALSE(refused) << params.dump();
        EXPECT_EQ(NymeaClientError::invalid_request(refused.error()).to_string(),
                  "Invalid Request: Invalid RPC Request parameters (not a string->value map): "
                  "Integrations.GetThings:" +
                      params.dump());
    }
}

TEST(RpcRequestDebug, ShowsAbsentFieldsAsNone) {
    EXPECT_EQ(debug(RpcRequest{std::nullopt, "JSONRPC.Hello", std::nullopt}),
              "RpcRequest { id: None, method: \"JSONRPC.Hello\", params: None }");
}

// The error text holds quotes, so both forms must escape them inside the nested response form.
common::NymeaResponse error_reply() {
    common::NymeaResponse reply;
    reply.id = 5;
    reply.status = common::NymeaResponseStatus::Error;
    reply.error = "E \"quoted\"";
    return reply;
}

// display is the expected to_string text and debug the expected debug text of the same error.
struct ErrorCase {
    const char* name;
    NymeaClientError error;
    std::string display;
    std::string debug;
};

class ClientErrorForms : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ClientErrorForms, DisplayAndDebug) {
    EXPECT_EQ(GetParam().error.to_string(), GetParam().display);
    EXPECT_EQ(GetParam().error.debug(), GetParam().debug);
}

// Each variant prints a readable message through to_string and a structural form through debug. A
// JSON error made without a position shows line and column as 0, and an I/O error made from text
// appears as Custom in its debug form.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientErrorForms,
    ::testing::Values(
        ErrorCase{"Timeout", NymeaClientError::timeout(), "Writing/Reading with Nyeam Timeout", "Timeout"},
        ErrorCase{"Disconnected", NymeaClientError::disconnected(), "Request failed: nymea disconnected",
                  "Disconnected"},
        ErrorCase{
            "Response", NymeaClientError::response(error_reply()),
            "Response Error: NymeaResponse { id: 5, status: Some(Error), notification: None, params: None, "
            "error: Some(\"E \\\"quoted\\\"\") }",
            "Response(NymeaResponse { id: 5, status: Some(Error), notification: None, params: None, error: "
            "Some(\"E \\\"quoted\\\"\") })"},
        ErrorCase{"JsonWithoutPosition",
                  NymeaClientError::json_error(vandrel::json::missing_field("thingError")),
                  "vandrel-json JSON Error: missing field `thingError`",
                  "JsonError(Error(\"missing field `thingError`\", line: 0, column: 0))"},
        ErrorCase{"QueueSend", NymeaClientError::queue_send_error("sending on a closed channel"),
                  "write queue sending issue, all receivers are dropped: sending on a closed channel",
                  "QueueSendError(\"sending on a closed channel\")"},
        ErrorCase{"Other", NymeaClientError::other("x"), "Other Error: x", "Other(\"x\")"},
        ErrorCase{
            "InvalidParams",
            NymeaClientError::invalid_request(InvalidRequestError::invalid_params("M", json::array({1}))),
            "Invalid Request: Invalid RPC Request parameters (not a string->value map): M:[1]",
            "InvalidRequest(InvalidParams(\"M\", Array [Number(1)]))"},
        ErrorCase{"IoText", NymeaClientError::io(std::string("invalid port value")),
                  "IO Error: invalid port value", "Io(Custom { message: \"invalid port value\" })"}),
    [](const auto& info) { return info.param.name; });

// Only the end of the text is fixed; whatever comes before "channel sending issue" is not checked.
TEST(ClientErrorForms, SendErrorNamesTheClosedChannel) {
    EXPECT_THAT(NymeaClientError::send_error().to_string(),
                ::testing::EndsWith("channel sending issue, all receivers are dropped: channel closed"));
}

// The connection's log prints an I/O error's own text, whether it came with a system error code or not.
TEST(ClientErrorForms, IoTextIsTheTextWithoutItsPrefix) {
    const auto refused = make_error_code(boost::asio::error::connection_refused);
    EXPECT_EQ(NymeaClientError::io(refused).io_text(), refused.message());
    EXPECT_EQ(NymeaClientError::io(std::string("connection timed out")).io_text(), "connection timed out");
    // A variant that is not an I/O error gives an empty text.
    EXPECT_EQ(NymeaClientError::other("x").io_text(), "");
}

// reply_debug wraps the response's debug form in Nymea(...), and reply_receive_debug adds Ok(...)
// around a received reply or prints Err(...) when the channel was closed.
TEST(NymeaReplyForms, WrapTheResponse) {
    common::NymeaResponse reply;
    reply.id = 3;
    reply.status = common::NymeaResponseStatus::Success;
    reply.params = json{{"locale", "de_DE"}};
    const std::string response_form =
        "NymeaResponse { id: 3, status: Some(Success), notification: None, params: Some(Object {\"locale\": "
        "String(\"de_DE\")}), error: None }";
    EXPECT_EQ(reply_debug(reply), "Nymea(" + response_form + ")");
    EXPECT_EQ(reply_receive_debug(async::oneshot::ReceiveResult<NymeaReply>(reply)),
              "Ok(Nymea(" + response_form + "))");
    EXPECT_THAT(reply_receive_debug(async::oneshot::ReceiveResult<NymeaReply>(async::ChannelError::Closed)),
                ::testing::StartsWith("Err("));
}

}  // namespace
}  // namespace wire_format_test
}  // namespace vandrel::nymea
