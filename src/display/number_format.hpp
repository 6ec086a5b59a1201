// Number texts of the audit trace.
//
// Both forms are correctly rounded from the exact value of the double (they
// rest on std::to_chars), so they agree digit for digit with any other
// correctly rounding formatter, whatever the platform's printf does.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tuvex {

// Fixed point with exactly three decimals and never an exponent: 2.500,
// -0.000 for negative zero, every integer digit of 1e300. NaN, inf, -inf
// without digits.
std::string format_fixed3(double value);

// One digit, a point, four digits, 'e' and the exponent without plus sign or
// leading zeros: 1.2346e4, 1.0000e-3, 0.0000e0, -2.5000e-1. NaN, inf, -inf.
std::string format_scientific4(double value);

// Appends `text` padded on the left with spaces to `width` characters; a
// longer text is appended whole, never cut.
void append_right_aligned(std::string& out, std::string_view text, std::size_t width);

}  // namespace tuvex
