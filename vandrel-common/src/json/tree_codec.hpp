#pragma once

// Reading from a value tree: the bodies that json/codec.hpp declares. Only the files that read a
// tree, or that compile a record's value reader once (VANDREL_JSON_RECORD_VALUE_READER), include
// this header and with it the whole of nlohmann's.

#include "json/codec.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vandrel::json {

template <class T, class C>
Status OptionalCodec<T, C>::read(nlohmann::json& v, std::optional<T>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    out.emplace();
    return C::read(v, *out);
}

template <class T, class C>
Status ListCodec<T, C>::read(nlohmann::json& v, std::vector<T>& out) {
    if (!v.is_array())
        return invalid_type(describe(v), expected);
    std::vector<T> items;
    items.reserve(v.size());
    for (auto& e : v.get_ref<nlohmann::json::array_t&>()) {
        items.emplace_back();
        if (auto st = C::read(e, items.back()); !st)
            return st;
    }
    out = std::move(items);
    return {};
}

template <DescribedRecord T>
Status read_record(nlohmann::json& v, T& out) {
    constexpr std::size_t n = detail::field_count<T>;
    static constexpr auto keys = detail::record_keys<T>();
    if (v.is_object()) {
        std::array<bool, n> seen{};
        // Keys come in byte order (the tree keeps them sorted), so of several bad keys the
        // first in byte order decides the error.
        for (auto& member : v.get_ref<nlohmann::json::object_t&>()) {
            // Not a structured binding: clang 14 cannot capture one in the lambda below.
            auto& value = member.second;
            std::size_t idx = detail::find_key<T>(member.first);
            if (idx == n)
                continue;
            seen[idx] = true;
            auto st = detail::with_field<T>(idx, [&](const auto& fd) {
                using FD = std::decay_t<decltype(fd)>;
                return FD::Coder::read(value, out.*(fd.member));
            });
            if (!st)
                return st;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (!seen[i] && detail::field_required<T>(i))
                return missing_field(keys[i]);
        }
        return {};
    }
    if (v.is_array()) {
        auto& arr = v.get_ref<nlohmann::json::array_t&>();
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= arr.size()) {
                if (detail::tail_defaultable<T>(i))
                    return {};
                return invalid_length(i, detail::record_positional<T>());
            }
            auto st = detail::with_field<T>(i, [&](const auto& fd) {
                using FD = std::decay_t<decltype(fd)>;
                return FD::Coder::read(arr[i], out.*(fd.member));
            });
            if (!st)
                return st;
        }
        if (arr.size() > n)
            return invalid_length(arr.size(), "fewer elements in array");
        return {};
    }
    return invalid_type(describe(v), detail::record_expected<T>());
}

template <class T>
Result<T> from_value(nlohmann::json value) {
    T out{};
    if (auto st = Codec<T>::read(value, out); !st)
        return st.error();
    return out;
}

}  // namespace vandrel::json
