#include "nymea/thing.hpp"

#include "json/number_format.hpp"

#include <utility>

namespace vandrel::nymea {

namespace {

template <class T>
json::Result<T> read_text(json::TextReader& r) {
    T out{};
    if (auto st = json::Codec<T>::read(r, out); !st)
        return r.fix(st.error());
    return out;
}

template <class T>
std::optional<std::size_t> field_index(std::string_view key) {
    static constexpr auto keys =
        std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                   json::RecordDesc<T>::fields);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key)
            return i;
    }
    return std::nullopt;
}

template <class T>
void write_field(json::Writer& w, std::string_view key, const T& v) {
    w.key(key);
    json::Codec<T>::write(w, v);
}

}  // namespace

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

std::optional<std::size_t> visit_thing_field(std::string_view key) {
    return field_index<Thing>(key);
}

std::optional<std::size_t> visit_state_field(std::string_view key) {
    return field_index<State>(key);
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

nlohmann::json param_to_value(const std::vector<Param>& params) {
    auto out = nlohmann::json::array();
    for (const auto& p : params) {
        nlohmann::json id = nullptr;
        if (p.param_type_id)
            id = json::uuid_to_string(*p.param_type_id);
        out.push_back(nlohmann::json::object({{"paramTypeId", std::move(id)}, {"value", p.value}}));
    }
    return out;
}

std::string debug_value(const nlohmann::json& value) {
    using K = nlohmann::json::value_t;
    switch (value.type()) {
        case K::null:
            return "Null";
        case K::boolean:
            return value.get<bool>() ? "Bool(true)" : "Bool(false)";
        case K::number_unsigned:
            return "Number(" + std::to_string(value.get<std::uint64_t>()) + ")";
        case K::number_integer:
            return "Number(" + std::to_string(value.get<std::int64_t>()) + ")";
        case K::number_float:
            return "Number(" + json::format_double(value.get<double>(), json::FloatStyle::Compact) + ")";
        case K::string:
            return "String(" + json::debug_quoted(value.get_ref<const std::string&>()) + ")";
        case K::array: {
            std::string out = "Array [";
            bool first = true;
            for (const auto& e : value) {
                if (!first)
                    out += ", ";
                first = false;
                out += debug_value(e);
            }
            return out + "]";
        }
        case K::object: {
            std::string out = "Object {";
            bool first = true;
            for (const auto& [k, e] : value.items()) {
                if (!first)
                    out += ", ";
                first = false;
                out += json::debug_quoted(k) + ": " + debug_value(e);
            }
            return out + "}";
        }
        default:
            return "Null";
    }
}

std::string debug_param(const Param& param) {
    std::string id =
        param.param_type_id ? "Some(" + json::uuid_to_string(*param.param_type_id) + ")" : "None";
    return "Param { param_type_id: " + id + ", value: " + debug_value(param.value) + " }";
}

std::string debug_optional_param_list(const std::optional<std::vector<Param>>& params) {
    if (!params)
        return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < params->size(); ++i) {
        if (i > 0)
            out += ", ";
        out += debug_param((*params)[i]);
    }
    return out + "])";
}

}  // namespace vandrel::nymea
