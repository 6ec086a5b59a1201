// Unit expressions: a unit text such as kg*m/s^2 read as a product of named
// base units, each raised to a signed power, and printed back canonically.
//
// Grammar: at most one "/" between a numerator and a denominator side; each
// side is "1", blank, or factors joined by "*"; a factor is a name (trimmed
// of Unicode whitespace, never empty) optionally followed by "^" and a signed
// decimal exponent in the 32-bit range. A side that is exactly "1" is
// dimensionless; a 1 among other factors (or with spaces) is a base unit.
//
// Exponents are summed in 64 bits and checked, factor by factor in text
// order: a running sum outside the signed 32-bit range makes the whole unit
// one that cannot be worked out, exactly like a text that does not parse.
// The same holds when the unit rules combine parsed units.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tuvex {

class ParsedUnit {
 public:
  // Base-unit name to exponent. std::string orders by unsigned byte value,
  // which is the order the canonical text lists names in. Entries with
  // exponent 0 may be present and count as absent everywhere.
  using ExponentMap = std::map<std::string, std::int32_t, std::less<>>;

  ExponentMap exponents;

  // The parsed unit, or nothing when `text` is not a valid unit expression
  // (or one of its exponents leaves the 32-bit range). Never a partial map.
  static std::optional<ParsedUnit> from_str(std::string_view text);

  // Parses one side of the "/" and adds each factor's exponent times `sign`
  // (+1 numerator, -1 denominator) into `map`. On failure `map` may already
  // hold some of the side's factors; from_str discards it then.
  static bool parse_product(std::string_view text, std::int32_t sign, ExponentMap& map);

  // Adds `delta` to the entry of `name`, creating it at 0 first. Returns false
  // and leaves the entry unchanged when the sum leaves the 32-bit range.
  [[nodiscard]] static bool add_exponent(ExponentMap& map, std::string_view name,
                                         std::int64_t delta);

  // Adds (scale +1) or subtracts (scale -1) every exponent of `other`. False
  // when a sum leaves the 32-bit range; this unit is then partly combined and
  // must be discarded.
  [[nodiscard]] bool combine(const ParsedUnit& other, std::int32_t scale);

  // Canonical text: numerator and denominator factors sorted by name, joined
  // by "*", exponents as magnitudes; "1/..." when only the denominator has
  // factors; the empty text for the dimensionless unit. Never fails.
  std::string to_string() const;
};

}  // namespace tuvex
