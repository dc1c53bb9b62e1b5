/*
 * Parses UUID text into a boost uuid and formats one as lower-case hyphenated text. parse_uuid
 * tries the simple, hyphenated, braced and urn forms in turn, each through read_hex, which some
 * reach via read_hyphenated. Only when all fail does reason() scan the text again to name a fault:
 * first a bad character, then the length of a simple form, then the group count, then the group
 * lengths.
 */
#include "json/uuid.hpp"

#include "json/hex.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <array>

namespace vandrel::json {

namespace {

// Each pair of digits gives one byte, high nibble first: "a7" becomes 0xA7. On failure `out` may
// be partly written, but parse_uuid returns it only on success.
bool read_hex(std::string_view digits, Uuid& out) {
    if (digits.size() != 32) {
        return false;
    }
    for (std::size_t i = 0; i < 16; ++i) {
        int hi = hex_value(digits[2 * i]);
        int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.data[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

// The four hyphens must sit at 8, 13, 18 and 23. The other 32 characters are gathered and must all
// be hex digits.
bool read_hyphenated(std::string_view text, Uuid& out) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return false;
    }
    char digits[32];
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && i != 13 && i != 18 && i != 23) {
            digits[n++] = text[i];
        }
    }
    return read_hex({digits, n}, out);
}

// Positions in messages count from 1 over the whole text, wrapper included. In "{12x…}" the `x` is
// inner index 2, reported at 1 + 2 + 1 = 4.
std::string reason(std::string_view text) {
    if (text.empty()) {
        return "invalid length: expected length 32 for simple format, found 0";
    }
    std::string_view inner = text;
    std::size_t offset = 0;
    bool wrapped = false;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        inner = text.substr(1, text.size() - 2);
        offset = 1;
        wrapped = true;
    } else if (text.starts_with("urn:uuid:")) {
        inner = text.substr(9);
        offset = 9;
        wrapped = true;
    }
    for (std::size_t i = 0; i < inner.size(); ++i) {
        char c = inner[i];
        if (c != '-' && hex_value(c) < 0) {
            // The found character is printed whole.
            const auto found = vandrel::text::utf8_char_at(inner, i);
            const std::size_t len = found ? found->length : 1;
            return fmt::format("invalid character: found `{}` at {}", inner.substr(i, len), offset + i + 1);
        }
    }
    // A bare text with no hyphen is judged as the simple form, so its length is the fault: 31
    // digits give "found 31".
    if (!wrapped && inner.find('-') == std::string_view::npos) {
        return fmt::format("invalid length: expected length 32 for simple format, found {}", inner.size());
    }
    std::array<std::size_t, 5> due{8, 4, 4, 4, 12};
    // Counts the digits between hyphens, starting with one group, so k hyphens give k+1 groups.
    // "ab-cd" gives {2, 2}.
    std::vector<std::size_t> groups{0};
    for (char c : inner) {
        if (c == '-') {
            groups.push_back(0);
        } else {
            ++groups.back();
        }
    }
    if (groups.size() != 5) {
        return fmt::format("invalid group count: expected 5, found {}", groups.size());
    }
    for (std::size_t g = 0; g < 5; ++g) {
        if (groups[g] != due[g]) {
            return fmt::format("invalid group length in group {}: expected {}, found {}", g, due[g],
                               groups[g]);
        }
    }
    // Every digit and hyphen in place yet still refused: only a wrapped simple form gets here.
    return fmt::format("invalid length: expected length 32 for simple format, found {}", inner.size());
}

}  // namespace

// The wrapped forms are tried only at their exact sizes: 38 is 36 plus two braces, and 45 is 36
// plus the 9 characters of "urn:uuid:".
Result<Uuid> parse_uuid(std::string_view text) {
    Uuid out{};
    if (text.size() == 32 && read_hex(text, out)) {
        return out;
    }
    if (read_hyphenated(text, out)) {
        return out;
    }
    if (text.size() == 38 && text.front() == '{' && text.back() == '}' &&
        read_hyphenated(text.substr(1, 36), out)) {
        return out;
    }
    if (text.size() == 45 && text.starts_with("urn:uuid:") && read_hyphenated(text.substr(9), out)) {
        return out;
    }
    return data_error("UUID parsing failed: " + reason(text));
}

// The hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 digits, 32 + 4 = 36 characters. They
// fill `out` exactly with no terminating NUL, so callers pass the length themselves.
void format_uuid(char (&out)[kUuidTextLength], const Uuid& uuid) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[n++] = '-';
        }
        out[n++] = kHexDigits[uuid.data[i] >> 4];
        out[n++] = kHexDigits[uuid.data[i] & 0xF];
    }
}

void append_uuid(std::string& out, const Uuid& uuid) {
    char text[kUuidTextLength];
    format_uuid(text, uuid);
    out.append(text, sizeof text);
}

std::string uuid_to_string(const Uuid& uuid) {
    char text[kUuidTextLength];
    format_uuid(text, uuid);
    return std::string(text, sizeof text);
}

}  // namespace vandrel::json
