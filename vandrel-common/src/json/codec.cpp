/*
 * Implements the non-template codecs for bool, double, string, Uuid and raw json, each with two
 * readers: one pulling tokens from a streaming TextReader, one taking an already parsed nlohmann
 * tree. Numbers go through Number, so a double can be read from unsigned, signed or float storage.
 * The rest decodes enumeration variants by matching names against a caller's array and returning
 * the index. A unit variant may be a bare string or a one-key object whose value is null. A
 * variant with data is an object whose single key names it, and its payload is read between
 * read_variant_key and finish_variant.
 */
#include "json/codec.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace vandrel::json {

// Booleans and strings are not numbers here, though the tree stores them separately anyway.
bool is_number(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    return v.type() == T::number_unsigned || v.type() == T::number_integer || v.type() == T::number_float;
}

// Expects is_number(v); every other type takes the default branch and is read as a double.
Number number_of(const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    Number n;
    switch (v.type()) {
        case T::number_unsigned:
            n.kind = Number::Kind::Unsigned;
            n.u = v.get<std::uint64_t>();
            break;
        case T::number_integer:
            // The tree keeps non-negative integers unsigned; a signed one here is negative
            // unless the value was built by hand.
            if (v.get<std::int64_t>() >= 0) {
                n.kind = Number::Kind::Unsigned;
                // For example, an int64 of 5 becomes Unsigned 5, so equal values get the same kind
                // however they were built.
                n.u = static_cast<std::uint64_t>(v.get<std::int64_t>());
            } else {
                n.kind = Number::Kind::Signed;
                n.i = v.get<std::int64_t>();
            }
            break;
        default:
            n.kind = Number::Kind::Float;
            n.f = v.get<double>();
            break;
    }
    return n;
}

namespace {

double to_double(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            // Values above 2^53 lose precision here; for example, 2^53 + 1 becomes 2^53.
            return static_cast<double>(n.u);
        case Number::Kind::Signed:
            return static_cast<double>(n.i);
        case Number::Kind::Float:
            // Float leaves the switch and returns n.f below.
            break;
    }
    return n.f;
}

}  // namespace

Status Codec<bool>::read(TextReader& r, bool& out) {
    auto v = r.read_bool(expected);
    if (!v)
        return v.error();
    out = *v;
    return {};
}

Status Codec<bool>::read(nlohmann::json& v, bool& out) {
    if (!v.is_boolean())
        return invalid_type(describe(v), expected);
    out = v.get<bool>();
    return {};
}

Status Codec<double>::read(TextReader& r, double& out) {
    auto n = r.read_number(expected);
    if (!n)
        return n.error();
    out = to_double(*n);
    return {};
}

Status Codec<double>::read(nlohmann::json& v, double& out) {
    if (!is_number(v))
        return invalid_type(describe(v), expected);
    out = to_double(number_of(v));
    return {};
}

Status Codec<std::string>::read(TextReader& r, std::string& out) {
    auto s = r.read_string(expected);
    if (!s)
        return s.error();
    // Copies the reader's view into out, reusing out's buffer.
    out.assign(*s);
    return {};
}

Status Codec<std::string>::read(nlohmann::json& v, std::string& out) {
    if (!v.is_string())
        return invalid_type(describe(v), expected);
    // Takes the string out of the tree rather than copying it, which is why v is not const.
    out = std::move(v.get_ref<std::string&>());
    return {};
}

Status Codec<Uuid>::read(TextReader& r, Uuid& out) {
    auto s = r.read_string(expected);
    if (!s)
        return s.error();
    auto u = parse_uuid(*s);
    // Only the streaming path goes through r.fix; the tree path returns the parse error as it is.
    if (!u)
        return r.fix(u.error());
    out = *u;
    return {};
}

Status Codec<Uuid>::read(nlohmann::json& v, Uuid& out) {
    if (!v.is_string())
        return invalid_type(describe(v), expected);
    auto u = parse_uuid(v.get_ref<const std::string&>());
    if (!u)
        return u.error();
    out = *u;
    return {};
}

void Codec<Uuid>::write(Writer& w, const Uuid& v) {
    char text[kUuidTextLength];
    format_uuid(text, v);
    // The buffer has no terminator; the view covers exactly kUuidTextLength characters.
    w.string({text, sizeof text});
}

Status Codec<nlohmann::json>::read(nlohmann::json& v, nlohmann::json& out) {
    // The tree is moved, not copied; v is left moved-from.
    out = std::move(v);
    return {};
}

Status Codec<nlohmann::json>::read(TextReader& r, nlohmann::json& out) {
    auto v = r.read_value();
    if (!v)
        return v.error();
    out = std::move(*v);
    return {};
}

namespace {

// Linear search where the first match wins, so a duplicate name yields the lower index; no match
// gives unknown_variant's error.
Result<std::size_t> lookup(std::string_view name, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (names[i] == name)
            return i;
    }
    return unknown_variant(name, names, count);
}

// The variant key of an object-form enumeration: a string, or a type error naming what
// stood there instead.
Result<std::size_t> read_variant_name(TextReader& r, const std::string_view* names, std::size_t count) {
    auto key = r.read_string("variant identifier");
    if (!key)
        return key.error();
    auto idx = lookup(*key, names, count);
    if (!idx)
        return r.fix(idx.error());
    return idx;
}

}  // namespace

// Accepts "Name" or {"Name": null}; in the brace form, the closing brace must follow the null.
Result<std::size_t> read_unit_variant(TextReader& r, const std::string_view* names, std::size_t count) {
    int c = r.peek_ws();
    if (c == '"') {
        return read_variant_name(r, names, count);
    }
    if (c == '{') {
        if (auto st = r.enter(); !st)
            return st.error();
        auto idx = read_variant_name(r, names, count);
        if (!idx)
            return idx;
        if (auto st = r.object_colon(); !st)
            return st.error();
        if (auto st = r.read_null("unit"); !st)
            return st.error();
        if (auto st = finish_variant(r); !st)
            return st.error();
        return idx;
    }
    // End of input gets its own error, distinct from a wrong character.
    if (c == TextReader::kEnd)
        return r.eof_value();
    return r.peek_error("expected value");
}

Result<std::size_t> read_variant_text(TextReader& r, const std::string_view* names, std::size_t count) {
    return read_variant_name(r, names, count);
}

Result<std::size_t> read_variant_text(nlohmann::json& v, const std::string_view* names, std::size_t count) {
    if (!v.is_string())
        return invalid_type(describe(v), "variant identifier");
    return lookup(v.get_ref<const std::string&>(), names, count);
}

Result<std::size_t> read_unit_variant(nlohmann::json& v, const std::string_view* names, std::size_t count) {
    if (v.is_string()) {
        return lookup(v.get_ref<const std::string&>(), names, count);
    }
    if (v.is_object()) {
        // Both {} and {"a":null,"b":null} are rejected.
        if (v.size() != 1)
            return invalid_value("map", "map with a single key");
        auto it = v.begin();
        auto idx = lookup(it.key(), names, count);
        if (!idx)
            return idx;
        if (!it.value().is_null())
            return invalid_type(describe(it.value()), "unit");
        return idx;
    }
    return invalid_type(describe(v), "string or map");
}

// On success the reader stands after the colon inside the object, and the caller reads the payload
// and then calls finish_variant.
Result<std::size_t> read_variant_key(TextReader& r, const std::string_view* names, std::size_t count) {
    int c = r.peek_ws();
    if (c == '{') {
        if (auto st = r.enter(); !st)
            return st.error();
        auto idx = read_variant_name(r, names, count);
        if (!idx)
            return idx;
        if (auto st = r.object_colon(); !st)
            return st.error();
        return idx;
    }
    if (c == '"') {
        auto idx = read_variant_name(r, names, count);
        if (!idx)
            return idx;
        // The name is consumed and matched first, so an unknown name is reported before the
        // missing data.
        return r.fix(invalid_type("unit variant", "newtype variant"));
    }
    if (c == TextReader::kEnd)
        return r.eof_value();
    return r.peek_error("expected value");
}

// After the payload only the closing brace may follow; a second key fails with "expected value".
Status finish_variant(TextReader& r) {
    int c = r.peek_ws();
    if (c == '}') {
        r.eat();
        r.leave();
        return {};
    }
    if (c == TextReader::kEnd)
        return r.error("EOF while parsing an object", ErrorCategory::Eof);
    return r.error("expected value");
}

}  // namespace vandrel::json
