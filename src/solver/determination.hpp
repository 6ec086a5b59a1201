// Which constraint determines which solver variable, period by period, and
// what no constraint determines or more than one does.
//
// Read off a maximum matching of the declared Jacobian structure
// (solver/decomposition.hpp): a matched column is determined by its row's
// constraint; the columns a matching cannot cover, and those tied to them by
// alternating paths, are undetermined; the rows left over, and those tied to
// them, are surplus. When the matching is perfect, each variable period is
// determined by the constraints of its block (up to 16 rows; the matched
// one in larger blocks). Periods come as runs of consecutive periods,
// ordered by variable, then constraint.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "graph/constraint.hpp"
#include "graph/graph.hpp"
#include "solver/solve_model.hpp"

namespace tuvex {

struct PeriodRun {
  NodeIndex node;  // a solver variable, or a constraint's residual
  std::uint64_t first, last;
};

struct DeterminingRun {
  NodeIndex variable;
  NodeIndex residual;
  std::uint64_t first, last;
};

struct SystemDetermination {
  std::vector<PeriodRun> undetermined;  // solver variables, with the periods
  std::vector<PeriodRun> surplus;       // residuals, with the periods
  std::vector<DeterminingRun> determined_by;
  bool square() const { return undetermined.empty() && surplus.empty(); }
};

// Empty when the graph has no solver variables or no constraints (the solve
// reports those itself). Fails with the base computation's cycle, or a
// SolverConfiguration error when the structure exceeds Ipopt's index.
// Throws std::bad_alloc when memory runs out.
std::expected<SystemDetermination, SolveFailure> determine_system(
    const ComputationGraph& graph, std::span<const Constraint> constraints);

}  // namespace tuvex
