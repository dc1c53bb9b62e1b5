/*
 * Models nymead's thing classes as plain structs and pairs each with a RecordDesc whose field
 * tuple names its JSON keys in member order, which the json codec uses to read and write it. A
 * ThingClass nests ParamType lists for params, settings and discovery, ActionType and EventType
 * lists that carry their own ParamTypes, and StateTypes from state_type.hpp. GetThingClasses wraps
 * a list of them with an error code. Readers and writers are declared extern here and compiled
 * once in thing_class.cpp, and asset_builder.cpp turns a class plus a thing into an asset.
 */
#pragma once

// nymead's thing classes: what kind of thing a thing is, and the types of its params,
// settings, states, events and actions. Only read; the daemon never writes them.

#include "json/codec.hpp"
#include "json/uuid.hpp"
#include "nymea/enums.hpp"
#include "nymea/state_type.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vandrel::nymea {

// Describes one param, setting, discovery param or action or event param; the same record fills
// all those lists.
struct ParamType {
    std::string display_name;
    std::int64_t index = 0;
    std::string name;
    // None when the reply has null; an empty array stays an empty list, and the asset builder
    // keeps that difference when it turns these into possible values.
    std::optional<std::vector<nlohmann::json>> allowed_values;
    // Unlike a state type's, a null default is no default.
    std::optional<nlohmann::json> default_value;
    std::optional<InputType> input_type;
    std::optional<nlohmann::json> max_value;
    std::optional<nlohmann::json> min_value;
    // Optional; the asset builder reads none as false.
    std::optional<bool> read_only;
    // Unit and type together decide how default, min, max and current values convert to quantities
    // in the asset builder.
    std::optional<Unit> unit;
    json::Uuid id{};
    // Uuid is only the value of a default-constructed record.
    ParamValueType type = ParamValueType::Uuid;

    friend bool operator==(const ParamType&, const ParamType&) = default;
};

struct ActionType {
    std::string display_name;
    std::int64_t index = 0;
    std::string name;
    // Each entry becomes one command parameter, in list order, when the asset is built.
    std::vector<ParamType> param_types;
    json::Uuid id{};

    friend bool operator==(const ActionType&, const ActionType&) = default;
};

// Declared in another order than an action type: "index" comes last.
struct EventType {
    std::string display_name;
    std::string name;
    std::vector<ParamType> param_types;
    json::Uuid id{};
    std::int64_t index = 0;

    friend bool operator==(const EventType&, const EventType&) = default;
};

// Every key is required, the lists too, even when a class has no entries for them.
struct ThingClass {
    // Each action type becomes one asset command.
    std::vector<ActionType> action_types;
    bool browsable = false;
    std::vector<ActionType> browser_item_action_types;
    std::vector<CreateMethod> create_methods;
    std::vector<ParamType> discovery_param_types;
    DiscoveryType discovery_type = DiscoveryType::DiscoveryTypePrecise;
    std::string display_name;
    std::vector<EventType> event_types;
    json::Uuid id{};
    // Decides the asset kind and is copied to the asset as its interfaces.
    std::vector<std::string> interfaces;
    std::string name;
    // Looked up by id to give each of a thing's params its name in the asset's thing config.
    std::vector<ParamType> param_types;
    json::Uuid plugin_id{};
    std::vector<std::string> provided_interfaces;
    // Matched by id against the thing's settings; a type with no convertible current value is left
    // out of the asset.
    std::vector<ParamType> settings_types;
    SetupMethod setup_method = SetupMethod::SetupMethodJustAdd;
    std::vector<StateType> state_types;
    json::Uuid vendor_id{};

    friend bool operator==(const ThingClass&, const ThingClass&) = default;
};

// Reply params of "Integrations.GetThingClasses".
struct GetThingClasses {
    // Optional, so a null list reads as none; thing_error is read alongside it.
    std::optional<std::vector<ThingClass>> thing_classes;
    ThingError thing_error = ThingError::ThingErrorNoError;

    friend bool operator==(const GetThingClasses&, const GetThingClasses&) = default;
};

// List readers; each consumes its value and gives the whole list in array order or the first
// error. The optional ones take null as none.
json::Result<std::optional<std::vector<ThingClass>>> deserialize_thing_class_list(nlohmann::json value);
json::Result<std::vector<ActionType>> deserialize_action_type_list(nlohmann::json value);
json::Result<std::vector<EventType>> deserialize_event_type_list(nlohmann::json value);
json::Result<std::vector<ParamType>> deserialize_param_type_list(nlohmann::json value);
json::Result<std::vector<CreateMethod>> deserialize_create_method_list(nlohmann::json value);
json::Result<std::optional<std::vector<nlohmann::json>>> deserialize_optional_value_list(
    nlohmann::json value);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::ParamType> {
    using T = nymea::ParamType;
    static constexpr std::string_view name = "ParamType";
    // Keep these entries in member order: the positional form follows the tuple, so moving one
    // entry without its member shifts what each position reads.
    static constexpr auto fields = std::make_tuple(
        field("displayName", &T::display_name), field("index", &T::index), field("name", &T::name),
        field("allowedValues", &T::allowed_values), field("defaultValue", &T::default_value),
        field("inputType", &T::input_type), field("maxValue", &T::max_value),
        field("minValue", &T::min_value), field("readOnly", &T::read_only), field("unit", &T::unit),
        field("id", &T::id), field("type", &T::type));
};

template <>
struct RecordDesc<nymea::ActionType> {
    using T = nymea::ActionType;
    static constexpr std::string_view name = "ActionType";
    static constexpr auto fields =
        std::make_tuple(field("displayName", &T::display_name), field("index", &T::index),
                        field("name", &T::name), field("paramTypes", &T::param_types), field("id", &T::id));
};

template <>
struct RecordDesc<nymea::EventType> {
    using T = nymea::EventType;
    static constexpr std::string_view name = "EventType";
    // "index" is last here as in the struct, unlike in the ActionType tuple.
    static constexpr auto fields =
        std::make_tuple(field("displayName", &T::display_name), field("name", &T::name),
                        field("paramTypes", &T::param_types), field("id", &T::id), field("index", &T::index));
};

template <>
struct RecordDesc<nymea::ThingClass> {
    using T = nymea::ThingClass;
    static constexpr std::string_view name = "ThingClass";
    // Eighteen keys, one per member in member order; because every key is required, a reply that
    // leaves out an empty list such as "browserItemActionTypes" fails to read.
    static constexpr auto fields = std::make_tuple(
        field("actionTypes", &T::action_types), field("browsable", &T::browsable),
        field("browserItemActionTypes", &T::browser_item_action_types),
        field("createMethods", &T::create_methods), field("discoveryParamTypes", &T::discovery_param_types),
        field("discoveryType", &T::discovery_type), field("displayName", &T::display_name),
        field("eventTypes", &T::event_types), field("id", &T::id), field("interfaces", &T::interfaces),
        field("name", &T::name), field("paramTypes", &T::param_types), field("pluginId", &T::plugin_id),
        field("providedInterfaces", &T::provided_interfaces), field("settingsTypes", &T::settings_types),
        field("setupMethod", &T::setup_method), field("stateTypes", &T::state_types),
        field("vendorId", &T::vendor_id));
};

template <>
struct RecordDesc<nymea::GetThingClasses> {
    using T = nymea::GetThingClasses;
    static constexpr std::string_view name = "GetThingClasses";
    static constexpr auto fields =
        std::make_tuple(field("thingClasses", &T::thing_classes), field("thingError", &T::thing_error));
};

}  // namespace vandrel::json

// Each record's readers and writer are compiled once, in thing_class.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::ParamType);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::ActionType);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::EventType);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::ThingClass);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetThingClasses);
