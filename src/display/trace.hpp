// The audit trace: a text report explaining how one node's value was obtained.
//
// The report shows the node, its value and its formula, then every input as
// an indented tree; each node is written in full once and any later path to
// it ends in a back-reference to the level where it was first written. Solver
// variables add the constraints that determined them and, once per report,
// the optimiser's convergence history held by the ledger.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "computation/ledger.hpp"
#include "graph/constraint.hpp"
#include "graph/graph.hpp"

namespace tuvex {

// The report for `node_id`, every line ending in a line feed. Only reads the
// graph, the ledger and `constraints` (the graph's constraints in
// registration order). A `node_id` that names no node gives the one-line
// report "Error: Could not find target node with ID NodeIndex(n).".
// Missing or failed values never fail the report; they are written as such.
// The tree is walked with an explicit stack, so any depth of graph is fine.
// Throws std::bad_alloc if the report does not fit in memory.
std::string format_trace(const ComputationGraph& graph, const Ledger& ledger, NodeIndex node_id,
                         std::span<const Constraint> constraints);

// The same, asking `interrupt` every thousand lines or so whether to stop: a
// report of a large model takes long. Nothing when it asked to stop.
std::optional<std::string> format_trace(const ComputationGraph& graph, const Ledger& ledger,
                                        NodeIndex node_id, std::span<const Constraint> constraints,
                                        const std::function<bool()>& interrupt);

}  // namespace tuvex
