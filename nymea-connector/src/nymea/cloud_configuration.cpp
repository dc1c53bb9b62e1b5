/*
 * Reads nymead's cloud configuration replies into the records declared in the header and formats a
 * configuration for the log. The codecs of the three records are instantiated here, once for the
 * whole program.
 */
#include "nymea/cloud_configuration.hpp"

#include "json/tree_codec.hpp"

namespace vandrel::nymea {

json::Result<CloudConfiguration> deserialize_cloud_configuration(nlohmann::json value) {
    return json::from_value<CloudConfiguration>(std::move(value));
}

json::Result<std::optional<GetCloudConfiguration>> deserialize_get_cloud_configuration(
    std::optional<nlohmann::json> params) {
    // No params gives a successful, empty optional, so a caller can tell "no configuration" apart
    // from a failed parse.
    if (!params)
        return std::optional<GetCloudConfiguration>{};
    auto reply = json::from_value<GetCloudConfiguration>(std::move(*params));
    if (!reply)
        return reply.error();
    return std::optional<GetCloudConfiguration>{std::move(*reply)};
}

std::string debug(const CloudConfiguration& config) {
    auto flag = [](bool v) { return v ? "true" : "false"; };
    return std::string("CloudConfiguration { cloud_enabled: ") + flag(config.cloud_enabled) +
           ", energy_monitoring_enabled: " + flag(config.energy_monitoring_enabled) +
           ", research_data_enabled: " + flag(config.research_data_enabled) + " }";
}

}  // namespace vandrel::nymea

// The empty first argument defines the readers and writer that the header's extern declarations
// promise.
VANDREL_JSON_RECORD_IO(, vandrel::nymea::CloudConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetCloudConfiguration);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::CloudConfigurationChanged);
