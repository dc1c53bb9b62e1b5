#include "enrollment/text_decoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace vandrel::daemon::enrollment {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct Fault {
    std::size_t index;
    // Zero when the input ended inside a sequence.
    std::size_t length;
};

bool continuation(unsigned char byte) {
    return (byte & 0xC0U) == 0x80U;
}

// The first fault at or after `from`, with the length of the invalid sequence as a validator counts it: the
// lead byte and the continuation bytes that could still have begun a valid character.
std::optional<Fault> next_fault(std::string_view bytes, std::size_t& from) {
    const auto size = bytes.size();
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    while (from < size) {
        const std::size_t start = from;
        const unsigned char first = at(start);
        if (first < 0x80U) {
            ++from;
            continue;
        }
        std::size_t width = 0;
        if (first >= 0xC2U && first <= 0xDFU) {
            width = 2;
        } else if (first >= 0xE0U && first <= 0xEFU) {
            width = 3;
        } else if (first >= 0xF0U && first <= 0xF4U) {
            width = 4;
        } else {
            return Fault{start, 1};
        }
        if (start + 1 >= size) {
            return Fault{start, 0};
        }
        const unsigned char second = at(start + 1);
        bool second_ok = continuation(second);
        if (width == 3) {
            second_ok = (first == 0xE0U && second >= 0xA0U && second <= 0xBFU) ||
                        (first >= 0xE1U && first <= 0xECU && continuation(second)) ||
                        (first == 0xEDU && second >= 0x80U && second <= 0x9FU) ||
                        (first >= 0xEEU && continuation(second));
        } else if (width == 4) {
            second_ok = (first == 0xF0U && second >= 0x90U && second <= 0xBFU) ||
                        (first >= 0xF1U && first <= 0xF3U && continuation(second)) ||
                        (first == 0xF4U && second >= 0x80U && second <= 0x8FU);
        }
        if (!second_ok) {
            return Fault{start, 1};
        }
        for (std::size_t k = 2; k < width; ++k) {
            if (start + k >= size) {
                return Fault{start, 0};
            }
            if (!continuation(at(start + k))) {
                return Fault{start, k};
            }
        }
        from = start + width;
    }
    return std::nullopt;
}

std::string lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

void append_code_point(std::string& out, std::uint32_t cp) {
    if (cp < 0x80U) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800U) {
        out += static_cast<char>(0xC0U | (cp >> 6));
        out += static_cast<char>(0x80U | (cp & 0x3FU));
    } else if (cp < 0x10000U) {
        out += static_cast<char>(0xE0U | (cp >> 12));
        out += static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
        out += static_cast<char>(0x80U | (cp & 0x3FU));
    } else {
        out += static_cast<char>(0xF0U | (cp >> 18));
        out += static_cast<char>(0x80U | ((cp >> 12) & 0x3FU));
        out += static_cast<char>(0x80U | ((cp >> 6) & 0x3FU));
        out += static_cast<char>(0x80U | (cp & 0x3FU));
    }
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
        append_code_point(out, byte >= 0x80U && byte <= 0x9FU ? kHigh[byte - 0x80U] : byte);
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
        if (u >= 0xD800U && u <= 0xDBFFU && i + 3 < body.size()) {
            const auto low = unit(i + 2);
            if (low >= 0xDC00U && low <= 0xDFFFU) {
                append_code_point(out, 0x10000U + ((u - 0xD800U) << 10) + (low - 0xDC00U));
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800U && u <= 0xDFFFU) {
            out += kReplacement;
        } else {
            append_code_point(out, u);
        }
    }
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

std::optional<std::string> utf8_fault(std::string_view bytes) {
    std::size_t from = 0;
    auto fault = next_fault(bytes, from);
    if (!fault) {
        return std::nullopt;
    }
    if (fault->length == 0) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", fault->index);
    }
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault->length, fault->index);
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t start = from;
        auto fault = next_fault(bytes, from);
        if (!fault) {
            out.append(bytes.substr(start));
            return out;
        }
        out.append(bytes.substr(start, fault->index - start));
        out += kReplacement;
        from = fault->length == 0 ? bytes.size() : fault->index + fault->length;
    }
}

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
    return utf8_lossy(body);
}

}  // namespace vandrel::daemon::enrollment
