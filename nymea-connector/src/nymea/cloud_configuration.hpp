#pragma once

// The three cloud switches that nymead keeps in its "Hems" namespace, and the reply and
// notification records that carry them.

#include "json/codec.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace vandrel::nymea {

struct CloudConfiguration {
    bool cloud_enabled = false;
    bool energy_monitoring_enabled = false;
    bool research_data_enabled = false;

    friend bool operator==(const CloudConfiguration&, const CloudConfiguration&) = default;
};

// Reply params of "Hems.GetCloudConfiguration".
struct GetCloudConfiguration {
    CloudConfiguration cloud_configuration;
};

// Params of the notification "Hems.CloudConfigurationChanged".
struct CloudConfigurationChanged {
    CloudConfiguration cloud_configuration;
};

// An object with the three keys or an array of the three flags in declaration order.
json::Result<CloudConfiguration> deserialize_cloud_configuration(nlohmann::json value);
// A reply without params is no error: it simply carries no configuration.
json::Result<std::optional<GetCloudConfiguration>> deserialize_get_cloud_configuration(
    std::optional<nlohmann::json> params);

// CloudConfiguration { cloud_enabled: true, energy_monitoring_enabled: true, research_data_enabled: false }
std::string debug(const CloudConfiguration& config);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::CloudConfiguration> {
    using T = nymea::CloudConfiguration;
    static constexpr std::string_view name = "CloudConfiguration";
    static constexpr auto fields =
        std::make_tuple(field("cloudConnectionEnabled", &T::cloud_enabled),
                        field("energyMonitoringEnabled", &T::energy_monitoring_enabled),
                        field("researchDataEnabled", &T::research_data_enabled));
};

template <>
struct RecordDesc<nymea::GetCloudConfiguration> {
    using T = nymea::GetCloudConfiguration;
    static constexpr std::string_view name = "GetCloudConfiguration";
    static constexpr auto fields = std::make_tuple(field("cloudConfiguration", &T::cloud_configuration));
};

template <>
struct RecordDesc<nymea::CloudConfigurationChanged> {
    using T = nymea::CloudConfigurationChanged;
    static constexpr std::string_view name = "CloudConfigurationChanged";
    static constexpr auto fields = std::make_tuple(field("cloudConfiguration", &T::cloud_configuration));
};

}  // namespace vandrel::json

// Each record's readers and writer are compiled once, in cloud_configuration.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::CloudConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetCloudConfiguration);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::CloudConfigurationChanged);
