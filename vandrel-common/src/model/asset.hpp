#pragma once

// The cloud's description of one device of the installation (or of the gateway itself),
// built from a nymea thing and its class. Assets leave the daemon inside asset-change
// events and are never read back.

#include "json/codec.hpp"
#include "json/debug.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"
#include "model/asset_config.hpp"
#include "model/asset_kind.hpp"
#include "model/debug_forms.hpp"
#include "model/quantity.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vandrel::common {

// One observable value of the asset.
struct Signal {
    json::Uuid id{};
    std::string display_name{};
    std::string name{};
    SignalKind kind = SignalKind::Unknown;
    std::optional<Quantity> default_value{};
    std::optional<Quantity> min_value{};
    std::optional<Quantity> max_value{};
    std::optional<std::vector<std::string>> possible_values{};
};

// One writable value of the asset, with its current value.
struct Setting {
    json::Uuid id{};
    Quantity value{};
    std::string display_name{};
    std::string name{};
    std::optional<Quantity> default_value{};
    std::optional<Quantity> min_value{};
    std::optional<Quantity> max_value{};
    std::optional<std::vector<std::string>> possible_values{};
    bool read_only = false;
};

// Unlike Signal, Setting and Command, a parameter names itself before its display name.
struct CommandParameter {
    json::Uuid id{};
    std::string name{};
    std::string display_name{};
    std::optional<Quantity> default_value{};
    std::optional<Quantity> min_value{};
    std::optional<Quantity> max_value{};
    std::optional<std::vector<std::string>> possible_values{};
};

// One action the asset accepts.
struct Command {
    json::Uuid id{};
    std::string display_name{};
    std::string name{};
    std::vector<CommandParameter> parameters{};
};

struct ThingConfigParam {
    std::optional<json::Uuid> param_type_id{};
    std::optional<std::string> name{};
    // As nymead gave it.
    nlohmann::json value{};
};

// The nymea thing the asset was built from.
struct ThingConfig {
    json::Uuid thing_id{};
    json::Uuid thing_class_id{};
    std::optional<std::string> name{};
    std::vector<ThingConfigParam> params{};
};

// An absent list is written null and differs from an empty one ("[]").
struct Asset {
    json::Uuid id{};
    AssetKind kind = AssetKind::Misc;
    std::optional<std::string> label{};
    std::optional<std::string> manufacturer{};
    std::optional<std::string> model{};
    std::optional<std::string> serial_number{};
    // nymea interface names.
    std::optional<std::vector<std::string>> interfaces{};
    std::optional<std::vector<Signal>> signals{};
    std::optional<std::vector<Setting>> settings{};
    std::optional<std::vector<Command>> commands{};
    // Left out of the JSON when absent, not written null.
    std::optional<AssetConfig> config{};
    std::optional<ThingConfig> thing_config{};
};

// Writes the asset as one object. A quantity in a unit the cloud does not take fails the
// writer ("the enum variant EnergyUnit::WattHour cannot be serialized"); the caller then
// drops the whole text.
void serialize_asset(json::Writer& writer, const Asset& asset);
// Appends the compact JSON object to `out`; on failure `out` is left as it was.
json::Status serialize_asset(std::string& out, const Asset& asset);

// Asset { id: 8c5f2a1e-…, kind: NtpEl, label: Some("Meter"), … }
std::string asset_debug(const Asset& asset);

}  // namespace vandrel::common

namespace vandrel::json {

template <>
struct RecordDesc<common::Signal> {
    using T = common::Signal;
    static constexpr std::string_view name = "Signal";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("display_name", &T::display_name), field("name", &T::name),
        field("kind", &T::kind), field("default_value", &T::default_value), field("min_value", &T::min_value),
        field("max_value", &T::max_value), field("possible_values", &T::possible_values));
};

template <>
struct RecordDesc<common::Setting> {
    using T = common::Setting;
    static constexpr std::string_view name = "Setting";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("value", &T::value), field("display_name", &T::display_name),
        field("name", &T::name), field("default_value", &T::default_value), field("min_value", &T::min_value),
        field("max_value", &T::max_value), field("possible_values", &T::possible_values),
        field("read_only", &T::read_only));
};

template <>
struct RecordDesc<common::CommandParameter> {
    using T = common::CommandParameter;
    static constexpr std::string_view name = "CommandParameter";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("name", &T::name), field("display_name", &T::display_name),
                        field("default_value", &T::default_value), field("min_value", &T::min_value),
                        field("max_value", &T::max_value), field("possible_values", &T::possible_values));
};

template <>
struct RecordDesc<common::Command> {
    using T = common::Command;
    static constexpr std::string_view name = "Command";
    static constexpr auto fields =
        std::make_tuple(field("id", &T::id), field("display_name", &T::display_name), field("name", &T::name),
                        field("parameters", &T::parameters));
};

template <>
struct RecordDesc<common::ThingConfigParam> {
    using T = common::ThingConfigParam;
    static constexpr std::string_view name = "ThingConfigParam";
    static constexpr auto fields = std::make_tuple(field("param_type_id", &T::param_type_id),
                                                   field("name", &T::name), field("value", &T::value));
};

template <>
struct RecordDesc<common::ThingConfig> {
    using T = common::ThingConfig;
    static constexpr std::string_view name = "ThingConfig";
    static constexpr auto fields =
        std::make_tuple(field("thing_id", &T::thing_id), field("thing_class_id", &T::thing_class_id),
                        field("name", &T::name), field("params", &T::params));
};

template <>
struct RecordDesc<common::Asset> {
    using T = common::Asset;
    static constexpr std::string_view name = "Asset";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id), field("kind", &T::kind), field("label", &T::label),
        field("manufacturer", &T::manufacturer), field("model", &T::model),
        field("serial_number", &T::serial_number), field("interfaces", &T::interfaces),
        field("signals", &T::signals), field("settings", &T::settings), field("commands", &T::commands),
        field("config", &T::config, kSkipIfNone), field("thing_config", &T::thing_config, kSkipIfNone));
};

}  // namespace vandrel::json

// Compiled once, in asset.cpp.
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::Signal);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::Signal);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::Setting);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::Setting);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::CommandParameter);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::CommandParameter);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::Command);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::Command);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::ThingConfigParam);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::ThingConfigParam);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::ThingConfig);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::ThingConfig);
VANDREL_JSON_RECORD_WRITER(extern, vandrel::common::Asset);
VANDREL_JSON_RECORD_DEBUG(extern, vandrel::common::Asset);
