#pragma once

// The state types of a thing class: what a thing's state values mean (type, unit, range).
// Only read; the daemon never writes them.

#include "json/codec.hpp"
#include "json/uuid.hpp"
#include "nymea/enums.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vandrel::nymea {

// Members in nymead's declaration order, which the positional form follows: "name" before
// "ioType", "id" and "type" last.
struct StateType {
    // Required, but a JSON null is a value here.
    nlohmann::json default_value;
    std::string display_name;
    std::int64_t index = 0;
    std::string name;
    std::optional<IOType> io_type;
    std::optional<nlohmann::json> max_value;
    std::optional<nlohmann::json> min_value;
    std::optional<std::vector<nlohmann::json>> possible_values;
    std::optional<Unit> unit;
    json::Uuid id{};
    ParamValueType type = ParamValueType::Uuid;

    friend bool operator==(const StateType&, const StateType&) = default;
};

// Reply params of "Integrations.GetStateTypes".
struct GetStateTypes {
    std::vector<StateType> state_types;

    friend bool operator==(const GetStateTypes&, const GetStateTypes&) = default;
};

// Consumes the value; the whole list in array order or the first error.
json::Result<std::vector<StateType>> deserialize_state_type_list(nlohmann::json value);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::StateType> {
    using T = nymea::StateType;
    static constexpr std::string_view name = "StateType";
    static constexpr auto fields =
        std::make_tuple(field("defaultValue", &T::default_value), field("displayName", &T::display_name),
                        field("index", &T::index), field("name", &T::name), field("ioType", &T::io_type),
                        field("maxValue", &T::max_value), field("minValue", &T::min_value),
                        field("possibleValues", &T::possible_values), field("unit", &T::unit),
                        field("id", &T::id), field("type", &T::type));
};

template <>
struct RecordDesc<nymea::GetStateTypes> {
    using T = nymea::GetStateTypes;
    static constexpr std::string_view name = "GetStateTypes";
    static constexpr auto fields = std::make_tuple(field("stateTypes", &T::state_types));
};

}  // namespace vandrel::json

// Each record's readers and writer are compiled once, in state_type.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::StateType);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetStateTypes);
