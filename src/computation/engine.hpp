// The computation engine: evaluates nodes of a graph into a ledger,
// incrementally and in dependency order.
//
// A node that already has a ledger entry (series or error) is neither
// re-evaluated nor looked through, so a computation touches only the nodes
// that are missing and needed by the targets. Per-node failures are stored as
// the node's entry; only a cycle fails a computation as a whole.
#pragma once

#include <expected>
#include <span>

#include "computation/error.hpp"
#include "computation/ledger.hpp"
#include "graph/graph.hpp"

namespace tuvex {

class ComputationEngine {
 public:
  // The graph is only read and must outlive the engine.
  explicit ComputationEngine(const ComputationGraph& graph) : graph_(graph) {}

  // Plans every target and each ancestor without an entry (depth first,
  // targets in order, parents in list order, each node once), then evaluates
  // the plan into `ledger`. On a cycle returns CycleDetected and writes
  // nothing. Every target id must name a node of the graph. Throws
  // std::bad_alloc when memory runs out, leaving only whole entries written.
  std::expected<void, ComputationError> compute(std::span<const NodeIndex> targets,
                                                Ledger& ledger) const;

 private:
  const ComputationGraph& graph_;
};

}  // namespace tuvex
