/*
 * Wraps the 32-bit nymea request id in its own type so that it compares, hashes, reads from JSON
 * text or a value tree, writes as an unsigned integer and prints in debug form as "NymeaId(n)".
 */
#pragma once

#include "json/codec.hpp"
#include "json/debug.hpp"

#include <cstdint>
#include <string>

namespace vandrel::common {

// The id that pairs a nymea request with its reply, as the cloud side sees it.
struct NymeaId {
    std::uint32_t value = 0;

    friend bool operator==(const NymeaId&, const NymeaId&) = default;
    friend auto operator<=>(const NymeaId&, const NymeaId&) = default;
    std::string to_string() const { return std::to_string(value); }
};

}  // namespace vandrel::common

template <>
struct std::hash<vandrel::common::NymeaId> {
    std::size_t operator()(const vandrel::common::NymeaId& id) const noexcept {
        // Hashes the wrapped integer, so equal ids always hash equally.
        return std::hash<std::uint32_t>{}(id.value);
    }
};

namespace vandrel::json {

template <>
struct Codec<common::NymeaId> {
    static Status read(TextReader& r, common::NymeaId& out) {
        // Both readers delegate to the 32-bit unsigned codec, so text and value-tree input share
        // one rule for which numbers are accepted.
        return Codec<std::uint32_t>::read(r, out.value);
    }
    static Status read(nlohmann::json& v, common::NymeaId& out) {
        return Codec<std::uint32_t>::read(v, out.value);
    }
    // A 32-bit value always fits the 64-bit unsigned writer.
    static void write(Writer& w, const common::NymeaId& v) { w.u64(v.value); }
};

template <>
struct Debug<common::NymeaId> {
    static void append(std::string& out, const common::NymeaId& v) {
        out += "NymeaId(";
        out += std::to_string(v.value);
        out += ')';
    }
};

}  // namespace vandrel::json
