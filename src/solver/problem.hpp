// The solver problem: everything the Ipopt callbacks need, handed to Ipopt as
// its user data.
//
// Ipopt sees n = V·T variables and m = R·T constraints (V solver variables,
// R residuals, T periods). Both vectors are laid out one node after another:
//   x[i·T + t] is solver variable i in period t,
//   g[r·T + t] is residual r in period t.
// The problem is what a solve is given (SolveInputs, read-only during a run)
// and what the run changes (RunState: the iteration history, the Jacobian's
// structure analysis made once, and the working storage in `scratch`, which
// never carries a point from one callback to the next).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "computation/engine.hpp"
#include "computation/ledger.hpp"
#include "graph/graph.hpp"
#include "solver/jacobian_layout.hpp"

namespace tuvex {

// The records of the intermediate callback. Ipopt runs every callback on the
// thread that called IpoptSolve, one after another, and the driver takes the
// records only once IpoptSolve has returned: no two accesses can overlap, so
// the history needs no lock.
class IterationHistory {
 public:
  // Throws std::bad_alloc when memory runs out.
  void append(const SolverIteration& record) { records_.push_back(record); }

  // Hands out the records and leaves the history empty.
  std::vector<SolverIteration> take() { return std::exchange(records_, {}); }

 private:
  std::vector<SolverIteration> records_;
};

// Where a solve spends its callback time; read by benchmarks. The callbacks
// add to it directly, when the caller of the driver asked for it.
struct CallbackTimings {
  std::chrono::nanoseconds eval_g{0};
  std::chrono::nanoseconds eval_jac_g{0};  // values mode only
  std::uint64_t eval_g_calls = 0;
  std::uint64_t jacobian_value_calls = 0;
};

// Working storage reused by every evaluation of one solve: a ledger layered
// over the base ledger, cleared before each point, so an evaluation costs
// what is downstream of the solver variables, not a copy of the base. The
// layer points at one problem's base ledger, so a moved storage starts
// empty: the problem it moves into makes its own on first use.
class EvaluationScratch {
 public:
  EvaluationScratch() = default;
  EvaluationScratch(EvaluationScratch&&) noexcept {}
  EvaluationScratch(const EvaluationScratch&) = delete;
  EvaluationScratch& operator=(const EvaluationScratch&) = delete;
  EvaluationScratch& operator=(EvaluationScratch&&) = delete;

  // The layer over `base`, emptied of the previous point.
  Ledger& fresh_layer_over(const Ledger& base) {
    if (layer_base_ != &base) {
      layer_ = Ledger::layered_over(base);
      layer_base_ = &base;
    } else {
      layer_.clear_layer();
    }
    return layer_;
  }

 private:
  Ledger layer_;
  const Ledger* layer_base_ = nullptr;
};

// The solve asks its InterruptCheck (computation/engine.hpp) at safe points:
// between periods and blocks, each Ipopt iteration, each callback, between
// the evaluations of a Jacobian.

// What a solve is given: the unknowns, the residuals, the values of
// everything independent of the unknowns, the horizon. Never changed by a
// run.
struct SolveInputs {
  SolveInputs(const ComputationGraph& graph, std::vector<NodeIndex> solver_vars,
              std::vector<NodeIndex> residual_nodes, Ledger base_ledger, std::uint64_t periods)
      : solver_vars(std::move(solver_vars)),
        residual_nodes(std::move(residual_nodes)),
        base_ledger(std::move(base_ledger)),
        graph(graph),
        engine(graph),
        periods(periods) {}

  std::vector<NodeIndex> solver_vars;     // ascending; position i is solver variable i
  std::vector<NodeIndex> residual_nodes;  // in constraint order; position r is residual r
  Ledger base_ledger;             // every node independent of the solver variables; never changed
  const ComputationGraph& graph;  // must not change while the problem exists
  ComputationEngine engine;
  std::uint64_t periods;  // T, at least 1
};

// What a run changes: its history, timings, the structure analysis made on
// first use (it depends on the graph and the problem's nodes alone), the
// working storage, and whether it was asked to stop.
struct RunState {
  IterationHistory iteration_history;
  CallbackTimings* timings = nullptr;  // where the callbacks add their time, if anywhere
  std::optional<JacobianLayout> jacobian;
  EvaluationScratch scratch;
  InterruptCheck interrupt_check;

  // True once the check has asked to stop; from then on the check is not
  // asked again (its answer has been acted on, e.g. an exception is pending).
  bool stop_requested() noexcept {
    if (!interrupt_seen_ && interrupt_check) {
      try {
        interrupt_seen_ = interrupt_check();
      } catch (...) {
        interrupt_seen_ = true;  // a check that cannot answer cannot let the run go on
      }
    }
    return interrupt_seen_;
  }
  bool interrupted() const { return interrupt_seen_; }
  const bool* interrupted_flag() const { return &interrupt_seen_; }

 private:
  bool interrupt_seen_ = false;
};

// A problem: its inputs and its run's state, moved as one (the driver moves
// it once, to the address Ipopt keeps for the whole run).
struct TuvexProblem : SolveInputs, RunState {
  TuvexProblem(const ComputationGraph& graph, std::vector<NodeIndex> solver_vars,
               std::vector<NodeIndex> residual_nodes, Ledger base_ledger, std::uint64_t periods)
      : SolveInputs(graph, std::move(solver_vars), std::move(residual_nodes),
                    std::move(base_ledger), periods) {}
  TuvexProblem(TuvexProblem&&) = default;
  TuvexProblem(const TuvexProblem&) = delete;
  TuvexProblem& operator=(const TuvexProblem&) = delete;
  TuvexProblem& operator=(TuvexProblem&&) = delete;
};

}  // namespace tuvex
