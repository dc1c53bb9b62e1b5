/*
 * Produces the configuration the run starts with. `initialize` loads the settings and then takes
 * MQTT credentials from one of three places, in this order: the settings, an earlier enrollment
 * that is held but not yet saved, or a new enrollment. It fails unless all four credential fields
 * end up set. `UnsavedCredentials` carries enrolled credentials between initialize calls and the
 * write-back task behind one mutex, so both agree on what is still unsaved.
 */
#include "init.hpp"

#include "daemon_log_targets.hpp"
#include "log/log.hpp"
#include "settings/url.hpp"

#include <boost/throw_exception.hpp>

#include <stdexcept>
#include <utility>

namespace vandrel::daemon {

namespace {

EnrollmentOverrides overrides_of(const Configuration& config) {
    return {config.mender_jwt, config.mender_device_uuid, config.hems_server_uuid, config.enroll_api_url};
}

// The credentials replace what was loaded; `MQTT_CLIENT_ID` and the other settings stay.
void adopt_credentials(Configuration& config, const EnrollmentCredentials& credentials) {
    config.gateway_id = credentials.gateway_id;
    auto url = parse_url(credentials.mqtt_url);
    // An unparsable MQTT URL leaves `mqtt_url` empty, and `has_mqtt_credentials` then rejects the
    // configuration.
    config.mqtt_url = url ? std::optional<Url>(std::move(*url)) : std::nullopt;
    config.mqtt_port = credentials.port;
    config.mqtt_username = credentials.username;
    config.mqtt_password = credentials.password;
}

// Ends with the credentials in `config`, or with the enrollment failure's display text.
boost::asio::awaitable<boost::system::result<void, InitializationError>> enroll(Configuration& config,
                                                                                const CliArgs& args,
                                                                                const InitOptions& options) {
    log::info(kInitTarget, "MQTT credentials missing - starting enrollment process");
    // Both enrollment steps fail with a display text, which becomes the `Enrollment` failure
    // unchanged.
    auto material = co_await options.enrollment->gather_enrollment_material(overrides_of(config));
    if (!material) {
        log::error(kInitTarget, "Failed to gather enrollment material: {}", material.error());
        co_return InitializationError::enrollment(material.error());
    }
    log::info(kInitTarget, "Enrollment material gathered - device_uuid={}, hems_server_uuid={}",
              material->device_uuid, material->hems_server_uuid);

    auto reply = co_await options.enrollment->enroll_device(*material);
    if (!reply) {
        log::error(kInitTarget, "Enrollment API call failed: {}", reply.error());
        co_return InitializationError::enrollment(reply.error());
    }
    log::info(kInitTarget, "Enrollment successful - gateway_uuid={}, broker={}:{}", reply->gateway_uuid,
              reply->mqtt_broker, reply->port);

    EnrollmentCredentials credentials{reply->gateway_uuid, enrollment_mqtt_url(reply->mqtt_broker),
                                      reply->port, reply->username, reply->password};
    // The run goes on with the credentials in memory; what could not be written is written again later.
    options.unsaved->hold(credentials);
    // Holding comes first so that a failed save leaves the credentials held for the write-back; a
    // successful save clears the holder. The result of `write` is not needed here.
    options.unsaved->write(args.config_path, options.sources.settings);
    adopt_credentials(config, credentials);
    if (!config.mqtt_url) {
        // Without a broker URL they are of no use to a later attempt either; that one enrolls again.
        options.unsaved->forget();
    }
    log::info(kInitTarget, "Enrollment completed successfully");
    co_return boost::system::result<void, InitializationError>();
}

}  // namespace

std::optional<EnrollmentCredentials> UnsavedCredentials::held() const {
    std::lock_guard lock(mutex_);
    return credentials_;
}

void UnsavedCredentials::hold(EnrollmentCredentials credentials) {
    std::lock_guard lock(mutex_);
    credentials_ = std::move(credentials);
}

void UnsavedCredentials::forget() {
    std::lock_guard lock(mutex_);
    credentials_.reset();
}

bool UnsavedCredentials::write(const std::optional<std::string>& config_path,
                               const SettingsLocations& locations) {
    // The lock is held through the save, so two writes never save the same credentials twice, and
    // `hold` or `forget` waits until the save is done.
    std::lock_guard lock(mutex_);
    // Nothing held counts as success.
    if (!credentials_) {
        return true;
    }
    auto saved = save_enrollment_credentials(config_path, *credentials_, locations);
    if (!saved) {
        log::error(kInitTarget, "Failed to save credentials to file: {}", saved.error().to_string());
        return false;
    }
    credentials_.reset();
    return true;
}

InitializationError InitializationError::configuration(ConfigurationError error) {
    return {Kind::Configuration, error.to_string()};
}

InitializationError InitializationError::enrollment(std::string enrollment_error) {
    return {Kind::Enrollment, std::move(enrollment_error)};
}

InitializationError InitializationError::missing_credentials() {
    return {Kind::MissingCredentials, {}};
}

std::string InitializationError::to_string() const {
    switch (kind_) {
        case Kind::Configuration:
            return "Failed to load configuration: " + inner_;
        case Kind::Enrollment:
            return "Enrollment failed: " + inner_;
        case Kind::MissingCredentials:
            return "MQTT credentials missing and enrollment did not provide them";
    }
    // Reached only for a `kind_` outside the enumerators.
    return inner_;
}

// The hook that `boost::system::result` calls when `value()` is taken from a result holding an
// `InitializationError`; it throws a `std::runtime_error` carrying the display text.
void throw_exception_from_error(const InitializationError& e, const boost::source_location& loc) {
    boost::throw_exception(std::runtime_error(e.to_string()), loc);
}

bool has_mqtt_credentials(const Configuration& config) {
    return config.gateway_id && config.mqtt_url && config.mqtt_username && config.mqtt_password;
}

boost::asio::awaitable<boost::system::result<Configuration, InitializationError>> initialize(
    CliArgs args, const InitOptions& options) {
    auto loaded = load_configuration(args, options.sources);
    if (!loaded) {
        co_return InitializationError::configuration(loaded.error());
    }
    Configuration config = std::move(*loaded);
    log::info(kInitTarget, "Configuration loaded successfully");

    // Credentials in the settings win over anything held.
    if (has_mqtt_credentials(config)) {
        log::info(kInitTarget, "MQTT credentials present - skipping enrollment");
        // The settings' own credentials are what every later start uses.
        options.unsaved->forget();
    } else if (auto held = options.unsaved->held()) {
        log::info(kInitTarget,
                  "MQTT credentials missing - using the enrolled credentials that are not saved yet");
        options.unsaved->write(args.config_path, options.sources.settings);
        adopt_credentials(config, *held);
    } else {
        auto enrolled = co_await enroll(config, args, options);
        if (!enrolled) {
            co_return enrolled.error();
        }
    }

    // Checked again after enrollment or held credentials, because either can leave a field empty,
    // such as an unparsable broker URL.
    if (!has_mqtt_credentials(config)) {
        log::error(kInitTarget, "MQTT credentials still missing after enrollment attempt");
        co_return InitializationError::missing_credentials();
    }
    co_return config;
}

}  // namespace vandrel::daemon
