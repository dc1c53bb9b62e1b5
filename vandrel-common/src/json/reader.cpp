#include "json/reader.hpp"

#include "json/number_format.hpp"

namespace vandrel::json {

namespace {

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

Error TextReader::invalid_type_here(std::string_view expected) {
    int c = peek_ws();
    std::string found;
    switch (c) {
        case kEnd:
            return eof_value();
        case 'n':
        case 't':
        case 'f':
            if (auto st = parse_literal(c); !st)
                return st.error();
            found = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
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
            if (starts_number(c)) {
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
        if (auto st = parse_literal(c); !st) {
            return st.error();
        }
        return c == 't';
    }
    return invalid_type_here(expected);
}

Result<Number> TextReader::read_number(std::string_view expected) {
    int c = peek_ws();
    if (starts_number(c)) {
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

}  // namespace vandrel::json
