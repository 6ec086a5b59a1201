#include "graph/constraint.hpp"

namespace tuvex {

namespace {

bool is_previous_value_of(const Node& node, NodeIndex main) {
  const Formula* formula = as_formula(node);
  return formula && formula->op.kind == OperationKind::PreviousValue &&
         !formula->parents.empty() && formula->parents.front() == main;
}

}  // namespace

std::expected<NodeIndex, ConstraintSide> add_equality_constraint(
    ComputationGraph& graph, std::vector<Constraint>& constraints, NodeIndex lhs, NodeIndex rhs,
    std::string name) {
  if (!graph.contains(lhs)) return std::unexpected(ConstraintSide::Lhs);
  if (!graph.contains(rhs)) return std::unexpected(ConstraintSide::Rhs);

  // The last step must not fail: make room with geometric growth.
  if (constraints.size() == constraints.capacity()) constraints.reserve(constraints.size() * 2 + 1);
  std::string residual_name = "residual_for_" + name;
  Constraint constraint{0, std::move(name)};

  const bool marks_recursion = is_previous_value_of(*graph.node(rhs), lhs);
  const auto residual = graph.add_formula({lhs, rhs}, Operation{OperationKind::Subtract},
                                          NodeMetadata{std::move(residual_name), {}, {}});
  constraint.residual = *residual;  // both parents exist, so this cannot fail

  // Nothing below can fail, so the graph never holds half a constraint.
  if (auto* variable = std::get_if<SolverVariable>(graph.node(lhs)); variable && marks_recursion) {
    variable->temporal_recursion = true;
  }
  constraints.push_back(std::move(constraint));
  return *residual;
}

}  // namespace tuvex
