#pragma once

// One initialisation attempt of the daemon loop: load the settings and, while the MQTT credentials are
// missing, enroll the device and keep the credentials it receives.

#include "configuration.hpp"
#include "enrollment/credentials.hpp"
#include "enrollment/enrollment_calls.hpp"
#include "settings/cli.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vandrel::daemon {

class InitializationError {
  public:
    enum class Kind { Configuration, Enrollment, MissingCredentials };

    InitializationError() = default;

    static InitializationError configuration(ConfigurationError error);
    // `enrollment_error` is the enrollment error's display text.
    static InitializationError enrollment(std::string enrollment_error);
    static InitializationError missing_credentials();

    Kind kind() const { return kind_; }
    // "Failed to load configuration: {}", "Enrollment failed: {}",
    // "MQTT credentials missing and enrollment did not provide them"
    std::string to_string() const;

  private:
    InitializationError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
    Kind kind_ = Kind::MissingCredentials;
    std::string inner_;
};

[[noreturn]] void throw_exception_from_error(const InitializationError& e, const boost::source_location& loc);

// `GATEWAY_ID`, `MQTT_URL`, `MQTT_USERNAME` and `MQTT_PASSWORD` are all set (the empty text counts).
bool has_mqtt_credentials(const Configuration& config);

// Credentials the cloud issued that are not in the settings file yet. The cloud hands a password out only
// once (a second enrollment gets no password), so they are kept for the life of the process: a later attempt
// uses them instead of enrolling again, and the write is tried again until it succeeds.
class UnsavedCredentials {
  public:
    std::optional<EnrollmentCredentials> held() const;
    void hold(EnrollmentCredentials credentials);
    void forget();

    // Writes the held credentials into the settings file and lets them go; when that fails, logs ERROR
    // "Failed to save credentials to file: {}" and keeps them. True when none are held any more. Writes
    // from several tasks take turns.
    bool write(const std::optional<std::string>& config_path, const SettingsLocations& locations);

  private:
    mutable std::mutex mutex_;
    std::optional<EnrollmentCredentials> credentials_;
};

struct InitOptions {
    // Where the settings are read from; the credentials write-back uses the same settings locations.
    ConfigurationSources sources;
    std::shared_ptr<EnrollmentCalls> enrollment;
    // Shared by every attempt of the process.
    std::shared_ptr<UnsavedCredentials> unsaved = std::make_shared<UnsavedCredentials>();
};

boost::asio::awaitable<boost::system::result<Configuration, InitializationError>> initialize(
    CliArgs args, const InitOptions& options);

}  // namespace vandrel::daemon
