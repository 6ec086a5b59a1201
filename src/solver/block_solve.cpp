// The block path: decomposition, the blocks in period order, settling each period.
#include "solver/block_solve.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <vector>

#include "computation/period_evaluation.hpp"
#include "solver/block_ipopt.hpp"
#include "solver/block_newton.hpp"
#include "solver/column_groups.hpp"
#include "solver/decomposition.hpp"
#include "solver/forward_blocks.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver/magnitudes.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kLargestBlockResidual = 1e150;

// Adds the time of its scope to a timing, when timings were asked for.
class Stopwatch {
 public:
  Stopwatch(BlockTimings* timings, std::chrono::nanoseconds BlockTimings::*field)
      : timings_(timings), field_(field) {
    if (timings_) start_ = Clock::now();
  }
  ~Stopwatch() {
    if (timings_) timings_->*field_ += Clock::now() - start_;
  }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  BlockTimings* timings_;
  std::chrono::nanoseconds BlockTimings::*field_;
  Clock::time_point start_;
};

std::unexpected<BlockFailure> give_up(std::string reason) {
  return std::unexpected(BlockFailure(BlocksGaveUp{std::move(reason)}));
}

// The nodes a set of residuals reads, in evaluation order: the owned
// formulas upstream of them. Cached per set of residuals, since every
// period of a model repeats the same few sets.
class Cones {
 public:
  Cones(const ComputationGraph& graph, const PeriodLedger& ledger)
      : graph_(graph),
        ledger_(ledger),
        position_(graph.node_count(), -1),
        stamp_(graph.node_count(), 0) {
    const auto formulas = ledger.formulas();
    for (std::size_t k = 0; k < formulas.size(); ++k) {
      position_[formulas[k]] = static_cast<std::int32_t>(k);
    }
  }

  const std::vector<NodeIndex>& of(const std::vector<NodeIndex>& residuals) {
    auto found = cache_.find(residuals);
    if (found != cache_.end()) return found->second;
    ++generation_;
    std::vector<std::int32_t> positions;
    std::vector<NodeIndex> work(residuals.begin(), residuals.end());
    while (!work.empty()) {
      const NodeIndex id = work.back();
      work.pop_back();
      if (position_[id] < 0 || stamp_[id] == generation_) continue;
      stamp_[id] = generation_;
      positions.push_back(position_[id]);
      for (const NodeIndex parent : as_formula(*graph_.node(id))->parents) work.push_back(parent);
    }
    std::sort(positions.begin(), positions.end());
    std::vector<NodeIndex> cone;
    cone.reserve(positions.size());
    for (const std::int32_t p : positions) cone.push_back(ledger_.formulas()[p]);
    return cache_.emplace(residuals, std::move(cone)).first->second;
  }

 private:
  const ComputationGraph& graph_;
  const PeriodLedger& ledger_;
  std::vector<std::int32_t> position_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::map<std::vector<NodeIndex>, std::vector<NodeIndex>> cache_;
};

// One block in its period: sets the unknowns, evaluates the cone, reads the
// scaled residuals. Asks the interrupt check now and then, since one block
// may evaluate a long cone many times.
class PeriodBlock final : public BlockResiduals {
 public:
  PeriodBlock(TuvexProblem& problem, PeriodLedger& ledger, std::span<const NodeIndex> cone,
              std::span<const NodeIndex> variables, std::span<const NodeIndex> residuals,
              std::span<const double> factors, std::uint64_t period)
      : problem_(problem),
        ledger_(ledger),
        cone_(cone),
        variables_(variables),
        residuals_(residuals),
        factors_(factors),
        period_(period) {}

  bool evaluate(std::span<const double> x, std::span<double> scaled) override {
    if ((++evaluations_ & 31) == 0 && problem_.stop_requested()) return false;
    for (std::size_t k = 0; k < variables_.size(); ++k)
      ledger_.values(variables_[k])[period_] = x[k];
    largest_ = 0.0;
    if (!evaluate_at_period(problem_.graph, cone_, period_, ledger_, &largest_)) return false;
    for (std::size_t k = 0; k < residuals_.size(); ++k) {
      const double residual = ledger_.values(residuals_[k])[period_];
      // The whole-problem solve refuses such a residual (Ipopt would square
      // it out of range); the blocks refuse it too, so that it fails as it
      // always has.
      if (std::abs(residual) > kLargestBlockResidual) return false;
      scaled[k] = residual * factors_[k];
    }
    return true;
  }
  double largest() const override { return largest_; }
  std::span<const double> scales() const override { return factors_; }

 private:
  TuvexProblem& problem_;
  PeriodLedger& ledger_;
  std::span<const NodeIndex> cone_;
  std::span<const NodeIndex> variables_;
  std::span<const NodeIndex> residuals_;
  std::span<const double> factors_;
  std::uint64_t period_;
  std::uint64_t evaluations_ = 0;
  double largest_ = 0.0;
};

// The iteration history: after k steps, the largest scaled residual of any
// block, a block that stopped earlier counting with its final residual.
class StepHistory {
 public:
  void add(const std::vector<double>& by_step) {
    if (by_step.empty()) return;
    if (worst_.size() < by_step.size()) worst_.resize(by_step.size(), 0.0);
    if (final_.size() < by_step.size()) final_.resize(by_step.size(), 0.0);
    for (std::size_t k = 0; k < by_step.size(); ++k) worst_[k] = std::max(worst_[k], by_step[k]);
    final_[by_step.size() - 1] = std::max(final_[by_step.size() - 1], by_step.back());
  }
  // A scalar block's residual at the start and after its one step (or,
  // when `after` is negative, none taken).
  void add_scalar(double before, double after) {
    const std::size_t steps = after < 0.0 ? 1 : 2;
    if (worst_.size() < steps) worst_.resize(steps, 0.0), final_.resize(steps, 0.0);
    worst_[0] = std::max(worst_[0], before);
    if (steps == 2) worst_[1] = std::max(worst_[1], after);
    final_[steps - 1] = std::max(final_[steps - 1], steps == 2 ? after : before);
  }
  std::vector<SolverIteration> records() const {
    std::vector<SolverIteration> records;
    double finished = 0.0;
    for (std::size_t k = 0; k < worst_.size(); ++k) {
      records.push_back(
          SolverIteration{static_cast<std::int32_t>(k), 0.0, std::max(worst_[k], finished), 0.0});
      finished = std::max(finished, final_[k]);
    }
    return records;
  }

 private:
  std::vector<double> worst_, final_;
};

struct Block {
  std::uint64_t period;
  std::size_t first, count;  // into BlockOrder::rows
};

std::unexpected<BlockFailure> interrupted() {
  return std::unexpected(BlockFailure(SolveInterrupted{}));
}

std::expected<Ledger, BlockFailure> solve_with_structure(TuvexProblem& problem,
                                                         const JacobianStructure& structure,
                                                         std::optional<Stopwatch>& phase,
                                                         BlockTimings* timings) {
  const std::uint64_t periods = problem.periods;
  const std::size_t variable_count = problem.solver_vars.size();
  const std::size_t residual_count = problem.residual_nodes.size();
  if (reads_unknowns_ahead(problem)) return solve_forward_blocks(problem, structure, timings);
  std::vector<std::uint32_t> period_of_column(structure.column_count);
  for (std::size_t c = 0; c < structure.column_count; ++c) {
    period_of_column[c] = static_cast<std::uint32_t>(c % periods);
  }
  for (std::size_t row = 0; row < structure.row_count; ++row) {
    const std::uint64_t period = row % periods;
    for (std::size_t k = structure.row_start[row]; k < structure.row_start[row + 1]; ++k) {
      if (period_of_column[static_cast<std::size_t>(structure.column_of_entry[k])] > period) {
        return give_up("a row reads a later period");
      }
    }
  }
  const Matching matching = maximum_matching(structure, periods);
  if (!matching.perfect()) return give_up("structurally singular");
  if (problem.stop_requested()) return interrupted();
  const BlockOrder order = block_order(structure, matching);
  std::vector<Block> blocks;
  blocks.reserve(order.block_count());
  std::size_t largest_block = 0;
  for (std::size_t b = 0; b < order.block_count(); ++b) {
    const std::size_t first = order.start[b], count = order.start[b + 1] - first;
    const std::uint64_t period = static_cast<std::uint64_t>(order.rows[first]) % periods;
    for (std::size_t k = first; k < first + count; ++k) {
      const auto row = static_cast<std::uint64_t>(order.rows[k]);
      const auto column = static_cast<std::uint64_t>(matching.column_of_row[row]);
      if (row % periods != period || column % periods != period) {
        return give_up("a block spans periods");
      }
    }
    largest_block = std::max(largest_block, count);
    blocks.push_back(Block{period, first, count});
  }
  // Blocks read only their own and earlier periods, so ordering them by
  // period, stably, keeps every block after the blocks it reads.
  std::stable_sort(blocks.begin(), blocks.end(),
                   [](const Block& a, const Block& b) { return a.period < b.period; });

  // The nodes that depend on the solver variables, in evaluation order.
  Ledger marked = Ledger::layered_over(problem.base_ledger);
  for (const NodeIndex id : problem.solver_vars) marked.insert(id, Series{});
  auto planned = problem.engine.plan(problem.residual_nodes, marked);
  if (!planned) return give_up("a cycle");
  if (problem.stop_requested()) return interrupted();
  PeriodLedger ledger(problem.graph, problem.base_ledger, problem.solver_vars, periods, *planned);
  for (const NodeIndex residual : problem.residual_nodes) {
    if (!ledger.owns(residual) || ledger.fails_everywhere(residual) ||
        ledger.length(residual) != periods) {
      return give_up("a residual does not span the periods");
    }
  }
  Cones cones(problem.graph, ledger);
  phase.reset();
  if (problem.stop_requested()) return interrupted();

  std::vector<double> row_factors;
  {
    Stopwatch watch(timings, &BlockTimings::magnitudes);
    const std::vector<double> zero(variable_count * periods, 0.0);
    auto at_zero = evaluate_graph_at_point(problem, zero, problem.residual_nodes);
    if (!at_zero) return give_up("the starting point does not evaluate");
    row_factors = row_scaling(problem, row_magnitudes(problem, **at_zero));
  }
  if (problem.stop_requested()) return interrupted();

  StepHistory history;
  std::map<std::vector<NodeIndex>, DenseFactors> kept_factors;
  std::vector<DenseFactors> kept_scalars(residual_count);
  std::vector<NodeIndex> residuals, variables;
  std::vector<double> factors, x;
  std::uint64_t evaluations = 0, factorisations = 0;
  std::vector<std::int32_t> block_of_row(structure.row_count, -1);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t k = blocks[b].first; k < blocks[b].first + blocks[b].count; ++k) {
      block_of_row[static_cast<std::size_t>(order.rows[k])] = static_cast<std::int32_t>(b);
    }
  }

  // One block by Newton on its own cone.
  const auto solve_alone = [&](const Block& block, std::uint64_t t) -> std::optional<std::string> {
    residuals.clear(), variables.clear(), factors.clear(), x.clear();
    std::size_t first_residual = 0;
    for (std::size_t k = block.first; k < block.first + block.count; ++k) {
      const auto row = static_cast<std::size_t>(order.rows[k]);
      const auto column = static_cast<std::size_t>(matching.column_of_row[row]);
      if (k == block.first) first_residual = row / periods;
      residuals.push_back(problem.residual_nodes[row / periods]);
      variables.push_back(problem.solver_vars[column / periods]);
      factors.push_back(row_factors[row]);
      // Start from the variable's previous period: a balance moves little.
      x.push_back(t > 0 ? ledger.values(variables.back())[t - 1] : 0.0);
    }
    const std::vector<NodeIndex>& cone = cones.of(residuals);
    PeriodBlock evaluator(problem, ledger, cone, variables, residuals, factors, t);
    NewtonOutcome outcome;
    if (block.count > kLargestDenseBlock) {
      outcome = solve_block_by_ipopt(
          problem, evaluator, x, structure,
          std::span<const std::int32_t>(order.rows).subspan(block.first, block.count),
          matching.column_of_row);
    } else {
      DenseFactors* kept;
      if (block.count == 1) {
        kept = &kept_scalars[first_residual];
      } else {
        std::vector<NodeIndex> shape(residuals);
        shape.insert(shape.end(), variables.begin(), variables.end());
        kept = &kept_factors[std::move(shape)];
      }
      outcome = solve_block(evaluator, x, *kept);
    }
    evaluations += outcome.evaluations;
    factorisations += outcome.factorisations;
    if (!outcome.converged) {
      if (timings) {
        timings->failed_variables = variables;
        timings->failed_residuals = residuals;
        timings->failed_period = t;
      }
      return std::string("a block did not converge");
    }
    history.add(outcome.residual_by_step);
    return std::nullopt;
  };

  // The scalar blocks of one level whose derivative is known from an
  // earlier period, solved together: one evaluation of all their cones at
  // the start, one after the step, instead of one per block. A block that
  // does not converge so goes on alone. Returns whether the last
  // evaluation covered every formula with every block accepted.
  std::vector<std::size_t> fast, rest;
  std::vector<NodeIndex> fast_residuals;
  std::vector<double> start_values, start_residuals;
  const auto solve_together = [&](std::uint64_t t) -> bool {
    fast_residuals.clear(), start_values.clear(), start_residuals.clear();
    for (const std::size_t b : fast) {
      const auto row = static_cast<std::size_t>(order.rows[blocks[b].first]);
      const auto column = static_cast<std::size_t>(matching.column_of_row[row]);
      fast_residuals.push_back(problem.residual_nodes[row / periods]);
      const NodeIndex variable = problem.solver_vars[column / periods];
      const double x0 = t > 0 ? ledger.values(variable)[t - 1] : 0.0;
      ledger.values(variable)[t] = x0;
      start_values.push_back(x0);
    }
    const std::vector<NodeIndex>& cone = cones.of(fast_residuals);
    const auto evaluate_all = [&] {
      evaluations += 1;
      return evaluate_at_period(problem.graph, cone, t, ledger).has_value();
    };
    const bool evaluated = evaluate_all();
    std::vector<char> moved(fast.size(), 0);
    for (std::size_t k = 0; k < fast.size() && evaluated; ++k) {
      const auto row = static_cast<std::size_t>(order.rows[blocks[fast[k]].first]);
      const auto column = static_cast<std::size_t>(matching.column_of_row[row]);
      const double g = ledger.values(fast_residuals[k])[t];
      start_residuals.push_back(g);
      const double scaled = g * row_factors[row];
      if (std::abs(scaled) <= kBlockTolerance * 1e-3) continue;
      const DenseFactors& kept = kept_scalars[row / periods];
      const double x1 = start_values[k] - scaled * (kept.scales[0] / row_factors[row]) / kept.lu[0];
      ledger.values(problem.solver_vars[column / periods])[t] = x1;
      moved[k] = 1;
    }
    const bool stepped = evaluated && evaluate_all();
    bool all_accepted = stepped;
    for (std::size_t k = 0; k < fast.size(); ++k) {
      const std::size_t b = fast[k];
      const auto row = static_cast<std::size_t>(order.rows[blocks[b].first]);
      const auto column = static_cast<std::size_t>(matching.column_of_row[row]);
      const NodeIndex variable = problem.solver_vars[column / periods];
      bool accepted = false;
      if (stepped) {
        const double g = ledger.values(fast_residuals[k])[t];
        const double scaled = g * row_factors[row];
        accepted = std::abs(g) <= kLargestBlockResidual && std::abs(scaled) <= kBlockTolerance;
        if (accepted && moved[k]) {
          // The secant over the step: for a linear row exact to rounding,
          // so the next period's step lands on the solution.
          const double dx = ledger.values(variable)[t] - start_values[k];
          const double slope = (g - start_residuals[k]) / dx;
          if (std::isfinite(slope) && slope != 0.0) {
            DenseFactors& kept = kept_scalars[row / periods];
            kept.lu[0] = slope * row_factors[row];
            kept.scales[0] = row_factors[row];
          }
        }
        if (accepted) {
          const double first = std::abs(start_residuals[k] * row_factors[row]);
          history.add_scalar(first, moved[k] ? std::abs(scaled) : -1.0);
        }
      }
      if (!accepted) {
        all_accepted = false;
        rest.push_back(b);
      }
    }
    return all_accepted && cone.size() == ledger.formulas().size();
  };

  std::vector<std::int32_t> level;
  std::size_t next = 0;
  for (std::uint64_t t = 0; t < periods; ++t) {
    bool settled = false;
    {
      Stopwatch watch(timings, &BlockTimings::blocks);
      const std::size_t begin = next;
      while (next < blocks.size() && blocks[next].period == t) ++next;
      // Levels within the period: a block comes after the blocks it reads.
      level.assign(next - begin, 0);
      std::int32_t deepest = 0;
      for (std::size_t b = begin; b < next; ++b) {
        std::int32_t own = 0;
        for (std::size_t k = blocks[b].first; k < blocks[b].first + blocks[b].count; ++k) {
          const auto row = static_cast<std::size_t>(order.rows[k]);
          for (std::size_t e = structure.row_start[row]; e < structure.row_start[row + 1]; ++e) {
            const std::int32_t read = block_of_row[static_cast<std::size_t>(
                matching.row_of_column[static_cast<std::size_t>(structure.column_of_entry[e])])];
            if (read >= 0 && static_cast<std::size_t>(read) >= begin &&
                static_cast<std::size_t>(read) < b) {
              own = std::max(own, level[static_cast<std::size_t>(read) - begin] + 1);
            }
          }
        }
        level[b - begin] = own;
        deepest = std::max(deepest, own);
      }
      for (std::int32_t depth = 0; depth <= deepest; ++depth) {
        fast.clear(), rest.clear();
        for (std::size_t b = begin; b < next; ++b) {
          if (level[b - begin] != depth) continue;
          const auto row = static_cast<std::size_t>(order.rows[blocks[b].first]);
          if (blocks[b].count == 1 && !kept_scalars[row / periods].empty()) {
            fast.push_back(b);
          } else {
            rest.push_back(b);
          }
        }
        settled = false;
        if (!fast.empty()) settled = solve_together(t) && deepest == 0;
        if (!rest.empty()) settled = false;
        for (const std::size_t b : rest) {
          if (auto failed = solve_alone(blocks[b], t)) {
            if (problem.interrupted()) return interrupted();
            return give_up(std::move(*failed));
          }
        }
      }
    }
    if (!settled) {
      Stopwatch watch(timings, &BlockTimings::settling);
      if (!evaluate_at_period(problem.graph, ledger.formulas(), t, ledger)) {
        return give_up("a node fails");
      }
    }
    if (problem.stop_requested()) return interrupted();
  }

  Ledger result = problem.base_ledger;
  for (const NodeIndex id : problem.solver_vars) {
    result.insert(id, Series::copy_of(ledger.values(id)));
  }
  result.set_iteration_history(history.records());
  if (timings) {
    timings->block_count = blocks.size();
    timings->largest_block = largest_block;
    timings->evaluations = evaluations;
    timings->factorisations = factorisations;
  }
  return result;
}

}  // namespace

std::expected<Ledger, BlockFailure> solve_by_blocks(TuvexProblem& problem, BlockTimings* timings) {
  if (problem.solver_vars.empty() || problem.periods == 0) return problem.base_ledger;
  if (problem.residual_nodes.size() != problem.solver_vars.size()) return give_up("not square");
  std::optional<Stopwatch> phase(std::in_place, timings, &BlockTimings::decomposition);
  // The structure alone: the column groups of the whole-problem Jacobian
  // are made only when that solve needs them.
  auto structure = compute_jacobian_structure(problem);
  if (!structure) return give_up(structure.error());
  if (problem.stop_requested()) return interrupted();
  auto solved = solve_with_structure(problem, *structure, phase, timings);
  if (!solved && std::holds_alternative<BlocksGaveUp>(solved.error()) && !problem.jacobian) {
    // The whole-problem solve that follows declares the same structure.
    ColumnGroups groups = group_columns(*structure);
    problem.jacobian = JacobianLayout{std::move(*structure), std::move(groups)};
  }
  return solved;
}

}  // namespace tuvex
