// How much storage the new series of a plan need, worked out before
// evaluating so that a computation can reserve it in one block.
//
// The lengths follow from the length rules alone, without any values: a
// binary operation is as long as its longer operand, PreviousValue as its
// main input, an unset solver variable 1. Constants share the graph's series
// and need none. A node that fails for sure (a failed parent, a wrong parent
// count) needs none; a division is counted in full although it may still fail
// on a zero divisor.
#pragma once

#include <cstddef>
#include <span>

#include "computation/ledger.hpp"
#include "computation/plan_marks.hpp"
#include "graph/graph.hpp"

namespace tuvex {

// Doubles needed by the new series of `order`, a plan made for `ledger` whose
// positions `marks` records. Every parent of a planned node must have an entry
// in `ledger` or be planned before it; allocates scratch for one length per
// planned node.
std::size_t storage_for_plan(const ComputationGraph& graph, std::span<const NodeIndex> order,
                             const PlanMarks& marks, const Ledger& ledger);

}  // namespace tuvex
