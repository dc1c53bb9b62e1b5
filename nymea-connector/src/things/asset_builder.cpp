/*
 * Builds a common::Asset from a nymea thing and its thing class. The kind comes from the class
 * interfaces plus whether the thing is the root meter. Each state type then gives a signal, each
 * settings type with a convertible current value gives a setting, and each action type gives a
 * command with one parameter per param type. Raw JSON values convert to quantities through the
 * type's unit and value type, allowed values become compact JSON texts, and the thing's params are
 * copied with names looked up in the class.
 */
#include "things/asset_builder.hpp"

#include "log/log.hpp"
#include "nymea_log_targets.hpp"
#include "things/interface_to_assetkind.hpp"
#include "things/name_to_signalkind.hpp"
#include "things/unit_to_quantity.hpp"

#include <string>
#include <utility>
#include <vector>

namespace vandrel::nymea {

namespace {

using common::Quantity;

// None stays none and an empty list stays an empty list, so the asset can tell no list from an
// empty one.
std::optional<std::vector<std::string>> possible_values(
    const std::optional<std::vector<nlohmann::json>>& values) {
    if (!values) {
        return std::nullopt;
    }
    std::vector<std::string> texts;
    texts.reserve(values->size());
    for (const auto& value : *values) {
        texts.push_back(compact_json_text(value));
    }
    return texts;
}

// Works for StateType and ParamType alike, as both have unit and type; an absent value skips
// conversion and stays none.
template <class T>
std::optional<Quantity> convert_optional(const std::optional<nlohmann::json>& value, const T& type) {
    if (!value) {
        return std::nullopt;
    }
    return convert_variant_to_quantity(*value, type.unit, type.type);
}

common::Signal make_signal(const StateType& type, common::AssetKind asset_kind) {
    common::Signal signal;
    signal.kind = name_to_signal_kind(type.name, asset_kind);
    signal.possible_values = possible_values(type.possible_values);
    // A state type's default is required, so it is converted even when it is a JSON null; a failed
    // conversion leaves none.
    signal.default_value = convert_variant_to_quantity(type.default_value, type.unit, type.type);
    signal.min_value = convert_optional(type.min_value, type);
    signal.max_value = convert_optional(type.max_value, type);
    signal.id = type.id;
    signal.display_name = type.display_name;
    signal.name = type.name;
    return signal;
}

// Returns the first setting whose type id equals type_id; a setting without a type id never
// matches, since an empty optional is unequal to any Uuid. The pointer is into thing.settings and
// lives as long as thing.
const Param* find_setting(const Thing& thing, const json::Uuid& type_id) {
    if (!thing.settings) {
        return nullptr;
    }
    for (const auto& param : *thing.settings) {
        if (param.param_type_id == type_id) {
            return &param;
        }
    }
    return nullptr;
}

std::optional<common::Setting> make_setting(const Thing& thing, const ParamType& type) {
    auto possible = possible_values(type.allowed_values);
    const Param* current = find_setting(thing, type.id);
    std::optional<Quantity> value;
    if (current) {
        value = convert_variant_to_quantity(current->value, type.unit, type.type);
    }
    // Reached both when the thing has no such setting and when its value does not convert; two
    // error lines are logged and the setting is dropped from the asset.
    if (!value) {
        const std::string thing_id = json::uuid_to_string(thing.id);
        log::error(kThingsTarget,
                   "Could not convert setting value to quantity for thing {}, setting {} w/ id {}: {}",
                   thing_id, type.name, json::uuid_to_string(type.id),
                   debug_optional_param_list(thing.settings));
        log::error(kThingsTarget, "Failed to convert setting type {} to setting for thing {}: {}", type.name,
                   thing_id,
                   "Failed to convert setting value to quantity for thing " + thing_id +
                       " because of missing settings value");
        return std::nullopt;
    }
    common::Setting setting;
    setting.value = std::move(*value);
    setting.possible_values = std::move(possible);
    setting.default_value = convert_optional(type.default_value, type);
    setting.min_value = convert_optional(type.min_value, type);
    setting.max_value = convert_optional(type.max_value, type);
    // An absent readOnly counts as writable.
    setting.read_only = type.read_only.value_or(false);
    setting.id = type.id;
    setting.display_name = type.display_name;
    setting.name = type.name;
    return setting;
}

common::CommandParameter make_parameter(const ParamType& type) {
    common::CommandParameter parameter;
    parameter.possible_values = possible_values(type.allowed_values);
    parameter.default_value = convert_optional(type.default_value, type);
    parameter.min_value = convert_optional(type.min_value, type);
    parameter.max_value = convert_optional(type.max_value, type);
    parameter.id = type.id;
    parameter.name = type.name;
    parameter.display_name = type.display_name;
    return parameter;
}

common::Command make_command(const ActionType& type) {
    // Parameters start empty and are filled in param-type order.
    common::Command command{type.id, type.display_name, type.name, {}};
    command.parameters.reserve(type.param_types.size());
    for (const auto& param_type : type.param_types) {
        command.parameters.push_back(make_parameter(param_type));
    }
    return command;
}

common::ThingConfig make_thing_config(const Thing& thing, const ThingClass& thing_class) {
    common::ThingConfig config{thing.id, thing.thing_class_id, thing.name, {}};
    config.params.reserve(thing.params.size());
    for (const auto& param : thing.params) {
        // Name stays none unless the param has a type id matching a class param type; the first
        // match wins.
        common::ThingConfigParam entry{param.param_type_id, std::nullopt, param.value};
        if (param.param_type_id) {
            for (const auto& type : thing_class.param_types) {
                if (type.id == *param.param_type_id) {
                    entry.name = type.name;
                    break;
                }
            }
        }
        config.params.push_back(std::move(entry));
    }
    return config;
}

}  // namespace

common::Asset build_asset(const Thing& thing, const ThingClass& thing_class, const json::Uuid& asset_id,
                          std::optional<common::AssetConfig> config,
                          const std::optional<json::Uuid>& root_meter_id) {
    common::Asset asset;
    asset.id = asset_id;
    // Kind is set first because every signal's kind is derived from it; the root-meter flag is
    // true only when root_meter_id is present and equals thing.id.
    asset.kind =
        interfaces_to_asset_kind(thing_class.interfaces, root_meter_id && *root_meter_id == thing.id);
    asset.label = thing.name;
    asset.interfaces = thing_class.interfaces;
    // Signals and commands are assigned only when the class has entries, otherwise they are left
    // at their default value.
    if (!thing_class.state_types.empty()) {
        std::vector<common::Signal> signals;
        signals.reserve(thing_class.state_types.size());
        for (const auto& type : thing_class.state_types) {
            signals.push_back(make_signal(type, asset.kind));
        }
        asset.signals = std::move(signals);
    }
    std::vector<common::Setting> settings;
    for (const auto& type : thing_class.settings_types) {
        if (auto setting = make_setting(thing, type)) {
            settings.push_back(std::move(*setting));
        }
    }
    // Tested after the loop rather than on settings_types, since settings can be dropped.
    if (!settings.empty()) {
        asset.settings = std::move(settings);
    }
    if (!thing_class.action_types.empty()) {
        std::vector<common::Command> commands;
        commands.reserve(thing_class.action_types.size());
        for (const auto& type : thing_class.action_types) {
            commands.push_back(make_command(type));
        }
        asset.commands = std::move(commands);
    }
    asset.config = std::move(config);
    asset.thing_config = make_thing_config(thing, thing_class);
    return asset;
}

}  // namespace vandrel::nymea
