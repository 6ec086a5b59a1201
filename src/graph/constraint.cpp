// Adding an equality constraint: the checks and the residual node it creates.
#include "graph/constraint.hpp"

#include "graph/growth.hpp"

namespace tuvex {

namespace {

bool is_previous_value_of(const Node& node, NodeIndex main) {
  const Formula* formula = as_formula(node);
  return formula && formula->op.kind == OperationKind::PreviousValue && !formula->parents.empty() &&
         formula->parents.front() == main;
}

// The rule of the formula builders: an existing node, or the residual's own
// id, which gives it an edge to itself that the sort reports as a cycle.
bool names_node_or_residual(const ComputationGraph& graph, NodeIndex id) {
  return graph.contains(id) || id == graph.node_count();
}

}  // namespace

std::expected<NodeIndex, ConstraintSide> add_equality_constraint(
    ComputationGraph& graph, std::vector<Constraint>& constraints, NodeIndex lhs, NodeIndex rhs,
    std::string name) {
  if (!names_node_or_residual(graph, lhs)) return std::unexpected(ConstraintSide::Lhs);
  if (!names_node_or_residual(graph, rhs)) return std::unexpected(ConstraintSide::Rhs);

  // The last step must not fail: make room first.
  make_room(constraints, 1);
  std::string residual_name = "residual_for_" + name;
  Constraint constraint{0, std::move(name)};

  // The residual itself is a subtraction, never a PreviousValue.
  const Node* rhs_node = graph.node(rhs);
  const bool marks_recursion = rhs_node && is_previous_value_of(*rhs_node, lhs);
  const auto residual = graph.add_formula({lhs, rhs}, Operation{OperationKind::Subtract},
                                          NodeMetadata{std::move(residual_name), {}, {}});
  constraint.residual = *residual;  // both parents were checked, so this cannot fail

  // Nothing below can fail, so the graph never holds half a constraint.
  if (auto* variable = std::get_if<SolverVariable>(graph.node(lhs)); variable && marks_recursion) {
    variable->temporal_recursion = true;
  }
  constraints.push_back(std::move(constraint));
  return *residual;
}

}  // namespace tuvex
