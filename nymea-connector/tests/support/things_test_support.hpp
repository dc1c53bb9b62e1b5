/*
 * Builders for the things tests that fill only the fields a test checks. Ids are given as text and
 * parsed here. Display names copy the name, and everything else keeps its default-constructed
 * value unless a builder sets it.
 */
#pragma once

// Small builders for the things tests: things, classes and param types with only the fields a
// test cares about.

#include "json/uuid.hpp"
#include "nymea/thing.hpp"
#include "nymea/thing_class.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace vandrel::nymea::test {

inline json::Uuid uuid(const std::string& text) {
    // Goes through `value()`, so malformed id text makes the test throw instead of yielding an
    // empty id.
    return json::parse_uuid(text).value();
}

inline ParamType param_type(const std::string& id, std::string name,
                            ParamValueType type = ParamValueType::String) {
    ParamType t;
    t.id = uuid(id);
    t.name = std::move(name);
    // The display name always equals the name, so tests cannot tell the two apart.
    t.display_name = t.name;
    t.type = type;
    return t;
}

inline StateType state_type(const std::string& id, std::string name, ParamValueType type,
                            std::optional<Unit> unit = std::nullopt) {
    StateType t;
    t.id = uuid(id);
    t.name = std::move(name);
    t.display_name = t.name;
    t.type = type;
    t.unit = unit;
    // The default value is JSON null, not absent; a test sets a real default itself when it needs
    // one.
    t.default_value = nullptr;
    return t;
}

inline Param param(const std::optional<std::string>& type_id, nlohmann::json value) {
    // A missing type id gives a param with no param type, the untyped case the asset tests rely
    // on.
    return Param{type_id ? std::optional(uuid(*type_id)) : std::nullopt, std::move(value)};
}

inline State state(const std::string& type_id, nlohmann::json value) {
    State s;
    s.state_type_id = uuid(type_id);
    s.value = std::move(value);
    return s;
}

inline Thing thing(const std::string& id, const std::string& class_id, std::vector<Param> params = {},
                   std::vector<State> states = {}) {
    // The thing's settings are left at their default, so a test assigns `settings` itself when
    // needed.
    Thing t;
    t.id = uuid(id);
    t.thing_class_id = uuid(class_id);
    t.params = std::move(params);
    t.states = std::move(states);
    return t;
}

}  // namespace vandrel::nymea::test
