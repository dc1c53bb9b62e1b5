// Stepping over a value that no field takes, checking it on the way.
#include "json/reader.hpp"

#include <string>

namespace vandrel::json {

Status TextReader::skip_value() {
    // Skipped values are only checked, never kept: an explicit stack keeps any depth safe.
    std::string stack;
    // A member's key, whose first byte `k` was peeked, and the colon after it.
    auto key_and_colon = [this](int k) -> Status {
        if (k != '"')
            return peek_error("key must be a string");
        eat();
        if (auto s = parse_string_body(); !s)
            return s.error();
        return object_colon();
    };
    for (;;) {
        int c = peek_ws();
        switch (c) {
            case kEnd:
                return eof_value();
            case 'n':
            case 't':
            case 'f':
                if (auto st = parse_literal(c); !st)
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
                if (auto st = key_and_colon(k); !st)
                    return st;
                stack.push_back('{');
                continue;
            }
            default:
                if (starts_number(c)) {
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
                if (auto st = key_and_colon(k); !st)
                    return st;
                break;
            }
            if (d == kEnd)
                return peek_error("EOF while parsing an object", ErrorCategory::Eof);
            return peek_error("expected `,` or `}`");
        }
    }
}

}  // namespace vandrel::json
