#include "json/reader.hpp"

#include "json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace vandrel::json {

namespace {

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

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

Error positioned(std::string_view input, std::size_t index, std::string message, ErrorCategory category) {
    std::size_t start_of_line = 0;
    std::size_t line = 1;
    for (std::size_t i = 0; i < index; ++i) {
        if (input[i] == '\n') {
            ++line;
            start_of_line = i + 1;
        }
    }
    return Error{std::move(message), line, index - start_of_line, category};
}

}  // namespace

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float:
            break;
    }
    return "floating point `" + format_double(n.f, FloatStyle::Compact) + "`";
}

std::string describe(const nlohmann::json& value) {
    using T = nlohmann::json::value_t;
    switch (value.type()) {
        case T::null:
            return "null";
        case T::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case T::number_unsigned:
            return describe(Number{Number::Kind::Unsigned, value.get<std::uint64_t>(), 0, 0.0});
        case T::number_integer:
            return describe(Number{Number::Kind::Signed, 0, value.get<std::int64_t>(), 0.0});
        case T::number_float:
            return describe(Number{Number::Kind::Float, 0, 0, value.get<double>()});
        case T::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case T::array:
            return "sequence";
        case T::object:
            return "map";
        default:
            return "unknown value";
    }
}

Error TextReader::error(std::string message, ErrorCategory category) const {
    return positioned(input_, pos_, std::move(message), category);
}

Error TextReader::peek_error(std::string message, ErrorCategory category) const {
    return positioned(input_, std::min(input_.size(), pos_ + 1), std::move(message), category);
}

Error TextReader::fix(Error e) const {
    if (e.line != 0) {
        return e;
    }
    return error(std::move(e.message), e.category);
}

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

// Validates one multi-byte UTF-8 sequence starting at p and moves p past it.
Status TextReader::decode_utf8(std::size_t& p) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(input_[i]); };
    unsigned char lead = byte(p);
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2, min = 0x80, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3, min = 0x800, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4, min = 0x10000, cp = lead & 0x07;
    } else {
        pos_ = p + 1;
        return error("invalid unicode code point");
    }
    for (std::size_t i = 1; i < len; ++i) {
        if (p + i >= input_.size()) {
            pos_ = input_.size();
            return error("EOF while parsing a string", ErrorCategory::Eof);
        }
        unsigned char c = byte(p + i);
        if ((c & 0xC0) != 0x80) {
            pos_ = p + i;
            return error("invalid unicode code point");
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        pos_ = p + len;
        return error("invalid unicode code point");
    }
    p += len;
    return {};
}

Result<std::string_view> TextReader::parse_string_body() {
    const std::size_t start = pos_;
    std::size_t p = pos_;
    const std::size_t n = input_.size();
    // Fast path: no escapes, so the text can be handed out as a view of the input.
    while (p < n) {
        auto c = static_cast<unsigned char>(input_[p]);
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
                    append_utf8(scratch_, cp);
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

Error TextReader::invalid_type_here(std::string_view expected) {
    int c = peek_ws();
    std::string found;
    switch (c) {
        case kEnd:
            return eof_value();
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st)
                return st.error();
            found = "null";
            break;
        case 't':
            eat();
            if (auto st = parse_ident("rue"); !st)
                return st.error();
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (auto st = parse_ident("alse"); !st)
                return st.error();
            found = "boolean `false`";
            break;
        case '"': {
            eat();
            auto s = parse_string_body();
            if (!s)
                return s.error();
            found = "string " + debug_quoted(*s);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (c == '-' || is_digit(c)) {
                auto num = parse_number();
                if (!num)
                    return num.error();
                found = describe(*num);
                break;
            }
            return peek_error("expected value");
    }
    return fix(invalid_type(found, expected));
}

Result<bool> TextReader::read_bool(std::string_view expected) {
    int c = peek_ws();
    if (c == 't' || c == 'f') {
        eat();
        if (auto st = parse_ident(c == 't' ? "rue" : "alse"); !st) {
            return st.error();
        }
        return c == 't';
    }
    return invalid_type_here(expected);
}

Result<Number> TextReader::read_number(std::string_view expected) {
    int c = peek_ws();
    if (c == '-' || is_digit(c)) {
        return parse_number();
    }
    return invalid_type_here(expected);
}

Result<std::string_view> TextReader::read_string(std::string_view expected) {
    int c = peek_ws();
    if (c == '"') {
        eat();
        return parse_string_body();
    }
    return invalid_type_here(expected);
}

Status TextReader::read_null(std::string_view expected) {
    int c = peek_ws();
    if (c == 'n') {
        eat();
        return parse_ident("ull");
    }
    return invalid_type_here(expected);
}

Status TextReader::enter() {
    if (depth_ >= kMaxDepth) {
        return peek_error("recursion limit exceeded");
    }
    ++depth_;
    eat();
    return {};
}

Result<bool> TextReader::next_key(bool& first, std::string_view& key) {
    int c = peek_ws();
    if (c == '}') {
        return false;
    }
    if (c == kEnd) {
        return peek_error("EOF while parsing an object", ErrorCategory::Eof);
    }
    if (!first) {
        if (c != ',') {
            return peek_error("expected `,` or `}`");
        }
        eat();
        c = peek_ws();
    }
    first = false;
    if (c == '"') {
        eat();
        auto s = parse_string_body();
        if (!s) {
            return s.error();
        }
        key = *s;
        return true;
    }
    if (c == '}') {
        return peek_error("trailing comma");
    }
    if (c == kEnd) {
        return eof_value();
    }
    return peek_error("key must be a string");
}

Status TextReader::object_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return {};
    }
    if (c == kEnd) {
        return peek_error("EOF while parsing an object", ErrorCategory::Eof);
    }
    return peek_error("expected `:`");
}

Result<bool> TextReader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') {
        return false;
    }
    if (c == kEnd) {
        return peek_error("EOF while parsing a list", ErrorCategory::Eof);
    }
    if (!first) {
        if (c != ',') {
            return peek_error("expected `,` or `]`");
        }
        eat();
        c = peek_ws();
    }
    first = false;
    if (c == ']') {
        return peek_error("trailing comma");
    }
    if (c == kEnd) {
        return eof_value();
    }
    return true;
}

Status TextReader::end_object() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        leave();
        return {};
    }
    if (c == ',') {
        return peek_error("trailing comma");
    }
    if (c == kEnd) {
        return peek_error("EOF while parsing an object", ErrorCategory::Eof);
    }
    return peek_error("trailing characters");
}

Status TextReader::end_array() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        leave();
        return {};
    }
    if (c == ',') {
        eat();
        if (peek_ws() == ']') {
            return peek_error("trailing comma");
        }
        return peek_error("trailing characters");
    }
    if (c == kEnd) {
        return peek_error("EOF while parsing a list", ErrorCategory::Eof);
    }
    return peek_error("trailing characters");
}

Status TextReader::end_document() {
    if (peek_ws() != kEnd) {
        return peek_error("trailing characters");
    }
    return {};
}

Result<nlohmann::json> TextReader::read_value() {
    return read_value_at(0);
}

Result<nlohmann::json> TextReader::read_value_at(int depth) {
    int c = peek_ws();
    switch (c) {
        case kEnd:
            return eof_value();
        case 'n':
            eat();
            if (auto st = parse_ident("ull"); !st)
                return st.error();
            return nlohmann::json(nullptr);
        case 't':
            eat();
            if (auto st = parse_ident("rue"); !st)
                return st.error();
            return nlohmann::json(true);
        case 'f':
            eat();
            if (auto st = parse_ident("alse"); !st)
                return st.error();
            return nlohmann::json(false);
        case '"': {
            eat();
            auto s = parse_string_body();
            if (!s)
                return s.error();
            return nlohmann::json(std::string(*s));
        }
        case '[': {
            if (auto st = enter(); !st)
                return st.error();
            nlohmann::json out = nlohmann::json::array();
            auto& arr = out.get_ref<nlohmann::json::array_t&>();
            bool first = true;
            for (;;) {
                auto more = next_element(first);
                if (!more)
                    return more.error();
                if (!*more)
                    break;
                auto v = read_value_at(depth + 1);
                if (!v)
                    return v.error();
                arr.push_back(std::move(*v));
            }
            eat();
            leave();
            return out;
        }
        case '{': {
            if (auto st = enter(); !st)
                return st.error();
            nlohmann::json out = nlohmann::json::object();
            auto& obj = out.get_ref<nlohmann::json::object_t&>();
            bool first = true;
            std::string key;
            for (;;) {
                std::string_view k;
                auto more = next_key(first, k);
                if (!more)
                    return more.error();
                if (!*more)
                    break;
                key.assign(k);
                if (auto st = object_colon(); !st)
                    return st.error();
                auto v = read_value_at(depth + 1);
                if (!v)
                    return v.error();
                obj.insert_or_assign(std::move(key), std::move(*v));
            }
            eat();
            leave();
            return out;
        }
        default:
            if (c == '-' || is_digit(c)) {
                auto num = parse_number();
                if (!num)
                    return num.error();
                switch (num->kind) {
                    case Number::Kind::Unsigned:
                        return nlohmann::json(num->u);
                    case Number::Kind::Signed:
                        return nlohmann::json(num->i);
                    case Number::Kind::Float:
                        return nlohmann::json(num->f);
                }
            }
            return peek_error("expected value");
    }
}

Status TextReader::skip_value() {
    // Skipped values are only checked, never kept: an explicit stack keeps any depth safe.
    std::string stack;
    for (;;) {
        int c = peek_ws();
        switch (c) {
            case kEnd:
                return eof_value();
            case 'n':
                eat();
                if (auto st = parse_ident("ull"); !st)
                    return st;
                break;
            case 't':
                eat();
                if (auto st = parse_ident("rue"); !st)
                    return st;
                break;
            case 'f':
                eat();
                if (auto st = parse_ident("alse"); !st)
                    return st;
                break;
            case '"': {
                eat();
                if (auto s = parse_string_body(); !s)
                    return s.error();
                break;
            }
            case '[':
                eat();
                if (peek_ws() == ']') {
                    eat();
                    break;
                }
                stack.push_back('[');
                continue;
            case '{': {
                eat();
                int k = peek_ws();
                if (k == '}') {
                    eat();
                    break;
                }
                if (k == kEnd)
                    return peek_error("EOF while parsing an object", ErrorCategory::Eof);
                if (k != '"')
                    return peek_error("key must be a string");
                eat();
                if (auto s = parse_string_body(); !s)
                    return s.error();
                if (auto st = object_colon(); !st)
                    return st;
                stack.push_back('{');
                continue;
            }
            default:
                if (c == '-' || is_digit(c)) {
                    if (auto num = parse_number(); !num)
                        return num.error();
                    break;
                }
                return peek_error("expected value");
        }
        // A value is complete: close containers until one expects another member.
        for (;;) {
            if (stack.empty()) {
                return {};
            }
            int d = peek_ws();
            if (stack.back() == '[') {
                if (d == ']') {
                    eat();
                    stack.pop_back();
                    continue;
                }
                if (d == ',') {
                    eat();
                    if (peek_ws() == ']')
                        return peek_error("trailing comma");
                    break;
                }
                if (d == kEnd)
                    return peek_error("EOF while parsing a list", ErrorCategory::Eof);
                return peek_error("expected `,` or `]`");
            }
            if (d == '}') {
                eat();
                stack.pop_back();
                continue;
            }
            if (d == ',') {
                eat();
                int k = peek_ws();
                if (k == '}')
                    return peek_error("trailing comma");
                if (k == kEnd)
                    return eof_value();
                if (k != '"')
                    return peek_error("key must be a string");
                eat();
                if (auto s = parse_string_body(); !s)
                    return s.error();
                if (auto st = object_colon(); !st)
                    return st;
                break;
            }
            if (d == kEnd)
                return peek_error("EOF while parsing an object", ErrorCategory::Eof);
            return peek_error("expected `,` or `}`");
        }
    }
}

Result<nlohmann::json> parse_value(std::string_view text) {
    TextReader reader(text);
    auto value = reader.read_value();
    if (!value) {
        return value;
    }
    if (auto st = reader.end_document(); !st) {
        return st.error();
    }
    return value;
}

}  // namespace vandrel::json
