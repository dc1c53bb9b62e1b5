#pragma once

// The enrollment call: one POST to "{base}/device/enroll" with the device's token and UUID, answered by the
// gateway's id and its MQTT credentials.

#include "async/cancellation.hpp"
#include "enrollment/api/http.hpp"
#include "enrollment/api/reply.hpp"
#include "enrollment/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <string>

namespace vandrel::daemon::enrollment {

class EnrollmentApiClient {
  public:
    // The base URL is kept as given: a trailing slash stays and is followed by "/device/enroll", and a
    // query or fragment stays after the appended path.
    explicit EnrollmentApiClient(std::string base_url, HttpLimits limits = {})
        : base_url_(std::move(base_url)), limits_(limits) {}

    // Cancelling `token` ends the call as `RequestFailed`: at once while the request has not left, else when
    // the reply has come (the call then ends as the reply says) or the limits' `stop_grace` has run out.
    boost::asio::awaitable<boost::system::result<EnrollResponse, EnrollApiError>> enroll_device(
        std::string jwt, std::string device_uuid, std::string hems_server_uuid,
        async::CancellationToken token) const;

  private:
    std::string base_url_;
    HttpLimits limits_;
};

}  // namespace vandrel::daemon::enrollment
