// The enrollment API's replies as the call reads them: the success record's reading rules, every status with
// its error text and log record, and failure bodies in their charsets.

#include "enrollment/api/reply.hpp"
#include "enrollment/errors.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vandrel::daemon::enrollment {
namespace enrollment_reply_test {
namespace {

constexpr std::string_view kApiTarget = "vandrel_connector::enrollment::api";

HttpReply reply(std::uint16_t status, std::string body, std::string content_type = "application/json") {
    return {status, std::move(content_type), std::move(body)};
}

// "ok {gateway} {port} {password} {topics}", or the error's text.
std::string outcome(const HttpReply& r) {
    auto record = read_enroll_reply(r);
    if (!record) {
        return record.error().to_string();
    }
    return "ok " + record->gateway_uuid + " " + std::to_string(record->port) + " " +
           record->password.value_or("-") + " " +
           std::to_string(record->publish_topics.size() + record->subscribe_topics.size());
}

const std::string kHead = R"("gateway_uuid":"gw","mqtt_broker":"broker.example.net:8883","port":8883,)"
                          R"("protocol_version":"5","username":"user",)";

TEST(EnrollReply, SuccessBodiesAndTheirReadingRules) {
    const std::string parse = "Failed to parse response: error decoding response body: ";
    const std::string lost =
        "Enrollment returned null password (credentials may have been previously created but lost, admin "
        "must "
        "regenerate)";
    const std::vector<std::pair<HttpReply, std::string>> cases{
        {reply(200,
               "{" + kHead +
                   R"("password":"pw","client_id":"c","publish_topics":["a"],"subscribe_topics":["b"]})"),
         "ok gw 8883 pw 2"},
        {reply(201, "{" + kHead + R"("password":"","client_id":"c"})"), "ok gw 8883  0"},
        {reply(200, " {" + kHead + R"("password":"pw","client_id":"c","extra":{"x":[1]}} )"),
         "ok gw 8883 pw 0"},
        {reply(204, ""), parse + "EOF while parsing a value at line 1 column 0"},
        {reply(200, "{" + kHead + R"("password":null,"client_id":"c"})"), lost},
        {reply(200, "{" + kHead + R"("client_id":"c"})"), lost},
        {reply(200, "{" + kHead + R"("password":"pw","client_id":"c","publish_topics":null})"),
         parse + "invalid type: null, expected a sequence at line 1 column 167"},
        {reply(200, R"({"gateway_uuid":"gw","mqtt_broker":"b","port":"8883"})"),
         parse + "invalid type: string \"8883\", expected u16 at line 1 column 52"},
        {reply(200, R"({"gateway_uuid":"gw","mqtt_broker":"b","port":70000})"),
         parse + "invalid value: integer `70000`, expected u16 at line 1 column 51"},
        {reply(200, R"({"gateway_uuid":"gw","mqtt_broker":"b","port":-1})"),
         parse + "invalid value: integer `-1`, expected u16 at line 1 column 48"},
        {reply(200, R"({"gateway_uuid":"gw","mqtt_broker":"b","port":1,"protocol_version":5})"),
         parse + "invalid type: integer `5`, expected a string at line 1 column 68"},
        {reply(200, R"({"gateway_uuid":"gw","gateway_uuid":"gw"})"),
         parse + "duplicate field `gateway_uuid` at line 1 column 35"},
        {reply(200, R"({"gateway_uuid":"gw","port":1})"),
         parse + "missing field `mqtt_broker` at line 1 column 30"},
        {reply(200, R"(["gw","b",8883,"5","user","pw","c"])"), "ok gw 8883 pw 0"},
        {reply(200, R"(["gw","b",8883,"5","user","pw","c",["t"]])"), "ok gw 8883 pw 1"},
        {reply(200, R"(["gw","b",8883,"5","user","pw"])"),
         parse + "invalid length 6, expected struct EnrollResponse with 9 elements at line 1 column 31"},
        {reply(200, "{" + kHead + R"("password":"pw","client_id":"c"} x)"),
         parse + "trailing characters at line 1 column 148"},
    };
    for (const auto& [r, expected] : cases) {
        EXPECT_EQ(outcome(r), expected) << *r.body;
    }
}

class EnrollReplyStatus : public vandrel::testing::LogCaptureTest {};

struct StatusCase {
    std::uint16_t status;
    std::string body;
    std::string error;
    std::string logged_status;
};

TEST_F(EnrollReplyStatus, EveryFailingStatusLogsItsBodyAndMapsToItsError) {
    const std::vector<StatusCase> cases{
        {400, "hems_server_uuid is required",
         "Bad request - check request body and parameters (400): hems_server_uuid is required",
         "400 Bad Request"},
        {401, "token expired", "Unauthorized - JWT may be invalid or expired (401)", "401 Unauthorized"},
        {404, "no such device", "Device not found in Mender (404)", "404 Not Found"},
        {409, "mismatch", "UUID mismatch in Mender inventory (409)", "409 Conflict"},
        {403, "", "HTTP status 403: ", "403 Forbidden"},
        {500, "", "HTTP status 500: ", "500 Internal Server Error"},
        {302, "elsewhere", "HTTP status 302: elsewhere", "302 Found"},
        {599, "odd", "HTTP status 599: odd", "599 <unknown status code>"},
    };
    for (const auto& c : cases) {
        auto result = read_enroll_reply(reply(c.status, c.body, "text/plain"));
        ASSERT_FALSE(result) << c.status;
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_TRUE(sink->contains("Enrollment failed with status " + c.logged_status + ": " + c.body))
            << c.status;
        EXPECT_TRUE(sink->contains("Enrollment response status: " + c.logged_status)) << c.status;
    }
    EXPECT_FALSE(
        sink->contains("Enrollment successful: gateway_uuid=gw, broker=broker.example.net:8883:8883"));
}

TEST_F(EnrollReplyStatus, SuccessIsLoggedWithoutTheCredentials) {
    auto result = read_enroll_reply(reply(200, "{" + kHead + R"("password":"s3cret","client_id":"c"})"));
    ASSERT_TRUE(result);
    EXPECT_EQ(sink->messages(kApiTarget),
              (std::vector<std::string>{
                  "Enrollment response status: 200 OK",
                  "Enrollment successful: gateway_uuid=gw, broker=broker.example.net:8883:8883"}));
    for (const auto& line : sink->lines()) {
        EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("user"), std::string::npos) << line.message;
    }
}

TEST_F(EnrollReplyStatus, FailureBodiesAreDecodedByTheirCharset) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"caf\xc3\xa9", "text/plain; charset=utf-8", "caf\xc3\xa9"},
        {"caf\xe9 \x80", "text/plain; charset=ISO-8859-1", "caf\xc3\xa9 \xe2\x82\xac"},
        {"caf\xe9", "text/plain", "caf\xef\xbf\xbd"},
        {"caf\xe9", "text/plain; charset=\"koi8-unknown\"", "caf\xef\xbf\xbd"},
        {std::string("o\0k\0", 4), "text/plain; charset=utf-16le", "ok"},
        {std::string("\0o\0k", 4), "text/plain;charset=UTF-16BE", "ok"},
    };
    for (const auto& [body, content_type, text] : cases) {
        auto result = read_enroll_reply(reply(400, body, content_type));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), text) << content_type;
    }
}

TEST_F(EnrollReplyStatus, AnUnreadableBodyKeepsTheStatusVariant) {
    HttpReply broken{404, "text/plain", HttpClientError{HttpClientError::Kind::Body, "connection reset", {}}};
    auto result = read_enroll_reply(broken);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), EnrollApiError::Kind::DeviceNotFound);
    EXPECT_TRUE(sink->contains("Enrollment failed with status 404 Not Found: Unknown error"));

    HttpReply broken_success{200, "application/json",
                             HttpClientError{HttpClientError::Kind::Body, "connection reset", {}}};
    auto parse = read_enroll_reply(broken_success);
    ASSERT_FALSE(parse);
    EXPECT_EQ(parse.error().to_string(), "Failed to parse response: connection reset");
}

// A failure body may be a whole web page: neither the log nor the error text carries more than 4 KiB of it.
TEST_F(EnrollReplyStatus, LongFailureBodiesAreCutInTheLogAndTheError) {
    const std::string page(100 * 1024, 'x');
    auto result = read_enroll_reply(reply(400, page, "text/html"));
    ASSERT_FALSE(result);
    EXPECT_LT(result.error().to_string().size(), kFailureTextLimit + 200);
    for (const auto& line : sink->lines()) {
        EXPECT_LT(line.message.size(), kFailureTextLimit + 200);
    }
    EXPECT_TRUE(sink->contains("Enrollment failed with status 400 Bad Request: " +
                               std::string(kFailureTextLimit, 'x') + "... (cut after 4096 bytes)"));
}

TEST(EnrollRequestBody, IsCompactWithTheStringEscapes) {
    EXPECT_EQ(enroll_request_body("2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"),
              R"({"hems_server_uuid":"2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d"})");
    EXPECT_EQ(enroll_request_body("2b8a8c1e-1d3f-4b6a-9e2d-7c5b4a3f2e1d").size(), 59U);
    EXPECT_EQ(enroll_request_body("a\"b\\c\n\x01\xc3\xa9"),
              "{\"hems_server_uuid\":\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"}");
}

TEST(EnrollErrors, NestedTextsAndDebugForms) {
    EXPECT_EQ(EnrollmentError(EnrollApiError::of(EnrollApiError::Kind::Unauthorized)).to_string(),
              "API error: Unauthorized - JWT may be invalid or expired (401)");
    EXPECT_EQ(EnrollmentError(EnrollApiError::http_error(403, "no")).debug(),
              "Api(HttpError { status: 403, message: \"no\" })");
    EXPECT_EQ(EnrollmentError(JwtError::decode_error("JWT does not have 3 parts")).debug(),
              "Jwt(DecodeError(\"JWT does not have 3 parts\"))");
    EXPECT_EQ(EnrollmentError(JwtError::dbus_connection("[org.freedesktop.DBus.Error.FileNotFound] gone"))
                  .to_string(),
              "JWT error: DBus connection failed: [org.freedesktop.DBus.Error.FileNotFound] gone");
    EXPECT_EQ(DeviceInfoError::parse_error("mender_conf_derivation", "m").debug(),
              "ParseError { path: \"mender_conf_derivation\", message: \"m\" }");
    EXPECT_EQ(EnrollmentError::config("x").to_string(), "Configuration error: x");
    EXPECT_EQ(
        EnrollmentError::write_error(std::make_error_code(std::errc::read_only_file_system)).to_string(),
        "Failed to write settings file: Read-only file system (os error 30)");
    EXPECT_EQ(EnrollmentError(JwtError::of(JwtError::Kind::EmptyToken)).to_string(),
              "JWT error: JWT token is empty");
}

}  // namespace
}  // namespace enrollment_reply_test
}  // namespace vandrel::daemon::enrollment
