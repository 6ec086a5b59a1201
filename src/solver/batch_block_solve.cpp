// The lockstep: shared structure, per-scenario coroutines, evaluations made together.
#include "solver/batch_block_solve.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "computation/period_evaluation.hpp"
#include "computation/worker_pool.hpp"
#include "graph/bit_set.hpp"
#include "graph/operations.hpp"
#include "graph/series.hpp"
#include "solver/block_constants.hpp"
#include "solver/block_newton.hpp"
#include "solver/block_solve.hpp"
#include "solver/cone_walk.hpp"
#include "solver/decomposition.hpp"
#include "solver/dense_factors.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver/lockstep_kernels.hpp"
#include "solver/solve_model.hpp"

namespace tuvex {

namespace {

constexpr double kLargestFinite = 1.7976931348623157e308;
constexpr StepLimits kStepLimits{kBlockTolerance * 1e-3, kBlockTolerance, kLargestBlockResidual,
                                 kLargestFinite};

// ----------------------------------------------------------------------
// Coroutines: a task that runs until it waits for an evaluation, and
// resumes its caller when it ends.

// Frames are recycled per thread: a chunk starts one task per scenario and
// period, and the allocator would otherwise see them all.
class FramePool {
 public:
  static void* take(std::size_t size) {
    auto& pool = local();
    const std::size_t k = size_class(size);
    if (k < pool.free.size() && !pool.free[k].empty()) {
      void* frame = pool.free[k].back();
      pool.free[k].pop_back();
      return frame;
    }
    return ::operator new((k + 1) * kGrain);
  }
  static void give(void* frame, std::size_t size) {
    auto& pool = local();
    const std::size_t k = size_class(size);
    if (k >= kClasses) {
      ::operator delete(frame);
      return;
    }
    if (pool.free.size() <= k) pool.free.resize(k + 1);
    pool.free[k].push_back(frame);
  }

 private:
  static constexpr std::size_t kGrain = 64;
  static constexpr std::size_t kClasses = 64;
  struct Lists {
    std::vector<std::vector<void*>> free;
    ~Lists() {
      for (auto& list : free) {
        for (void* frame : list) ::operator delete(frame);
      }
    }
  };
  static std::size_t size_class(std::size_t size) { return (size + kGrain - 1) / kGrain - 1; }
  static Lists& local() {
    thread_local Lists lists;
    return lists;
  }
};

class Task {
 public:
  struct promise_type {
    std::coroutine_handle<> continuation;
    std::exception_ptr exception;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
        const std::coroutine_handle<> next = done.promise().continuation;
        return next ? next : std::noop_coroutine();
      }
      void await_resume() noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() {}
    void unhandled_exception() { exception = std::current_exception(); }
    static void* operator new(std::size_t size) { return FramePool::take(size); }
    static void operator delete(void* frame, std::size_t size) { FramePool::give(frame, size); }
  };

  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  // As the top-level task of a scenario: starts it.
  void start() { handle_.resume(); }
  bool done() const { return handle_.done(); }
  void rethrow() const {
    if (handle_.promise().exception) std::rethrow_exception(handle_.promise().exception);
  }

  // Awaited by another task: runs this one, which resumes the caller at its end.
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
    handle_.promise().continuation = caller;
    return handle_;
  }
  void await_resume() const { rethrow(); }

 private:
  std::coroutine_handle<promise_type> handle_;
};

// ----------------------------------------------------------------------
// What every scenario shares: the block structure and the evaluation steps.

// An operand of an evaluation step: a row of the chunk per period (an owned
// node) or one series for every scenario (a node of the base ledger).
struct Operand {
  std::int32_t slot = -1;  // owned node, or -1
  const double* shared = nullptr;
  std::uint64_t length = 0;
};

struct Step {
  OperationKind kind = OperationKind::Add;
  Kernel evaluate = nullptr;
  std::uint8_t arity = 0;
  bool notes_operands = false;
  std::uint32_t lag = 0;
  std::uint64_t length = 0;
  std::array<Operand, kMaxArity> inputs{};
};

struct Block {
  std::uint64_t period;
  std::size_t first, count;  // into BlockOrder::rows
};

// The nodes a set of residuals reads, in evaluation order, as the block
// path finds them; cached per set (one cache per thread).
class Cones {
 public:
  Cones(const ComputationGraph& graph, std::span<const NodeIndex> formulas)
      : graph_(graph),
        formulas_(formulas),
        position_(graph.node_count(), -1),
        stamp_(graph.node_count(), 0) {
    for (std::size_t k = 0; k < formulas.size(); ++k) {
      position_[formulas[k]] = static_cast<std::int32_t>(k);
    }
  }

  const std::vector<NodeIndex>& of(const std::vector<NodeIndex>& residuals) {
    auto found = cache_.find(residuals);
    if (found != cache_.end()) return found->second;
    ++generation_;
    const std::vector<std::int32_t> positions =
        cone_positions(graph_, position_, stamp_, generation_, residuals);
    std::vector<NodeIndex> cone;
    cone.reserve(positions.size());
    for (const std::int32_t p : positions) cone.push_back(formulas_[static_cast<std::size_t>(p)]);
    return cache_.emplace(residuals, std::move(cone)).first->second;
  }

 private:
  const ComputationGraph& graph_;
  std::span<const NodeIndex> formulas_;
  std::vector<std::int32_t> position_;
  std::vector<std::uint32_t> stamp_;
  std::uint32_t generation_ = 0;
  std::map<std::vector<NodeIndex>, std::vector<NodeIndex>> cache_;
};

struct Shared {
  const ComputationGraph& graph;
  std::optional<TuvexProblem> problem;
  std::uint64_t periods = 0;
  std::optional<JacobianStructure> structure;
  Matching matching;
  BlockOrder order;
  std::vector<Block> blocks;
  std::vector<std::int32_t> block_of_row;
  // Per period: its blocks [block_begin[t], block_begin[t+1]) and their levels.
  std::vector<std::size_t> block_begin;
  std::vector<std::int32_t> level;    // by block
  std::vector<std::int32_t> deepest;  // by period

  // Owned nodes: slot by node id; every owned node's length and step.
  std::vector<std::int32_t> slot_of;
  std::vector<std::uint64_t> length;        // by slot
  std::vector<Step> steps;                  // by slot; leaves have an empty step
  std::vector<std::int32_t> input_of_slot;  // position in the inputs, or -1
  std::vector<std::int32_t> variable_slots;
  // The formulas that depend on the solver variables and lead to a
  // residual, in the block path's order; those that depend on the inputs
  // alone; those after the solve that a target needs.
  std::vector<NodeIndex> plan;
  std::vector<std::int32_t> plan_slots, scenario_slots, output_slots;
  std::vector<std::int32_t> residual_slots;
  // The residuals' two sides (the parents of a Subtract), for the row
  // magnitudes: operands as the steps hold them; arity 0 for the residual itself.
  std::vector<std::array<Operand, 2>> sides;
  std::vector<std::uint8_t> has_sides;
  std::vector<Operand> targets;
  // By period, then slot: whether the node's value in that period may
  // change with the solver variables' values in the same period. The rest
  // read earlier periods of them only (or none), so a period's solve does
  // not move them once they are evaluated in it.
  std::vector<std::uint8_t> moves_within;
  // By slot: a previous value that keeps no rows of its own. It is read
  // where it reads (an earlier period of its operand, or its default), a
  // copy's very doubles without the copy; residuals and targets, whose rows
  // are read as blocks, keep theirs.
  std::vector<std::uint8_t> aliased;
  std::vector<std::uint8_t> is_variable;  // by slot
  std::size_t slot_count() const { return length.size(); }
  bool moves_within_period(std::int32_t slot, std::uint64_t t) const {
    return moves_within[t * slot_count() + static_cast<std::size_t>(slot)] != 0;
  }

  explicit Shared(const ComputationGraph& g) : graph(g) {}
  std::int32_t slot(NodeIndex id) const { return slot_of[id]; }
};

// Fills shared.moves_within. Slots are numbered in a topological order, so
// one pass per period sees every operand before the node that reads it. An
// operand read in the same period moves a node when it moves; a previous
// value reads its default in the same period before its lag and an earlier
// period after it. A shorter operand that holds its last value is counted
// as read in the same period: treating a node as moving costs an
// evaluation, never a value.
void mark_moving_within_periods(Shared& shared) {
  const std::size_t slots = shared.slot_count();
  shared.moves_within.assign(shared.periods * slots, 0);
  for (std::uint64_t t = 0; t < shared.periods; ++t) {
    std::uint8_t* moves = &shared.moves_within[t * slots];
    for (const std::int32_t slot : shared.variable_slots) moves[slot] = 1;
    const auto moving = [&](const Operand& operand) {
      return operand.slot >= 0 && moves[operand.slot] != 0;
    };
    for (std::size_t k = 0; k < slots; ++k) {
      const Step& step = shared.steps[k];
      if (step.evaluate == nullptr) continue;  // a variable or an input
      bool moved = false;
      if (step.kind == OperationKind::PreviousValue && step.lag > 0) {
        moved = t < step.lag ? moving(step.inputs[1]) : false;
      } else {
        for (std::size_t i = 0; i < step.arity; ++i) moved = moved || moving(step.inputs[i]);
      }
      moves[k] = moved;
    }
  }
}

std::string prepare(Shared& shared, std::span<const Constraint> constraints,
                    std::span<const BatchInput> inputs, std::span<const NodeIndex> targets) {
  const ComputationGraph& graph = shared.graph;
  for (const BatchInput& input : inputs) {
    const Series* own = graph.constant_series(input.id);
    if (!own || own->size() != input.series.periods) return "an input changes its length";
  }
  if (constraints.empty()) return "no constraints";
  auto prepared = prepare_problem(graph, constraints);
  if (!prepared) return "the base does not compute";
  shared.problem.emplace(std::move(*prepared));
  TuvexProblem& problem = *shared.problem;
  const std::uint64_t periods = problem.periods;
  shared.periods = periods;
  if (problem.solver_vars.empty() || periods == 0) return "nothing to solve";
  if (problem.residual_nodes.size() != problem.solver_vars.size()) return "not square";

  // The block path's structure, as it finds it.
  auto structure = compute_jacobian_structure(problem);
  if (!structure) return structure.error();
  shared.structure.emplace(std::move(*structure));
  const JacobianStructure& s = *shared.structure;
  for (std::size_t row = 0; row < s.row_count; ++row) {
    for (std::size_t k = s.row_start[row]; k < s.row_start[row + 1]; ++k) {
      if (static_cast<std::uint64_t>(s.column_of_entry[k]) % periods > row % periods) {
        return "a row reads a later period";
      }
    }
  }
  shared.matching = maximum_matching(s, periods);
  if (!shared.matching.perfect()) return "structurally singular";
  shared.order = block_order(s, shared.matching);
  const BlockOrder& order = shared.order;
  std::size_t largest_block = 0;
  for (std::size_t b = 0; b < order.block_count(); ++b) {
    const std::size_t first = order.start[b], count = order.start[b + 1] - first;
    const std::uint64_t period = static_cast<std::uint64_t>(order.rows[first]) % periods;
    for (std::size_t k = first; k < first + count; ++k) {
      const auto row = static_cast<std::uint64_t>(order.rows[k]);
      const auto column = static_cast<std::uint64_t>(shared.matching.column_of_row[row]);
      if (row % periods != period || column % periods != period) return "a block spans periods";
    }
    largest_block = std::max(largest_block, count);
    shared.blocks.push_back(Block{period, first, count});
  }
  if (largest_block > kLargestDenseBlock) return "a block is too large";
  std::stable_sort(shared.blocks.begin(), shared.blocks.end(),
                   [](const Block& a, const Block& b) { return a.period < b.period; });
  shared.block_of_row.assign(s.row_count, -1);
  for (std::size_t b = 0; b < shared.blocks.size(); ++b) {
    for (std::size_t k = shared.blocks[b].first;
         k < shared.blocks[b].first + shared.blocks[b].count; ++k) {
      shared.block_of_row[static_cast<std::size_t>(order.rows[k])] = static_cast<std::int32_t>(b);
    }
  }
  // Levels within each period, as the block path finds them.
  shared.level.assign(shared.blocks.size(), 0);
  shared.deepest.assign(periods, 0);
  shared.block_begin.assign(periods + 1, shared.blocks.size());
  std::size_t next = 0;
  for (std::uint64_t t = 0; t < periods; ++t) {
    const std::size_t begin = next;
    shared.block_begin[t] = begin;
    while (next < shared.blocks.size() && shared.blocks[next].period == t) ++next;
    std::int32_t deepest = 0;
    for (std::size_t b = begin; b < next; ++b) {
      std::int32_t own = 0;
      for (std::size_t k = shared.blocks[b].first;
           k < shared.blocks[b].first + shared.blocks[b].count; ++k) {
        const auto row = static_cast<std::size_t>(order.rows[k]);
        for (std::size_t e = s.row_start[row]; e < s.row_start[row + 1]; ++e) {
          const std::int32_t read = shared.block_of_row[static_cast<std::size_t>(
              shared.matching.row_of_column[static_cast<std::size_t>(s.column_of_entry[e])])];
          if (read >= 0 && static_cast<std::size_t>(read) >= begin &&
              static_cast<std::size_t>(read) < b) {
            own = std::max(own, shared.level[static_cast<std::size_t>(read)] + 1);
          }
        }
      }
      shared.level[b] = own;
      deepest = std::max(deepest, own);
    }
    shared.deepest[t] = deepest;
  }
  shared.block_begin[periods] = shared.blocks.size();

  // The block path's plan and its checks of it.
  Ledger marked = Ledger::layered_over(problem.base_ledger);
  for (const NodeIndex id : problem.solver_vars) marked.insert(id, Series{});
  auto planned = problem.engine.plan(problem.residual_nodes, marked);
  if (!planned) return "a cycle";
  PeriodLedger reference(graph, problem.base_ledger, problem.solver_vars, periods, *planned);
  for (const NodeIndex residual : problem.residual_nodes) {
    if (!reference.owns(residual) || reference.fails_everywhere(residual) ||
        reference.length(residual) != periods) {
      return "a residual does not span the periods";
    }
  }
  shared.plan.assign(reference.formulas().begin(), reference.formulas().end());

  // The owned nodes: variables, inputs, and every formula they reach that
  // a residual or target needs, in a topological order.
  auto topological = graph.topological_order();
  if (!topological) return "a cycle";
  std::vector<NodeIndex> starts(problem.solver_vars.begin(), problem.solver_vars.end());
  for (const BatchInput& input : inputs) starts.push_back(input.id);
  BitSet reached(graph.node_count()), needed(graph.node_count()), dependent(graph.node_count()),
      in_plan(graph.node_count());
  for (const NodeIndex id : graph.downstream_from(starts)) reached.insert(id);
  for (const NodeIndex id : graph.downstream_from(problem.solver_vars)) dependent.insert(id);
  std::vector<NodeIndex> ends(problem.residual_nodes.begin(), problem.residual_nodes.end());
  ends.insert(ends.end(), targets.begin(), targets.end());
  for (const NodeIndex id : graph.upstream_from(ends)) needed.insert(id);
  for (const NodeIndex id : ends) needed.insert(id);
  for (const NodeIndex id : shared.plan) in_plan.insert(id);

  shared.slot_of.assign(graph.node_count(), -1);
  const auto add_slot = [&](NodeIndex id, std::uint64_t length, std::int32_t input) {
    shared.slot_of[id] = static_cast<std::int32_t>(shared.length.size());
    shared.length.push_back(length);
    shared.steps.emplace_back();
    shared.input_of_slot.push_back(input);
    return shared.slot_of[id];
  };
  for (const NodeIndex id : problem.solver_vars) {
    if (shared.slot_of[id] < 0) shared.variable_slots.push_back(add_slot(id, periods, -1));
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (shared.slot_of[inputs[i].id] >= 0) return "an input is a solver variable";
    add_slot(inputs[i].id, inputs[i].series.periods, static_cast<std::int32_t>(i));
  }
  const auto operand_of = [&](NodeIndex parent) -> std::optional<Operand> {
    if (shared.slot_of[parent] >= 0) {
      const auto slot = shared.slot_of[parent];
      return Operand{slot, nullptr, shared.length[static_cast<std::size_t>(slot)]};
    }
    const NodeResult* entry = problem.base_ledger.find(parent);
    const Series* series = entry ? as_series(*entry) : nullptr;
    if (!series) return std::nullopt;
    return Operand{-1, series->values().data(), series->size()};
  };
  for (const NodeIndex id : *topological) {
    if (!reached.contains(id) || !needed.contains(id) || shared.slot_of[id] >= 0) continue;
    const Formula* formula = as_formula(*graph.node(id));
    if (!formula) return "an owned node is no formula";
    const OperationInfo& info = operation_info(formula->op.kind);
    if (formula->parents.size() != info.arity) return "a formula has the wrong parent count";
    if (info.period_access == PeriodAccess::Later) return "a formula reads a later period";
    if (info.period_access == PeriodAccess::Earlier && info.kind != OperationKind::PreviousValue) {
      return "a formula reads earlier periods";
    }
    Step step;
    step.kind = info.kind;
    step.evaluate = info.evaluate;
    step.arity = info.arity;
    step.lag = formula->op.lag;
    step.notes_operands = info.period_access == PeriodAccess::SamePeriod;
    std::array<std::size_t, kMaxArity> lengths{};
    for (std::size_t i = 0; i < info.arity; ++i) {
      auto operand = operand_of(formula->parents[i]);
      if (!operand) return "a formula reads a failed node";
      step.inputs[i] = *operand;
      lengths[i] = operand->length;
    }
    step.length = result_length(info.kind, std::span(lengths.data(), info.arity));
    if (info.kind == OperationKind::Divide && lengths[1] == 0 && lengths[0] != 0) {
      return "a division by an empty series";
    }
    const std::int32_t slot = add_slot(id, step.length, -1);
    shared.steps[static_cast<std::size_t>(slot)] = step;
    if (in_plan.contains(id)) {
      if (step.length != reference.length(id)) return "a planned length differs";
    } else if (dependent.contains(id)) {
      shared.output_slots.push_back(slot);
    } else {
      shared.scenario_slots.push_back(slot);
    }
  }
  for (const NodeIndex id : shared.plan) {
    if (shared.slot_of[id] < 0) return "a planned node is not owned";
    shared.plan_slots.push_back(shared.slot_of[id]);
  }
  for (const NodeIndex residual : problem.residual_nodes) {
    shared.residual_slots.push_back(shared.slot_of[residual]);
    const Formula* formula = as_formula(*graph.node(residual));
    const bool has_sides =
        formula && formula->op.kind == OperationKind::Subtract && formula->parents.size() == 2;
    std::array<Operand, 2> sides{};
    if (has_sides) {
      for (std::size_t i = 0; i < 2; ++i) {
        auto operand = operand_of(formula->parents[i]);
        if (!operand) return "a residual's side fails";
        sides[i] = *operand;
      }
    }
    shared.sides.push_back(sides);
    shared.has_sides.push_back(has_sides);
  }
  for (const NodeIndex target : targets) {
    auto operand = operand_of(target);
    if (!operand) return "a target fails";
    shared.targets.push_back(*operand);
  }
  mark_moving_within_periods(shared);
  shared.is_variable.assign(shared.slot_count(), 0);
  for (const std::int32_t slot : shared.variable_slots) shared.is_variable[slot] = 1;
  shared.aliased.assign(shared.slot_count(), 0);
  for (std::size_t k = 0; k < shared.slot_count(); ++k) {
    const Step& step = shared.steps[k];
    shared.aliased[k] =
        step.evaluate != nullptr && step.kind == OperationKind::PreviousValue && step.lag > 0;
  }
  for (const std::int32_t slot : shared.residual_slots) shared.aliased[slot] = 0;
  for (const Operand& target : shared.targets) {
    if (target.slot >= 0) shared.aliased[target.slot] = 0;
  }
  return {};
}

// ----------------------------------------------------------------------
// One chunk of scenarios.

enum class Difference { Central, Forward, Backward };
constexpr Difference kDifferences[] = {Difference::Central, Difference::Forward,
                                       Difference::Backward};
constexpr int kDifferenceCount = 3;

struct Lane {
  std::map<std::vector<NodeIndex>, DenseFactors> kept_factors;
  bool alive = true;
  // The evaluation it waits for, and where it goes on.
  const std::vector<NodeIndex>* pending = nullptr;
  std::coroutine_handle<> resume;
  bool evaluated = false;
  bool wants_largest = false;
  double largest = 0.0;
  // Scratch of the period's blocks, kept from period to period.
  std::vector<std::size_t> fast, rest;
};

// One scenario's block Newton (solver/block_newton.cpp) on a scalar block,
// as a machine that stops at each evaluation: the same decisions in the
// same order on the same doubles, so that a round of evaluations can serve
// every scenario, whichever step each one is at. The 1×1 factorisation is
// factorise()'s test and the solve its single division.
struct ScalarNewton {
  enum class Wait : std::uint8_t { Start, High, Low, Restored, Trial, Reset, Kink, Settle };
  enum class Next : std::uint8_t { Evaluate, Converged, Failed };

  std::uint32_t lane = 0;
  Wait wait = Wait::Start;
  double factor = 1.0;   // the row's scaling
  double request = 0.0;  // the point to evaluate next
  double x = 0.0, g = 0.0, norm = 0.0;
  bool has_factors = false, fresh = false, within = false;
  double lu = 0.0, kept_scale = 1.0;  // the kept derivative and its row factor
  double step = 0.0, length = 1.0;
  int iteration = 0, halving = 0, difference = 0;
  double x0 = 0.0, up = 0.0, down = 0.0, high = 0.0;
  double largest = 0.0;  // of the last evaluation

  Next evaluate(double at, Wait then) {
    request = at, wait = then;
    return Next::Evaluate;
  }
  static double norm_of(double scaled) {
    return std::isfinite(scaled) ? std::abs(scaled) : INFINITY;
  }

  // The head of an iteration.
  Next top() {
    if (iteration >= kBlockStepLimit) return evaluate(x, Wait::Settle);
    if (!std::isfinite(norm)) return Next::Failed;
    if (norm <= kBlockTarget) return Next::Converged;
    within = norm <= kBlockTolerance;
    if (!has_factors) return differ();
    return take_step();
  }
  Next differ() {
    has_factors = true;  // the factors take the block's size, made or not
    x0 = x;
    double scale = std::max(std::abs(x0), largest);
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    const double h = kRelativeStep * scale;
    const Difference kind = kDifferences[difference];
    up = kind == Difference::Backward ? x0 : x0 + h;
    down = kind == Difference::Forward ? x0 : x0 + (-h);
    return evaluate(up, Wait::High);
  }
  Next not_differenced() {
    if (++difference == kDifferenceCount) {
      has_factors = false;
      return Next::Failed;
    }
    return differ();
  }
  Next take_step() {
    step = -g * (kept_scale / factor);
    step /= lu;
    length = 1.0, halving = 0;
    return evaluate(x + length * step, Wait::Trial);
  }
  Next not_accepted() {
    if (within) return evaluate(x, Wait::Settle);
    if (!fresh) {
      has_factors = false;
      return evaluate(x, Wait::Reset);
    }
    return evaluate(x, Wait::Kink);
  }

  // Goes on from the evaluation it waited for: `ok` whether it gave a
  // residual, `scaled` that residual scaled.
  Next resume(bool ok, double scaled) {
    switch (wait) {
      case Wait::Start:
        if (!ok) return Next::Failed;
        g = scaled, norm = norm_of(g);
        return top();
      case Wait::High:
        if (!ok) return not_differenced();
        high = scaled;
        return evaluate(down, Wait::Low);
      case Wait::Low: {
        if (!ok) return not_differenced();
        lu = (high - scaled) / (up - down);
        kept_scale = factor;
        const double best = std::abs(lu);
        if (!(best > 0.0) || !std::isfinite(best)) return not_differenced();
        return evaluate(x, Wait::Restored);
      }
      case Wait::Restored:
        if (!ok) return Next::Failed;
        g = scaled, fresh = true;
        return take_step();
      case Wait::Trial: {
        if (ok) {
          const double trial_norm = norm_of(scaled);
          const bool enough = fresh ? trial_norm < norm : trial_norm <= 0.5 * norm;
          if (enough || (!within && trial_norm <= kBlockTolerance)) {
            x = request, g = scaled, norm = trial_norm;
            fresh = false, difference = 0, ++iteration;
            return top();
          }
        }
        if (!fresh || within) return not_accepted();
        ++halving, length *= 0.5;
        if (halving > kHalvings) return not_accepted();
        return evaluate(x + length * step, Wait::Trial);
      }
      case Wait::Reset:
        if (!ok) return Next::Failed;
        g = scaled, ++iteration;
        return top();
      case Wait::Kink:
        if (!ok) return Next::Failed;
        g = scaled;
        if (++difference == kDifferenceCount) return Next::Failed;
        has_factors = false, ++iteration;
        return top();
      case Wait::Settle:
        return ok && norm_of(scaled) <= kBlockTolerance ? Next::Converged : Next::Failed;
    }
    return Next::Failed;
  }
};

class Chunk {
 public:
  Chunk(const Shared& shared, std::size_t capacity, const LockstepKernels& kernels)
      : shared_(shared),
        kernels_(kernels),
        cones_(shared.graph, shared.plan),
        capacity_(capacity),
        stride_(row_stride(capacity)),
        offset_(shared.length.size() + 1, 0),
        failed_(capacity, 0),
        seen_(capacity, 0.0) {
    for (std::size_t k = 0; k < shared.length.size(); ++k) {
      offset_[k + 1] = offset_[k] + (shared.aliased[k] ? 0 : shared.length[k] * stride_);
    }
    values_.assign(offset_.back(), 0.0);
  }

  // Solves scenarios [first, first + count) and writes their outputs;
  // appends the scenarios that leave to `left`.
  void run(std::span<const BatchInput> inputs, std::size_t first, std::size_t count,
           std::span<const ScenarioArray<double>> outputs, std::span<const BatchSummary> summaries,
           std::vector<std::size_t>& left);

 private:
  // A row's scaling factors across the chunk. They are its residual's: a
  // row's factor is taken from the larger of its own magnitude and the
  // largest of its residual's rows, which is that largest in every period.
  double* factors_of(std::size_t row) { return &row_factor_[row / shared_.periods * capacity_]; }
  double& factor(std::size_t row, std::size_t lane) { return factors_of(row)[lane]; }
  double& at(std::int32_t slot, std::uint64_t t, std::size_t lane) {
    return values_[offset_[static_cast<std::size_t>(slot)] + t * stride_ + lane];
  }
  double operand(const Operand& o, std::uint64_t t, std::size_t lane) const {
    if (o.slot < 0) return value_in_period(std::span(o.shared, o.length), t);
    return row_of(o, t)[lane];
  }
  // Where an operand's values in period u lie for the chunk's scenarios:
  // a row of the owned node, or one value for all (stride 0). Reads as
  // operand() does, without its per-scenario look-ups.
  struct Row {
    const double* values;
    std::size_t stride;
    double operator[](std::size_t s) const { return values[s * stride]; }
  };
  // A previous value kept without rows is followed to where it reads, as
  // its evaluation reads: its default before its lag, else its operand lag
  // periods before.
  Row row_of(const Operand& start, std::uint64_t u) const {
    static constexpr double kNothing = 0.0;
    const Operand* o = &start;
    while (true) {
      if (o->length == 0) return {&kNothing, 0};
      const std::uint64_t held = u < o->length ? u : o->length - 1;
      if (o->slot < 0) return {o->shared + held, 0};
      const auto slot = static_cast<std::size_t>(o->slot);
      if (variables_at_zero_ && shared_.is_variable[slot]) return {&kNothing, 0};
      if (!shared_.aliased[slot]) return {&values_[offset_[slot] + held * stride_], 1};
      const Step& step = shared_.steps[slot];
      if (held < step.lag) {
        o = &step.inputs[1], u = held;
      } else {
        o = &step.inputs[0], u = held - step.lag;
      }
    }
  }
  // The slots of nodes, in order.
  std::span<const std::int32_t> slots_of(const std::vector<NodeIndex>& nodes);
  // The cone of residuals; most scenarios ask for the one asked last.
  const std::vector<NodeIndex>& cone_of(const std::vector<NodeIndex>& residuals) {
    if (last_cone_ && residuals == last_residuals_) return *last_cone_;
    last_residuals_ = residuals;
    last_cone_ = &cones_.of(residuals);
    return *last_cone_;
  }
  // Evaluates `slots` in period t for `lanes`; a lane that fails stops
  // there (failed_ set); seen_ receives each lane's largest magnitude.
  // Returns whether some lane failed.
  bool evaluate(std::span<const std::int32_t> slots, std::uint64_t t,
                std::span<const std::uint32_t> lanes, bool note);

  // One operation of an evaluation over a run of lanes, its rows found
  // where evaluate() finds them in that period (lane 0's address, and
  // whether the row varies across lanes or is one value for all).
  struct Instruction {
    OperationKind kind = OperationKind::Add;
    std::uint8_t arity = 0;
    std::array<bool, kMaxArity> varies{};
    double* out = nullptr;
    std::array<const double*, kMaxArity> in{};
    const Step* step = nullptr;
  };
  using Program = std::vector<Instruction>;
  // The evaluation of `slots` in period t, as it runs over a run of lanes
  // with nothing noted: made once per chunk (the rows of an operand lie
  // where they lay, as long as the chunk lives) for each set of slots,
  // period, and whether the unknowns read as zeros.
  const Program& program_for(std::span<const std::int32_t> slots, std::uint64_t t);
  // Runs a program over lanes [base, base + width); false where an
  // operation other than the arithmetic failed somewhere (evaluate() then
  // evaluates again, lane by lane where it must, to find where).
  bool run_program(const Program& program, std::size_t base, std::size_t width);
  // The slots among `slots` whose value may move with the unknowns of
  // period t (Shared::moves_within), kept per set and period.
  std::span<const std::int32_t> moving_slots(std::span<const std::int32_t> slots, std::uint64_t t);
  // Whether lanes (ascending) are one run of the chunk's scenarios.
  static bool contiguous(std::span<const std::uint32_t> lanes) {
    return !lanes.empty() && lanes.back() - lanes.front() + 1 == lanes.size();
  }
  // The lanes that failed in the last evaluation leave, if it said some did.
  void leave_failed(std::span<const std::uint32_t> lanes, bool some_failed) {
    if (!some_failed) return;
    for (const std::uint32_t s : lanes) {
      if (failed_[s]) leave(s);
    }
  }
  // Every waiting scenario's evaluation, then each goes on; until none waits.
  void drive();

  // One block of one scenario in its period: its unknowns, residuals,
  // row factors and cone.
  struct BlockView {
    std::span<const NodeIndex> variables;
    std::span<const NodeIndex> residuals;
    std::span<const double> factors;
    const std::vector<NodeIndex>* cone;
  };

  // One period of every living scenario: each level's scalar blocks with
  // known derivatives together, the other blocks one by one, then the
  // period's final evaluation where it is still needed.
  void period(std::uint64_t t, std::span<const std::uint32_t> alive);
  // The scalar blocks `fast` of scenarios `lanes` (which all have exactly
  // these): one evaluation of their cone at the start, one after the step.
  // A block that does not converge so goes on alone (into the scenario's
  // rest); `together` tells, per scenario, whether the last evaluation
  // covered every formula with every block accepted.
  void solve_together(std::uint64_t t, std::span<const std::size_t> fast,
                      std::span<const std::uint32_t> lanes);
  // Scalar block b of period t for `lanes` (ascending), from each one's
  // previous value and kept derivative: block_newton's Newton, step for
  // step, each scenario in its own state, the evaluations that the
  // scenarios ask for in one round made together. A scenario whose block
  // does not converge leaves (alive unset).
  void solve_scalar(std::size_t b, std::uint64_t t, std::span<const std::uint32_t> lanes);
  // A scenario's other blocks of the level, one after the other.
  Task solve_rest(std::size_t lane, std::uint64_t t);
  // A lane leaves the batch, for its own solve.
  void leave(std::size_t lane) {
    lanes_[lane].alive = false;
    left_ = true;
  }
  // The blocks a lane has left in its level, noting that it has some.
  std::vector<std::size_t>& rest_of(std::uint32_t lane) {
    std::vector<std::size_t>& rest = lanes_[lane].rest;
    if (rest.empty()) resting_.push_back(lane);
    return rest;
  }
  Task solve_alone(std::size_t lane, const Block& block, std::uint64_t t, bool& converged);
  Task evaluate_block(std::size_t lane, std::uint64_t t, const BlockView& view,
                      std::span<const double> x, std::span<double> scaled, bool& evaluated);
  Task difference_jacobian(std::size_t lane, std::uint64_t t, const BlockView& view,
                           std::span<double> x, double largest, Difference difference,
                           DenseFactors& f, bool& made);
  Task solve_block(std::size_t lane, std::uint64_t t, const BlockView& view, std::span<double> x,
                   DenseFactors& factors, bool& converged);

  // Waits for the evaluation of `cone` in the lane's period.
  struct Evaluation {
    Lane& lane;
    const std::vector<NodeIndex>* cone;
    bool wants_largest = false;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept {
      lane.pending = cone;
      lane.wants_largest = wants_largest;
      lane.resume = handle;
    }
    bool await_resume() const noexcept { return lane.evaluated; }
  };

  const Shared& shared_;
  const LockstepKernels& kernels_;
  Cones cones_;
  std::size_t capacity_;
  // Doubles from one period's row of a node to the next: the lanes and a
  // little more, so that the rows of many nodes in one period do not fall
  // on the same cache sets (as rows a power of two apart do).
  static std::size_t row_stride(std::size_t capacity) { return (capacity + 7) / 8 * 8 + 4; }
  std::size_t stride_;
  std::vector<std::size_t> offset_;  // by slot, into values_
  std::vector<double> values_;
  std::vector<Lane> lanes_;
  std::vector<std::uint8_t> failed_;
  std::vector<double> seen_;
  std::map<const std::vector<NodeIndex>*, std::vector<std::int32_t>> slot_cache_;
  struct Programs {
    std::vector<Program> by_period;
    std::vector<std::uint8_t> made;
  };
  std::map<std::tuple<const std::int32_t*, std::size_t, bool>, Programs> programs_;
  std::map<std::pair<const std::int32_t*, std::uint64_t>, std::vector<std::int32_t>> moving_;
  std::uint64_t current_period_ = 0;
  std::vector<NodeIndex> last_residuals_;
  // Per scenario, side by side: each residual's rows' scaling factor (by
  // residual, then scenario; see factors_of) and each scalar block's kept derivative (by residual,
  // then scenario: kept or not, the derivative, the row factor it was made with).
  std::vector<double> row_factor_, largest_, magnitude_row_;
  std::vector<std::uint8_t> scalar_kept_;
  std::vector<double> scalar_lu_, scalar_scale_;
  // Per block of solve_together, then scenario: start values and residuals.
  std::vector<double> start_values_, start_residuals_;
  std::vector<std::uint8_t> moved_, evaluated_, stepped_;
  std::vector<std::uint32_t> second_;
  std::vector<NodeIndex> fast_residuals_;
  std::vector<std::int32_t> fast_rows_, fast_variables_, fast_residual_slots_;
  const std::vector<NodeIndex>* last_cone_ = nullptr;
  std::vector<Row> output_rows_;
  // Scratch of the summaries.
  std::vector<double> reduced_, summary_scratch_;
  std::vector<std::uint8_t> unsettled_;
  // Per lane: whether the last evaluation of solve_together covered every
  // formula with every block accepted; whether its period is settled.
  std::vector<std::uint8_t> together_, settled_;
  bool left_ = false;  // whether a lane left since the living were gathered
  // While the all-zero point is evaluated: the solver variables read as
  // 0.0 in every period and scenario, without rows written for it.
  bool variables_at_zero_ = false;
  // The lanes whose `rest` is not empty, and the lanes living in a period.
  std::vector<std::uint32_t> resting_, living_;
  std::vector<std::size_t> scalars_, others_blocks_;
  std::vector<std::uint32_t> group_, others_, settling_;
  std::vector<Task> tasks_;
  // Scratch of solve_scalar.
  std::vector<ScalarNewton> scalar_states_;
  std::vector<std::uint32_t> scalar_lanes_;
  std::vector<std::vector<std::uint32_t>> scalar_groups_;
};

std::span<const std::int32_t> Chunk::slots_of(const std::vector<NodeIndex>& nodes) {
  auto found = slot_cache_.find(&nodes);
  if (found != slot_cache_.end()) return found->second;
  std::vector<std::int32_t> slots;
  slots.reserve(nodes.size());
  for (const NodeIndex id : nodes) slots.push_back(shared_.slot(id));
  return slot_cache_.emplace(&nodes, std::move(slots)).first->second;
}

std::span<const std::int32_t> Chunk::moving_slots(std::span<const std::int32_t> slots,
                                                  std::uint64_t t) {
  auto [found, added] = moving_.try_emplace({slots.data(), t});
  if (added) {
    for (const std::int32_t slot : slots) {
      if (shared_.moves_within_period(slot, t)) found->second.push_back(slot);
    }
  }
  return found->second;
}

const Chunk::Program& Chunk::program_for(std::span<const std::int32_t> slots, std::uint64_t t) {
  Programs& programs = programs_[{slots.data(), slots.size(), variables_at_zero_}];
  if (programs.made.empty()) {
    programs.by_period.resize(shared_.periods);
    programs.made.assign(shared_.periods, 0);
  }
  Program& program = programs.by_period[t];
  if (programs.made[t]) return program;
  programs.made[t] = 1;
  for (const std::int32_t slot : slots) {
    const Step& step = shared_.steps[static_cast<std::size_t>(slot)];
    // As evaluate() skips them: past its length, or kept without rows.
    if (t >= step.length || shared_.aliased[static_cast<std::size_t>(slot)]) continue;
    Instruction& op = program.emplace_back();
    op.kind = step.kind;
    op.arity = step.arity;
    op.step = &step;
    op.out = &values_[offset_[static_cast<std::size_t>(slot)] + t * stride_];
    const auto take = [&](std::size_t i, const Row& row) {
      op.in[i] = row.values;
      op.varies[i] = row.stride != 0;
    };
    if (step.kind == OperationKind::PreviousValue) {
      take(0, t < step.lag ? row_of(step.inputs[1], t) : row_of(step.inputs[0], t - step.lag));
    } else {
      for (std::size_t i = 0; i < step.arity; ++i) take(i, row_of(step.inputs[i], t));
    }
  }
  return program;
}

bool Chunk::run_program(const Program& program, std::size_t base, std::size_t width) {
  const auto operand = [&](const Instruction& op, std::size_t i) {
    return RowOperand{op.varies[i] ? op.in[i] + base : op.in[i], op.varies[i]};
  };
  std::array<std::span<const double>, kMaxArity> spans{};
  for (const Instruction& op : program) {
    double* out = op.out + base;
    switch (op.kind) {
      case OperationKind::PreviousValue:
        if (op.varies[0]) {
          std::copy_n(op.in[0] + base, width, out);
        } else {
          std::fill_n(out, width, op.in[0][0]);
        }
        break;
      case OperationKind::Add:
        kernels_.rows(RowOperation::Add, out, operand(op, 0), operand(op, 1), width);
        break;
      case OperationKind::Subtract:
        kernels_.rows(RowOperation::Subtract, out, operand(op, 0), operand(op, 1), width);
        break;
      case OperationKind::Multiply:
        kernels_.rows(RowOperation::Multiply, out, operand(op, 0), operand(op, 1), width);
        break;
      default:
        for (std::size_t i = 0; i < op.arity; ++i) {
          spans[i] = op.varies[i] ? std::span<const double>(op.in[i] + base, width)
                                  : std::span<const double>(op.in[i], 1);
        }
        if (op.step->evaluate(KernelInputs(spans.data(), op.arity), op.step->lag, out, 0, width) !=
            KernelStatus::Ok) {
          return false;
        }
    }
  }
  return true;
}

bool Chunk::evaluate(std::span<const std::int32_t> slots, std::uint64_t t,
                     std::span<const std::uint32_t> lanes, bool note) {
  bool whole = contiguous(lanes);
  bool some_failed = false;
  if (whole) {
    std::fill_n(failed_.begin() + lanes.front(), lanes.size(), 0);
    std::fill_n(seen_.begin() + lanes.front(), lanes.size(), 0.0);
    // A run of lanes with nothing to note: the period's program. Should an
    // operation fail somewhere, everything is evaluated again below (each
    // row is a function of rows that do not change meanwhile, so the same
    // doubles), lane by lane where it must.
    if (!note && run_program(program_for(slots, t), lanes.front(), lanes.size())) return false;
  } else {
    for (const std::uint32_t s : lanes) failed_[s] = 0, seen_[s] = 0.0;
  }
  const auto noted = [&](std::uint32_t s, double v) {
    const double a = std::abs(v);
    if (a > seen_[s] && a <= kLargestFinite) seen_[s] = a;
  };
  std::array<double, kMaxArity> one{};
  std::array<std::span<const double>, kMaxArity> spans{};
  // Where an operand's values in period u lie for the chunk's scenarios:
  // a row of the owned node, or one value for all (stride 0).
  struct Reader {
    const double* values;
    std::size_t stride;
    double operator[](std::uint32_t s) const { return values[s * stride]; }
  };
  const auto reader = [&](const Operand& o, std::uint64_t u) -> Reader {
    const Row found = row_of(o, u);
    return {found.values, found.stride};
  };
  // Lanes that are one run of the chunk's scenarios, none failed yet: every
  // operation runs over the run as a row (a shared operand read once), the
  // arithmetic as plain loops the compiler vectorises, the others by their
  // kernel over the row as if its scenarios were periods (each reads its
  // operands in the same period only); the same operators, so the same
  // doubles. A kernel that fails somewhere is run again scenario by
  // scenario, to find which.
  const std::size_t base = lanes.empty() ? 0 : lanes.front();
  const std::size_t width = lanes.size();
  const auto row_operand = [&](const Reader& r) {
    return RowOperand{r.values + base * r.stride, r.stride != 0};
  };
  const auto rows = [&](double* out, const Reader& a, const Reader& b, RowOperation op) {
    kernels_.rows(op, out, row_operand(a), row_operand(b), width);
  };
  // The largest magnitude noted over a row, as noted() notes each value.
  const auto note_row = [&](const Reader& r) {
    kernels_.note(seen_.data() + base, row_operand(r), kLargestFinite, width);
  };
  for (const std::int32_t slot : slots) {
    const Step& step = shared_.steps[static_cast<std::size_t>(slot)];
    if (t >= step.length) continue;
    if (shared_.aliased[static_cast<std::size_t>(slot)]) {
      // Nothing to write; its value is noted as its copy would be.
      if (note) {
        const Reader self = reader(Operand{slot, nullptr, step.length}, t);
        if (whole) {
          note_row(self);
        } else {
          for (const std::uint32_t s : lanes) {
            if (!failed_[s]) noted(s, self[s]);
          }
        }
      }
      continue;
    }
    double* row = &values_[offset_[static_cast<std::size_t>(slot)] + t * stride_];
    const Reader a = reader(step.inputs[0], t), b = reader(step.inputs[1], t);
    if (whole) {
      double* out = row + base;
      bool done = true;
      switch (step.kind) {
        case OperationKind::PreviousValue: {
          const Reader from = t < step.lag ? b : reader(step.inputs[0], t - step.lag);
          if (from.stride) {
            std::copy(from.values + base, from.values + base + width, out);
          } else {
            std::fill(out, out + width, from.values[0]);
          }
          break;
        }
        case OperationKind::Add: rows(out, a, b, RowOperation::Add); break;
        case OperationKind::Subtract: rows(out, a, b, RowOperation::Subtract); break;
        case OperationKind::Multiply: rows(out, a, b, RowOperation::Multiply); break;
        default: {
          for (std::size_t i = 0; i < step.arity; ++i) {
            const Reader r = reader(step.inputs[i], t);
            spans[i] = r.stride ? std::span<const double>(r.values + base, width)
                                : std::span<const double>(r.values, 1);
          }
          done = step.evaluate(KernelInputs(spans.data(), step.arity), step.lag, out, 0, width) ==
                 KernelStatus::Ok;
        }
      }
      if (done) {
        if (note) {
          if (step.notes_operands) {
            for (std::size_t i = 0; i < step.arity; ++i) note_row(reader(step.inputs[i], t));
          }
          note_row(Reader{row, 1});
        }
        continue;
      }
    }
    double* out = row;
    switch (step.kind) {
      case OperationKind::PreviousValue: {
        const Reader from = t < step.lag ? b : reader(step.inputs[0], t - step.lag);
        for (const std::uint32_t s : lanes) {
          if (!failed_[s]) out[s] = from[s];
        }
        break;
      }
      case OperationKind::Divide:
        for (const std::uint32_t s : lanes) {
          if (failed_[s]) continue;
          const double divisor = b[s];
          if (divisor == 0.0) {
            failed_[s] = 1;
            whole = false, some_failed = true;
            continue;
          }
          out[s] = a[s] / divisor;
        }
        break;
      case OperationKind::Add:
        for (const std::uint32_t s : lanes) {
          if (!failed_[s]) out[s] = a[s] + b[s];
        }
        break;
      case OperationKind::Subtract:
        for (const std::uint32_t s : lanes) {
          if (!failed_[s]) out[s] = a[s] - b[s];
        }
        break;
      case OperationKind::Multiply:
        for (const std::uint32_t s : lanes) {
          if (!failed_[s]) out[s] = a[s] * b[s];
        }
        break;
      default:
        // Every other operation reads its operands in the same period:
        // its kernel over that one period, each operand's value there.
        for (const std::uint32_t s : lanes) {
          if (failed_[s]) continue;
          for (std::size_t i = 0; i < step.arity; ++i) {
            one[i] = operand(step.inputs[i], t, s);
            spans[i] = std::span<const double>(&one[i], 1);
          }
          double result = 0.0;
          if (step.evaluate(KernelInputs(spans.data(), step.arity), step.lag, &result, 0, 1) !=
              KernelStatus::Ok) {
            failed_[s] = 1;
            whole = false, some_failed = true;
            continue;
          }
          out[s] = result;
        }
    }
    if (note) {
      for (const std::uint32_t s : lanes) {
        if (failed_[s]) continue;
        if (step.notes_operands) {
          for (std::size_t i = 0; i < step.arity; ++i) noted(s, operand(step.inputs[i], t, s));
        }
        noted(s, out[s]);
      }
    }
  }
  return some_failed;
}

void Chunk::drive() {
  std::vector<const std::vector<NodeIndex>*> cones;
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint32_t> waiting;
  while (true) {
    cones.clear(), waiting.clear();
    for (auto& group : groups) group.clear();
    for (std::size_t s = 0; s < lanes_.size(); ++s) {
      const Lane& lane = lanes_[s];
      if (!lane.pending) continue;
      std::size_t g = 0;
      while (g < cones.size() && cones[g] != lane.pending) ++g;
      if (g == cones.size()) {
        cones.push_back(lane.pending);
        if (groups.size() < cones.size()) groups.emplace_back();
      }
      groups[g].push_back(static_cast<std::uint32_t>(s));
      waiting.push_back(static_cast<std::uint32_t>(s));
    }
    if (waiting.empty()) return;
    for (std::size_t g = 0; g < cones.size(); ++g) {
      bool note = false;
      for (const std::uint32_t s : groups[g]) note = note || lanes_[s].wants_largest;
      evaluate(slots_of(*cones[g]), current_period_, groups[g], note);
      for (const std::uint32_t s : groups[g]) {
        Lane& lane = lanes_[s];
        lane.evaluated = !failed_[s];
        // The block path's largest magnitude is noted only by an evaluation
        // that reaches its end.
        lane.largest = lane.evaluated ? std::max(0.0, seen_[s]) : 0.0;
      }
    }
    for (const std::uint32_t s : waiting) {
      Lane& lane = lanes_[s];
      lane.pending = nullptr;
      lane.resume.resume();
    }
  }
}

// ----------------------------------------------------------------------
// The block Newton of solver/block_newton.cpp, step for step, for one
// scenario, each evaluation awaited.

Task Chunk::evaluate_block(std::size_t lane, std::uint64_t t, const BlockView& view,
                           std::span<const double> x, std::span<double> scaled, bool& evaluated) {
  for (std::size_t k = 0; k < view.variables.size(); ++k)
    at(shared_.slot(view.variables[k]), t, lane) = x[k];
  evaluated = co_await Evaluation{lanes_[lane], view.cone, true};
  if (!evaluated) co_return;
  for (std::size_t k = 0; k < view.residuals.size(); ++k) {
    const double residual = at(shared_.slot(view.residuals[k]), t, lane);
    if (std::abs(residual) > kLargestBlockResidual) {
      evaluated = false;
      co_return;
    }
    scaled[k] = residual * view.factors[k];
  }
}

Task Chunk::difference_jacobian(std::size_t lane, std::uint64_t t, const BlockView& view,
                                std::span<double> x, double largest, Difference difference,
                                DenseFactors& f, bool& made) {
  made = false;
  const std::size_t n = x.size();
  f.size = n;
  f.lu.assign(n * n, 0.0);
  std::vector<double> high(n), low(n);
  for (std::size_t j = 0; j < n; ++j) {
    const double x0 = x[j];
    double scale = std::max(std::abs(x0), largest);
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    const double h = kRelativeStep * scale;
    x[j] = difference == Difference::Backward ? x0 : x0 + h;
    const double up = x[j];
    bool ok_high = false, ok_low = false;
    co_await evaluate_block(lane, t, view, x, high, ok_high);
    x[j] = difference == Difference::Forward ? x0 : x0 + (-h);
    const double down = x[j];
    if (ok_high) co_await evaluate_block(lane, t, view, x, low, ok_low);
    x[j] = x0;
    if (!ok_low) co_return;
    const double divisor = up - down;
    for (std::size_t i = 0; i < n; ++i) f.lu[i * n + j] = (high[i] - low[i]) / divisor;
  }
  f.scales.assign(view.factors.begin(), view.factors.end());
  made = factorise(f);
}

Task Chunk::solve_block(std::size_t lane, std::uint64_t t, const BlockView& view,
                        std::span<double> x, DenseFactors& factors, bool& converged) {
  converged = false;
  const std::size_t n = x.size();
  if (factors.size != n) factors = DenseFactors{};
  std::vector<double> g(n), trial_g(n), step(n), trial(n);
  bool ok = false;
  co_await evaluate_block(lane, t, view, x, g, ok);
  if (!ok) co_return;
  double norm = largest_of(g);
  bool fresh = false;
  int difference = 0;
  bool settle = true;
  for (int iteration = 0; iteration < kBlockStepLimit; ++iteration) {
    if (!std::isfinite(norm)) co_return;
    if (norm <= kBlockTarget) {
      converged = true;
      co_return;
    }
    const bool within = norm <= kBlockTolerance;
    if (factors.empty()) {
      while (true) {
        bool made = false;
        co_await difference_jacobian(lane, t, view, x, lanes_[lane].largest,
                                     kDifferences[difference], factors, made);
        if (made) break;
        if (++difference == kDifferenceCount) {
          factors = DenseFactors{};
          co_return;
        }
      }
      co_await evaluate_block(lane, t, view, x, g, ok);
      if (!ok) co_return;
      fresh = true;
    }
    for (std::size_t i = 0; i < n; ++i) step[i] = -g[i] * (factors.scales[i] / view.factors[i]);
    factors.solve(step);
    double length = 1.0;
    bool accepted = false;
    for (int halving = 0; halving <= kHalvings; ++halving, length *= 0.5) {
      for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] + length * step[i];
      co_await evaluate_block(lane, t, view, trial, trial_g, ok);
      if (ok) {
        const double trial_norm = largest_of(trial_g);
        const bool enough = fresh ? trial_norm < norm : trial_norm <= 0.5 * norm;
        if (enough || (!within && trial_norm <= kBlockTolerance)) {
          std::copy(trial.begin(), trial.end(), x.begin());
          std::swap(g, trial_g);
          norm = trial_norm;
          accepted = true;
          break;
        }
      }
      if (!fresh || within) break;
    }
    if (!accepted) {
      if (within) break;  // settle
      if (!fresh) {
        factors = DenseFactors{};
        co_await evaluate_block(lane, t, view, x, g, ok);
        if (!ok) co_return;
        continue;
      }
      co_await evaluate_block(lane, t, view, x, g, ok);
      if (!ok || ++difference == kDifferenceCount) {
        settle = false;
        break;
      }
      factors = DenseFactors{};
      continue;
    }
    fresh = false;
    difference = 0;
  }
  if (!settle) co_return;
  co_await evaluate_block(lane, t, view, x, g, ok);
  converged = ok && largest_of(g) <= kBlockTolerance;
}

Task Chunk::solve_alone(std::size_t lane, const Block& block, std::uint64_t t, bool& converged) {
  const TuvexProblem& problem = *shared_.problem;
  const std::uint64_t periods = shared_.periods;
  Lane& own = lanes_[lane];
  std::vector<NodeIndex> residuals, variables;
  std::vector<double> factors, x;
  std::size_t first_residual = 0;
  for (std::size_t k = block.first; k < block.first + block.count; ++k) {
    const auto row = static_cast<std::size_t>(shared_.order.rows[k]);
    const auto column = static_cast<std::size_t>(shared_.matching.column_of_row[row]);
    if (k == block.first) first_residual = row / periods;
    residuals.push_back(problem.residual_nodes[row / periods]);
    variables.push_back(problem.solver_vars[column / periods]);
    factors.push_back(factor(row, lane));
    x.push_back(t > 0 ? at(shared_.slot(variables.back()), t - 1, lane) : 0.0);
  }
  const BlockView view{variables, residuals, factors, &cone_of(residuals)};
  if (block.count == 1) {
    // The scalar block's kept factorisation, as the block path keeps it.
    const std::size_t kept = first_residual * capacity_ + lane;
    DenseFactors scalar;
    if (scalar_kept_[kept]) {
      scalar.size = 1;
      scalar.lu = {scalar_lu_[kept]};
      scalar.pivot = {0};
      scalar.scales = {scalar_scale_[kept]};
    }
    co_await solve_block(lane, t, view, x, scalar, converged);
    scalar_kept_[kept] = scalar.size == 1;
    if (scalar.size == 1) scalar_lu_[kept] = scalar.lu[0], scalar_scale_[kept] = scalar.scales[0];
    co_return;
  }
  std::vector<NodeIndex> shape(residuals);
  shape.insert(shape.end(), variables.begin(), variables.end());
  co_await solve_block(lane, t, view, x, own.kept_factors[std::move(shape)], converged);
}

void Chunk::solve_together(std::uint64_t t, std::span<const std::size_t> fast,
                           std::span<const std::uint32_t> lanes) {
  const TuvexProblem& problem = *shared_.problem;
  const std::uint64_t periods = shared_.periods;
  const std::size_t n = fast.size();
  fast_residuals_.clear(), fast_rows_.clear(), fast_variables_.clear(),
      fast_residual_slots_.clear();
  for (const std::size_t b : fast) {
    const auto row = static_cast<std::size_t>(shared_.order.rows[shared_.blocks[b].first]);
    const auto column = static_cast<std::size_t>(shared_.matching.column_of_row[row]);
    fast_residuals_.push_back(problem.residual_nodes[row / periods]);
    fast_rows_.push_back(static_cast<std::int32_t>(row));
    fast_variables_.push_back(shared_.slot(problem.solver_vars[column / periods]));
    fast_residual_slots_.push_back(shared_.slot(fast_residuals_.back()));
  }
  // Most often the lanes are one run of scenarios: the loops below then run
  // over the run without branches (what a lane does not take is computed
  // and not kept), and vectorise.
  if (lanes.empty()) return;
  const bool run = lanes.back() - lanes.front() + 1 == lanes.size();
  const auto each = [&](auto&& body) {
    if (run) {
      const std::size_t end = std::size_t{lanes.back()} + 1;
      for (std::size_t s = lanes.front(); s < end; ++s) body(s);
    } else {
      for (const std::uint32_t s : lanes) body(s);
    }
  };
  start_values_.resize(n * capacity_), start_residuals_.resize(n * capacity_);
  moved_.resize(n * capacity_);
  for (std::size_t k = 0; k < n; ++k) {
    double* x = &at(fast_variables_[k], t, 0);
    double* start = &start_values_[k * capacity_];
    if (t > 0) {
      const double* before = &at(fast_variables_[k], t - 1, 0);
      each([&](std::size_t s) { x[s] = start[s] = before[s]; });
    } else {
      each([&](std::size_t s) { x[s] = start[s] = 0.0; });
    }
  }
  const std::vector<NodeIndex>& cone = cone_of(fast_residuals_);
  const std::span<const std::int32_t> slots = slots_of(cone);
  const bool first_failed = evaluate(slots, t, lanes, false);
  evaluated_.resize(capacity_), stepped_.resize(capacity_);
  std::size_t failures = 0;
  // Through plain pointers: a byte stored through a member vector may alias
  // the vector itself, which would keep these loops scalar.
  std::uint8_t* const evaluated_lanes = evaluated_.data();
  std::uint8_t* const stepped_lanes = stepped_.data();
  const std::uint8_t* const failed_lanes = failed_.data();
  if (!first_failed) {
    each([=](std::size_t s) { evaluated_lanes[s] = 1; });
  } else {
    each([&](std::size_t s) {
      evaluated_lanes[s] = !failed_lanes[s];
      failures += failed_lanes[s];
    });
  }
  second_.clear();
  if (failures > 0) {
    for (const std::uint32_t s : lanes) {
      if (evaluated_[s]) second_.push_back(s);
    }
  }
  const std::span<const std::uint32_t> second = failures > 0 ? std::span(second_) : lanes;
  for (std::size_t k = 0; k < n; ++k) {
    const auto row = static_cast<std::size_t>(fast_rows_[k]);
    const double* factors = factors_of(row);
    const std::size_t kept = row / periods * capacity_;
    const double* residual = &at(fast_residual_slots_[k], t, 0);
    double* x = &at(fast_variables_[k], t, 0);
    double* start_g = &start_residuals_[k * capacity_];
    const double* start_x = &start_values_[k * capacity_];
    const double* lu = &scalar_lu_[kept];
    const double* scale = &scalar_scale_[kept];
    std::uint8_t* moved = &moved_[k * capacity_];
    const std::uint8_t* evaluated = evaluated_.data();
    if (run) {
      const std::size_t lo = lanes.front();
      kernels_.step(residual + lo, factors + lo, scale + lo, lu + lo, evaluated + lo, start_x + lo,
                    x + lo, start_g + lo, moved + lo, kStepLimits, lanes.size());
      continue;
    }
    // Captured by value: a store of a byte may alias any object, and the
    // pointers must stay in registers.
    each([=](std::size_t s) {
      const double g = residual[s];
      start_g[s] = g;
      const double scaled = g * factors[s];
      // Within the target the block has converged where it starts.
      const bool moves = bool(evaluated[s]) & !(std::abs(scaled) <= kBlockTolerance * 1e-3);
      const double stepped = start_x[s] - scaled * (scale[s] / factors[s]) / lu[s];
      x[s] = moves ? stepped : x[s];
      moved[s] = moves;
    });
  }
  bool second_failed = false;
  if (!second.empty()) {
    // Only the step's unknowns moved: the formulas that do not read them
    // in this period keep the values the first evaluation gave them (and
    // they did not fail there for these scenarios).
    second_failed = evaluate(moving_slots(slots, t), t, second, false);
  }
  if (!first_failed && !second_failed) {
    each([=](std::size_t s) { stepped_lanes[s] = 1; });
  } else {
    each([=](std::size_t s) { stepped_lanes[s] = bool(evaluated_lanes[s]) & !failed_lanes[s]; });
  }
  std::uint8_t* const together = together_.data();
  each([=](std::size_t s) { together[s] = stepped_lanes[s]; });
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t refused = 0;
    const auto row = static_cast<std::size_t>(fast_rows_[k]);
    const double* factors = factors_of(row);
    const std::size_t kept = row / periods * capacity_;
    const double* residual = &at(fast_residual_slots_[k], t, 0);
    const double* x = &at(fast_variables_[k], t, 0);
    const double* start_g = &start_residuals_[k * capacity_];
    const double* start_x = &start_values_[k * capacity_];
    const std::uint8_t* moved = &moved_[k * capacity_];
    double* lu = &scalar_lu_[kept];
    double* scale = &scalar_scale_[kept];
    // Per lane, whether block k was accepted (evaluated_ is not read again).
    std::uint8_t* accepted = evaluated_.data();
    const std::uint8_t* stepped = stepped_.data();
    if (run) {
      const std::size_t lo = lanes.front();
      refused = kernels_.accept(residual + lo, factors + lo, x + lo, start_x + lo, start_g + lo,
                                moved + lo, stepped + lo, lu + lo, scale + lo, accepted + lo,
                                kStepLimits, lanes.size());
    } else {
      each([=](std::size_t s) {
        const double g = residual[s];
        const double scaled = g * factors[s];
        const bool taken = bool(stepped[s]) & (std::abs(g) <= kLargestBlockResidual) &
                           (std::abs(scaled) <= kBlockTolerance);
        // The secant over the step, as the block path keeps it.
        const double dx = x[s] - start_x[s];
        const double slope = (g - start_g[s]) / dx;
        // Finite and not zero.
        const bool keep =
            taken & bool(moved[s]) & (std::abs(slope) <= kLargestFinite) & (slope != 0.0);
        lu[s] = keep ? slope * factors[s] : lu[s];
        scale[s] = keep ? factors[s] : scale[s];
        accepted[s] = taken;
      });
      each([&](std::size_t s) { refused += !accepted[s]; });
    }
    if (refused == 0) continue;
    for (const std::uint32_t s : lanes) {
      if (accepted[s]) continue;
      together_[s] = 0;
      rest_of(s).push_back(fast[k]);
    }
  }
  if (cone.size() != shared_.plan.size()) each([&](std::size_t s) { together_[s] = 0; });
}

void Chunk::solve_scalar(std::size_t b, std::uint64_t t, std::span<const std::uint32_t> lanes) {
  const TuvexProblem& problem = *shared_.problem;
  const std::uint64_t periods = shared_.periods;
  const Block& block = shared_.blocks[b];
  const auto row = static_cast<std::size_t>(shared_.order.rows[block.first]);
  const auto column = static_cast<std::size_t>(shared_.matching.column_of_row[row]);
  const std::size_t residual = row / periods;
  const std::int32_t variable_slot = shared_.slot(problem.solver_vars[column / periods]);
  const std::int32_t residual_slot = shared_.slot(problem.residual_nodes[residual]);
  fast_residuals_.assign(1, problem.residual_nodes[residual]);
  const std::span<const std::int32_t> slots = slots_of(cone_of(fast_residuals_));
  const double* factors = factors_of(row);
  const std::size_t kept = residual * capacity_;
  std::vector<ScalarNewton>& states = scalar_states_;
  states.clear();
  for (const std::uint32_t s : lanes) {
    ScalarNewton& state = states.emplace_back();
    state.lane = s;
    state.factor = factors[s];
    state.x = state.request = t > 0 ? at(variable_slot, t - 1, s) : 0.0;
    if (scalar_kept_[kept + s]) {
      state.has_factors = true;
      state.lu = scalar_lu_[kept + s], state.kept_scale = scalar_scale_[kept + s];
    }
  }
  double* x = &at(variable_slot, t, 0);
  const double* residuals = &at(residual_slot, t, 0);
  std::vector<std::uint32_t>& waiting = scalar_lanes_;
  while (!states.empty()) {
    waiting.clear();
    for (const ScalarNewton& state : states) {
      x[state.lane] = state.request;
      waiting.push_back(state.lane);
    }
    evaluate(slots, t, waiting, true);
    std::size_t going = 0;
    for (ScalarNewton& state : states) {
      const std::uint32_t s = state.lane;
      const bool evaluated = !failed_[s];
      state.largest = evaluated ? std::max(0.0, seen_[s]) : 0.0;
      const double r = residuals[s];
      const bool ok = evaluated && !(std::abs(r) > kLargestBlockResidual);
      const ScalarNewton::Next next = state.resume(ok, ok ? r * state.factor : 0.0);
      if (next == ScalarNewton::Next::Evaluate) {
        // Moved down only past states that ended (most often none).
        if (&states[going] != &state) states[going] = state;
        ++going;
        continue;
      }
      scalar_kept_[kept + s] = state.has_factors;
      if (state.has_factors)
        scalar_lu_[kept + s] = state.lu, scalar_scale_[kept + s] = state.kept_scale;
      if (next == ScalarNewton::Next::Failed) leave(s);
    }
    states.resize(going);
  }
}

Task Chunk::solve_rest(std::size_t lane, std::uint64_t t) {
  Lane& own = lanes_[lane];
  for (const std::size_t b : own.rest) {
    bool converged = false;
    co_await solve_alone(lane, shared_.blocks[b], t, converged);
    if (!converged) {
      leave(lane);
      co_return;
    }
  }
}

void Chunk::period(std::uint64_t t, std::span<const std::uint32_t> alive) {
  const std::uint64_t periods = shared_.periods;
  const std::size_t begin = shared_.block_begin[t], end = shared_.block_begin[t + 1];
  const std::int32_t deepest = shared_.deepest[t];
  current_period_ = t;
  // The unknowns start this period at zero in every lane, as at the
  // all-zero point: what a block reads of another's unknowns before that
  // one is solved (lanes past the chunk's scenarios are never read).
  for (const std::int32_t slot : shared_.variable_slots) std::fill_n(&at(slot, t, 0), stride_, 0.0);
  std::vector<std::uint32_t>& living = living_;
  living.assign(alive.begin(), alive.end());
  // Through plain pointers, and over the run where the living are one (the
  // common case): loops of bytes the compiler vectorises.
  std::uint8_t* const settled = settled_.data();
  const std::uint8_t* const together = together_.data();
  const auto each_living = [&](auto&& body) {
    if (contiguous(living)) {
      const std::size_t end = std::size_t{living.back()} + 1;
      for (std::size_t s = living.front(); s < end; ++s) body(s);
    } else {
      for (const std::uint32_t s : living) body(s);
    }
  };
  each_living([=](std::size_t s) { settled[s] = 0; });
  std::vector<std::size_t>& scalars = scalars_;
  std::vector<std::size_t>& others_blocks = others_blocks_;
  for (std::int32_t depth = 0; depth <= deepest; ++depth) {
    // Every lane's rest is empty here (resting_ too).
    // Most often every scenario knows the derivative of every scalar block
    // of the level: they then all have the same blocks to solve together.
    scalars.clear(), others_blocks.clear();
    bool all_kept = true;
    for (std::size_t b = begin; b < end; ++b) {
      if (shared_.level[b] != depth) continue;
      if (shared_.blocks[b].count != 1) {
        others_blocks.push_back(b);
        continue;
      }
      scalars.push_back(b);
      const auto row = static_cast<std::size_t>(shared_.order.rows[shared_.blocks[b].first]);
      const std::uint8_t* kept = &scalar_kept_[row / periods * capacity_];
      std::uint8_t every = 1;
      each_living([&](std::size_t s) { every &= kept[s]; });
      all_kept = all_kept && every;
    }
    if (all_kept) {
      if (!others_blocks.empty()) {
        for (const std::uint32_t s : living) {
          rest_of(s).assign(others_blocks.begin(), others_blocks.end());
        }
      }
      if (!scalars.empty() && !living.empty()) {
        solve_together(t, scalars, living);
        if (deepest == 0) each_living([=](std::size_t s) { settled[s] = together[s]; });
      }
    } else {
      for (const std::uint32_t s : living) {
        Lane& own = lanes_[s];
        own.fast.clear();
        for (std::size_t b = begin; b < end; ++b) {
          if (shared_.level[b] != depth) continue;
          const auto row = static_cast<std::size_t>(shared_.order.rows[shared_.blocks[b].first]);
          if (shared_.blocks[b].count == 1 && scalar_kept_[row / periods * capacity_ + s]) {
            own.fast.push_back(b);
          } else {
            rest_of(s).push_back(b);
          }
        }
      }
      // The scenarios with the same scalar blocks go together.
      std::vector<std::uint32_t>& others = others_;
      std::vector<std::uint32_t>& group = group_;
      others.clear();
      for (const std::uint32_t s : living) {
        if (!lanes_[s].fast.empty()) others.push_back(s);
      }
      while (!others.empty()) {
        const std::vector<std::size_t>& fast = lanes_[others.front()].fast;
        group.clear();
        std::size_t kept = 0;
        for (const std::uint32_t s : others) {
          if (lanes_[s].fast == fast) {
            group.push_back(s);
          } else {
            others[kept++] = s;
          }
        }
        others.resize(kept);
        const std::vector<std::size_t> shared_fast = fast;
        solve_together(t, shared_fast, group);
        if (deepest == 0) {
          for (const std::uint32_t s : group) settled_[s] = together_[s];
        }
      }
    }
    if (resting_.empty()) continue;
    // The scalar blocks left, each for the scenarios that have it left,
    // in lockstep; the larger blocks scenario by scenario. The blocks of
    // a level read none of each other's unknowns, so their order is free.
    std::sort(resting_.begin(), resting_.end());
    if (scalar_groups_.size() < end - begin) scalar_groups_.resize(end - begin);
    for (std::size_t b = begin; b < end; ++b) scalar_groups_[b - begin].clear();
    for (const std::uint32_t s : resting_) {
      Lane& own = lanes_[s];
      settled_[s] = 0;
      std::size_t kept_blocks = 0;
      for (const std::size_t b : own.rest) {
        if (shared_.blocks[b].count == 1) {
          scalar_groups_[b - begin].push_back(s);
        } else {
          own.rest[kept_blocks++] = b;
        }
      }
      own.rest.resize(kept_blocks);
    }
    for (std::size_t b = begin; b < end; ++b) {
      std::vector<std::uint32_t>& group = scalar_groups_[b - begin];
      if (group.empty()) continue;
      std::size_t kept_lanes = 0;
      for (const std::uint32_t s : group) {
        if (lanes_[s].alive) group[kept_lanes++] = s;
      }
      group.resize(kept_lanes);
      if (!group.empty()) solve_scalar(b, t, group);
    }
    std::vector<Task>& tasks = tasks_;
    tasks.clear();
    for (const std::uint32_t s : resting_) {
      if (lanes_[s].rest.empty() || !lanes_[s].alive) continue;
      tasks.push_back(solve_rest(s, t));
    }
    for (Task& task : tasks) task.start();
    drive();
    for (Task& task : tasks) task.rethrow();
    tasks.clear();
    for (const std::uint32_t s : resting_) lanes_[s].rest.clear();
    resting_.clear();
    std::size_t kept = 0;
    for (const std::uint32_t s : living) {
      if (lanes_[s].alive) living[kept++] = s;
    }
    living.resize(kept);
  }
  std::vector<std::uint32_t>& settling = settling_;
  settling.clear();
  std::uint8_t all_settled = 1;
  each_living([&](std::size_t s) { all_settled &= settled[s]; });
  if (!all_settled) {
    for (const std::uint32_t s : living) {
      if (!settled[s]) settling.push_back(s);
    }
  }
  if (!settling.empty()) {
    leave_failed(settling, evaluate(slots_of(shared_.plan), t, settling, false));
  }
}

void Chunk::run(std::span<const BatchInput> inputs, std::size_t first, std::size_t count,
                std::span<const ScenarioArray<double>> outputs,
                std::span<const BatchSummary> summaries, std::vector<std::size_t>& left) {
  const TuvexProblem& problem = *shared_.problem;
  const std::uint64_t periods = shared_.periods;
  const std::size_t residual_count = problem.residual_nodes.size();
  lanes_.assign(count, Lane{});
  together_.assign(capacity_, 0), settled_.assign(capacity_, 0);
  left_ = false;
  resting_.clear();
  scalar_kept_.assign(residual_count * capacity_, 0);
  scalar_lu_.assign(residual_count * capacity_, 0.0);
  scalar_scale_.assign(residual_count * capacity_, 0.0);
  for (std::size_t k = 0; k < shared_.length.size(); ++k) {
    const std::int32_t input = shared_.input_of_slot[k];
    if (input < 0) continue;
    const ScenarioArray<const double>& series = inputs[static_cast<std::size_t>(input)].series;
    const auto slot = static_cast<std::int32_t>(k);
    // Period by period, so that each row of the chunk is written in order;
    // an input that is one number per scenario (a view repeating it over
    // the periods) is read once and its row copied.
    const std::uint64_t length = shared_.length[k];
    for (std::uint64_t t = 0; t < length; ++t) {
      double* out = &at(slot, t, 0);
      if (t > 0 && series.period_stride == 0) {
        std::copy_n(&at(slot, 0, 0), count, out);
        continue;
      }
      const double* column = series.values + static_cast<std::ptrdiff_t>(t) * series.period_stride +
                             static_cast<std::ptrdiff_t>(first) * series.scenario_stride;
      for (std::size_t s = 0; s < count; ++s) {
        out[s] = column[static_cast<std::ptrdiff_t>(s) * series.scenario_stride];
      }
    }
  }
  std::vector<std::uint32_t> alive;
  bool gathered = false;
  // The living lanes, found again once some left.
  const auto gather = [&] {
    if (gathered && !left_) return;
    gathered = true, left_ = false;
    alive.clear();
    for (std::size_t s = 0; s < count; ++s) {
      if (lanes_[s].alive) alive.push_back(static_cast<std::uint32_t>(s));
    }
  };
  // Evaluates `slots` in every period; a scenario that fails anywhere leaves.
  const auto every_period = [&](std::span<const std::int32_t> slots) {
    gather();
    for (std::uint64_t t = 0; t < periods && !slots.empty(); ++t) {
      leave_failed(alive, evaluate(slots, t, alive, false));
      gather();
    }
  };
  // The all-zero point and the rows' scaling there, per scenario. The
  // formulas of the inputs alone and those of the block path are evaluated
  // period after period (each reads the other's rows of its own period, still
  // in cache); a scenario that fails anywhere leaves.
  variables_at_zero_ = true;
  // The rows' magnitudes there and their scaling, as the block path finds
  // them, for every scenario side by side: every lane of the chunk, living
  // or not, so that the loops run over whole rows (a lane that left is
  // never read again).
  row_factor_.resize(residual_count * capacity_);
  largest_.resize(residual_count * capacity_);
  magnitude_row_.resize(capacity_);
  gather();
  for (std::uint64_t t = 0; t < periods; ++t) {
    for (const auto* slots : {&shared_.scenario_slots, &shared_.plan_slots}) {
      if (slots->empty()) continue;
      leave_failed(alive, evaluate(*slots, t, alive, false));
      gather();
    }
    for (std::size_t r = 0; r < residual_count; ++r) {
      const auto operand = [&](const Operand& o) {
        const Row row = row_of(o, t);
        return RowOperand{row.values, row.stride != 0};
      };
      const Operand own{shared_.residual_slots[r], nullptr, periods};
      const RowOperand left = operand(shared_.has_sides[r] ? shared_.sides[r][0] : own);
      const RowOperand right = operand(shared_.has_sides[r] ? shared_.sides[r][1] : own);
      kernels_.magnitudes(magnitude_row_.data(), left, right, &largest_[r * capacity_], t == 0,
                          kLargestFinite, count);
    }
  }
  // Every period's row of a residual has the same factor: the larger of a
  // row's magnitude and its residual's largest is that largest (the same
  // double: the largest is one of the rows' magnitudes, none of them -0).
  for (std::size_t r = 0; r < residual_count; ++r) {
    double* row = &row_factor_[r * capacity_];
    std::copy_n(&largest_[r * capacity_], count, row);
    kernels_.scale_rows(row, &largest_[r * capacity_], kLargestRowScaling, count);
  }
  variables_at_zero_ = false;

  // The periods in order, every scenario's blocks side by side.
  for (std::uint64_t t = 0; t < periods; ++t) {
    period(t, alive);
    gather();
  }
  every_period(shared_.output_slots);

  gather();
  for (std::size_t s = 0; s < count; ++s) {
    if (!lanes_[s].alive) left.push_back(first + s);
  }
  for (std::size_t k = 0; k < outputs.size(); ++k) {
    const ScenarioArray<double>& out = outputs[k];
    if (!out.values) continue;
    output_rows_.clear();
    for (std::size_t t = 0; t < out.periods; ++t)
      output_rows_.push_back(row_of(shared_.targets[k], t));
    for (const std::uint32_t s : alive) {
      double* row = out.values + static_cast<std::ptrdiff_t>(first + s) * out.scenario_stride;
      for (std::size_t t = 0; t < out.periods; ++t) {
        row[static_cast<std::ptrdiff_t>(t) * out.period_stride] = output_rows_[t][s];
      }
    }
  }
  // A target's rows are a block as the batch engine lays its out, a row
  // stride_ lanes wide (lanes past `count` are reduced and never read).
  for (const BatchSummary& summary : summaries) {
    const Operand& target = shared_.targets[summary.target];
    const bool own = target.slot >= 0;
    const std::size_t columns = own ? stride_ : 1;
    const double* block =
        own ? &values_[offset_[static_cast<std::size_t>(target.slot)]] : target.shared;
    reduced_.resize(columns);
    unsettled_.resize(columns);
    reduce_block(summary.reduction, block, target.length, summary.periods, columns, reduced_.data(),
                 unsettled_.data(), summary_scratch_);
    const bool extremum =
        summary.reduction == BatchReduction::Min || summary.reduction == BatchReduction::Max;
    for (const std::uint32_t s : alive) {
      const std::size_t k = own ? s : 0;
      summary.values[static_cast<std::ptrdiff_t>(first + s) * summary.stride] =
          extremum && unsettled_[k] ? std::numeric_limits<double>::quiet_NaN() : reduced_[k];
    }
  }
}

std::size_t chunk_capacity(const Shared& shared, std::size_t asked) {
  if (asked > 0) return asked;
  std::uint64_t doubles = 0;
  for (const std::uint64_t length : shared.length) doubles += length;
  const std::uint64_t per_scenario = std::max<std::uint64_t>(1, doubles * sizeof(double));
  // Wide rows share each step's fixed cost among more scenarios; but the
  // passes over the periods come back to a chunk's rows (the inputs'
  // formulas are read again by the solve, the lags read earlier periods),
  // and a chunk that outgrows its share of the caches is read from memory,
  // by every thread at once. So the widest power of two (vectors divide it)
  // whose chunk stays within 4 MiB, between 8 and 256 lanes.
  constexpr std::uint64_t kChunkBytes = 1 << 22;
  const std::uint64_t fits = std::clamp<std::uint64_t>(kChunkBytes / per_scenario, 8, 256);
  return static_cast<std::size_t>(std::bit_floor(fits));
}

}  // namespace

std::expected<LockstepResult, BatchInterrupted> solve_scenarios(
    const ComputationGraph& graph, std::span<const Constraint> constraints,
    std::span<const BatchInput> inputs, std::size_t scenarios, std::span<const NodeIndex> targets,
    std::span<const ScenarioArray<double>> outputs, LockstepOptions options,
    const std::function<bool()>& stop_requested) {
  return solve_scenarios(graph, constraints, inputs, scenarios, targets, outputs, {}, options,
                         stop_requested);
}

std::expected<LockstepResult, BatchInterrupted> solve_scenarios(
    const ComputationGraph& graph, std::span<const Constraint> constraints,
    std::span<const BatchInput> inputs, std::size_t scenarios, std::span<const NodeIndex> targets,
    std::span<const ScenarioArray<double>> outputs, std::span<const BatchSummary> summaries,
    LockstepOptions options, const std::function<bool()>& stop_requested) {
  LockstepResult result;
  Shared shared(graph);
  result.declined = prepare(shared, constraints, inputs, targets);
  if (!result.declined.empty()) return result;
  const LockstepKernels& kernels = lockstep_kernels(options.wide);
  std::size_t capacity = chunk_capacity(shared, options.chunk);
  if (options.chunk == 0 && options.threads > 1) {
    // Too few scenarios to give every thread a full chunk: smaller chunks
    // (whole multiples of 8 lanes) so that each thread gets one.
    const std::size_t share = (scenarios + options.threads - 1) / options.threads;
    capacity = std::min(capacity, std::max<std::size_t>(8, (share + 7) / 8 * 8));
  }
  const std::size_t chunks = (scenarios + capacity - 1) / capacity;
  std::vector<std::vector<std::size_t>> left(chunks);
  const auto run_chunk = [&](Chunk& chunk, std::size_t c) {
    const std::size_t first = c * capacity;
    chunk.run(inputs, first, std::min(capacity, scenarios - first), outputs, summaries, left[c]);
  };
  const std::size_t workers = std::min(std::max<std::size_t>(options.threads, 1), chunks);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  bool interrupted = false;  // written by the calling thread only
  std::mutex mutex;
  std::exception_ptr thrown;
  // Chunks are handed out one at a time. The calling thread works too and
  // alone asks whether to stop: before each of its chunks when it works
  // alone, every few milliseconds when helpers work beside it.
  const auto work = [&](bool polls) {
    std::optional<Chunk> chunk;
    std::chrono::steady_clock::time_point last_poll{};
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        if (polls && stop_requested) {
          const auto now = std::chrono::steady_clock::now();
          if (workers == 1 || now - last_poll >= std::chrono::milliseconds(5)) {
            last_poll = now;
            if (stop_requested()) {
              interrupted = true;
              stop = true;
              break;
            }
          }
        }
        const std::size_t c = next.fetch_add(1, std::memory_order_relaxed);
        if (c >= chunks) break;
        if (!chunk) chunk.emplace(shared, capacity, kernels);
        run_chunk(*chunk, c);
      }
    } catch (...) {
      const std::lock_guard lock(mutex);
      if (!thrown) thrown = std::current_exception();
      stop = true;
    }
  };
  // Helpers from the process's pool of threads, or started for this call
  // while another batch holds the pool.
  run_beside_helpers(
      workers > 1 ? workers - 1 : 0, [&](std::size_t) { work(false); }, [&] { work(true); },
      [&] { stop = true; });
  if (thrown) std::rethrow_exception(thrown);
  if (interrupted) return std::unexpected(BatchInterrupted{});
  for (const auto& part : left) {
    result.single_scenarios.insert(result.single_scenarios.end(), part.begin(), part.end());
  }
  return result;
}

}  // namespace tuvex
