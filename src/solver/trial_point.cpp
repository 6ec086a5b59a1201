// Loading a trial point into the scratch layer and evaluating the model there.
#include "solver/trial_point.hpp"

#include <vector>

namespace tuvex {

Series variable_series_at(const TuvexProblem& problem, std::span<const double> x, std::size_t i) {
  return Series::copy_of(x.subspan(i * problem.periods, problem.periods));
}

std::vector<Series> variable_series_at_point(const TuvexProblem& problem,
                                             std::span<const double> x) {
  std::vector<Series> series;
  series.reserve(problem.solver_vars.size());
  for (std::size_t i = 0; i < problem.solver_vars.size(); ++i) {
    series.push_back(variable_series_at(problem, x, i));
  }
  return series;
}

Ledger& load_trial_series(TuvexProblem& problem, std::span<const Series> series) {
  Ledger& layer = problem.scratch.fresh_layer_over(problem.base_ledger);
  for (std::size_t i = 0; i < problem.solver_vars.size(); ++i) {
    layer.insert(problem.solver_vars[i], series[i]);
  }
  return layer;
}

std::expected<const Ledger*, ComputationError> evaluate_graph_at_point(
    TuvexProblem& problem, std::span<const double> x, std::span<const NodeIndex> targets) {
  Ledger& layer = load_trial_series(problem, variable_series_at_point(problem, x));
  if (auto computed = problem.engine.compute(targets, layer); !computed) {
    return std::unexpected(std::move(computed.error()));
  }
  return &layer;
}

}  // namespace tuvex
