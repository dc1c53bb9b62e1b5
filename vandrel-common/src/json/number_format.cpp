#include "json/number_format.hpp"

#include <charconv>
#include <cmath>

namespace vandrel::json {

void append_double(std::string& out, double value, FloatStyle style) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in scientific form, e.g. "-1.5e-07"; re-laid out below.
    // Fixed buffers: writing a number allocates nothing beyond the output's growth.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    char digit_buf[32];
    std::size_t digit_count = 0;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digit_buf[digit_count++] = c;
        }
    }
    const std::string_view digits(digit_buf, digit_count);
    std::string_view exponent_text = sci.substr(e_pos + 1);
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    // kk: position of the decimal point counted from the first digit.
    const int n = static_cast<int>(digits.size());
    const int kk = exponent + 1;
    const int k = kk - n;

    if (negative) {
        out += '-';
    }
    if (style == FloatStyle::Plain) {
        if (k >= 0) {
            out += digits;
            out.append(static_cast<std::size_t>(k), '0');
        } else if (kk > 0) {
            out.append(digits.substr(0, static_cast<std::size_t>(kk)));
            out += '.';
            out.append(digits.substr(static_cast<std::size_t>(kk)));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-kk), '0');
            out += digits;
        }
        return;
    }
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out += '.';
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits.substr(1));
        }
        out += 'e';
        int e = kk - 1;
        if (e >= 0 && style == FloatStyle::Cloud) {
            out += '+';
        }
        char e_buf[8];
        auto e_end = std::to_chars(e_buf, e_buf + sizeof e_buf, e);
        out.append(e_buf, e_end.ptr);
    }
}

std::string format_double(double value, FloatStyle style) {
    std::string out;
    append_double(out, value, style);
    return out;
}

}  // namespace vandrel::json
