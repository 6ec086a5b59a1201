// Blocks in the decomposition's order, each evaluated on whole series.
#include "solver/forward_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "solver/block_constants.hpp"
#include "solver/block_ipopt.hpp"
#include "solver/block_newton.hpp"
#include "solver/block_solve.hpp"
#include "solver/decomposition.hpp"
#include "solver/magnitudes.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

namespace {

// The most node-periods the blocks may evaluate, counted as the blocks
// times the periods times the nodes upstream of the residuals: beyond it
// the whole-problem solve is the cheaper way.
constexpr double kLargestWork = 2e8;

std::unexpected<BlockFailure> give_up(std::string reason) {
  return std::unexpected(BlockFailure(BlocksGaveUp{std::move(reason)}));
}

std::unexpected<BlockFailure> interrupted() {
  return std::unexpected(BlockFailure(SolveInterrupted{}));
}

// One block at the point `x` (every variable period), its own unknowns
// set from the solver's values.
class SeriesBlock final : public BlockResiduals {
 public:
  SeriesBlock(TuvexProblem& problem, std::vector<double>& x, std::span<const std::int32_t> rows,
              std::span<const std::int32_t> column_of_row, std::span<const double> factors,
              double magnitude)
      : problem_(problem),
        x_(x),
        rows_(rows),
        column_of_row_(column_of_row),
        factors_(factors),
        magnitude_(magnitude) {
    for (const std::int32_t row : rows_) {
      const NodeIndex node =
          problem.residual_nodes[static_cast<std::size_t>(row) / problem.periods];
      if (std::find(targets_.begin(), targets_.end(), node) == targets_.end()) {
        targets_.push_back(node);
      }
    }
  }

  bool evaluate(std::span<const double> unknowns, std::span<double> scaled) override {
    if ((++evaluations_ & 31) == 0 && problem_.stop_requested()) return false;
    double largest = 0.0;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const double value = unknowns[k];
      x_[static_cast<std::size_t>(column_of_row_[static_cast<std::size_t>(rows_[k])])] = value;
      largest = std::max(largest, std::abs(value));
    }
    auto evaluated = evaluate_graph_at_point(problem_, x_, targets_);
    if (!evaluated) return false;
    const std::uint64_t periods = problem_.periods;
    for (std::size_t k = 0; k < rows_.size(); ++k) {
      const auto row = static_cast<std::size_t>(rows_[k]);
      const NodeResult* entry = (*evaluated)->find(problem_.residual_nodes[row / periods]);
      const Series* series = entry ? as_series(*entry) : nullptr;
      if (!series) return false;
      const double residual = residual_value_in_period(*series, row % periods);
      if (!std::isfinite(residual) || std::abs(residual) > kLargestBlockResidual) return false;
      scaled[k] = residual * factors_[k];
    }
    largest_ = std::max(largest, magnitude_);
    return true;
  }
  double largest() const override { return largest_; }
  std::span<const double> scales() const override { return factors_; }

 private:
  TuvexProblem& problem_;
  std::vector<double>& x_;
  std::span<const std::int32_t> rows_;
  std::span<const std::int32_t> column_of_row_;
  std::span<const double> factors_;
  double magnitude_;
  std::vector<NodeIndex> targets_;
  std::uint64_t evaluations_ = 0;
  double largest_ = 0.0;
};

}  // namespace

bool reads_unknowns_ahead(const TuvexProblem& problem) {
  const ComputationGraph& graph = problem.graph;
  std::vector<char> reached(graph.node_count(), 0);
  for (const NodeIndex id : graph.downstream_from(problem.solver_vars)) reached[id] = 1;
  for (const NodeIndex id : graph.upstream_from(problem.residual_nodes)) {
    const Formula* formula = as_formula(*graph.node(id));
    if (formula && formula->op.kind == OperationKind::NextValue && !formula->parents.empty() &&
        reached[formula->parents[0]]) {
      return true;
    }
  }
  return false;
}

std::expected<Ledger, BlockFailure> solve_forward_blocks(TuvexProblem& problem,
                                                         const JacobianStructure& structure,
                                                         BlockTimings* timings) {
  const std::uint64_t periods = problem.periods;
  const Matching matching = maximum_matching(structure, periods);
  if (!matching.perfect()) return give_up("structurally singular");
  if (problem.stop_requested()) return interrupted();
  const BlockOrder order = block_order(structure, matching);
  const double cone =
      static_cast<double>(problem.graph.upstream_from(problem.residual_nodes).size());
  if (static_cast<double>(order.block_count()) * static_cast<double>(periods) * cone >
      kLargestWork) {
    return give_up("forward references over too many blocks");
  }

  std::vector<double> x(structure.column_count, 0.0);
  std::vector<double> magnitudes, row_factors;
  {
    auto at_zero = evaluate_graph_at_point(problem, x, problem.residual_nodes);
    if (!at_zero) return give_up("the starting point does not evaluate");
    magnitudes = row_magnitudes(problem, **at_zero);
    row_factors = row_scaling(problem, magnitudes);
  }

  std::vector<double> worst, finished, factors, unknowns;
  std::uint64_t evaluations = 0, factorisations = 0;
  std::size_t largest_block = 0;
  for (std::size_t b = 0; b < order.block_count(); ++b) {
    if (problem.stop_requested()) return interrupted();
    const std::span<const std::int32_t> rows =
        std::span<const std::int32_t>(order.rows)
            .subspan(order.start[b], order.start[b + 1] - order.start[b]);
    factors.clear(), unknowns.clear();
    double magnitude = 0.0;
    for (const std::int32_t row : rows) {
      factors.push_back(row_factors[static_cast<std::size_t>(row)]);
      magnitude = std::max(magnitude, magnitudes[static_cast<std::size_t>(row)]);
      unknowns.push_back(0.0);
    }
    SeriesBlock block(problem, x, rows, matching.column_of_row, factors, magnitude);
    NewtonOutcome outcome;
    if (rows.size() > kLargestDenseBlock) {
      outcome =
          solve_block_by_ipopt(problem, block, unknowns, structure, rows, matching.column_of_row);
    } else {
      DenseFactors fresh;
      outcome = solve_block(block, unknowns, fresh);
    }
    evaluations += outcome.evaluations;
    factorisations += outcome.factorisations;
    largest_block = std::max(largest_block, rows.size());
    if (problem.interrupted()) return interrupted();
    if (!outcome.converged) {
      if (timings) {
        timings->failed_variables.clear(), timings->failed_residuals.clear();
        for (const std::int32_t row : rows) {
          const auto column = static_cast<std::size_t>(matching.column_of_row[row]);
          timings->failed_variables.push_back(problem.solver_vars[column / periods]);
          timings->failed_residuals.push_back(
              problem.residual_nodes[static_cast<std::size_t>(row) / periods]);
        }
        timings->failed_period = static_cast<std::uint64_t>(rows.front()) % periods;
      }
      return give_up("a block did not converge");
    }
    // The block's values stay in x: its last evaluation was at its answer.
    for (std::size_t k = 0; k < rows.size(); ++k) {
      x[static_cast<std::size_t>(matching.column_of_row[static_cast<std::size_t>(rows[k])])] =
          unknowns[k];
    }
    const std::vector<double>& steps = outcome.residual_by_step;
    if (worst.size() < steps.size()) worst.resize(steps.size(), 0.0);
    if (finished.size() < steps.size()) finished.resize(steps.size(), 0.0);
    for (std::size_t k = 0; k < steps.size(); ++k) worst[k] = std::max(worst[k], steps[k]);
    if (!steps.empty())
      finished[steps.size() - 1] = std::max(finished[steps.size() - 1], steps.back());
  }

  std::vector<SolverIteration> history;
  double done = 0.0;
  for (std::size_t k = 0; k < worst.size(); ++k) {
    history.push_back(
        SolverIteration{static_cast<std::int32_t>(k), 0.0, std::max(worst[k], done), 0.0});
    done = std::max(done, finished[k]);
  }
  Ledger result = problem.base_ledger;
  std::vector<Series> series = variable_series_at_point(problem, x);
  for (std::size_t i = 0; i < problem.solver_vars.size(); ++i) {
    result.insert(problem.solver_vars[i], std::move(series[i]));
  }
  result.set_iteration_history(std::move(history));
  if (timings) {
    timings->block_count = order.block_count();
    timings->largest_block = largest_block;
    timings->evaluations = evaluations;
    timings->factorisations = factorisations;
  }
  return result;
}

}  // namespace tuvex
