// Fuzz target: any byte string given to the unit parser.
//
// Parsing either refuses the text or yields a unit; printing never fails;
// and a unit's canonical text reads back as the same units, with the two
// losses the grammar makes on purpose (see printable_units) and the one
// exponent whose magnitude cannot be written back (-2147483648).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "type_system/rules/parsed_unit.hpp"
#include "unit_test_support.hpp"

namespace {

using tuvex::ParsedUnit;
using tuvex::testing_support::Exponents;
using tuvex::testing_support::has_lowest_exponent;
using tuvex::testing_support::printable_units;
using tuvex::testing_support::without_zeros;

[[noreturn]] void fail(std::string_view what, std::string_view text, std::string_view canonical) {
  std::fprintf(stderr, "%.*s\n  text: \"%.*s\"\n  canonical: \"%.*s\"\n",
               static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()),
               text.data(), static_cast<int>(canonical.size()), canonical.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<ParsedUnit> unit = ParsedUnit::from_str(text);
  if (!unit) return 0;
  for (const auto& [name, exponent] : unit->exponents) {
    if (name.empty()) fail("a base unit with an empty name", text, "");
  }

  const std::string canonical = unit->to_string();
  if (canonical.find('/') != canonical.rfind('/')) fail("more than one '/'", text, canonical);
  const std::optional<ParsedUnit> again = ParsedUnit::from_str(canonical);
  if (has_lowest_exponent(*unit)) {
    if (again) fail("the magnitude 2147483648 read back", text, canonical);
    return 0;
  }
  if (!again) fail("the canonical text does not parse", text, canonical);
  if (without_zeros(again->exponents) != printable_units(*unit)) {
    fail("the canonical text reads back as other units", text, canonical);
  }
  if (again->to_string() != canonical) fail("printing is not stable", text, canonical);
  return 0;
}
