/*
 * Writes an asset config as one JSON object tagged by its kind. Its debug text is the kind's
 * variant name with the payload's debug form in parentheses. Both forms dispatch with std::visit
 * over the payload variant, so each payload record type needs its own writer and debug code. This
 * file compiles that code once, through the macros at its end.
 */
#include "model/asset_config.hpp"

namespace vandrel::common {

void serialize_asset_config(json::Writer& writer, const AssetConfig& config) {
    writer.begin_object();
    // "type" is written before any payload member, so it always comes first in the object.
    writer.key("type");
    writer.string(json::wire_name(config.kind()));
    // The payload's members share the object that holds "type".
    std::visit([&](const auto& payload) { json::write_record_members(writer, payload); }, config.payload);
    writer.end_object();
}

void serialize_asset_config(std::string& out, const AssetConfig& config) {
    // Unlike the asset version, this uses a fresh writer and appends its finished text to out, so
    // whatever out held before stays in front.
    json::Writer writer(json::Layout::cloud());
    serialize_asset_config(writer, config);
    out += writer.finish().value();
}

void append_asset_config_debug(std::string& out, const AssetConfig& config) {
    out += json::variant_name(config.kind());
    out += '(';
    // append_debug adds straight to out, so nested debug text needs no temporary string.
    std::visit([&](const auto& payload) { json::append_debug(out, payload); }, config.payload);
    out += ')';
}

std::string asset_config_debug(const AssetConfig& config) {
    std::string out;
    append_asset_config_debug(out, config);
    return out;
}

}  // namespace vandrel::common

// Each config payload record type gets one writer definition and one debug definition here.
VANDREL_JSON_RECORD_WRITER(, vandrel::common::PvConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::PvConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::BatteryConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::BatteryConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::ChargingConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::ChargingConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::ChargingOptimizationConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::ChargingOptimizationConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::ChargingSessionConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::ChargingSessionConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::HeatingConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::HeatingConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::HeatingRodConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::HeatingRodConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::UserConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::UserConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::WashingMachineConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::WashingMachineConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::SwitchConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::SwitchConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::DynamicElectricPricingConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::DynamicElectricPricingConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::DevConfigPvSurplusConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::DevConfigPvSurplusConfig);
VANDREL_JSON_RECORD_WRITER(, vandrel::common::EmsConfig);
VANDREL_JSON_RECORD_DEBUG(, vandrel::common::EmsConfig);
