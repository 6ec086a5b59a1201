#include "solver/variable_reach.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tuvex {

namespace {

// Positions of each solver-variable node in solver_vars (normally one).
using PositionsByNode = std::unordered_map<NodeIndex, std::vector<std::uint32_t>>;

PositionsByNode positions_by_node(const TuvexProblem& problem) {
  PositionsByNode positions;
  for (std::uint32_t i = 0; i < problem.solver_vars.size(); ++i) {
    positions[problem.solver_vars[i]].push_back(i);
  }
  return positions;
}

// The solver-variable positions the engine may read when computing `residual`
// on the trial ledger. `seen` holds a stamp per node; `stamp` is new per walk.
std::vector<std::uint32_t> variables_read_by(const TuvexProblem& problem,
                                             const PositionsByNode& positions, NodeIndex residual,
                                             std::vector<std::uint32_t>& seen,
                                             std::uint32_t stamp) {
  std::vector<std::uint32_t> read;
  std::vector<NodeIndex> stack{residual};
  while (!stack.empty()) {
    const NodeIndex id = stack.back();
    stack.pop_back();
    if (id >= seen.size() || seen[id] == stamp) continue;
    seen[id] = stamp;
    if (auto found = positions.find(id); found != positions.end()) {
      read.insert(read.end(), found->second.begin(), found->second.end());
      continue;  // the trial point supplies its entry; nothing above is read
    }
    if (problem.base_ledger.find(id)) continue;
    if (const Formula* formula = as_formula(*problem.graph.node(id))) {
      stack.insert(stack.end(), formula->parents.begin(), formula->parents.end());
    }
  }
  std::sort(read.begin(), read.end());
  return read;
}

}  // namespace

VariableReach compute_variable_reach(const TuvexProblem& problem) {
  const PositionsByNode positions = positions_by_node(problem);
  VariableReach reach;
  reach.readers_of_variable.resize(problem.solver_vars.size());
  reach.variables_of_residual.reserve(problem.residual_nodes.size());
  std::vector<std::uint32_t> seen(problem.graph.node_count(), 0);
  for (std::uint32_t r = 0; r < problem.residual_nodes.size(); ++r) {
    reach.variables_of_residual.push_back(
        variables_read_by(problem, positions, problem.residual_nodes[r], seen, r + 1));
    for (const std::uint32_t i : reach.variables_of_residual.back()) {
      reach.readers_of_variable[i].push_back(r);  // r ascends, so each list does too
    }
  }
  return reach;
}

const VariableReach& variable_reach(TuvexProblem& problem) {
  if (!problem.scratch.reach) problem.scratch.reach = compute_variable_reach(problem);
  return *problem.scratch.reach;
}

}  // namespace tuvex
