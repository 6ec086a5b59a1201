// How much storage the new series of a plan need, tallied while the plan is
// made so that a computation can reserve it in one block.
//
// The lengths follow from the length rule alone (result_length in
// graph/operations.hpp), without any values; an unset solver variable is 1
// long. Constants share the graph's series
// and need none. A node that fails for sure (a failed parent, a wrong parent
// count) needs none; a division is counted in full although it may still fail
// on a zero divisor.
//
// Counting each node as it is planned, while its graph entry is at hand,
// spares a second pass over the graph's nodes: at a full compute that pass
// reads as many bytes of node records as the arithmetic writes.
#pragma once

#include <cstddef>
#include <vector>

#include "computation/ledger.hpp"
#include "computation/plan_marks.hpp"
#include "graph/graph.hpp"

namespace tuvex {

class StorageTally {
 public:
  // Counts `node` (id `id`), just appended to the plan at the next position.
  // Each of its parents must have an entry in `ledger` or be planned before
  // it, with its plan position in `marks`.
  void add(const ComputationGraph& graph, NodeIndex id, const Node& node, const PlanMarks& marks,
           const Ledger& ledger);

  // Doubles needed by the new series of every node counted so far.
  std::size_t doubles() const { return total_; }

 private:
  std::vector<std::size_t> lengths_;  // by plan position
  std::size_t total_ = 0;
};

}  // namespace tuvex
