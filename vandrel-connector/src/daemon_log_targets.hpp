#pragma once

// The daemon's log targets, one per module path, in one place: a filter such as
// VANDRELCONNECTOR_LOG names them, so each text is written once.

#include <string_view>

namespace vandrel::daemon {

inline constexpr std::string_view kAppTarget = "vandrel_connector";
inline constexpr std::string_view kCloudPreferencesTarget = "vandrel_connector::cloud_preferences";
inline constexpr std::string_view kConfigurationTarget = "vandrel_connector::configuration";
inline constexpr std::string_view kDaemonTarget = "vandrel_connector::daemon";
inline constexpr std::string_view kEnrollmentTarget = "vandrel_connector::enrollment";
inline constexpr std::string_view kEnrollmentApiTarget = "vandrel_connector::enrollment::api";
inline constexpr std::string_view kJwtTarget = "vandrel_connector::enrollment::jwt";
inline constexpr std::string_view kInitTarget = "vandrel_connector::init";
inline constexpr std::string_view kStatusReporterTarget = "vandrel_connector::mqtt_status_reporter";
inline constexpr std::string_view kSupervisorTarget = "vandrel_connector::mqtt_supervisor";
inline constexpr std::string_view kPeriodicDataTarget = "vandrel_connector::periodic_data";
inline constexpr std::string_view kRunTarget = "vandrel_connector::run";

}  // namespace vandrel::daemon
