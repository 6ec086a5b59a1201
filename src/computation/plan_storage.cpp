#include "computation/plan_storage.hpp"

#include <algorithm>
#include <limits>
#include <vector>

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

std::size_t storage_for_plan(const ComputationGraph& graph, std::span<const NodeIndex> order,
                             const PlanMarks& marks, const Ledger& ledger) {
  std::vector<std::size_t> lengths(order.size());  // by plan position
  // Planned parents first: in a full compute every parent is one.
  auto length_of = [&](NodeIndex id) {
    if (marks.get(id) == PlanMark::Planned) return lengths[marks.position_of(id)];
    const Series* series = as_series(*ledger.find(id));
    return series ? series->size() : kFails;
  };

  std::size_t total = 0;
  for (std::size_t position = 0; position < order.size(); ++position) {
    const NodeIndex id = order[position];
    const Node& node = *graph.node(id);
    std::size_t& length = lengths[position];
    if (const Formula* formula = as_formula(node)) {
      length = formula_length(*formula, length_of);
      if (length != kFails) total += length;
    } else if (is_solver_variable(node)) {
      length = 1;
      total += 1;
    } else {
      const Series* stored = graph.constant_series(id);
      length = stored ? stored->size() : 0;
    }
  }
  return total;
}

}  // namespace tuvex
