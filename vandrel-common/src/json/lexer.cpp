// The tokens of JSON text: literals, strings with their escapes, numbers.
#include "json/hex.hpp"
#include "json/reader.hpp"
#include "json/string_bytes.hpp"
#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vandrel::json {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

Status TextReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ >= input_.size()) {
            return error("EOF while parsing a value", ErrorCategory::Eof);
        }
        char c = input_[pos_++];
        if (c != expected) {
            return error("expected ident");
        }
    }
    return {};
}

Result<std::uint16_t> TextReader::decode_hex_escape() {
    std::uint16_t n = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= input_.size()) {
            return error("EOF while parsing a string", ErrorCategory::Eof);
        }
        int h = hex_value(input_[pos_++]);
        if (h < 0) {
            return error("invalid escape");
        }
        n = static_cast<std::uint16_t>((n << 4) | h);
    }
    return n;
}

// Checks one multi-byte UTF-8 sequence starting at p and moves p past it.
Status TextReader::decode_utf8(std::size_t& p) {
    const auto c = text::utf8_char_at(input_, p);
    if (c) {
        p += c->length;
        return {};
    }
    pos_ = c.error().end(input_.size());
    if (c.error().incomplete()) {
        return error("EOF while parsing a string", ErrorCategory::Eof);
    }
    return error("invalid unicode code point");
}

Result<std::string_view> TextReader::parse_string_body() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    const std::size_t n = input_.size();
    // Fast path: no escapes, so the text can be handed out as a view of the input.
    while (p < n) {
        auto c = static_cast<unsigned char>(input_[p]);
        if (kStringByteClass[c] == 0) {
            ++p;
            continue;
        }
        if (c == '"') {
            pos_ = p + 1;
            return input_.substr(start, p - start);
        }
        if (c == '\\') {
            break;
        }
        if (c < 0x20) {
            pos_ = p + 1;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            if (auto st = decode_utf8(p); !st) {
                return st.error();
            }
        } else {
            ++p;
        }
    }
    if (p >= n) {
        pos_ = n;
        return error("EOF while parsing a string", ErrorCategory::Eof);
    }
    scratch_.assign(input_.data() + start, p - start);
    while (p < n) {
        auto c = static_cast<unsigned char>(input_[p]);
        if (c == '"') {
            pos_ = p + 1;
            return std::string_view(scratch_);
        }
        if (c == '\\') {
            if (p + 1 >= n) {
                pos_ = n;
                return error("EOF while parsing a string", ErrorCategory::Eof);
            }
            char e = input_[p + 1];
            pos_ = p + 2;
            switch (e) {
                case '"':
                    scratch_ += '"';
                    break;
                case '\\':
                    scratch_ += '\\';
                    break;
                case '/':
                    scratch_ += '/';
                    break;
                case 'b':
                    scratch_ += '\b';
                    break;
                case 'f':
                    scratch_ += '\f';
                    break;
                case 'n':
                    scratch_ += '\n';
                    break;
                case 'r':
                    scratch_ += '\r';
                    break;
                case 't':
                    scratch_ += '\t';
                    break;
                case 'u': {
                    auto n1 = decode_hex_escape();
                    if (!n1) {
                        return n1.error();
                    }
                    std::uint32_t cp = *n1;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        return error("lone leading surrogate in hex escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ >= n) {
                            return error("EOF while parsing a string", ErrorCategory::Eof);
                        }
                        if (input_[pos_] != '\\') {
                            ++pos_;
                            return error("unexpected end of hex escape");
                        }
                        ++pos_;
                        if (pos_ >= n) {
                            return error("EOF while parsing a string", ErrorCategory::Eof);
                        }
                        if (input_[pos_] != 'u') {
                            ++pos_;
                            return error("unexpected end of hex escape");
                        }
                        ++pos_;
                        auto n2 = decode_hex_escape();
                        if (!n2) {
                            return n2.error();
                        }
                        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
                            return error("lone leading surrogate in hex escape");
                        }
                        cp = (((cp - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000;
                    }
                    text::append_utf8(scratch_, cp);
                    break;
                }
                default:
                    return error("invalid escape");
            }
            p = pos_;
            continue;
        }
        if (c < 0x20) {
            pos_ = p + 1;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            std::size_t q = p;
            if (auto st = decode_utf8(q); !st) {
                return st.error();
            }
            scratch_.append(input_.data() + p, q - p);
            p = q;
        } else {
            scratch_ += static_cast<char>(c);
            ++p;
        }
    }
    pos_ = n;
    return error("EOF while parsing a string", ErrorCategory::Eof);
}

Result<Number> TextReader::parse_number() {
    const std::size_t start = pos_;
    const std::size_t n = input_.size();
    bool negative = false;
    if (pos_ < n && input_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    if (pos_ >= n) {
        return error("EOF while parsing a value", ErrorCategory::Eof);
    }
    char first = input_[pos_++];
    if (first == '0') {
        if (pos_ < n && is_digit(input_[pos_])) {
            return peek_error("invalid number");
        }
    } else if (is_digit(first)) {
        while (pos_ < n && is_digit(input_[pos_])) {
            ++pos_;
        }
    } else {
        return error("invalid number");
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < n && input_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (pos_ >= n) {
            return peek_error("EOF while parsing a value", ErrorCategory::Eof);
        }
        if (!is_digit(input_[pos_])) {
            return peek_error("invalid number");
        }
        while (pos_ < n && is_digit(input_[pos_])) {
            ++pos_;
        }
    }
    if (pos_ < n && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
        is_float = true;
        ++pos_;
        if (pos_ < n && (input_[pos_] == '+' || input_[pos_] == '-')) {
            ++pos_;
        }
        if (pos_ >= n) {
            return error("EOF while parsing a value", ErrorCategory::Eof);
        }
        if (!is_digit(input_[pos_])) {
            ++pos_;
            return error("invalid number");
        }
        while (pos_ < n && is_digit(input_[pos_])) {
            ++pos_;
        }
    }
    Number out;
    if (!is_float) {
        const char* digits = input_.data() + start + (negative ? 1 : 0);
        std::uint64_t magnitude = 0;
        auto res = std::from_chars(digits, input_.data() + int_end, magnitude);
        if (res.ec == std::errc{}) {
            if (!negative) {
                out.kind = Number::Kind::Unsigned;
                out.u = magnitude;
                return out;
            }
            if (magnitude == 0) {
                out.kind = Number::Kind::Float;
                out.f = -0.0;
                return out;
            }
            if (magnitude <= (std::uint64_t{1} << 63)) {
                out.kind = Number::Kind::Signed;
                out.i = static_cast<std::int64_t>(0 - magnitude);
                return out;
            }
        }
    }
    out.kind = Number::Kind::Float;
    auto res = std::from_chars(input_.data() + start, input_.data() + pos_, out.f);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero (or a subnormal); overflow is an error.
        std::string copy(input_.substr(start, pos_ - start));
        out.f = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(out.f)) {
            return error("number out of range");
        }
    } else if (res.ec != std::errc{}) {
        return error("invalid number");
    }
    return out;
}

}  // namespace vandrel::json
