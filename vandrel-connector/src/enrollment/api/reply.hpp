#pragma once

// The enrollment call's records and the reading of its reply: the request body, the success record, and the
// mapping of every status to its result.

#include "enrollment/errors.hpp"
#include "json/codec.hpp"

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::daemon::enrollment {

struct EnrollRequest {
    std::string hems_server_uuid;
};

struct EnrollResponse {
    std::string gateway_uuid;
    std::string mqtt_broker;
    std::uint16_t port = 0;
    std::string protocol_version;
    std::string username;
    // Absent or null when the cloud no longer has the password to hand out.
    std::optional<std::string> password;
    std::string client_id;
    std::vector<std::string> publish_topics;
    std::vector<std::string> subscribe_topics;
};

// A reply as the HTTP client delivered it. The body is missing when it could not be read.
struct HttpReply {
    std::uint16_t status = 0;
    std::string content_type;
    boost::system::result<std::string, HttpClientError> body;
};

// Longest part of a failure body that reaches the log or an error text.
inline constexpr std::size_t kFailureTextLimit = 4096;

// The compact JSON body: {"hems_server_uuid":"..."}.
std::string enroll_request_body(const std::string& hems_server_uuid);

// "404 Not Found"; a code without a registered phrase gets "<unknown status code>".
std::string status_text(std::uint16_t status);

// The record of a 2xx reply, or the error its status stands for.
boost::system::result<EnrollResponse, EnrollApiError> read_enroll_reply(const HttpReply& reply);

}  // namespace vandrel::daemon::enrollment

template <>
struct vandrel::json::RecordDesc<vandrel::daemon::enrollment::EnrollRequest> {
    using T = vandrel::daemon::enrollment::EnrollRequest;
    static constexpr std::string_view name = "EnrollRequest";
    static constexpr auto fields = std::make_tuple(field("hems_server_uuid", &T::hems_server_uuid));
};

template <>
struct vandrel::json::RecordDesc<vandrel::daemon::enrollment::EnrollResponse> {
    using T = vandrel::daemon::enrollment::EnrollResponse;
    static constexpr std::string_view name = "EnrollResponse";
    static constexpr auto fields = std::make_tuple(
        field("gateway_uuid", &T::gateway_uuid), field("mqtt_broker", &T::mqtt_broker),
        field("port", &T::port), field("protocol_version", &T::protocol_version),
        field("username", &T::username), field("password", &T::password), field("client_id", &T::client_id),
        field("publish_topics", &T::publish_topics, kNotRequired),
        field("subscribe_topics", &T::subscribe_topics, kNotRequired));
};
