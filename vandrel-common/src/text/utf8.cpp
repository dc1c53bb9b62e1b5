/*
 * Decodes and checks UTF-8 one character at a time and builds scans on top of that.
 * first_utf8_fault walks through utf8_char_at until a character fails, and is_utf8 and utf8_lossy
 * rest on that scan. append_utf8 encodes in the other direction.
 */
#include "text/utf8.hpp"

#include <fmt/format.h>

namespace vandrel::text {

namespace {

// The bytes utf8_lossy appends in place of each fault.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

boost::system::result<Utf8Char, Utf8Fault> utf8_char_at(std::string_view bytes, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) {
        return Utf8Char{lead, 1};
    }
    std::size_t length = 0;
    char32_t code = 0;
    // The second byte's range rules out over-long forms, surrogates and values past U+10FFFF before
    // any later byte is looked at, so each of them is a fault of the lead byte alone.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // C0 and C1 are left out because any two-byte form they begin is over-long.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0F;
        // A lead of E0 needs a second byte of at least A0, and ED one of at most 9F; ED A0 fails
        // at k = 1 with length 1.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return Utf8Fault{at, 1};
    }
    for (std::size_t k = 1; k < length; ++k) {
        // Running out is checked before the range, so bytes that are sound so far and end the
        // input, such as E2 82, give length 0.
        if (at + k >= bytes.size()) {
            return Utf8Fault{at, 0};
        }
        const unsigned char next = byte(at + k);
        // k counts the lead and the continuation bytes already accepted, so it is the fault's
        // length: F0 90 41 fails at k = 2.
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
            return Utf8Fault{at, k};
        }
        code = (code << 6) | (next & 0x3F);
    }
    return Utf8Char{code, length};
}

std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes, std::size_t from) {
    std::size_t i = from;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        auto c = utf8_char_at(bytes, i);
        if (!c) {
            return c.error();
        }
        i += c->length;
    }
    return std::nullopt;
}

bool is_utf8(std::string_view bytes) {
    return !first_utf8_fault(bytes);
}

std::string describe(const Utf8Fault& fault) {
    if (fault.incomplete()) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", fault.index);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.length, fault.index);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: each fault adds the replacement bytes, so output with faults can still
    // grow.
    out.reserve(bytes.size());
    std::size_t from = 0;
    while (auto fault = first_utf8_fault(bytes, from)) {
        out.append(bytes.substr(from, fault->index - from));
        out += kReplacement;
        // An incomplete fault jumps to the end, so the next scan finds nothing and the loop stops;
        // any other fault resumes right after the bytes it counts.
        from = fault->end(bytes.size());
    }
    out.append(bytes.substr(from));
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    // The code point's range decides the byte count: 0xE9 becomes 0xC0 | 3 = C3, then 0x80 | 0x29
    // = A9.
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

}  // namespace vandrel::text
