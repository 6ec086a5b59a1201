// The storage tally of a plan.
#include "computation/plan_storage.hpp"

#include <algorithm>
#include <limits>

namespace tuvex {

namespace {

// The length of a node that fails for sure.
constexpr std::size_t kFails = std::numeric_limits<std::size_t>::max();

// Mirrors ComputationEngine::evaluate_formula: a failed parent first, then
// the parent count, then the operation.
template <class LengthOf>
std::size_t formula_length(const Formula& formula, LengthOf&& length_of) {
  std::size_t operands[2] = {0, 0};
  for (std::size_t i = 0; i < formula.parents.size(); ++i) {
    const std::size_t length = length_of(formula.parents[i]);
    if (length == kFails) return kFails;
    if (i < 2) operands[i] = length;
  }
  if (formula.parents.size() != 2) return kFails;
  if (formula.op.kind == OperationKind::PreviousValue) return operands[0];
  return std::max(operands[0], operands[1]);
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
