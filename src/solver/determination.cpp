// Determination runs from the matching and its deficient parts.
#include "solver/determination.hpp"

#include "solver/decomposition.hpp"
#include "solver/jacobian.hpp"
#include "solver/optimizer.hpp"

namespace tuvex {

namespace {

// Runs of consecutive periods from ascending indices node·T + period.
std::vector<PeriodRun> runs_of(std::span<const std::int32_t> indices,
                               std::span<const NodeIndex> nodes, std::uint64_t periods) {
  std::vector<PeriodRun> runs;
  for (const std::int32_t index : indices) {
    const auto i = static_cast<std::uint64_t>(index);
    const NodeIndex node = nodes[i / periods];
    const std::uint64_t t = i % periods;
    if (!runs.empty() && runs.back().node == node && runs.back().last + 1 == t) {
      runs.back().last = t;
    } else {
      runs.push_back(PeriodRun{node, t, t});
    }
  }
  return runs;
}

}  // namespace

std::expected<SystemDetermination, SolveFailure> determine_system(
    const ComputationGraph& graph, std::span<const Constraint> constraints) {
  SystemDetermination result;
  if (constraints.empty()) return result;
  auto prepared = prepare_problem(graph, constraints);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  TuvexProblem& problem = *prepared;
  if (problem.solver_vars.empty()) return result;
  const std::uint64_t periods = problem.periods;
  if (auto sizes = ipopt_sizes(problem.solver_vars.size(), problem.residual_nodes.size(), periods);
      !sizes) {
    return std::unexpected(SolveFailure(ComputationError(SolverConfiguration{sizes.error()})));
  }
  auto layout = jacobian_layout(problem);
  if (!layout) {
    return std::unexpected(SolveFailure(ComputationError(SolverConfiguration{layout.error()})));
  }
  const JacobianStructure& structure = (*layout)->structure;
  const Matching matching = maximum_matching(structure, periods);
  if (!matching.perfect() || structure.row_count != structure.column_count) {
    const StructuralDeficit deficit = structural_deficit(structure, matching);
    result.undetermined = runs_of(deficit.undetermined_columns, problem.solver_vars, periods);
    result.surplus = runs_of(deficit.surplus_rows, problem.residual_nodes, periods);
  }
  for (std::size_t c = 0; c < structure.column_count; ++c) {
    const std::int32_t row = matching.row_of_column[c];
    if (row < 0) continue;
    const NodeIndex variable = problem.solver_vars[c / periods];
    const NodeIndex residual = problem.residual_nodes[static_cast<std::uint64_t>(row) / periods];
    const std::uint64_t t = c % periods;
    if (!result.determined_by.empty()) {
      DeterminingRun& last = result.determined_by.back();
      if (last.variable == variable && last.residual == residual && last.last + 1 == t) {
        last.last = t;
        continue;
      }
    }
    result.determined_by.push_back(DeterminingRun{variable, residual, t, t});
  }
  return result;
}

}  // namespace tuvex
