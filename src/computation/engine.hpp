// The computation engine: evaluates nodes of a graph into a ledger,
// incrementally and in dependency order.
//
// A node that already has a ledger entry (series or error) is neither
// re-evaluated nor looked through, so a computation touches only the nodes
// that are missing and needed by the targets. Per-node failures are stored as
// the node's entry; only a cycle fails a computation as a whole.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "computation/error.hpp"
#include "computation/ledger.hpp"
#include "graph/graph.hpp"
#include "graph/operations.hpp"

namespace tuvex {

class ResultBlock;

// Asked at safe points of a long computation or solve whether to stop: the
// binding layer answers from the interpreter's pending signals. An empty
// check never stops.
using InterruptCheck = std::function<bool()>;

// How a computation that may be interrupted ended.
enum class ComputeOutcome { Completed, Interrupted };

class ComputationEngine {
 public:
  // The graph is only read and must outlive the engine.
  explicit ComputationEngine(const ComputationGraph& graph) : graph_(graph) {}

  // Plans every target and each ancestor without an entry (depth first,
  // targets in order, parents in list order, each node once), then evaluates
  // the plan into `ledger`. On a cycle returns CycleDetected and writes
  // nothing. Work and scratch memory are proportional to the nodes planned
  // plus the targets, not to the graph (apart from the ledger's entry table,
  // which grows to the node count once). The new series of one call share
  // one block of storage, which lives while any of them does.
  //
  // Every planned id (target or parent) must name a node of the graph: one
  // that does not makes the call throw std::out_of_range, naming the id,
  // before anything is written. Throws std::bad_alloc when memory runs out,
  // leaving only whole entries written. A formula whose parent has no entry
  // at evaluation time would mean the planner is broken; that throws
  // std::logic_error rather than reading a missing entry.
  std::expected<void, ComputationError> compute(std::span<const NodeIndex> targets,
                                                Ledger& ledger) const;

  // As compute(), asking `interrupt` between plan steps (once some thousands
  // of result values were written since the last ask) whether to stop. On a
  // stop it removes every entry this call wrote, so the ledger holds what it
  // held before, and returns Interrupted. An exception from the check
  // propagates after the same removal.
  std::expected<ComputeOutcome, ComputationError> compute(std::span<const NodeIndex> targets,
                                                          Ledger& ledger,
                                                          const InterruptCheck& interrupt) const;

  // As compute() with `interrupt`, for targets listed in an order in which
  // they can be evaluated as they come: each one's parents known, or among
  // the targets before it (ascending ids are such an order for the nodes a
  // change reaches, see ComputationGraph::downstream_in_id_order). No plan
  // is made: `capacity` doubles are reserved for the new series (a wrong
  // guess costs speed only). From the first target whose parents are not
  // all there yet, the rest is computed as compute() would; the outcome,
  // the values and the ledger afterwards are compute()'s in every case
  // (a cycle or an unknown id: nothing written; a stop: the ledger as it
  // was).
  std::expected<ComputeOutcome, ComputationError> compute_in_order(
      std::span<const NodeIndex> targets, Ledger& ledger, const InterruptCheck& interrupt,
      std::size_t capacity) const;

  // The order in which compute() would evaluate nodes for these targets with
  // this ledger (every node once, parents first), or CycleDetected. Reads
  // only; same preconditions and exceptions as compute().
  std::expected<std::vector<NodeIndex>, ComputationError> plan(std::span<const NodeIndex> targets,
                                                               const Ledger& ledger) const;

 private:
  std::expected<ComputeOutcome, ComputationError> run(std::span<const NodeIndex> targets,
                                                      Ledger& ledger,
                                                      const InterruptCheck* interrupt) const;
  // Evaluates the plan into the ledger; false, with the plan's entries
  // removed again, when `interrupt` asked to stop.
  bool evaluate_interruptibly(std::span<const NodeIndex> order, Ledger& ledger,
                              ResultBlock& storage, const InterruptCheck& interrupt) const;

  // The node's result from its parents' entries, which must all be present;
  // a new series goes into `storage`.
  NodeResult evaluate(NodeIndex id, const Ledger& ledger, ResultBlock& storage) const;
  NodeResult evaluate_formula(NodeIndex id, const Formula& formula, const Ledger& ledger,
                              ResultBlock& storage) const;
  // Select's failure rule for a Select with a failed branch: the failure
  // when some period chooses a failed branch, or nothing after putting the
  // other branch in the failed one's place in `inputs`.
  std::optional<NodeResult> select_failure(
      NodeIndex id, const Formula& formula, std::array<std::span<const double>, kMaxArity>& inputs,
      const std::array<const ErrorPtr*, kMaxArity>& failed_branch) const;

  const ComputationGraph& graph_;
};

}  // namespace tuvex
