// The formulas a set of residuals reads, found by walking up from them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "graph/graph.hpp"

namespace tuvex {

// The positions (`position[id]`, negative for a node that is not one of the
// evaluated formulas) of the residuals and of every such formula upstream of
// them, ascending, so that the cone is evaluated in the formulas' order.
// `stamp` marks the nodes seen; the caller gives a fresh `generation` per
// walk, so that the marks need no clearing.
inline std::vector<std::int32_t> cone_positions(const ComputationGraph& graph,
                                                const std::vector<std::int32_t>& position,
                                                std::vector<std::uint32_t>& stamp,
                                                std::uint32_t generation,
                                                const std::vector<NodeIndex>& residuals) {
  std::vector<std::int32_t> positions;
  std::vector<NodeIndex> work(residuals.begin(), residuals.end());
  while (!work.empty()) {
    const NodeIndex id = work.back();
    work.pop_back();
    if (position[id] < 0 || stamp[id] == generation) continue;
    stamp[id] = generation;
    positions.push_back(position[id]);
    for (const NodeIndex parent : as_formula(*graph.node(id))->parents) work.push_back(parent);
  }
  std::sort(positions.begin(), positions.end());
  return positions;
}

}  // namespace tuvex
