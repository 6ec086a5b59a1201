// Finding a kept solve structure that still holds.
#include "solver/solve_structure_cache.hpp"

#include <algorithm>

namespace tuvex {

std::shared_ptr<const SolveStructure> kept_solve_structure(const ComputationGraph& graph,
                                                           std::span<const NodeIndex> variables,
                                                           std::span<const NodeIndex> residuals) {
  auto kept = std::dynamic_pointer_cast<const SolveStructure>(graph.derived_data());
  if (!kept || kept->revision != graph.structure_revision() ||
      !std::ranges::equal(kept->variables, variables) ||
      !std::ranges::equal(kept->residuals, residuals)) {
    return nullptr;
  }
  return kept;
}

std::vector<std::int64_t> base_shape_of(const Ledger& base, std::span<const NodeIndex> independent) {
  std::vector<std::int64_t> shape;
  shape.reserve(independent.size());
  for (const NodeIndex id : independent) {
    const NodeResult* entry = base.find(id);
    const Series* series = entry ? as_series(*entry) : nullptr;
    shape.push_back(series ? static_cast<std::int64_t>(series->size()) : -1);
  }
  return shape;
}

}  // namespace tuvex
