/*
 * Sends the enrollment request and turns its outcome into an enrollment result: the request is
 * built from the base URL, the token and the two UUIDs, posted through http_post, and any reply
 * that came back is judged by read_enroll_reply.
 */
#include "enrollment/api/client.hpp"

#include "daemon_log_targets.hpp"
#include "log/log.hpp"
#include "settings/url.hpp"

#include <fmt/format.h>

#include <utility>

namespace vandrel::daemon::enrollment {

boost::asio::awaitable<boost::system::result<EnrollResponse, EnrollApiError>>
EnrollmentApiClient::enroll_device(std::string jwt, std::string device_uuid, std::string hems_server_uuid,
                                   async::CancellationToken token) const {
    using Result = boost::system::result<EnrollResponse, EnrollApiError>;
    HttpRequest request;
    request.url = append_url_path(base_url_, "/device/enroll");
    log::info(kEnrollmentApiTarget, "Enrolling device {} with hems_server_uuid {}", device_uuid,
              hems_server_uuid);
    log::debug(kEnrollmentApiTarget, "Enrollment URL: {}", redact_url(request.url));
    // The device UUID is moved here only after the log line above has used it, and the token goes
    // into this field but never into a log.
    request.fields = {{"Authorization", fmt::format("Bearer {}", jwt)},
                      {"x-jwt-device-uuid", std::move(device_uuid)},
                      {"Content-Type", "application/json"}};
    request.body = enroll_request_body(hems_server_uuid);

    auto reply = co_await http_post(std::move(request), limits_, std::move(token));
    if (!reply) {
        // Any http_post error, whether set-up, transport, timeout, cancellation or a bad field
        // value, becomes RequestFailed; a reply with any status, even one whose body could not be
        // read, goes on to the reply reader.
        co_return Result(boost::system::in_place_error, EnrollApiError::request_failed(reply.error()));
    }
    co_return read_enroll_reply(*reply);
}

}  // namespace vandrel::daemon::enrollment
