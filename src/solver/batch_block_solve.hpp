// Block solves of many scenarios at once, in lockstep.
//
// The scenarios of a sweep change some constants of one graph; when the
// changes reach a constraint, each scenario is a solve. The structure of
// that solve (the Jacobian's structure, the matching, the blocks and their
// order, the nodes each block reads) depends on the graph alone, so it is
// found once; the blocks are then solved for a chunk of scenarios side by
// side, period after period: every node's value in a period is a row of the
// chunk's scenarios, and one evaluation of a block's nodes serves every
// scenario that asks for it.
//
// Each scenario does exactly the arithmetic its own block solve
// (solver/block_solve.hpp) does: its own row scaling from its own all-zero
// point, its own kept factorisations, its own Newton steps, halvings and
// convergence tests, stopping when it stops. The per-scenario control flow
// is that of the single solve: for scalar blocks (the common case: a
// balance rolled forward, a circular interest) the first step from a known
// derivative runs as rows across the chunk, and the full Newton as a small
// state machine per scenario that stops at each evaluation; larger blocks
// run as coroutines that wait at each of theirs. Either way the
// evaluations of all waiting scenarios are made together, as rows over the
// scenarios, and each scenario's values are those of its own solve, bit
// for bit.
//
// A scenario whose solve does anything the batch does not reproduce leaves
// it: a block that does not converge (its own solve would hand the problem
// to Ipopt), a node that fails in any period, a non-finite value at its
// all-zero point. It is listed for the caller to solve alone, so that its
// status and message are exactly those of its own solve. A model whose
// structure the block path hands back, or that reads periods in a way the
// period-by-period evaluation here does not follow, is declined as a whole.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "computation/batch_engine.hpp"
#include "graph/constraint.hpp"
#include "graph/graph.hpp"

namespace tuvex {

struct LockstepOptions {
  std::size_t threads = 1;
  // Scenarios per chunk; 0 chooses from the memory a scenario needs.
  std::size_t chunk = 0;
  // Whether the loops across scenarios may use the widest instructions the
  // processor has (solver/lockstep_kernels.hpp); the bits are the same.
  bool wide = true;
};

struct LockstepResult {
  // Empty when the batch ran; otherwise why it declined the model, and
  // every scenario is left to its own solve (nothing was written).
  std::string declined;
  // The scenarios left to their own solve, ascending. Their outputs are
  // not written.
  std::vector<std::size_t> single_scenarios;
};

// Solves `scenarios` scenarios of the graph with the given constraints,
// each scenario giving every input its row of values, and writes target
// k's values into outputs[k] (each `outputs[k].periods` long; a shorter
// target supplies its last value). An output whose `values` is null is not
// written. The graph must not change during the call and its constants
// must be the model's own. `stop_requested` is called by the calling
// thread, which solves chunks too: before each of its chunks, or at most
// every few milliseconds while helper threads (from the process's worker
// pool) work beside it; once it returns true no further chunk starts. Throws std::bad_alloc when
// memory runs out, after every worker stopped.
std::expected<LockstepResult, BatchInterrupted> solve_scenarios(
    const ComputationGraph& graph, std::span<const Constraint> constraints,
    std::span<const BatchInput> inputs, std::size_t scenarios, std::span<const NodeIndex> targets,
    std::span<const ScenarioArray<double>> outputs, LockstepOptions options,
    const std::function<bool()>& stop_requested);

// As above, and writes each summary's number for every scenario the batch
// solved, reduced from its target's values as the batch engine reduces them
// (run_batch), bit for bit; a scenario left to its own solve gets none
// written, and an extremum that numpy's loop decides is NaN, for the caller
// to take from the target's values.
std::expected<LockstepResult, BatchInterrupted> solve_scenarios(
    const ComputationGraph& graph, std::span<const Constraint> constraints,
    std::span<const BatchInput> inputs, std::size_t scenarios, std::span<const NodeIndex> targets,
    std::span<const ScenarioArray<double>> outputs, std::span<const BatchSummary> summaries,
    LockstepOptions options, const std::function<bool()>& stop_requested);

}  // namespace tuvex
