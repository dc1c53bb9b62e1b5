#pragma once

// The bytes that a scan of a string's text must stop at. The reader and the writer step over runs of other
// bytes with one table look-up each, which costs less than testing every byte against each of them.

#include <array>
#include <cstdint>

namespace vandrel::json {

// Written as an escape: the quotation mark, the reverse solidus and the control characters.
inline constexpr std::uint8_t kEscapedByte = 1;
// A byte of a multi-byte UTF-8 sequence, which the reader checks.
inline constexpr std::uint8_t kNonAsciiByte = 2;

inline constexpr std::array<std::uint8_t, 256> kStringByteClass = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20 || c == '"' || c == '\\') {
            table[c] = kEscapedByte;
        } else if (c >= 0x80) {
            table[c] = kNonAsciiByte;
        }
    }
    return table;
}();

}  // namespace vandrel::json
