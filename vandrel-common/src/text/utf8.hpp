#pragma once

// UTF-8 for every part of the daemon: where bytes from outside (a topic, a token, a file, a JSON text,
// nymead's stream) must be text, the first fault is found here and described here, in the words the
// logs and errors carry: "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte
// sequence from index {}".
//
// A fault's length counts the lead byte and the bytes after it that could still have begun a
// character: E0 80 is a fault of 1 byte (no three-byte form continues E0 with 80), E0 A0 41 one of 2.
// Only bytes that end the input while they could still begin a character are incomplete.

#include <boost/system/result.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel::text {

struct Utf8Fault {
    std::size_t index = 0;
    // 1 to 3; 0 when the input ends inside a sequence that was sound so far.
    std::size_t length = 0;

    bool incomplete() const { return length == 0; }
    // Where a reader goes on: past the invalid bytes, or to the end of the input.
    std::size_t end(std::size_t input_size) const { return incomplete() ? input_size : index + length; }
    friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

struct Utf8Char {
    char32_t code_point = 0;
    std::size_t length = 0;
};

// The character that starts at bytes[at] (at < bytes.size()), or the fault that starts there.
boost::system::result<Utf8Char, Utf8Fault> utf8_char_at(std::string_view bytes, std::size_t at);

// The first fault at or after `from`; none when the rest is UTF-8.
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes, std::size_t from = 0);

bool is_utf8(std::string_view bytes);

// The one description of a fault.
std::string describe(const Utf8Fault& fault);

// Each fault (each maximal invalid sequence, or the incomplete end) becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace vandrel::text
