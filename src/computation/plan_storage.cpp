// The storage tally of a plan.
#include "computation/plan_storage.hpp"

#include <array>
#include <limits>

#include "graph/operations.hpp"

namespace tuvex {

namespace {

// The length of a node that fails for sure.
constexpr std::size_t kFails = std::numeric_limits<std::size_t>::max();

// Mirrors ComputationEngine::evaluate_formula: a failed parent first (for a
// Select's branch, only when the other branch failed too: the other one
// stands in for it), then the parent count, then the length rule.
template <class LengthOf>
std::size_t formula_length(const Formula& formula, LengthOf&& length_of) {
  const OperationInfo& info = operation_info(formula.op.kind);
  const bool selects = info.kind == OperationKind::Select && formula.parents.size() == 3;
  std::array<std::size_t, kMaxArity> operands{};
  for (std::size_t i = 0; i < formula.parents.size(); ++i) {
    const std::size_t length = length_of(formula.parents[i]);
    if (length == kFails && !(selects && i > 0)) return kFails;
    if (i < kMaxArity) operands[i] = length;
  }
  if (formula.parents.size() != info.arity) return kFails;
  if (selects) {
    if (operands[1] == kFails && operands[2] == kFails) return kFails;
    if (operands[1] == kFails) operands[1] = operands[2];
    if (operands[2] == kFails) operands[2] = operands[1];
  }
  return result_length(info.kind, std::span(operands.data(), info.arity));
}

}  // namespace

void StorageTally::add(const ComputationGraph& graph, NodeIndex id, const Node& node,
                       const PlanMarks& marks, const Ledger& ledger) {
  // Planned parents first: in a full compute every parent is one.
  auto length_of = [&](NodeIndex parent) {
    if (marks.get(parent) == PlanMark::Planned) return lengths_[marks.position_of(parent)];
    const Series* series = as_series(*ledger.find(parent));
    return series ? series->size() : kFails;
  };

  std::size_t length = 0;
  if (const Formula* formula = as_formula(node)) {
    length = formula_length(*formula, length_of);
    if (length != kFails) total_ += length;
  } else if (is_solver_variable(node)) {
    length = 1;
    total_ += 1;
  } else {
    const Series* stored = graph.constant_series(id);
    length = stored ? stored->size() : 0;
  }
  lengths_.push_back(length);
}

}  // namespace tuvex
