// Helpers shared by the type-system tests.
#pragma once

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

// Owns parent metadata and hands the rules the borrowed view they take.
struct Parents {
  std::vector<NodeMetadata> owned;
  std::vector<const NodeMetadata*> view;

  explicit Parents(std::vector<NodeMetadata> metadata) : owned(std::move(metadata)) {
    for (const NodeMetadata& m : owned) view.push_back(&m);
  }
};

}  // namespace tuvex::testing_support
