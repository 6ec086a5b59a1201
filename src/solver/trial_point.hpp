// Evaluating the model at one trial point of the optimiser.
//
// A trial point gives every solver variable a series; the model is then
// computed on top of the base ledger. The evaluation happens in the
// problem's scratch layer, so it costs what is downstream of the solver
// variables and never copies the base ledger. The values equal those of a
// fresh copy of the base ledger with the variables inserted, because the
// engine's result for a node depends only on its parents' entries.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "computation/error.hpp"
#include "computation/ledger.hpp"
#include "solver/problem.hpp"

namespace tuvex {

// A residual's value in period t, by the series rule (graph/series.hpp).
inline double residual_value_in_period(const Series& series, std::uint64_t t) {
  return value_in_period(series.values(), t);
}

// Solver variable i's series at point x: x[i·T] ... x[i·T + T - 1].
// `x` must hold V·T values. Throws std::bad_alloc when memory runs out.
Series variable_series_at(const TuvexProblem& problem, std::span<const double> x, std::size_t i);

// Every solver variable's series at point x, in variable order.
std::vector<Series> variable_series_at_point(const TuvexProblem& problem,
                                             std::span<const double> x);

// Empties the scratch layer and inserts `series[i]` as the entry of solver
// variable i, in order (a later duplicate replaces an earlier one). Returns
// the layer, valid until the next evaluation of this problem.
Ledger& load_trial_series(TuvexProblem& problem, std::span<const Series> series);

// Loads point x (V·T values) and computes `targets` into the scratch layer.
// Returns the layer, valid until the next evaluation of this problem, or the
// engine's error (only a cycle), in which case the targets have no entries.
std::expected<const Ledger*, ComputationError> evaluate_graph_at_point(
    TuvexProblem& problem, std::span<const double> x, std::span<const NodeIndex> targets);

}  // namespace tuvex
