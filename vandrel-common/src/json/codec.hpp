#pragma once

// Typed mapping between C++ values and JSON, shared by every subsystem. A record is
// described once as a table (key, member, codec, required) and read from JSON text, read
// from a value tree, and written, by the same three generic routines. Reading from a value
// tree needs the whole of nlohmann's header, which costs every file that includes it: its
// bodies are in json/tree_codec.hpp, for the files that read trees, and this header needs
// only the tree's declaration.

#include "json/enum_table.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/uuid.hpp"
#include "json/writer.hpp"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace vandrel::json {

// Each codec offers:
//   static Status read(TextReader&, T&);        errors positioned in the text
//   static Status read(nlohmann::json&, T&);    consumes the value; errors without position
//   static void write(Writer&, const T&);
template <class T, class = void>
struct Codec;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

Number number_of(const nlohmann::json& v);
bool is_number(const nlohmann::json& v);

template <class I>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>)
        return "u8";
    if constexpr (std::is_same_v<I, std::uint16_t>)
        return "u16";
    if constexpr (std::is_same_v<I, std::uint32_t>)
        return "u32";
    if constexpr (std::is_same_v<I, std::uint64_t>)
        return "u64";
    if constexpr (std::is_same_v<I, std::int32_t>)
        return "i32";
    if constexpr (std::is_same_v<I, std::int64_t>)
        return "i64";
}

// An integer field refuses a fraction or exponent form (type error) and a value beyond its
// range (value error), naming its own width.
template <class I>
Status integer_from_number(const Number& n, I& out, std::string_view expected = int_name<I>()) {
    switch (n.kind) {
        case Number::Kind::Float:
            return invalid_type(describe(n), expected);
        case Number::Kind::Unsigned:
            if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                return invalid_value(describe(n), expected);
            }
            out = static_cast<I>(n.u);
            return {};
        case Number::Kind::Signed:
            if constexpr (std::is_unsigned_v<I>) {
                return invalid_value(describe(n), expected);
            } else {
                if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    return invalid_value(describe(n), expected);
                }
                out = static_cast<I>(n.i);
                return {};
            }
    }
    return {};
}

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
    static Status read(TextReader& r, I& out) {
        auto n = r.read_number(int_name<I>());
        if (!n)
            return n.error();
        if (auto st = integer_from_number(*n, out); !st)
            return r.fix(st.error());
        return {};
    }
    static Status read(nlohmann::json& v, I& out) {
        if (!is_number(v))
            return invalid_type(describe(v), int_name<I>());
        return integer_from_number(number_of(v), out);
    }
    static void write(Writer& w, I v) {
        if constexpr (std::is_unsigned_v<I>) {
            w.u64(v);
        } else {
            w.i64(v);
        }
    }
};

template <>
struct Codec<bool> {
    static constexpr std::string_view expected = "a boolean";
    static Status read(TextReader& r, bool& out);
    static Status read(nlohmann::json& v, bool& out);
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <>
struct Codec<double> {
    static constexpr std::string_view expected = "f64";
    static Status read(TextReader& r, double& out);
    static Status read(nlohmann::json& v, double& out);
    static void write(Writer& w, double v) { w.f64(v); }
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expected = "a string";
    static Status read(TextReader& r, std::string& out);
    static Status read(nlohmann::json& v, std::string& out);
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<Uuid> {
    static constexpr std::string_view expected = "a formatted UUID string";
    static Status read(TextReader& r, Uuid& out);
    static Status read(nlohmann::json& v, Uuid& out);
    static void write(Writer& w, const Uuid& v);
};

// Any JSON value, null included, kept as it came.
template <>
struct Codec<nlohmann::json> {
    static Status read(TextReader& r, nlohmann::json& out);
    static Status read(nlohmann::json& v, nlohmann::json& out);
    static void write(Writer& w, const nlohmann::json& v) { w.value(v); }
};

// Absent and null are the same: none.
template <class T, class C = Codec<T>>
struct OptionalCodec {
    static Status read(TextReader& r, std::optional<T>& out) {
        if (r.peek_ws() == 'n') {
            r.eat();
            out.reset();
            return r.parse_ident("ull");
        }
        out.emplace();
        return C::read(r, *out);
    }
    static Status read(nlohmann::json& v, std::optional<T>& out);
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) {
            C::write(w, *v);
        } else {
            w.null();
        }
    }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<T> {};

template <class T, class C = Codec<T>>
struct ListCodec {
    static constexpr std::string_view expected = "a sequence";
    static Status read(TextReader& r, std::vector<T>& out) {
        if (r.peek_ws() != '[')
            return r.invalid_type_here(expected);
        if (auto st = r.enter(); !st)
            return st;
        out.clear();
        bool first = true;
        for (;;) {
            auto more = r.next_element(first);
            if (!more)
                return more.error();
            if (!*more)
                break;
            out.emplace_back();
            if (auto st = C::read(r, out.back()); !st)
                return r.fix(st.error());
        }
        return r.end_array();
    }
    static Status read(nlohmann::json& v, std::vector<T>& out);
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v)
            C::write(w, e);
        w.end_array();
    }
};
template <class T>
struct Codec<std::vector<T>> : ListCodec<T> {};

// Enumerations without payload: a string naming the variant, or an object whose one key
// names it with null as its value.
Error unknown_wire_variant(std::string_view found, const std::string_view* names, std::size_t count);
Result<std::size_t> read_unit_variant(TextReader& r, const std::string_view* names, std::size_t count);
Result<std::size_t> read_unit_variant(nlohmann::json& v, const std::string_view* names, std::size_t count);

// Enumerations that a peer sends only as a string: the object form is refused like any
// other value that is not a string.
Result<std::size_t> read_variant_text(TextReader& r, const std::string_view* names, std::size_t count);
Result<std::size_t> read_variant_text(nlohmann::json& v, const std::string_view* names, std::size_t count);

// An enumeration read by one of the variant readers above, written as its wire text.
template <DescribedEnum E, bool TextOnly>
struct EnumCodec {
    template <class Source>
    static Status read(Source& source, E& out) {
        const auto& wire = EnumDesc<E>::wire;
        auto idx = TextOnly ? read_variant_text(source, wire.data(), wire.size())
                            : read_unit_variant(source, wire.data(), wire.size());
        if (!idx)
            return idx.error();
        out = static_cast<E>(*idx);
        return {};
    }
    static void write(Writer& w, E v) { w.string(wire_name(v)); }
};

template <DescribedEnum E>
struct Codec<E> : EnumCodec<E, false> {};

template <DescribedEnum E>
using TextEnumCodec = EnumCodec<E, true>;

// ---------------------------------------------------------------------------------------
// Records described as tables.

enum FieldFlags : unsigned {
    kDefault = 0,      // required unless the member is a std::optional
    kNotRequired = 1,  // a missing key keeps the member's default
    kSkipIfNone = 2,   // writing leaves the key out when the optional member is empty
};

template <class T, class M, class C>
struct FieldDesc {
    using Record = T;
    using Member = M;
    using Coder = C;
    std::string_view key;
    M T::*member;
    unsigned flags;
    // The member's name in debug forms, where it differs from the JSON key ("thingId").
    std::string_view name = key;
    constexpr bool required() const { return !is_optional<M>::value && !(flags & kNotRequired); }
    constexpr FieldDesc named(std::string_view n) const { return FieldDesc{key, member, flags, n}; }
};

template <class C = void, class T, class M>
constexpr auto field(std::string_view key, M T::*member, unsigned flags = kDefault) {
    using Coder = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return FieldDesc<T, M, Coder>{key, member, flags, key};
}

// Specialise with: static constexpr std::string_view name; static constexpr auto fields =
// std::make_tuple(field(...), ...);
template <class T>
struct RecordDesc;

template <class T>
concept DescribedRecord = requires {
    RecordDesc<T>::fields;
};

namespace detail {

template <class T>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(RecordDesc<T>::fields)>>;

template <class T>
const std::string& record_expected() {
    static const std::string text = "struct " + std::string(RecordDesc<T>::name);
    return text;
}

template <class T>
const std::string& record_positional() {
    constexpr auto n = field_count<T>;
    static const std::string text =
        record_expected<T>() + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    return text;
}

template <class T>
constexpr auto record_keys() {
    return std::apply([](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
                      RecordDesc<T>::fields);
}

template <class T>
constexpr std::size_t find_key(std::string_view key) {
    constexpr auto keys = record_keys<T>();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key)
            return i;
    }
    return keys.size();
}

template <class T, class F, std::size_t... Is>
Status visit_field(std::size_t idx, F&& f, std::index_sequence<Is...>) {
    Status st;
    (void)((idx == Is ? (st = f(std::get<Is>(RecordDesc<T>::fields)), true) : false) || ...);
    return st;
}

template <class T, class F>
Status with_field(std::size_t idx, F&& f) {
    return visit_field<T>(idx, std::forward<F>(f), std::make_index_sequence<field_count<T>>{});
}

template <class T>
bool field_required(std::size_t idx) {
    bool required = false;
    (void)with_field<T>(idx, [&](const auto& fd) {
        required = fd.required();
        return Status{};
    });
    return required;
}

// Fields from `first` on may be left off the end of the array form: each keeps its default when its key is
// missing (`kNotRequired`).
template <class T>
bool tail_defaultable(std::size_t first) {
    bool defaultable = true;
    for (std::size_t i = first; i < field_count<T>; ++i) {
        (void)with_field<T>(i, [&](const auto& fd) {
            defaultable = defaultable && (fd.flags & kNotRequired) != 0;
            return Status{};
        });
    }
    return defaultable;
}

}  // namespace detail

// The number of the field that `key` names, in declaration order, or none for a key of no
// field.
template <DescribedRecord T>
constexpr std::optional<std::size_t> field_index(std::string_view key) {
    const std::size_t idx = detail::find_key<T>(key);
    if (idx == detail::field_count<T>)
        return std::nullopt;
    return idx;
}

template <DescribedRecord T>
Status read_record(TextReader& r, T& out) {
    constexpr std::size_t n = detail::field_count<T>;
    static constexpr auto keys = detail::record_keys<T>();
    int c = r.peek_ws();
    if (c == '{') {
        if (auto st = r.enter(); !st)
            return st;
        std::array<bool, n> seen{};
        bool first = true;
        for (;;) {
            std::string_view key;
            auto more = r.next_key(first, key);
            if (!more)
                return more.error();
            if (!*more)
                break;
            std::size_t idx = detail::find_key<T>(key);
            if (idx < n && seen[idx])
                return r.fix(duplicate_field(keys[idx]));
            if (auto st = r.object_colon(); !st)
                return st;
            if (idx == n) {
                if (auto st = r.skip_value(); !st)
                    return st;
                continue;
            }
            seen[idx] = true;
            auto st = detail::with_field<T>(idx, [&](const auto& fd) {
                using FD = std::decay_t<decltype(fd)>;
                return FD::Coder::read(r, out.*(fd.member));
            });
            if (!st)
                return r.fix(st.error());
        }
        r.eat();
        r.leave();
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && detail::field_required<T>(i))
                return r.fix(missing_field(keys[i]));
        }
        return {};
    }
    if (c == '[') {
        if (auto st = r.enter(); !st)
            return st;
        bool first = true;
        for (std::size_t i = 0; i < n; ++i) {
            auto more = r.next_element(first);
            if (!more)
                return more.error();
            if (!*more) {
                r.eat();
                r.leave();
                if (detail::tail_defaultable<T>(i))
                    return {};
                return r.fix(invalid_length(i, detail::record_positional<T>()));
            }
            auto st = detail::with_field<T>(i, [&](const auto& fd) {
                using FD = std::decay_t<decltype(fd)>;
                return FD::Coder::read(r, out.*(fd.member));
            });
            if (!st)
                return r.fix(st.error());
        }
        return r.end_array();
    }
    return r.invalid_type_here(detail::record_expected<T>());
}

template <DescribedRecord T>
Status read_record(nlohmann::json& v, T& out);

// Writes the members of a record into an object the caller has opened, for records whose
// object carries keys of its own before them.
template <DescribedRecord T>
void write_record_members(Writer& w, const T& v) {
    std::apply(
        [&](const auto&... fd) {
            (
                [&] {
                    using FD = std::decay_t<decltype(fd)>;
                    const auto& m = v.*(fd.member);
                    if constexpr (is_optional<typename FD::Member>::value) {
                        if ((fd.flags & kSkipIfNone) && !m.has_value())
                            return;
                    }
                    w.key(fd.key);
                    FD::Coder::write(w, m);
                }(),
                ...);
        },
        RecordDesc<T>::fields);
}

template <DescribedRecord T>
void write_record(Writer& w, const T& v) {
    w.begin_object();
    write_record_members(w, v);
    w.end_object();
}

template <DescribedRecord T>
struct Codec<T> {
    static Status read(TextReader& r, T& out) { return read_record(r, out); }
    static Status read(nlohmann::json& v, T& out) { return read_record(v, out); }
    static void write(Writer& w, const T& v) { write_record(w, v); }
};

// Reads one value at the reader and leaves the reader behind it; errors carry the position
// where the reader stood.
template <class T>
Result<T> read_from_text(TextReader& r) {
    T out{};
    if (auto st = Codec<T>::read(r, out); !st)
        return r.fix(st.error());
    return out;
}

// Whole-document helpers. The first reads the whole input of a reader set up by the caller (with a
// limit on the trees it builds, say).
template <class T>
Result<T> from_text(TextReader& r) {
    auto out = read_from_text<T>(r);
    if (!out)
        return out;
    if (auto st = r.end_document(); !st)
        return st.error();
    return out;
}

template <class T>
Result<T> from_text(std::string_view text) {
    TextReader r(text);
    return from_text<T>(r);
}

// Defined in json/tree_codec.hpp, which the files that read value trees include.
template <class T>
Result<T> from_value(nlohmann::json value);

template <class T>
Result<std::string> to_text(const T& v, Layout layout = Layout::cloud()) {
    Writer w(layout);
    Codec<T>::write(w, v);
    return w.finish();
}

// ---------------------------------------------------------------------------------------
// Compiling a record's readers and writer once. Each expands to an explicit instantiation:
// with `extern` in the record's header, so no other file compiles its own copy, and empty in
// the record's source file, which holds the one copy:
//   VANDREL_JSON_RECORD_IO(extern, nymea::Thing);   // header, at global scope
//   VANDREL_JSON_RECORD_IO(, nymea::Thing);         // thing.cpp
// The value reader's instantiation needs json/tree_codec.hpp in the source file; a record that
// is never read from a value tree takes the text reader and the writer alone.
#define VANDREL_JSON_RECORD_TEXT_READER(kind, ...)                                 \
    kind template ::vandrel::json::Status vandrel::json::read_record<__VA_ARGS__>( \
        ::vandrel::json::TextReader&, __VA_ARGS__&)
#define VANDREL_JSON_RECORD_VALUE_READER(kind, ...)                                                  \
    kind template ::vandrel::json::Status vandrel::json::read_record<__VA_ARGS__>(::nlohmann::json&, \
                                                                                  __VA_ARGS__&)
#define VANDREL_JSON_RECORD_WRITER(kind, ...)                                                     \
    kind template void vandrel::json::write_record_members<__VA_ARGS__>(::vandrel::json::Writer&, \
                                                                        const __VA_ARGS__&);      \
    kind template void vandrel::json::write_record<__VA_ARGS__>(::vandrel::json::Writer&, const __VA_ARGS__&)
// Both readers and the writer.
#define VANDREL_JSON_RECORD_IO(kind, ...)                \
    VANDREL_JSON_RECORD_TEXT_READER(kind, __VA_ARGS__);  \
    VANDREL_JSON_RECORD_VALUE_READER(kind, __VA_ARGS__); \
    VANDREL_JSON_RECORD_WRITER(kind, __VA_ARGS__)

// ---------------------------------------------------------------------------------------
// Enumerations with a payload ("{"Variant": payload}"), read from text.

// Reads up to the payload of such an enumeration: the opening brace, the variant name and
// the colon. A bare variant name fails: every variant has a payload.
Result<std::size_t> read_variant_key(TextReader& r, const std::string_view* names, std::size_t count);
// Reads the closing brace after the payload.
Status finish_variant(TextReader& r);

}  // namespace vandrel::json
