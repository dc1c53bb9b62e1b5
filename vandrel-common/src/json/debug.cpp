/*
 * Renders JSON value trees and doubles as the text of log debug forms. A double below 1e-4 in
 * magnitude is forced into an exponent form. Every other double, and each number inside a tree,
 * goes through append_double's compact style. Arrays and objects recurse element by element, with
 * ", " between them.
 */
#include "json/debug.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace vandrel::json {

void append_double_debug(std::string& out, double v) {
    // Plain between 1e-4 and 1e16, exponent form outside, as log readers are used to.
    double a = std::fabs(v);
    // Zero, infinities and NaN skip this branch, so only a finite nonzero value under 1e-4 can
    // gain an exponent here.
    if (std::isfinite(v) && a != 0.0 && a < 1e-4) {
        std::string compact = format_double(v, FloatStyle::Compact);
        if (compact.find('e') == std::string::npos) {
            // Compact keeps 1e-5 <= |x| < 1e-4 plain; write those with an exponent too.
            char buf[64];
            // Scientific to_chars writes a signed, padded exponent, as 5e-05 for 0.00005. The
            // mantissa is kept, and stoi then to_string reduce "-05" to "-5", giving 5e-5.
            auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
            std::string sci(buf, r.ptr);
            auto e = sci.find('e');
            out += sci.substr(0, e);
            out += 'e';
            out += std::to_string(std::stoi(sci.substr(e + 1)));
            return;
        }
        out += compact;
        return;
    }
    append_double(out, v, FloatStyle::Compact);
}

void append_value_debug(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
            out += "Null";
            break;
        case T::boolean:
            out += v.get<bool>() ? "Bool(true)" : "Bool(false)";
            break;
        case T::number_unsigned:
            out += "Number(" + std::to_string(v.get<std::uint64_t>()) + ")";
            break;
        case T::number_integer:
            out += "Number(" + std::to_string(v.get<std::int64_t>()) + ")";
            break;
        case T::number_float:
            out += "Number(";
            append_double(out, v.get<double>(), FloatStyle::Compact);
            out += ')';
            break;
        case T::string:
            out += "String(" + debug_quoted(v.get_ref<const std::string&>()) + ")";
            break;
        case T::array: {
            out += "Array [";
            bool first = true;
            for (const auto& e : v) {
                if (!first)
                    out += ", ";
                first = false;
                append_value_debug(out, e);
            }
            out += ']';
            break;
        }
        case T::object: {
            out += "Object {";
            bool first = true;
            // Keys come out in the tree's own iteration order, each quoted like a string value.
            for (const auto& [k, e] : v.items()) {
                if (!first)
                    out += ", ";
                first = false;
                out += debug_quoted(k);
                out += ": ";
                append_value_debug(out, e);
            }
            out += '}';
            break;
        }
        // Any other kind of value, such as a binary one, prints as Null.
        default:
            out += "Null";
            break;
    }
}

}  // namespace vandrel::json
