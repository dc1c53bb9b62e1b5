#pragma once

// nymead's things with their params and state values, as the integrations API sends them and
// as the things snapshot file keeps them.

#include "json/codec.hpp"
#include "json/reader.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"
#include "nymea/enums.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace vandrel::nymea {

using json::Uuid;

// One param or setting of a thing.
struct Param {
    std::optional<Uuid> param_type_id;
    // A JSON null is a value here, not an absent one.
    nlohmann::json value;

    friend bool operator==(const Param&, const Param&) = default;
};

// The current value of one state of a thing.
struct State {
    StateValueFilter filter = StateValueFilter::StateValueFilterNone;
    std::optional<nlohmann::json> max_value;
    std::optional<nlohmann::json> min_value;
    Uuid state_type_id{};
    nlohmann::json value;

    friend bool operator==(const State&, const State&) = default;
};

// The members keep nymead's declaration order, which is also the order of the positional form
// and of the written snapshot.
struct Thing {
    bool setup_complete = false;
    std::optional<std::string> name;
    std::optional<std::vector<Param>> settings;
    Uuid id{};
    std::optional<std::vector<Uuid>> logged_event_type_ids;
    std::optional<std::vector<Uuid>> logged_state_type_ids;
    std::optional<Uuid> parent_id;
    std::optional<std::string> setup_display_message;
    std::vector<Param> params;
    ThingError setup_error = ThingError::ThingErrorNoError;
    ThingSetupStatus setup_status = ThingSetupStatus::ThingSetupStatusNone;
    std::vector<State> states;
    Uuid thing_class_id{};

    friend bool operator==(const Thing&, const Thing&) = default;
};

// Reply params of "Integrations.GetThings".
struct GetThings {
    std::optional<std::vector<Thing>> things;
    ThingError thing_error = ThingError::ThingErrorNoError;

    friend bool operator==(const GetThings&, const GetThings&) = default;
};

// Reply params of "Integrations.GetStateValues".
struct GetStateValues {
    std::optional<std::vector<State>> values;
    ThingError thing_error = ThingError::ThingErrorNoError;

    friend bool operator==(const GetStateValues&, const GetStateValues&) = default;
};

// Reply params of "Energy.GetRootMeter"; an installation may have no root meter.
struct GetRootMeter {
    std::optional<Uuid> root_meter_thing_id;

    friend bool operator==(const GetRootMeter&, const GetRootMeter&) = default;
};

// Params of the "Integrations.StateChanged" notification.
struct StateChanged {
    Uuid thing_id{};
    Uuid state_type_id{};
    nlohmann::json value;

    friend bool operator==(const StateChanged&, const StateChanged&) = default;
};

// --- reading from a JSON value (replies and notifications); each consumes its value ----------
json::Result<std::optional<std::vector<Thing>>> deserialize_thing_list(nlohmann::json value);
json::Result<std::vector<State>> deserialize_state_list(nlohmann::json value);
json::Result<std::vector<Param>> deserialize_param_list(nlohmann::json value);
json::Result<std::optional<std::vector<Uuid>>> deserialize_optional_uuid_list(nlohmann::json value);
json::Result<std::optional<nlohmann::json>> deserialize_optional_value(nlohmann::json value);

// --- reading from the snapshot text: each consumes exactly one value at the reader ----------
json::Result<Thing> deserialize_thing_text(json::TextReader& r);
json::Result<std::vector<State>> deserialize_state_list_text(json::TextReader& r);
json::Result<std::vector<Param>> deserialize_param_list_text(json::TextReader& r);
json::Result<std::optional<std::vector<Param>>> deserialize_optional_param_list_text(json::TextReader& r);
json::Result<std::optional<std::vector<Uuid>>> deserialize_optional_uuid_list_text(json::TextReader& r);
json::Result<std::optional<Uuid>> deserialize_uuid_text(json::TextReader& r);
json::Result<std::optional<std::string>> deserialize_optional_string_text(json::TextReader& r);
json::Result<std::optional<nlohmann::json>> deserialize_optional_value_text(json::TextReader& r);
json::Result<bool> deserialize_bool_text(json::TextReader& r);

// Field number of a key in declaration order (0 to 12 for a thing, 0 to 4 for a state), or
// none for a key of no field.
std::optional<std::size_t> visit_thing_field(std::string_view key);
std::optional<std::size_t> visit_state_field(std::string_view key);

// --- writing into the snapshot -----------------------------------------------------------
// Doubles in their shortest form with ".0" on whole numbers, so that every number reads back
// as the kind it was read as.
inline constexpr json::Layout kSnapshotLayout{true, json::FloatStyle::Compact};

// A whole thing: all 13 keys in declaration order, absent values as null.
void write_thing(json::Writer& w, const Thing& thing);
// The param-list value (after its key): an array of {"paramTypeId", "value"} objects.
void write_param_list(json::Writer& w, const std::vector<Param>& params);
// Members of the open object: the key, then the value or null.
void write_optional_string_field(json::Writer& w, std::string_view key, const std::optional<std::string>& v);
void write_optional_uuid_field(json::Writer& w, std::string_view key, const std::optional<Uuid>& v);
void write_optional_value_field(json::Writer& w, std::string_view key,
                                const std::optional<nlohmann::json>& v);
void write_optional_uuid_list_field(json::Writer& w, std::string_view key,
                                    const std::optional<std::vector<Uuid>>& v);

// The params of "Integrations.SetThingSettings" and "Integrations.ExecuteAction".
nlohmann::json param_to_value(const std::vector<Param>& params);

// --- diagnostic forms for log lines ------------------------------------------------------
// Null, Bool(true), Number(2.5), String("x"), Array [..], Object {"k": ..}
std::string debug_value(const nlohmann::json& value);
// Param { param_type_id: Some(<uuid>), value: Number(1) }
std::string debug_param(const Param& param);
// None, or Some([Param { .. }, ..])
std::string debug_optional_param_list(const std::optional<std::vector<Param>>& params);

}  // namespace vandrel::nymea

namespace vandrel::json {

template <>
struct RecordDesc<nymea::Param> {
    using T = nymea::Param;
    static constexpr std::string_view name = "Param";
    static constexpr auto fields = std::make_tuple(
        field("paramTypeId", &T::param_type_id).named("param_type_id"), field("value", &T::value));
};

template <>
struct RecordDesc<nymea::State> {
    using T = nymea::State;
    static constexpr std::string_view name = "State";
    static constexpr auto fields = std::make_tuple(
        field("filter", &T::filter), field("maxValue", &T::max_value), field("minValue", &T::min_value),
        field("stateTypeId", &T::state_type_id), field("value", &T::value));
};

template <>
struct RecordDesc<nymea::Thing> {
    using T = nymea::Thing;
    static constexpr std::string_view name = "Thing";
    static constexpr auto fields = std::make_tuple(
        field("setupComplete", &T::setup_complete), field("name", &T::name), field("settings", &T::settings),
        field("id", &T::id), field("loggedEventTypeIds", &T::logged_event_type_ids),
        field("loggedStateTypeIds", &T::logged_state_type_ids), field("parentId", &T::parent_id),
        field("setupDisplayMessage", &T::setup_display_message), field("params", &T::params),
        field("setupError", &T::setup_error), field("setupStatus", &T::setup_status),
        field("states", &T::states), field("thingClassId", &T::thing_class_id));
};

template <>
struct RecordDesc<nymea::GetThings> {
    using T = nymea::GetThings;
    static constexpr std::string_view name = "GetThings";
    static constexpr auto fields =
        std::make_tuple(field("things", &T::things), field("thingError", &T::thing_error));
};

template <>
struct RecordDesc<nymea::GetStateValues> {
    using T = nymea::GetStateValues;
    static constexpr std::string_view name = "GetStateValues";
    static constexpr auto fields =
        std::make_tuple(field("values", &T::values), field("thingError", &T::thing_error));
};

template <>
struct RecordDesc<nymea::GetRootMeter> {
    using T = nymea::GetRootMeter;
    static constexpr std::string_view name = "GetRootMeter";
    static constexpr auto fields = std::make_tuple(field("rootMeterThingId", &T::root_meter_thing_id));
};

template <>
struct RecordDesc<nymea::StateChanged> {
    using T = nymea::StateChanged;
    static constexpr std::string_view name = "StateChanged";
    static constexpr auto fields = std::make_tuple(
        field("thingId", &T::thing_id), field("stateTypeId", &T::state_type_id), field("value", &T::value));
};

}  // namespace vandrel::json

// Each record's readers and writer are compiled once, in thing.cpp.
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::Param);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::State);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::Thing);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetThings);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetStateValues);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::GetRootMeter);
VANDREL_JSON_RECORD_IO(extern, vandrel::nymea::StateChanged);
