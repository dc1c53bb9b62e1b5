/*
 * Defines the nymea thing readers, writers and log forms, each a thin call into the json codec
 * driven by the RecordDesc tables of thing.hpp. Tree readers take a parsed nlohmann value and
 * consume it. Text readers pull one value from a snapshot TextReader, and visit_*_field maps a
 * snapshot key to its field number so a caller can pick the matching text reader. Writers emit
 * into a json::Writer whose layout the caller sets, while param_to_value builds an nlohmann tree
 * for outgoing requests instead.
 */
#include "nymea/thing.hpp"

#include "json/debug.hpp"
#include "json/tree_codec.hpp"

#include <utility>

namespace vandrel::nymea {

namespace {

// Writes the key, then lets the value type's codec write the value, so an empty optional comes out
// as null and the key is always written.
template <class T>
void write_field(json::Writer& w, std::string_view key, const T& v) {
    w.key(key);
    json::Codec<T>::write(w, v);
}

}  // namespace

// The outer optional lets a null "things" list read as none rather than fail.
json::Result<std::optional<std::vector<Thing>>> deserialize_thing_list(nlohmann::json value) {
    return json::from_value<std::optional<std::vector<Thing>>>(std::move(value));
}

json::Result<std::vector<State>> deserialize_state_list(nlohmann::json value) {
    return json::from_value<std::vector<State>>(std::move(value));
}

json::Result<std::vector<Param>> deserialize_param_list(nlohmann::json value) {
    return json::from_value<std::vector<Param>>(std::move(value));
}

json::Result<std::optional<std::vector<Uuid>>> deserialize_optional_uuid_list(nlohmann::json value) {
    return json::from_value<std::optional<std::vector<Uuid>>>(std::move(value));
}

json::Result<std::optional<nlohmann::json>> deserialize_optional_value(nlohmann::json value) {
    return json::from_value<std::optional<nlohmann::json>>(std::move(value));
}

json::Result<Thing> deserialize_thing_text(json::TextReader& r) {
    return json::read_from_text<Thing>(r);
}

json::Result<std::vector<State>> deserialize_state_list_text(json::TextReader& r) {
    return json::read_from_text<std::vector<State>>(r);
}

json::Result<std::vector<Param>> deserialize_param_list_text(json::TextReader& r) {
    return json::read_from_text<std::vector<Param>>(r);
}

json::Result<std::optional<std::vector<Param>>> deserialize_optional_param_list_text(json::TextReader& r) {
    return json::read_from_text<std::optional<std::vector<Param>>>(r);
}

json::Result<std::optional<std::vector<Uuid>>> deserialize_optional_uuid_list_text(json::TextReader& r) {
    return json::read_from_text<std::optional<std::vector<Uuid>>>(r);
}

// The result is optional, so a null at the reader yields none instead of an error.
json::Result<std::optional<Uuid>> deserialize_uuid_text(json::TextReader& r) {
    return json::read_from_text<std::optional<Uuid>>(r);
}

json::Result<std::optional<std::string>> deserialize_optional_string_text(json::TextReader& r) {
    return json::read_from_text<std::optional<std::string>>(r);
}

json::Result<std::optional<nlohmann::json>> deserialize_optional_value_text(json::TextReader& r) {
    return json::read_from_text<std::optional<nlohmann::json>>(r);
}

json::Result<bool> deserialize_bool_text(json::TextReader& r) {
    return json::read_from_text<bool>(r);
}

// Index follows the Thing RecordDesc tuple: "setupComplete" gives 0, "id" gives 3, "thingClassId"
// gives 12, and an unknown key gives none.
std::optional<std::size_t> visit_thing_field(std::string_view key) {
    return json::field_index<Thing>(key);
}

std::optional<std::size_t> visit_state_field(std::string_view key) {
    return json::field_index<State>(key);
}

void write_thing(json::Writer& w, const Thing& thing) {
    json::write_record(w, thing);
}

void write_param_list(json::Writer& w, const std::vector<Param>& params) {
    json::Codec<std::vector<Param>>::write(w, params);
}

void write_optional_string_field(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
    write_field(w, key, v);
}

void write_optional_uuid_field(json::Writer& w, std::string_view key, const std::optional<Uuid>& v) {
    write_field(w, key, v);
}

void write_optional_value_field(json::Writer& w, std::string_view key,
                                const std::optional<nlohmann::json>& v) {
    write_field(w, key, v);
}

void write_optional_uuid_list_field(json::Writer& w, std::string_view key,
                                    const std::optional<std::vector<Uuid>>& v) {
    write_field(w, key, v);
}

// Builds the nlohmann tree directly instead of going through the Writer, one object per param in
// list order; an empty list gives [].
nlohmann::json param_to_value(const std::vector<Param>& params) {
    auto out = nlohmann::json::array();
    for (const auto& p : params) {
        // Starts as null so a param without a type id still sends the key: a Param with no id and
        // value 5 becomes {"paramTypeId": null, "value": 5}.
        nlohmann::json id = nullptr;
        if (p.param_type_id)
            id = json::uuid_to_string(*p.param_type_id);
        out.push_back(nlohmann::json::object({{"paramTypeId", std::move(id)}, {"value", p.value}}));
    }
    return out;
}

std::string debug_value(const nlohmann::json& value) {
    std::string out;
    json::append_value_debug(out, value);
    return out;
}

std::string debug_param(const Param& param) {
    return json::debug_text(param);
}

std::string debug_optional_param_list(const std::optional<std::vector<Param>>& params) {
    return json::debug_text(params);
}

}  // namespace vandrel::nymea

// The empty first argument makes these the single definitions that the extern declarations in
// thing.hpp refer to.
VANDREL_JSON_RECORD_IO(, vandrel::nymea::Param);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::State);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::Thing);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetThings);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetStateValues);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::GetRootMeter);
VANDREL_JSON_RECORD_IO(, vandrel::nymea::StateChanged);
