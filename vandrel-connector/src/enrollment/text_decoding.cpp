/*
 * Converts a reply body to UTF-8 text by the charset parameter of its Content-Type. `charset_of`
 * pulls out the parameter in lower case and `decode_body` picks a decoder for it. Each decoder
 * puts a replacement where it cannot map the input instead of failing, so any byte sequence yields
 * a string.
 */
#include "enrollment/text_decoding.hpp"

#include "text/utf8.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vandrel::daemon::enrollment {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string lowercase(std::string_view text) {
    std::string out(text);
    // The lambda takes `unsigned char` so that `std::tolower` never sees a negative value from a
    // high byte.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// windows-1252, which the web uses for every Latin-1 label: 0x80 to 0x9F hold typographic characters.
std::string decode_windows_1252(std::string_view body) {
    static constexpr std::uint16_t kHigh[32] = {
        0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
        const auto byte = static_cast<unsigned char>(c);
        // Each byte becomes exactly one code point: bytes 0x80 to 0x9F are looked up in `kHigh` at
        // index byte - 0x80, and every other byte is its own code point.
        text::append_utf8(out, byte >= 0x80U && byte <= 0x9FU ? kHigh[byte - 0x80U] : byte);
    }
    return out;
}

std::string decode_utf16(std::string_view body, bool big_endian) {
    std::string out;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        const auto a = static_cast<unsigned char>(body[i]);
        const auto b = static_cast<unsigned char>(body[i + 1]);
        return big_endian ? (a << 8U) | b : (b << 8U) | a;
    };
    std::size_t i = 0;
    for (; i + 1 < body.size(); i += 2) {
        const auto u = unit(i);
        // A high surrogate is paired only when a whole second unit follows (`i + 3 < size`) and
        // that unit is a low surrogate. D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600, and the extra `i += 2` skips the low unit.
        if (u >= 0xD800U && u <= 0xDBFFU && i + 3 < body.size()) {
            const auto low = unit(i + 2);
            if (low >= 0xDC00U && low <= 0xDFFFU) {
                text::append_utf8(out, 0x10000U + ((u - 0xD800U) << 10) + (low - 0xDC00U));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800U && u <= 0xDFFFU) {
            out += kReplacement;
        } else {
            text::append_utf8(out, u);
        }
    }
    // An odd final byte cannot form a unit and becomes one replacement.
    if (i < body.size()) {
        out += kReplacement;
    }
    return out;
}

// The value of the "charset" parameter, lower case; empty when there is none.
std::string charset_of(std::string_view content_type) {
    const auto lower = lowercase(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    // 8 is the length of "charset=". A quoted value ends at the next quote and a bare one at ';',
    // space or tab, so `text/plain; Charset="UTF-16LE"` gives "utf-16le".
    std::string_view value = std::string_view(lower).substr(at + 8);
    if (!value.empty() && value.front() == '"') {
        value.remove_prefix(1);
        value = value.substr(0, value.find('"'));
    } else {
        value = value.substr(0, value.find_first_of("; \t"));
    }
    return std::string(value);
}

}  // namespace

std::string decode_body(std::string_view body, std::string_view content_type) {
    const auto charset = charset_of(content_type);
    if (charset == "utf-16le" || charset == "utf-16") {
        return decode_utf16(body, false);
    }
    if (charset == "utf-16be") {
        return decode_utf16(body, true);
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "windows-1252" ||
        charset == "us-ascii" || charset == "ascii" || charset == "cp1252" || charset == "l1" ||
        charset == "iso_8859-1") {
        return decode_windows_1252(body);
    }
    return text::utf8_lossy(body);
}

}  // namespace vandrel::daemon::enrollment
