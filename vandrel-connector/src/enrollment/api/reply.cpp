/*
 * Builds the enrollment request body and reads the server's reply. A 2xx reply is decoded into the
 * success record, while any other status is logged with its reason phrase and a decoded, shortened
 * copy of the body and is then mapped to an error kind. status_text looks the code up in a fixed
 * table, and limited keeps failure texts small enough for the log and the error.
 */
#include "enrollment/api/reply.hpp"

#include "daemon_log_targets.hpp"
#include "enrollment/text_decoding.hpp"
#include "log/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace vandrel::daemon::enrollment {

namespace {

// One row of the status table; the phrase views a string literal, so the table stays constexpr and
// needs no allocation.
struct Reason {
    std::uint16_t code;
    std::string_view phrase;
};

// The registered reason phrases, by code.
constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// At most `kFailureTextLimit` bytes, cut at a character boundary: a failure body may be a whole web page.
std::string limited(std::string text) {
    if (text.size() <= kFailureTextLimit) {
        return text;
    }
    std::size_t cut = kFailureTextLimit;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so that no character is split: with a
    // limit of 4096 and a three-byte character starting at byte 4095, text[4096] is a continuation
    // byte, cut stops at 4095 and the whole character is dropped. The text is longer than the
    // limit here, so text[cut] is in range.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
        --cut;
    }
    text.resize(cut);
    // The note reports how many bytes were kept and follows them.
    text += fmt::format("... (cut after {} bytes)", cut);
    return text;
}

}  // namespace

std::string enroll_request_body(const std::string& hems_server_uuid) {
    EnrollRequest request{hems_server_uuid};
    auto text = json::to_text(request);
    // A serialisation failure yields an empty body rather than an error.
    return text ? std::move(*text) : std::string();
}

std::string status_text(std::uint16_t status) {
    const auto* found = std::find_if(std::begin(kReasons), std::end(kReasons),
                                     [status](const Reason& reason) { return reason.code == status; });
    return fmt::format("{} {}", status,
                       found == std::end(kReasons) ? "<unknown status code>" : found->phrase);
}

boost::system::result<EnrollResponse, EnrollApiError> read_enroll_reply(const HttpReply& reply) {
    using Result = boost::system::result<EnrollResponse, EnrollApiError>;
    log::debug(kEnrollmentApiTarget, "Enrollment response status: {}", status_text(reply.status));
    if (reply.status >= 200 && reply.status <= 299) {
        if (!reply.body) {
            // A 2xx reply whose body could not be read, because it was too large or the connection
            // was lost, is a parse error rather than a transport failure.
            return Result(boost::system::in_place_error, EnrollApiError::parse_error(reply.body.error()));
        }
        auto record = json::from_text<EnrollResponse>(*reply.body);
        if (!record) {
            // The decoder's own error is kept as the cause under the Decode kind.
            HttpClientError decode{HttpClientError::Kind::Decode, "error decoding response body",
                                   record.error()};
            return Result(boost::system::in_place_error, EnrollApiError::parse_error(std::move(decode)));
        }
        // Even a record whose other fields all parsed fails as PasswordLost when the password is
        // absent or null.
        if (!record->password) {
            return Result(boost::system::in_place_error,
                          EnrollApiError::of(EnrollApiError::Kind::PasswordLost));
        }
        // The success log names the gateway and the broker but none of the credentials.
        log::info(kEnrollmentApiTarget, "Enrollment successful: gateway_uuid={}, broker={}:{}",
                  record->gateway_uuid, record->mqtt_broker, record->port);
        return std::move(*record);
    }

    // The failure body is decoded according to its content type and then shortened; an unreadable
    // body becomes "Unknown error".
    auto text =
        reply.body ? limited(decode_body(*reply.body, reply.content_type)) : std::string("Unknown error");
    log::error(kEnrollmentApiTarget, "Enrollment failed with status {}: {}", status_text(reply.status), text);
    // Only 400 keeps the server's text. 401, 404 and 409 map to fixed kinds, and every other
    // status, including 1xx and 3xx, becomes an HTTP error carrying the code and the text, so 503
    // becomes http_error(503, text).
    switch (reply.status) {
        case 400:
            return Result(boost::system::in_place_error, EnrollApiError::bad_request(std::move(text)));
        case 401:
            return Result(boost::system::in_place_error,
                          EnrollApiError::of(EnrollApiError::Kind::Unauthorized));
        case 404:
            return Result(boost::system::in_place_error,
                          EnrollApiError::of(EnrollApiError::Kind::DeviceNotFound));
        case 409:
            return Result(boost::system::in_place_error,
                          EnrollApiError::of(EnrollApiError::Kind::UuidMismatch));
        default:
            return Result(boost::system::in_place_error,
                          EnrollApiError::http_error(reply.status, std::move(text)));
    }
}

}  // namespace vandrel::daemon::enrollment
