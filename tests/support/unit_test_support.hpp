// Helpers shared by the type-system tests and the unit-parser fuzzer.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "graph/node.hpp"
#include "type_system/rules/parsed_unit.hpp"

namespace tuvex::testing_support {

using Exponents = std::map<std::string, std::int32_t>;

// The units a map stands for: zero entries count as absent.
inline Exponents without_zeros(const ParsedUnit::ExponentMap& map) {
  Exponents result;
  for (const auto& [name, exponent] : map)
    if (exponent != 0) result.emplace(name, exponent);
  return result;
}

// The units a canonical text can carry. A side whose only factor is a base
// unit named 1 (to the first power) prints as "1", which reads back as a
// dimensionless side: that factor is lost by design.
inline Exponents printable_units(const ParsedUnit& unit) {
  Exponents units = without_zeros(unit.exponents);
  Exponents numerator, denominator;
  for (const auto& [name, exponent] : units)
    (exponent > 0 ? numerator : denominator)[name] = exponent;
  if (numerator == Exponents{{"1", 1}}) units.erase("1");
  if (denominator == Exponents{{"1", -1}}) units.erase("1");
  return units;
}

// An exponent of -2147483648 prints a magnitude no unit text may carry.
inline bool has_lowest_exponent(const ParsedUnit& unit) {
  for (const auto& [name, exponent] : unit.exponents)
    if (exponent == std::numeric_limits<std::int32_t>::min()) return true;
  return false;
}

// Owns parent metadata and hands the rules the borrowed view they take.
struct Parents {
  std::vector<NodeMetadata> owned;
  std::vector<const NodeMetadata*> view;

  explicit Parents(std::vector<NodeMetadata> metadata) : owned(std::move(metadata)) {
    for (const NodeMetadata& m : owned) view.push_back(&m);
  }
};

}  // namespace tuvex::testing_support
