// Equality constraints between two nodes, stated by the model's author.
//
// Each constraint is a residual node (lhs - rhs) that the solver drives to
// zero in every period, together with the name the author gave it.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "graph/graph.hpp"

namespace tuvex {

struct Constraint {
  NodeIndex residual;
  std::string name;  // as given, without the "residual_for_" prefix
};

// Which argument named a node that does not exist.
enum class ConstraintSide { Lhs, Rhs };

// Adds the residual node "residual_for_{name}" = lhs - rhs with its two edges,
// appends the constraint, and marks lhs as solved via temporal recursion when
// lhs is a solver variable and rhs a PreviousValue formula whose first parent
// is lhs. Each id must name an existing node or the residual's own id (the
// node count before the call), as a formula's parents must; otherwise nothing
// changes.
std::expected<NodeIndex, ConstraintSide> add_equality_constraint(
    ComputationGraph& graph, std::vector<Constraint>& constraints, NodeIndex lhs, NodeIndex rhs,
    std::string name);

}  // namespace tuvex
