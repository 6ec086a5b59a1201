// The block path: decomposition, the blocks in period order, settling each period.
#include "solver/block_solve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "computation/period_evaluation.hpp"
#include "solver/block_constants.hpp"
#include "solver/block_ipopt.hpp"
#include "solver/block_newton.hpp"
#include "solver/block_solve_testing.hpp"
#include "solver/column_groups.hpp"
#include "solver/decomposition.hpp"
#include "solver/forward_blocks.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver/magnitudes.hpp"
#include "solver/period_schedule.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

namespace {

using Clock = std::chrono::steady_clock;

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

// The nodes a block reads, in evaluation order: the owned formulas upstream
// of its residuals. `moving` are those that read one of the block's
// unknowns in the same period, directly or through others of the cone;
// `fixed` the rest, which keep their value while only the unknowns change,
// so a block's later evaluations in one period recompute `moving` alone.
struct Cone {
  std::vector<NodeIndex> nodes, fixed, moving;
  PeriodProgram fixed_program, moving_program;
  // The same lists run across many blocks at once, made for the cones of
  // scalar blocks solved together.
  bool grouped = false;
  GroupedPeriodProgram grouped_fixed, grouped_moving;
};

// Cones cached per set of residuals and unknowns, since every period of a
// model repeats the same few sets. The formulas' parents are copied once
// into one compact table: a cone's walk and its split into fixed and
// moving nodes then read that table instead of every node of the graph
// (scattered over memory) twice per cone.
class Cones {
 public:
  Cones(const ComputationGraph& graph, const PeriodLedger& ledger)
      : ledger_(ledger), position_(graph.node_count(), -1), stamp_(graph.node_count(), 0) {
    const auto formulas = ledger.formulas();
    parent_start_.reserve(formulas.size() + 1);
    same_period_from_.reserve(formulas.size());
    for (std::size_t k = 0; k < formulas.size(); ++k) {
      position_[formulas[k]] = static_cast<std::int32_t>(k);
      const Formula& formula = *as_formula(*graph.node(formulas[k]));
      parent_start_.push_back(parents_.size());
      parents_.insert(parents_.end(), formula.parents.begin(), formula.parents.end());
      // A delay reads its main parent in an earlier (or later) period, and
      // its default in its own.
      const bool shifts =
          operation_info(formula.op.kind).period_access != PeriodAccess::SamePeriod &&
          formula.op.lag > 0;
      same_period_from_.push_back(shifts ? 1 : 0);
    }
    parent_start_.push_back(parents_.size());
  }

  Cone& of(const std::vector<NodeIndex>& residuals, const std::vector<NodeIndex>& variables) {
    key_.assign(residuals.begin(), residuals.end());
    key_.push_back(kSeparator);
    key_.insert(key_.end(), variables.begin(), variables.end());
    auto found = cache_.find(key_);
    if (found != cache_.end()) return found->second;
    // The positions of the residuals and of every formula upstream of
    // them, ascending: the formulas' order.
    ++generation_;
    positions_.clear();
    work_.assign(residuals.begin(), residuals.end());
    while (!work_.empty()) {
      const NodeIndex id = work_.back();
      work_.pop_back();
      const std::int32_t p = position_[id];
      if (p < 0 || stamp_[id] == generation_) continue;
      stamp_[id] = generation_;
      positions_.push_back(p);
      work_.insert(work_.end(), parents_.begin() + parent_start_[p],
                   parents_.begin() + parent_start_[p + 1]);
    }
    std::sort(positions_.begin(), positions_.end());
    Cone cone;
    cone.nodes.reserve(positions_.size());
    for (const std::int32_t p : positions_) cone.nodes.push_back(ledger_.formulas()[p]);
    // Moving: reads an unknown or a moving node in its own period.
    ++generation_;
    for (const NodeIndex id : variables) stamp_[id] = generation_;
    for (std::size_t k = 0; k < positions_.size(); ++k) {
      const auto p = static_cast<std::size_t>(positions_[k]);
      const NodeIndex id = cone.nodes[k];
      bool moves = false;
      for (std::size_t i = parent_start_[p] + same_period_from_[p]; i < parent_start_[p + 1]; ++i) {
        moves = moves || stamp_[parents_[i]] == generation_;
      }
      if (moves) stamp_[id] = generation_;
      (moves ? cone.moving : cone.fixed).push_back(id);
    }
    cone.fixed_program = PeriodProgram(ledger_, cone.fixed);
    cone.moving_program = PeriodProgram(ledger_, cone.moving);
    return cache_.emplace(key_, std::move(cone)).first->second;
  }

 private:
  static constexpr NodeIndex kSeparator = std::numeric_limits<NodeIndex>::max();
  const PeriodLedger& ledger_;
  std::vector<std::int32_t> position_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  // By formula position: its parents are parents_[parent_start_[p],
  // parent_start_[p + 1]), those read in the formula's own period from
  // parent_start_[p] + same_period_from_[p].
  std::vector<std::size_t> parent_start_;
  std::vector<NodeIndex> parents_;
  std::vector<std::uint8_t> same_period_from_;
  std::vector<std::int32_t> positions_;
  std::vector<NodeIndex> work_;
  std::vector<NodeIndex> key_;
  std::map<std::vector<NodeIndex>, Cone> cache_;
};

// One block in its period: sets the unknowns, evaluates the cone, reads the
// scaled residuals. The first evaluation computes the whole cone, the later
// ones only what moves with the unknowns; the largest magnitude is that of
// the whole cone at the last evaluation. Asks the interrupt check now and then, since
// one block may evaluate a long cone many times.
class PeriodBlock final : public BlockResiduals {
 public:
  PeriodBlock(TuvexProblem& problem, PeriodLedger& ledger, const Cone& cone,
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
    if (!fixed_evaluated_) {
      if (!cone_.fixed_program.run(problem_.graph, period_, ledger_)) return false;
      fixed_evaluated_ = true;
    }
    if (!cone_.moving_program.run(problem_.graph, period_, ledger_)) return false;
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
  // Read off the values of the last evaluation, only when a Jacobian is
  // differenced: most evaluations never need it.
  double largest() const override { return largest_at_period(cone_.nodes, period_, ledger_); }
  std::span<const double> scales() const override { return factors_; }

 private:
  TuvexProblem& problem_;
  PeriodLedger& ledger_;
  const Cone& cone_;
  std::span<const NodeIndex> variables_;
  std::span<const NodeIndex> residuals_;
  std::span<const double> factors_;
  std::uint64_t period_;
  std::uint64_t evaluations_ = 0;
  bool fixed_evaluated_ = false;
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

std::unexpected<BlockFailure> interrupted() {
  return std::unexpected(BlockFailure(SolveInterrupted{}));
}

// The blocks of every period from the whole declared structure: the general
// path, for rows whose shape changes from period to period.
std::expected<PeriodSchedule, BlockFailure> schedule_from_structure(
    TuvexProblem& problem, const JacobianStructure& structure) {
  const std::uint64_t periods = problem.periods;
  for (std::size_t row = 0; row < structure.row_count; ++row) {
    const std::uint64_t period = row % periods;
    for (std::size_t k = structure.row_start[row]; k < structure.row_start[row + 1]; ++k) {
      if (static_cast<std::uint64_t>(structure.column_of_entry[k]) % periods > period) {
        return give_up("a row reads a later period");
      }
    }
  }
  const Matching matching = maximum_matching(structure, periods);
  if (!matching.perfect()) return give_up("structurally singular");
  if (problem.stop_requested()) return interrupted();
  const BlockOrder order = block_order(structure, matching);
  auto schedule = schedule_of_structure(structure, matching, order, periods);
  if (!schedule) return give_up(std::move(schedule.error()));
  return std::move(*schedule);
}

// A shape's blocks by level.
struct ShapeLevels {
  std::vector<std::vector<std::size_t>> blocks;
};

// The nodes that depend on the solver variables, upstream of the residuals,
// in evaluation order.
std::expected<std::vector<NodeIndex>, BlockFailure> dependent_plan(TuvexProblem& problem) {
  Ledger marked = Ledger::layered_over(problem.base_ledger);
  for (const NodeIndex id : problem.solver_vars) marked.insert(id, Series{});
  auto planned = problem.engine.plan(problem.residual_nodes, marked);
  if (!planned) return give_up("a cycle");
  if (problem.stop_requested()) return interrupted();
  return std::move(*planned);
}

std::expected<Ledger, BlockFailure> solve_schedule(TuvexProblem& problem,
                                                   const PeriodSchedule& schedule,
                                                   std::span<const NodeIndex> planned,
                                                   std::optional<Stopwatch>& phase,
                                                   BlockTimings* timings, bool grouped) {
  const std::uint64_t periods = problem.periods;
  const std::size_t variable_count = problem.solver_vars.size();
  const std::size_t residual_count = problem.residual_nodes.size();
  // Blocks over the dense Newton's size go to Ipopt on the block alone,
  // which reads the block's part of the whole declared structure: made
  // once, and only for a schedule that has such a block.
  std::optional<JacobianStructure> whole_structure;
  std::vector<std::int32_t> block_rows, column_of_row;
  if (schedule.largest_block > kLargestDenseBlock) {
    auto structure = compute_jacobian_structure(problem);
    if (!structure) return give_up(structure.error());
    whole_structure = std::move(*structure);
    column_of_row.assign(whole_structure->row_count, -1);
  }

  PeriodLedger ledger(problem.graph, problem.base_ledger, problem.solver_vars, periods, planned);
  for (const NodeIndex residual : problem.residual_nodes) {
    if (!ledger.owns(residual) || ledger.fails_everywhere(residual) ||
        ledger.length(residual) != periods) {
      return give_up("a residual does not span the periods");
    }
  }
  Cones cones(problem.graph, ledger);
  std::vector<ShapeLevels> levels(schedule.shapes.size());
  for (std::size_t s = 0; s < schedule.shapes.size(); ++s) {
    const PeriodShape& shape = schedule.shapes[s];
    levels[s].blocks.resize(static_cast<std::size_t>(shape.deepest) + 1);
    for (std::size_t b = 0; b < shape.block_count(); ++b) {
      levels[s].blocks[static_cast<std::size_t>(shape.level[b])].push_back(b);
    }
  }
  phase.reset();
  if (problem.stop_requested()) return interrupted();

  // The rows' factors period after period: a period's blocks read them side by side.
  std::vector<double> factor_by_period;
  {
    Stopwatch watch(timings, &BlockTimings::magnitudes);
    // At the all-zero point, which the ledger's leaves hold: its formulas
    // evaluated over their whole series are the engine's values. Where
    // that fails (some node holds an error at zero) the engine says which
    // amounts remain.
    if (evaluate_every_period(ledger)) {
      factor_by_period = row_scaling_by_period(problem, ledger);
    } else {
      const std::vector<double> zero(variable_count * periods, 0.0);
      auto at_zero = evaluate_graph_at_point(problem, zero, problem.residual_nodes);
      if (!at_zero) return give_up("the starting point does not evaluate");
      const std::vector<double> row_factors =
          row_scaling(problem, row_magnitudes(problem, **at_zero));
      factor_by_period.resize(row_factors.size());
      for (std::size_t r = 0; r < residual_count; ++r) {
        for (std::uint64_t t = 0; t < periods; ++t) {
          factor_by_period[t * residual_count + r] = row_factors[r * periods + t];
        }
      }
    }
  }
  if (problem.stop_requested()) return interrupted();
  const auto factor_of = [&](std::uint32_t residual, std::uint64_t t) {
    return factor_by_period[t * residual_count + residual];
  };

  StepHistory history;
  std::map<std::vector<NodeIndex>, DenseFactors> kept_factors;
  std::vector<DenseFactors> kept_scalars(residual_count);
  std::vector<NodeIndex> residuals, variables;
  std::vector<double> factors, x;
  std::uint64_t evaluations = 0, factorisations = 0;

  // The slope of each scalar block's residual (scaled by `slope_scale`),
  // known once a block of that residual converged: the first try of the
  // next period's step.
  std::vector<double> slope(residual_count, 0.0), slope_scale(residual_count, 1.0);
  std::vector<char> has_slope(residual_count, 0);
  // Counts every change of has_slope: a level found all fast stays so
  // until one changes.
  std::uint64_t slope_changes = 0;

  // One block by Newton on its own cone. What a block of a shape needs
  // besides its period's values (its nodes, cone and kept factors) is
  // found once per shape.
  struct AlonePlan {
    bool made = false;
    std::vector<NodeIndex> residuals, variables;
    const Cone* cone = nullptr;
    DenseFactors* kept = nullptr;
  };
  std::vector<std::vector<AlonePlan>> alone_plans(schedule.shapes.size());
  for (std::size_t s = 0; s < schedule.shapes.size(); ++s) {
    alone_plans[s].resize(schedule.shapes[s].block_count());
  }
  BlockWorkspace workspace;
  const auto solve_alone = [&](std::uint32_t s, std::size_t b,
                               std::uint64_t t) -> std::optional<std::string> {
    const PeriodShape& shape = schedule.shapes[s];
    AlonePlan& plan = alone_plans[s][b];
    const std::size_t first = shape.start[b], count = shape.start[b + 1] - first;
    const std::uint32_t scalar = shape.residuals[first];
    if (!plan.made) {
      for (std::size_t k = first; k < first + count; ++k) {
        plan.residuals.push_back(problem.residual_nodes[shape.residuals[k]]);
        plan.variables.push_back(problem.solver_vars[shape.variables[k]]);
      }
      plan.cone = &cones.of(plan.residuals, plan.variables);
      if (count == 1) {
        plan.kept = &kept_scalars[scalar];
      } else {
        std::vector<NodeIndex> key(plan.residuals);
        key.insert(key.end(), plan.variables.begin(), plan.variables.end());
        plan.kept = &kept_factors[std::move(key)];
      }
      plan.made = true;
    }
    factors.clear(), x.clear();
    for (std::size_t k = first; k < first + count; ++k) {
      factors.push_back(factor_of(shape.residuals[k], t));
      // Start from the variable's previous period: a balance moves little.
      x.push_back(t > 0 ? ledger.values(plan.variables[k - first])[t - 1] : 0.0);
    }
    PeriodBlock evaluator(problem, ledger, *plan.cone, plan.variables, plan.residuals, factors, t);
    DenseFactors& kept = *plan.kept;
    NewtonOutcome outcome;
    if (count > kLargestDenseBlock) {
      // Rows r·T + t and columns i·T + t of the whole structure.
      block_rows.clear();
      for (std::size_t k = first; k < first + count; ++k) {
        const auto row = static_cast<std::int32_t>(shape.residuals[k] * periods + t);
        block_rows.push_back(row);
        column_of_row[static_cast<std::size_t>(row)] =
            static_cast<std::int32_t>(shape.variables[k] * periods + t);
      }
      outcome =
          solve_block_by_ipopt(problem, evaluator, x, *whole_structure, block_rows, column_of_row);
    } else {
      if (count == 1 && has_slope[scalar])
        kept.lu[0] = slope[scalar], kept.scales[0] = slope_scale[scalar];
      outcome = solve_block(evaluator, x, kept, workspace);
    }
    evaluations += outcome.evaluations;
    factorisations += outcome.factorisations;
    if (count == 1) {
      const char known = !kept.empty();
      if (known != has_slope[scalar]) ++slope_changes;
      has_slope[scalar] = known;
      if (has_slope[scalar]) slope[scalar] = kept.lu[0], slope_scale[scalar] = kept.scales[0];
    }
    if (!outcome.converged) {
      if (timings) {
        timings->failed_variables = plan.variables;
        timings->failed_residuals = plan.residuals;
        timings->failed_period = t;
      }
      return std::string("a block did not converge");
    }
    history.add(outcome.residual_by_step);
    return std::nullopt;
  };

  // The scalar blocks of one level whose slope is known from an earlier
  // period, solved together: one evaluation of all their cones at the
  // start, one of what moves after the step, instead of several per block.
  // A block that does not converge so goes on alone. A whole level's plan
  // is made once per shape; the buffers it points into never move.
  struct TogetherPlan {
    const Cone* cone = nullptr;
    std::vector<std::size_t> blocks;
    std::vector<std::uint32_t> residual;  // index, per block
    std::vector<double*> residual_values, variable_values;
    std::vector<double> start_values, start_residuals;
    std::vector<char> moved;
  };
  std::vector<std::size_t> fast, rest;
  const auto plan_together = [&](TogetherPlan& plan, const PeriodShape& shape,
                                 const std::vector<std::size_t>& blocks) {
    plan.blocks = blocks;
    plan.residual.clear(), plan.residual_values.clear(), plan.variable_values.clear();
    residuals.clear(), variables.clear();
    for (const std::size_t b : blocks) {
      const std::size_t k = shape.start[b];
      plan.residual.push_back(shape.residuals[k]);
      residuals.push_back(problem.residual_nodes[shape.residuals[k]]);
      variables.push_back(problem.solver_vars[shape.variables[k]]);
      plan.residual_values.push_back(ledger.values(residuals.back()).data());
      plan.variable_values.push_back(ledger.values(variables.back()).data());
    }
    Cone& cone = cones.of(residuals, variables);
    if (grouped && !cone.grouped) {
      cone.grouped_fixed = GroupedPeriodProgram(problem.graph, ledger, cone.fixed);
      cone.grouped_moving = GroupedPeriodProgram(problem.graph, ledger, cone.moving);
      cone.grouped = true;
    }
    plan.cone = &cone;
  };
  const auto solve_together = [&](TogetherPlan& plan, std::uint64_t t) {
    const std::size_t count = plan.blocks.size();
    plan.start_values.resize(count), plan.start_residuals.resize(count);
    plan.moved.assign(count, 0);
    for (std::size_t n = 0; n < count; ++n) {
      double* values = plan.variable_values[n];
      const double x0 = t > 0 ? values[t - 1] : 0.0;
      values[t] = x0;
      plan.start_values[n] = x0;
    }
    const Cone& cone = *plan.cone;
    evaluations += 1;
    // Operation by operation across the blocks: the same doubles as the
    // cone's own programs. A failure leaves which nodes were written open,
    // and every block then goes on alone, evaluating its whole cone afresh.
    const bool evaluated = grouped
                               ? cone.grouped_fixed.run(problem.graph, t, ledger).has_value() &&
                                     cone.grouped_moving.run(problem.graph, t, ledger).has_value()
                               : cone.fixed_program.run(problem.graph, t, ledger).has_value() &&
                                     cone.moving_program.run(problem.graph, t, ledger).has_value();
    for (std::size_t n = 0; n < count && evaluated; ++n) {
      const std::uint32_t r = plan.residual[n];
      const double factor = factor_of(r, t);
      const double g = plan.residual_values[n][t];
      plan.start_residuals[n] = g;
      const double scaled = g * factor;
      if (std::abs(scaled) <= kBlockTolerance * 1e-3) continue;
      plan.variable_values[n][t] =
          plan.start_values[n] - scaled * (slope_scale[r] / factor) / slope[r];
      plan.moved[n] = 1;
    }
    bool stepped = false;
    if (evaluated) {
      evaluations += 1;
      stepped = (grouped ? cone.grouped_moving.run(problem.graph, t, ledger)
                         : cone.moving_program.run(problem.graph, t, ledger))
                    .has_value();
    }
    for (std::size_t n = 0; n < count; ++n) {
      const std::uint32_t r = plan.residual[n];
      const double factor = factor_of(r, t);
      bool accepted = false;
      if (stepped) {
        const double g = plan.residual_values[n][t];
        const double scaled = g * factor;
        accepted = std::abs(g) <= kLargestBlockResidual && std::abs(scaled) <= kBlockTolerance;
        if (accepted && plan.moved[n]) {
          // The secant over the step: for a linear row exact to rounding,
          // so the next period's step lands on the solution.
          const double dx = plan.variable_values[n][t] - plan.start_values[n];
          const double secant = (g - plan.start_residuals[n]) / dx;
          if (std::isfinite(secant) && secant != 0.0) {
            slope[r] = secant * factor;
            slope_scale[r] = factor;
          }
        }
        if (accepted) {
          const double first = std::abs(plan.start_residuals[n] * factor);
          history.add_scalar(first, plan.moved[n] ? std::abs(scaled) : -1.0);
        }
      }
      if (!accepted) rest.push_back(plan.blocks[n]);
    }
  };

  std::vector<std::vector<TogetherPlan>> whole_levels(schedule.shapes.size());
  for (std::size_t s = 0; s < schedule.shapes.size(); ++s) {
    whole_levels[s].resize(levels[s].blocks.size());
  }
  TogetherPlan partial;
  std::vector<std::vector<std::uint64_t>> all_fast_at(schedule.shapes.size());
  for (std::size_t s = 0; s < schedule.shapes.size(); ++s) {
    all_fast_at[s].assign(levels[s].blocks.size(), 0);
  }
  // The blocks left for Newton alone, in order.
  const auto solve_rest = [&](std::uint32_t s, std::uint64_t t) -> std::optional<BlockFailure> {
    for (const std::size_t b : rest) {
      if (auto failed = solve_alone(s, b, t)) {
        if (problem.interrupted()) return BlockFailure(SolveInterrupted{});
        return BlockFailure(BlocksGaveUp{std::move(*failed)});
      }
    }
    return std::nullopt;
  };
  Stopwatch watch(timings, &BlockTimings::blocks);
  for (std::uint64_t t = 0; t < periods; ++t) {
    {
      const std::uint32_t s = schedule.shape_of_period[t];
      const PeriodShape& shape = schedule.shapes[s];
      const ShapeLevels& shape_levels = levels[s];
      for (std::size_t depth = 0; depth < shape_levels.blocks.size(); ++depth) {
        const std::vector<std::size_t>& level = shape_levels.blocks[depth];
        rest.clear();
        // The level's blocks all scalar with known slopes, as found when
        // has_slope last stood as it does now: nothing to sort.
        std::uint64_t& found_fast = all_fast_at[s][depth];
        if (found_fast == slope_changes + 1) {
          solve_together(whole_levels[s][depth], t);
          if (auto failed = solve_rest(s, t)) return std::unexpected(std::move(*failed));
          continue;
        }
        fast.clear();
        for (const std::size_t b : level) {
          const bool scalar = shape.start[b + 1] - shape.start[b] == 1;
          if (scalar && has_slope[shape.residuals[shape.start[b]]]) {
            fast.push_back(b);
          } else {
            rest.push_back(b);
          }
        }
        if (!fast.empty()) {
          // The whole level at once, by the plan made for it in the
          // shape's first period that needed it.
          TogetherPlan* plan = &whole_levels[s][depth];
          if (fast.size() != level.size()) {
            plan_together(partial, shape, fast);
            plan = &partial;
          } else {
            if (!plan->cone) plan_together(*plan, shape, fast);
            found_fast = slope_changes + 1;
          }
          solve_together(*plan, t);
        }
        if (auto failed = solve_rest(s, t)) return std::unexpected(std::move(*failed));
      }
    }
    // Every owned formula lies in the cone of some block of the period,
    // and a block's cone was last evaluated with its own final values and
    // those of the blocks it reads (a block never reads one of its own
    // level or above): the period is settled.
    if (problem.stop_requested()) return interrupted();
  }

  // Every owned node's buffer is final in every period: the solver
  // variables, and their cone as the engine computes it from them (the
  // period evaluation writes the engine's doubles), so the computation
  // that follows need not repeat it. The series share the ledger's storage.
  Ledger result = problem.base_ledger;
  const std::shared_ptr<const void> storage = ledger.storage();
  const auto share = [&](NodeIndex id) {
    const std::span<const double> values = std::as_const(ledger).values(id);
    result.insert(id, Series::sharing(storage, values.data(), values.size()));
  };
  for (const NodeIndex id : problem.solver_vars) share(id);
  for (const NodeIndex id : ledger.formulas()) share(id);
  result.set_iteration_history(history.records());
  if (timings) {
    timings->block_count = schedule.block_count;
    timings->largest_block = schedule.largest_block;
    timings->evaluations = evaluations;
    timings->factorisations = factorisations;
  }
  return result;
}

// The block path; `grouped` evaluates the scalar blocks solved together
// operation by operation across them, otherwise each node by the cone's
// own programs (the same doubles, for tests to compare).
std::expected<Ledger, BlockFailure> solve_by_blocks_with(TuvexProblem& problem,
                                                         BlockTimings* timings,
                                                         BlockPathReuse* reuse, bool grouped) {
  if (problem.solver_vars.empty() || problem.periods == 0) return problem.base_ledger;
  if (problem.residual_nodes.size() != problem.solver_vars.size()) return give_up("not square");
  // A problem beyond Ipopt's index is refused by the whole-problem solve,
  // with its message, before anything of that size is made; the blocks must
  // not try to hold it first.
  const std::uint64_t size = problem.solver_vars.size() * problem.periods;
  if (size / problem.periods != problem.solver_vars.size() || size > kIpoptIndexLimit) {
    return give_up("too large for Ipopt's index");
  }
  std::optional<Stopwatch> phase(std::in_place, timings, &BlockTimings::decomposition);
  if (reuse && reuse->known && reuse->known->has_schedule) {
    const BlockPathStructure& known = *reuse->known;
    return solve_schedule(problem, known.schedule, known.dependent_plan, phase, timings, grouped);
  }
  if (reuse) reuse->derived = std::make_shared<BlockPathStructure>();
  // A next value of what the unknowns reach cannot be evaluated period by
  // period: such a system is solved in the decomposition's order, block by
  // block on whole series.
  if (reads_unknowns_ahead(problem)) {
    auto structure = compute_jacobian_structure(problem);
    if (!structure) return give_up(structure.error());
    if (problem.stop_requested()) return interrupted();
    phase.reset();
    auto solved = solve_forward_blocks(problem, *structure, timings);
    if (!solved && std::holds_alternative<BlocksGaveUp>(solved.error()) && !problem.jacobian) {
      ColumnGroups groups = group_columns(*structure);
      problem.jacobian = JacobianLayout{std::move(*structure), std::move(groups)};
    }
    return solved;
  }
  // Rows that keep their shape from period to period are decomposed one
  // period at a time and the blocks repeated; only other models need the
  // whole structure (whose column groups are made only when the
  // whole-problem solve needs them).
  if (auto patterns = same_period_patterns(problem)) {
    if (problem.stop_requested()) return interrupted();
    auto schedule = schedule_of_patterns(*patterns, problem.periods);
    if (!schedule) return give_up(std::move(schedule.error()));
    auto planned = dependent_plan(problem);
    if (!planned) return std::unexpected(std::move(planned.error()));
    if (reuse) {
      // Kept only once both are derived: a later solve uses them as one.
      BlockPathStructure& derived = *reuse->derived;
      derived.schedule = std::move(*schedule);
      derived.dependent_plan = std::move(*planned);
      derived.has_schedule = true;
      return solve_schedule(problem, derived.schedule, derived.dependent_plan, phase, timings,
                            grouped);
    }
    return solve_schedule(problem, *schedule, *planned, phase, timings, grouped);
  }
  auto structure = compute_jacobian_structure(problem);
  if (!structure) return give_up(structure.error());
  if (problem.stop_requested()) return interrupted();
  std::expected<Ledger, BlockFailure> solved = give_up("");
  if (auto schedule = schedule_from_structure(problem, *structure)) {
    if (auto planned = dependent_plan(problem)) {
      solved = solve_schedule(problem, *schedule, *planned, phase, timings, grouped);
    } else {
      solved = std::unexpected(std::move(planned.error()));
    }
  } else {
    solved = std::unexpected(std::move(schedule.error()));
  }
  if (!solved && std::holds_alternative<BlocksGaveUp>(solved.error()) && !problem.jacobian) {
    // The whole-problem solve that follows declares the same structure.
    ColumnGroups groups = group_columns(*structure);
    problem.jacobian = JacobianLayout{std::move(*structure), std::move(groups)};
  }
  return solved;
}

}  // namespace

std::expected<Ledger, BlockFailure> solve_by_blocks(TuvexProblem& problem, BlockTimings* timings,
                                                    BlockPathReuse* reuse) {
  return solve_by_blocks_with(problem, timings, reuse, true);
}

std::expected<Ledger, BlockFailure> block_solve_testing::solve_by_blocks_node_by_node(
    TuvexProblem& problem, BlockTimings* timings) {
  return solve_by_blocks_with(problem, timings, nullptr, false);
}

}  // namespace tuvex
