// Determination runs from the matching and its deficient parts.
#include "solver/determination.hpp"

#include <algorithm>

#include "solver/decomposition.hpp"
#include "solver/jacobian.hpp"
#include "solver/optimizer.hpp"

namespace tuvex {

namespace {

constexpr std::size_t kListedBlock = 16;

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
  // Each column with the constraints of its block: a block's constraints
  // determine its unknowns together (the matching's pairing within a block
  // is only one of several). Blocks beyond a few rows list the matched row
  // alone, so the record stays as large as the model.
  struct Pair {
    NodeIndex variable, residual;
    std::uint64_t period;
  };
  std::vector<Pair> pairs;
  const auto add = [&](std::size_t column, std::size_t row) {
    pairs.push_back(Pair{problem.solver_vars[column / periods],
                         problem.residual_nodes[row / periods], column % periods});
  };
  if (matching.perfect()) {
    const BlockOrder order = block_order(structure, matching);
    for (std::size_t b = 0; b < order.block_count(); ++b) {
      const std::size_t first = order.start[b], last = order.start[b + 1];
      for (std::size_t k = first; k < last; ++k) {
        const auto column = static_cast<std::size_t>(matching.column_of_row[order.rows[k]]);
        if (last - first > kListedBlock) {
          add(column, static_cast<std::size_t>(order.rows[k]));
          continue;
        }
        for (std::size_t j = first; j < last; ++j)
          add(column, static_cast<std::size_t>(order.rows[j]));
      }
    }
  } else {
    for (std::size_t c = 0; c < structure.column_count; ++c) {
      if (matching.row_of_column[c] >= 0)
        add(c, static_cast<std::size_t>(matching.row_of_column[c]));
    }
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    if (a.variable != b.variable) return a.variable < b.variable;
    if (a.residual != b.residual) return a.residual < b.residual;
    return a.period < b.period;
  });
  for (const Pair& pair : pairs) {
    if (!result.determined_by.empty()) {
      DeterminingRun& run = result.determined_by.back();
      if (run.variable == pair.variable && run.residual == pair.residual &&
          run.last + 1 == pair.period) {
        run.last = pair.period;
        continue;
      }
    }
    result.determined_by.push_back(
        DeterminingRun{pair.variable, pair.residual, pair.period, pair.period});
  }
  return result;
}

}  // namespace tuvex
