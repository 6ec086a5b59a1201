// Fuzz target: the audit trace's number texts for any double.
//
// Both forms must be the correctly rounded decimal of the double's exact
// value. glibc's printf rounds correctly, so it serves as the reference:
// "%.3f" for the fixed form, "%.4e" (exponent without plus sign and leading
// zeros) for the scientific one. Alignment pads, never cuts.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "display/number_format.hpp"

namespace {

[[noreturn]] void fail(std::string_view what, double value, std::string_view got,
                       std::string_view want) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::fprintf(stderr, "%.*s for bits 0x%016llx (%.17g)\n  got:  \"%.*s\"\n  want: \"%.*s\"\n",
               static_cast<int>(what.size()), what.data(), static_cast<unsigned long long>(bits),
               value, static_cast<int>(got.size()), got.data(), static_cast<int>(want.size()),
               want.data());
  std::abort();
}

std::string special_text(double value) {
  if (std::isnan(value)) return "NaN";
  return value < 0 ? "-inf" : "inf";
}

std::string reference_fixed3(double value) {
  if (!std::isfinite(value)) return special_text(value);
  char buffer[400];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  return buffer;
}

std::string reference_scientific4(double value) {
  if (!std::isfinite(value)) return special_text(value);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4e", value);
  std::string text(buffer);
  const std::size_t e = text.find('e');
  std::string exponent = text.substr(e + 1);
  const bool negative = exponent[0] == '-';
  exponent.erase(0, 1);
  while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < sizeof(double)) return 0;
  double value;
  std::memcpy(&value, data, sizeof value);

  const std::string fixed = tuvex::format_fixed3(value);
  if (const std::string want = reference_fixed3(value); fixed != want) {
    fail("format_fixed3", value, fixed, want);
  }
  const std::string scientific = tuvex::format_scientific4(value);
  if (const std::string want = reference_scientific4(value); scientific != want) {
    fail("format_scientific4", value, scientific, want);
  }

  // The bytes after the double choose a column width.
  const std::size_t width = size > sizeof(double) ? data[sizeof(double)] : 0;
  std::string line = "x";
  tuvex::append_right_aligned(line, fixed, width);
  const std::size_t expected_size = 1 + (fixed.size() < width ? width : fixed.size());
  if (line.size() != expected_size || !std::string_view(line).ends_with(fixed)) {
    fail("append_right_aligned", value, line, fixed);
  }
  return 0;
}
