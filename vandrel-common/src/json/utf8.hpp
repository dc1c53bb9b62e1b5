#pragma once

// UTF-8 as JSON text carries it: the reader checks every multi-byte sequence and writes the
// code points of escapes back as UTF-8.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vandrel::json {

struct Utf8Check {
    enum class Fault { None, Invalid, Truncated };
    Fault fault = Fault::None;
    // The sequence's length in bytes when it is sound.
    std::size_t length = 0;
    // Where a reader stops on a fault: at the offending byte, past an over-long or surrogate
    // sequence, or at the end of the input.
    std::size_t stop = 0;
};

// Checks the multi-byte sequence whose lead byte (0x80 or above) is input[p]: no over-long
// form, no surrogate, nothing above U+10FFFF.
Utf8Check check_utf8_sequence(std::string_view input, std::size_t p);

void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace vandrel::json
