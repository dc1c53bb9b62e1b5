#pragma once

// The two enrollment calls of an initialisation attempt, as the attempt sees them: gather the material
// (device token, device and nymea server UUIDs, API base URL), then enroll with it. Failures arrive as
// the display text of the enrollment error, which is all the attempt shows of them.

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace vandrel::daemon {

// Settings that replace what the device itself would tell.
struct EnrollmentOverrides {
    std::optional<std::string> mender_jwt;
    std::optional<std::string> mender_device_uuid;
    std::optional<std::string> hems_server_uuid;
    std::optional<std::string> enroll_api_url;
};

class EnrollmentCalls {
  public:
    struct Material {
        // Never logged.
        std::string jwt;
        std::string device_uuid;
        std::string hems_server_uuid;
        std::string api_base_url;
    };

    // What the attempt takes from the enrollment API's reply.
    struct Reply {
        std::string gateway_uuid;
        // A host, optionally with a scheme and "://" before it and ":" and a port after it.
        std::string mqtt_broker;
        std::uint16_t port = 0;
        std::string username;
        std::string password;
    };

    template <class T>
    using Result = boost::system::result<T, std::string>;

    virtual ~EnrollmentCalls() = default;

    virtual boost::asio::awaitable<Result<Material>> gather_enrollment_material(
        EnrollmentOverrides overrides) = 0;

    // Makes the API client for the material's base URL and enrolls. A client that cannot be made is a
    // failure like any other: the attempt backs off and tries again instead of ending the daemon.
    virtual boost::asio::awaitable<Result<Reply>> enroll_device(const Material& material) = 0;
};

}  // namespace vandrel::daemon
