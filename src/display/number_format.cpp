// Number texts of the audit trace: fixed, scientific and special values, aligned.
#include "display/number_format.hpp"

#include <charconv>
#include <cmath>

namespace tuvex {

namespace {

// The longest fixed text: a sign, the 309 integer digits of DBL_MAX, the point
// and three decimals. Scientific texts are far shorter.
constexpr std::size_t kBufferSize = 1 + 309 + 1 + 3 + 16;

// NaN of either sign is "NaN"; std::to_chars would write "nan" or "-nan".
// The infinities' own texts ("inf", "-inf") are what we want, but handling
// them here keeps both formatters' special cases in one place.
const char* special_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  return nullptr;
}

}  // namespace

std::string format_fixed3(double value) {
  if (const char* special = special_text(value)) return special;
  char buffer[kBufferSize];
  const auto result =
      std::to_chars(buffer, buffer + kBufferSize, value, std::chars_format::fixed, 3);
  return std::string(buffer, result.ptr);
}

std::string format_scientific4(double value) {
  if (const char* special = special_text(value)) return special;
  char buffer[kBufferSize];
  const auto result =
      std::to_chars(buffer, buffer + kBufferSize, value, std::chars_format::scientific, 4);
  // to_chars writes the exponent as e+04 / e-03 (sign always, at least two
  // digits); ours drops the plus sign and the leading zeros.
  const std::string_view text(buffer, result.ptr);
  const std::size_t e = text.find('e');
  std::string out(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') out += '-';
  exponent.remove_prefix(1);  // the sign
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
  return out;
}

void append_right_aligned(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

}  // namespace tuvex
