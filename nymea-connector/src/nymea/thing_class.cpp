/*
 * Defines the thing-class list readers declared in thing_class.hpp. Each hands the whole nlohmann
 * value to json::from_value, which walks the RecordDesc tables and gives either the full list or
 * the first error.
 */
#include "nymea/thing_class.hpp"

#include "json/tree_codec.hpp"

#include <utility>

namespace vandrel::nymea {

// The optional list is what GetThingClasses carries, so a null thingClasses value is accepted here
// too.
json::Result<std::optional<std::vector<ThingClass>>> deserialize_thing_class_list(nlohmann::json value) {
    return json::from_value<std::optional<std::vector<ThingClass>>>(std::move(value));
}

json::Result<std::vector<ActionType>> deserialize_action_type_list(nlohmann::json value) {
    return json::from_value<std::vector<ActionType>>(std::move(value));
}

json::Result<std::vector<EventType>> deserialize_event_type_list(nlohmann::json value) {
    return json::from_value<std::vector<EventType>>(std::move(value));
}

json::Result<std::vector<ParamType>> deserialize_param_type_list(nlohmann::json value) {
    return json::from_value<std::vector<ParamType>>(std::move(value));
}

json::Result<std::vector<CreateMethod>> deserialize_create_method_list(nlohmann::json value) {
    return json::from_value<std::vector<CreateMethod>>(std::move(value));
}

// The outer optional makes a null read as none, while [] gives an empty list.
json::Result<std::optional<std::vector<nlohmann::json>>> deserialize_optional_value_list(
    nlohmann::json value) {
    return json::from_value<std::optional<std::vector<nlohmann::json>>>(std::move(value));
}

}  // namespace vandrel::nymea

// Single definitions for the extern declarations at the end of thing_class.hpp.
VANDREL_JSON_RECORD_IO(, vandrel::nymea::ParamType);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::ActionType);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::EventType);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::ThingClass);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetThingClasses);
