// Finding a kept solve structure that still holds.
#include "solver/solve_structure_cache.hpp"

#include <algorithm>

#include "graph/bit_set.hpp"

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

std::vector<NodeIndex> stale_independent_nodes(const ComputationGraph& graph,
                                               const SolveStructure& structure,
                                               std::uint64_t values_revision) {
  std::vector<NodeIndex> changed;
  if (graph.values_revision() != values_revision) {
    for (const NodeIndex id : structure.independent_constants) {
      if (graph.constant_updated_at(id) > values_revision) changed.push_back(id);
    }
  }
  if (changed.empty()) return changed;
  // Everything downstream of an independent node is independent or
  // reached by a variable; only the former have base entries.
  BitSet independent(graph.node_count());
  for (const NodeIndex id : structure.independent) independent.insert(id);
  std::vector<NodeIndex> stale;
  for (const NodeIndex id : graph.downstream_from(changed)) {
    if (independent.contains(id)) stale.push_back(id);
  }
  std::ranges::sort(stale);
  return stale;
}

std::vector<std::int64_t> base_shape_of(const Ledger& base,
                                        std::span<const NodeIndex> independent) {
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
