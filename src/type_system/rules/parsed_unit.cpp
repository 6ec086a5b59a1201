// Parsing unit texts into products of named units with integer powers.
#include "type_system/rules/parsed_unit.hpp"

#include <array>
#include <limits>
#include <vector>

namespace tuvex {

namespace {

constexpr std::int64_t kMinExponent = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kMaxExponent = std::numeric_limits<std::int32_t>::max();

// The Unicode White_Space code points in their UTF-8 form. Unit texts come
// from Python as UTF-8; a lead byte never continues another sequence, so a
// match at either end of the text is always a whole code point.
constexpr std::array<std::string_view, 25> kWhitespace = {
    "\x09",         "\x0A",         "\x0B",         "\x0C",         "\x0D",         "\x20",
    "\xC2\x85",                                                      // U+0085
    "\xC2\xA0",                                                      // U+00A0
    "\xE1\x9A\x80",                                                  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",  // ..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};

std::size_t whitespace_prefix_length(std::string_view text) {
  for (const std::string_view space : kWhitespace)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t whitespace_suffix_length(std::string_view text) {
  for (const std::string_view space : kWhitespace)
    if (text.ends_with(space)) return space.size();
  return 0;
}

std::string_view trim(std::string_view text) {
  while (const std::size_t n = whitespace_prefix_length(text)) text.remove_prefix(n);
  while (const std::size_t n = whitespace_suffix_length(text)) text.remove_suffix(n);
  return text;
}

// Every piece between occurrences of `separator`, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// An optional single sign, then one or more ASCII digits and nothing else,
// with a value in the signed 32-bit range. Leading zeros are fine.
std::optional<std::int32_t> parse_exponent(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    // Stop before a long digit run can overflow 64 bits.
    if (magnitude > -kMinExponent) return std::nullopt;
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value > kMaxExponent) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// One side's factors in canonical form: "1" when there are none.
std::string render_side(const std::vector<std::pair<std::string_view, std::int64_t>>& factors) {
  if (factors.empty()) return "1";
  std::string text;
  for (const auto& [name, magnitude] : factors) {
    if (!text.empty()) text += '*';
    text += name;
    if (magnitude != 1) {
      text += '^';
      text += std::to_string(magnitude);
    }
  }
  return text;
}

}  // namespace

std::optional<ParsedUnit> ParsedUnit::from_str(std::string_view text) {
  const std::vector<std::string_view> sides = split(text, '/');
  if (sides.size() > 2) return std::nullopt;
  ParsedUnit unit;
  if (!parse_product(sides[0], +1, unit.exponents)) return std::nullopt;
  if (sides.size() == 2 && !parse_product(sides[1], -1, unit.exponents)) return std::nullopt;
  return unit;
}

bool ParsedUnit::parse_product(std::string_view text, std::int32_t sign, ExponentMap& map) {
  if (trim(text).empty()) return true;
  if (text == "1") return true;  // untrimmed on purpose: " 1" is a base unit named 1
  for (const std::string_view factor : split(text, '*')) {
    const std::vector<std::string_view> pieces = split(factor, '^');
    const std::string_view name = trim(pieces[0]);
    if (name.empty()) return false;
    std::int32_t exponent = 1;
    if (pieces.size() >= 2) {  // pieces after the second are ignored
      const std::optional<std::int32_t> parsed = parse_exponent(pieces[1]);
      if (!parsed) return false;
      exponent = *parsed;
    }
    // 64-bit product: -1 * -2147483648 does not fit in 32 bits.
    if (!add_exponent(map, name, std::int64_t{exponent} * sign)) return false;
  }
  return true;
}

bool ParsedUnit::add_exponent(ExponentMap& map, std::string_view name, std::int64_t delta) {
  auto entry = map.find(name);
  const std::int64_t current = entry == map.end() ? 0 : entry->second;
  // delta is a product of two 32-bit values, so the sum fits in 64 bits.
  const std::int64_t sum = current + delta;
  if (sum < kMinExponent || sum > kMaxExponent) return false;
  if (entry == map.end()) entry = map.emplace(std::string(name), 0).first;
  entry->second = static_cast<std::int32_t>(sum);
  return true;
}

bool ParsedUnit::combine(const ParsedUnit& other, std::int32_t scale) {
  for (const auto& [name, exponent] : other.exponents)
    if (!add_exponent(exponents, name, std::int64_t{exponent} * scale)) return false;
  return true;
}

std::string ParsedUnit::to_string() const {
  // The map is already sorted by name's bytes, so both lists come out sorted.
  std::vector<std::pair<std::string_view, std::int64_t>> numerator;
  std::vector<std::pair<std::string_view, std::int64_t>> denominator;
  for (const auto& [name, exponent] : exponents) {
    if (exponent > 0) numerator.emplace_back(name, exponent);
    if (exponent < 0) denominator.emplace_back(name, -std::int64_t{exponent});
  }
  const std::string n = render_side(numerator);
  const std::string d = render_side(denominator);
  if (d == "1") return n == "1" ? std::string() : n;
  return n + "/" + d;
}

}  // namespace tuvex
