/*
 * Builds the daemon's enrollment steps. `gather_enrollment_material` fills each of four fields
 * from a settings override when one is set. Otherwise it takes the token from the system bus, the
 * device UUID from the token's claims, and the nymea UUID and API base URL from configuration
 * files, and the first failure ends it. `DaemonEnrollmentCalls` puts that function and the API
 * client behind `EnrollmentCalls`, turns their structured errors into display text, and passes its
 * stored cancellation token to both.
 */
#include "enrollment/enrollment.hpp"

#include "daemon_log_targets.hpp"
#include "enrollment/api/client.hpp"
#include "enrollment/jwt/claims.hpp"
#include "enrollment/jwt/fetch.hpp"
#include "log/log.hpp"
#include "settings/url.hpp"

#include <utility>

namespace vandrel::daemon::enrollment {

namespace {

// Holds the root token and the environment by value for its whole life, so every call made through
// the shared pointer sees the same stop signal and file paths.
class DaemonEnrollmentCalls : public EnrollmentCalls {
  public:
    DaemonEnrollmentCalls(async::CancellationToken token, EnrollmentEnvironment environment)
        : token_(std::move(token)), environment_(std::move(environment)) {}

    boost::asio::awaitable<Result<Material>> gather_enrollment_material(
        EnrollmentOverrides overrides) override {
        auto material =
            co_await enrollment::gather_enrollment_material(std::move(overrides), environment_, token_);
        if (!material) {
            co_return Result<Material>(boost::system::in_place_error, material.error().to_string());
        }
        co_return std::move(*material);
    }

    boost::asio::awaitable<Result<Reply>> enroll_device(const Material& material) override {
        // A new client is made on every call from the material's base URL, so a URL gathered
        // afresh takes effect on the next attempt.
        EnrollmentApiClient client(material.api_base_url, environment_.http);
        auto response = co_await client.enroll_device(material.jwt, material.device_uuid,
                                                      material.hems_server_uuid, token_);
        if (!response) {
            co_return Result<Reply>(boost::system::in_place_error,
                                    EnrollmentError(response.error()).to_string());
        }
        co_return Reply{std::move(response->gateway_uuid), std::move(response->mqtt_broker), response->port,
                        std::move(response->username), std::move(*response->password)};
    }

  private:
    async::CancellationToken token_;
    EnrollmentEnvironment environment_;
};

}  // namespace

boost::asio::awaitable<boost::system::result<EnrollmentMaterial, EnrollmentError>> gather_enrollment_material(
    EnrollmentOverrides overrides, const EnrollmentEnvironment& environment, async::CancellationToken token) {
    using Result = boost::system::result<EnrollmentMaterial, EnrollmentError>;
    EnrollmentMaterial material;

    // The token is the only value here whose content is never logged, whether it comes from an
    // override or from the bus.
    if (overrides.mender_jwt) {
        log::info(kEnrollmentTarget, "Using Mender JWT from configuration override");
        material.jwt = *overrides.mender_jwt;
    } else {
        log::info(kEnrollmentTarget, "Fetching Mender JWT from DBus");
        auto jwt = co_await fetch_mender_jwt(token);
        if (!jwt) {
            co_return Result(boost::system::in_place_error, EnrollmentError(jwt.error()));
        }
        material.jwt = std::move(*jwt);
    }

    // The token must be set before this step, because without an override the UUID is read from
    // its claims. When only the UUID is overridden, the token is still fetched.
    if (overrides.mender_device_uuid) {
        log::info(kEnrollmentTarget, "Using device UUID from configuration override: {}",
                  *overrides.mender_device_uuid);
        material.device_uuid = *overrides.mender_device_uuid;
    } else {
        log::info(kEnrollmentTarget, "Extracting device UUID from JWT");
        auto device_uuid = extract_device_uuid(material.jwt);
        if (!device_uuid) {
            co_return Result(boost::system::in_place_error, EnrollmentError(device_uuid.error()));
        }
        material.device_uuid = std::move(*device_uuid);
    }

    if (overrides.hems_server_uuid) {
        log::info(kEnrollmentTarget, "Using HEMS server UUID from configuration override: {}",
                  *overrides.hems_server_uuid);
        material.hems_server_uuid = *overrides.hems_server_uuid;
    } else {
        log::info(kEnrollmentTarget, "Reading nymea server UUID from {}", environment.nymead_conf.string());
        auto uuid = read_nymea_server_uuid(environment.nymead_conf);
        if (!uuid) {
            co_return Result(boost::system::in_place_error, EnrollmentError(uuid.error()));
        }
        material.hems_server_uuid = std::move(*uuid);
    }

    if (overrides.enroll_api_url) {
        // A user name and password written into the URL, and the values of its query (an access token, say),
        // stay out of the journal.
        log::info(kEnrollmentTarget, "Using enrollment API URL from configuration override: {}",
                  redact_url(*overrides.enroll_api_url));
        material.api_base_url = *overrides.enroll_api_url;
    } else {
        log::info(kEnrollmentTarget, "Deriving enrollment API URL from Mender config at {}",
                  environment.mender_conf.string());
        auto url = derive_enrollment_api_url(environment.mender_conf);
        if (!url) {
            co_return Result(boost::system::in_place_error, EnrollmentError(url.error()));
        }
        material.api_base_url = std::move(*url);
    }
    // Every field is set by now, because each branch above either fills its field or returns.
    co_return material;
}

// The returned object owns its copies of the token and environment, and callers share it only
// through the interface.
std::shared_ptr<EnrollmentCalls> make_enrollment_calls(async::CancellationToken token,
                                                       EnrollmentEnvironment environment) {
    return std::make_shared<DaemonEnrollmentCalls>(std::move(token), std::move(environment));
}

}  // namespace vandrel::daemon::enrollment
