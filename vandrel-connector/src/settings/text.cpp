/*
 * Holds Unicode-aware trimming, debug quoting of bytes that may not be UTF-8, and the error
 * category for the daemon's own file errors. Both text helpers walk the bytes one decoded
 * character at a time through utf8_char_at, by way of sequence_length. describe_error formats any
 * std::error_code and adds the number only for operating-system ones.
 */
#include "settings/text.hpp"

#include "json/error.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vandrel::daemon {

namespace {

bool is_white_space(char32_t c) {
    static constexpr std::array<char32_t, 25> kSpaces = {
        0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
        0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
        0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // A linear search over 25 code points; the callers pass decoded characters rather than bytes,
    // so multi-byte white space matches too.
    return std::find(kSpaces.begin(), kSpaces.end(), c) != kSpaces.end();
}

// Length of the valid UTF-8 sequence at the front of `text`, or 0 when it is not one.
std::size_t sequence_length(std::string_view text, char32_t* decoded = nullptr) {
    auto c = vandrel::text::utf8_char_at(text, 0);
    if (!c) {
        return 0;
    }
    if (decoded != nullptr) {
        *decoded = c->code_point;
    }
    return c->length;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        char32_t c = 0;
        auto n = sequence_length(text, &c);
        // An invalid byte ends the leading pass just as a non-space character does, so that byte
        // stays at the front.
        if (n == 0 || !is_white_space(c)) {
            break;
        }
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        // Step back to the first byte of the last character.
        std::size_t start = text.size() - 1;
        // Steps over at most three continuation bytes (10xxxxxx), because a UTF-8 character is at
        // most four bytes long; start never goes below 0.
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
               text.size() - start < 4) {
            --start;
        }
        char32_t c = 0;
        auto n = sequence_length(text.substr(start), &c);
        // The decoded character must end exactly at the end of the text. Otherwise the tail was
        // not one whole character: for "a" followed by a lone 0xA0 byte, the decode from 'a'
        // covers one byte of two, so trimming stops and the byte is kept.
        if (n != text.size() - start || !is_white_space(c)) {
            break;
        }
        text.remove_suffix(n);
    }
    return text;
}

std::string debug_quoted_bytes(std::string_view bytes) {
    std::string out = "\"";
    // Alternates two kinds of run: the longest valid UTF-8 prefix goes through json::debug_quoted,
    // and then the single byte that starts an invalid sequence is written as \xNN. The loop
    // resumes after that byte, so "a", 0xFF, "b" comes out as "a\xFFb" inside quotes.
    while (!bytes.empty()) {
        auto valid = bytes.size();
        for (std::size_t p = 0; p < bytes.size();) {
            auto n = sequence_length(bytes.substr(p));
            if (n == 0) {
                valid = p;
                break;
            }
            p += n;
        }
        auto quoted = json::debug_quoted(bytes.substr(0, valid));
        // Drops the first and last characters of each quoted piece, so that all the pieces join
        // inside the one pair of quotes added around the whole output.
        out.append(quoted, 1, quoted.size() - 2);
        bytes.remove_prefix(valid);
        if (!bytes.empty()) {
            out += fmt::format("\\x{:02X}", static_cast<unsigned char>(bytes.front()));
            bytes.remove_prefix(1);
        }
    }
    out.push_back('"');
    return out;
}

namespace {

class FileCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "vandrel.file"; }
    std::string message(int code) const override {
        switch (static_cast<FileErrc>(code)) {
            case FileErrc::NotTomlFile:
                return "the settings file name does not end in \".toml\", so it would not be read back";
            case FileErrc::InvalidToml:
                return "the settings file is not valid TOML";
            case FileErrc::CredentialsNotReadBack:
                return "the new settings would not read back the enrollment credentials";
        }
        // Used for codes outside FileErrc, such as an error_code built from some other integer.
        return "unknown file error";
    }
};

}  // namespace

const std::error_category& file_category() {
    // A function-local static gives one category object per process, and std::error_category
    // compares categories by address.
    static const FileCategory category;
    return category;
}

std::string describe_error(const std::error_code& ec) {
    // Only operating-system codes get their number appended, so a FileErrc code yields its message
    // alone.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return fmt::format("{} (os error {})", ec.message(), ec.value());
    }
    return ec.message();
}

}  // namespace vandrel::daemon
