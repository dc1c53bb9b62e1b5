#include "json/number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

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
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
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
            out.append(digits, 0, static_cast<std::size_t>(kk));
            out += '.';
            out.append(digits, static_cast<std::size_t>(kk));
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
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        int e = kk - 1;
        if (e >= 0 && style == FloatStyle::Cloud) {
            out += '+';
        }
        out += std::to_string(e);
    }
}

std::string format_double(double value, FloatStyle style) {
    std::string out;
    append_double(out, value, style);
    return out;
}

}  // namespace vandrel::json
