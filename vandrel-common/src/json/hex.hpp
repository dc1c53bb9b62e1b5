#pragma once

// Hexadecimal digits, read and written the same way by the string escapes and the UUIDs.

namespace vandrel::json {

// Lower case: JSON escapes and UUIDs are written in lower case.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace vandrel::json
