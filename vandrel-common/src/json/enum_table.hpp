#pragma once

// Enumerations described as data: one table per enumeration, declaration order = the
// numeric value of each variant (0, 1, 2, ...). `variants` are the identifiers (debug
// forms, log texts), `wire` the JSON texts; they differ where the wire uses other spellings.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vandrel::json {

// Specialise with: static constexpr std::string_view name; static constexpr std::array
// variants; static constexpr std::array wire (may be the same array as variants).
template <class E>
struct EnumDesc;

template <class E>
concept DescribedEnum = std::is_enum_v<E> && requires {
    EnumDesc<E>::variants;
    EnumDesc<E>::wire;
};

template <DescribedEnum E>
constexpr std::size_t enum_count() {
    return EnumDesc<E>::variants.size();
}

// A value outside the table (only a cast can make one) prints as "?" instead of reading
// past the table.
template <DescribedEnum E>
constexpr std::string_view variant_name(E e) {
    const auto& names = EnumDesc<E>::variants;
    auto i = static_cast<std::size_t>(e);
    return i < names.size() ? names[i] : std::string_view("?");
}

template <DescribedEnum E>
constexpr std::string_view wire_name(E e) {
    const auto& names = EnumDesc<E>::wire;
    auto i = static_cast<std::size_t>(e);
    return i < names.size() ? names[i] : std::string_view("?");
}

template <DescribedEnum E>
constexpr std::optional<E> from_wire_name(std::string_view text) {
    const auto& wire = EnumDesc<E>::wire;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

template <DescribedEnum E>
constexpr std::optional<E> from_variant_name(std::string_view text) {
    const auto& names = EnumDesc<E>::variants;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text)
            return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace vandrel::json
