/*
 * Checks one multi-byte UTF-8 sequence at a given offset and encodes a code point back into UTF-8.
 * The check decodes as it goes and reports a fault, the sequence length and the offset where a
 * reader should resume.
 */
#include "json/utf8.hpp"

namespace vandrel::json {

Utf8Check check_utf8_sequence(std::string_view input, std::size_t p) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input[i]); };
    const unsigned char lead = byte(p);
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    // Only leads 0xC2–0xF4 can start a sound sequence. Any other byte, ASCII and stray
    // continuation bytes included, is Invalid with the stop just past it.
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        return {Utf8Check::Fault::Invalid, 0, p + 1};
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (p + i >= input.size()) {
            return {Utf8Check::Fault::Truncated, 0, input.size()};
        }
        const unsigned char c = byte(p + i);
        // The stop lands on the byte that is not a continuation, so the reader re-reads it as a
        // new lead.
        if ((c & 0xC0) != 0x80) {
            return {Utf8Check::Fault::Invalid, 0, p + i};
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // E0 80 80 decodes to 0, which is below 0x800, so it is over-long. ED A0 80 decodes to 0xD800,
    // a surrogate. Both stop past the whole sequence.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {Utf8Check::Fault::Invalid, 0, p + len};
    }
    return {Utf8Check::Fault::None, len, p + len};
}

// Writes one to four bytes by range. U+00E9 gives 0xC0|(0xE9>>6)=0xC3, then 0x80|(0xE9&0x3F)=0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace vandrel::json
