#pragma once

// Control characters in a visible form, so that a peer's text written into a log line can neither start a
// line of its own nor steer the terminal: "\n", "\r", "\t" and "\0" for the common ones, "\u{hex}" for every
// other C0 control, for DEL and for the C1 controls (U+0080 to U+009F, two bytes in UTF-8).

#include <cstddef>
#include <string>
#include <string_view>

namespace vandrel::util {

// Appends the escaped form of the control character that starts at text[i] and returns how many bytes of
// `text` it covers (1, or 2 for a C1 control); returns 0 and appends nothing when text[i] starts none.
inline std::size_t append_control_escape(std::string& out, std::string_view text, std::size_t i) {
    constexpr char kHex[] = "0123456789abcdef";
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    if (byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
        byte = static_cast<unsigned char>(text[i + 1]);
        length = 2;
    } else if (byte >= 0x20 && byte != 0x7f) {
        return 0;
    }
    switch (byte) {
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            out += "\\u{";
            if (byte >= 0x10) {
                out += kHex[byte >> 4];
            }
            out += kHex[byte & 0x0f];
            out += '}';
    }
    return length;
}

// Appends `text` with its control characters escaped; every other byte as it is.
inline void append_escaping_controls(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (const auto covered = append_control_escape(out, text, i); covered > 0) {
            i += covered - 1;
        } else {
            out += text[i];
        }
    }
}

}  // namespace vandrel::util
