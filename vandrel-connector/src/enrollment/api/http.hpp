#pragma once

// HTTPS as the enrollment call uses it: one POST, its reply's status, content type and body. The HTTP library
// stays behind this header; the exchange runs on a thread of its own, within time limits, and ends when the
// daemon stops: at once while the request has not left, after the reply (or `stop_grace`) once it has.
// Server certificates are checked against the system's trusted roots, or against the file that
// SSL_CERT_FILE (and the directory that SSL_CERT_DIR) names.

#include "async/cancellation.hpp"
#include "enrollment/api/reply.hpp"
#include "enrollment/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace vandrel::daemon::enrollment {

struct HttpLimits {
    // Name resolution, TCP and TLS set-up.
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    // The whole exchange.
    std::chrono::milliseconds total{std::chrono::seconds(30)};
    // A longer reply body fails the exchange instead of filling the memory of a small device.
    std::size_t max_body = std::size_t{1} << 20;
    // How long a stop request waits for the reply once the whole request has been sent; before that it ends
    // the exchange at once. With the daemon's own wind-down it stays inside the service's stop time-out
    // (15 s).
    std::chrono::milliseconds stop_grace{std::chrono::seconds(10)};
};

struct HttpRequest {
    std::string url;
    // Sent in this order, after the library's own fields (Host, Accept, Content-Length).
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
};

// A reply whose body failed after its head had arrived (too large, connection lost) comes back with the
// body's error; every failure before the head is the result's error. A field value holding a control
// character other than a tab fails before anything is sent.
boost::asio::awaitable<boost::system::result<HttpReply, HttpClientError>> http_post(
    HttpRequest request, HttpLimits limits, async::CancellationToken token);

}  // namespace vandrel::daemon::enrollment
