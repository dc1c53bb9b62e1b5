#pragma once

#include <cstdint>
#include <string>

namespace vandrel::json {

// How a double is laid out. All layouts use the shortest digits that read back to the same
// double; they differ in where they switch to exponent notation and how they write it.
enum class FloatStyle {
    // Plain with at least one fraction digit for 1e-5 <= |x| < 1e16, else "1e+16", "1.5e-7".
    // The cloud's payloads use it.
    Cloud,
    // As Cloud, but exponents without "+": "1e16", "1.5e-7".
    Compact,
    // Never an exponent, no ".0" on whole numbers: 150, -0.5, 1000000000000000000000.
    // Used where a number is shown to people or handed to nymead as text.
    Plain,
};

// Appends the layout of a finite value; NaN and the infinities are the caller's business
// (JSON writes them as null), here they print as "NaN", "inf" and "-inf".
void append_double(std::string& out, double value, FloatStyle style);
std::string format_double(double value, FloatStyle style);

}  // namespace vandrel::json
