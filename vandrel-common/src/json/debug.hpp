#pragma once

// Debug forms for log records: a record as `Name { field: value, ... }`, a variant as
// `Name(value)`, an optional value as `Some(value)` or `None`, a text quoted.
// Records and enumerations described as tables get theirs from the same tables.

#include "json/codec.hpp"
#include "json/enum_table.hpp"
#include "json/error.hpp"
#include "json/number_format.hpp"
#include "json/uuid.hpp"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace vandrel::json {

template <class T, class = void>
struct Debug;

template <class T>
void append_debug(std::string& out, const T& v) {
    Debug<T>::append(out, v);
}

template <class T>
std::string debug_text(const T& v) {
    std::string out;
    append_debug(out, v);
    return out;
}

// Debug form of a JSON value tree, each value named by its kind: Null, Bool(true), Number(5),
// String("x"), Array [..], Object {"k": ..}.
void append_value_debug(std::string& out, const nlohmann::json& v);
// Debug form of a double: the shortest text that reads back as the same value, with ".0" on a
// whole number, plain from 1e-4 up to 1e16 and with an exponent outside: "1.0", "0.5", "1e16", "1e-7".
void append_double_debug(std::string& out, double v);

template <>
struct Debug<bool> {
    static void append(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class I>
struct Debug<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static void append(std::string& out, I v) { out += std::to_string(v); }
};

template <>
struct Debug<double> {
    static void append(std::string& out, double v) { append_double_debug(out, v); }
};

template <>
struct Debug<std::string> {
    static void append(std::string& out, const std::string& v) { out += debug_quoted(v); }
};

template <>
struct Debug<Uuid> {
    static void append(std::string& out, const Uuid& v) { append_uuid(out, v); }
};

template <>
struct Debug<nlohmann::json> {
    static void append(std::string& out, const nlohmann::json& v) { append_value_debug(out, v); }
};

template <class T>
struct Debug<std::optional<T>> {
    static void append(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "None";
            return;
        }
        out += "Some(";
        append_debug(out, *v);
        out += ')';
    }
};

template <class T>
struct Debug<std::vector<T>> {
    static void append(std::string& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0)
                out += ", ";
            append_debug(out, v[i]);
        }
        out += ']';
    }
};

template <DescribedEnum E>
struct Debug<E> {
    static void append(std::string& out, E v) { out += variant_name(v); }
};

// The record's debug form; not inline, so that VANDREL_JSON_RECORD_DEBUG can compile it once.
template <DescribedRecord T>
void append_record_debug(std::string& out, const T& v);

template <DescribedRecord T>
struct Debug<T> {
    static void append(std::string& out, const T& v) { append_record_debug(out, v); }
};

template <DescribedRecord T>
void append_record_debug(std::string& out, const T& v) {
    out += RecordDesc<T>::name;
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... fd) {
            (
                [&] {
                    if (!first)
                        out += ", ";
                    first = false;
                    out += fd.name;
                    out += ": ";
                    append_debug(out, v.*(fd.member));
                }(),
                ...);
        },
        RecordDesc<T>::fields);
    out += " }";
}

}  // namespace vandrel::json

// Compiles a record's debug form once, like VANDREL_JSON_RECORD_IO.
#define VANDREL_JSON_RECORD_DEBUG(kind, ...) \
    kind template void vandrel::json::append_record_debug<__VA_ARGS__>(std::string&, const __VA_ARGS__&)
