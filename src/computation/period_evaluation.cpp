// Owned node buffers and the one-period evaluation of formulas.
#include "computation/period_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tuvex {

PeriodLedger::PeriodLedger(const ComputationGraph& graph, const Ledger& base,
                           std::span<const NodeIndex> leaves, std::uint64_t leaf_length,
                           std::span<const NodeIndex> formulas)
    : graph_(graph), base_(base), slot_of_(graph.node_count(), -1) {
  for (const NodeIndex id : leaves) add_owned(id, leaf_length, false);
  for (const NodeIndex id : formulas) {
    if (owns(id)) continue;
    const Formula* formula = as_formula(*graph.node(id));
    if (!formula) throw std::logic_error("period ledger: node " + std::to_string(id) + " is no formula");
    bool failed = formula->parents.size() != 2;
    for (const NodeIndex parent : formula->parents) failed = failed || fails_any(parent);
    std::uint64_t length = 0;
    if (!failed) {
      const NodeIndex a = formula->parents[0], b = formula->parents[1];
      const std::uint64_t la = length_of_any(a), lb = length_of_any(b);
      // The engine's length rule: a delayed series is as long as its main
      // input, any other result as long as the longer operand.
      length = formula->op.kind == OperationKind::PreviousValue ? la : std::max(la, lb);
      // Dividing a non-empty series by an empty one fails in every period.
      if (formula->op.kind == OperationKind::Divide && lb == 0 && la != 0) failed = true;
    }
    add_owned(id, failed ? 0 : length, failed);
    formulas_.push_back(id);
  }
}

void PeriodLedger::add_owned(NodeIndex id, std::uint64_t length, bool failed) {
  if (owns(id)) return;
  slot_of_[id] = static_cast<std::int32_t>(buffers_.size());
  buffers_.emplace_back(length, 0.0);
  failed_.push_back(failed);
}

std::uint64_t PeriodLedger::length_of_any(NodeIndex id) const {
  if (owns(id)) return length(id);
  const NodeResult* entry = base_.find(id);
  if (!entry) throw std::logic_error("period ledger: node " + std::to_string(id) + " has no entry");
  const Series* series = as_series(*entry);
  return series ? series->size() : 0;
}

bool PeriodLedger::fails_any(NodeIndex id) const {
  if (owns(id)) return fails_everywhere(id);
  const NodeResult* entry = base_.find(id);
  if (!entry) throw std::logic_error("period ledger: node " + std::to_string(id) + " has no entry");
  return as_error(*entry) != nullptr;
}

double PeriodLedger::value_in(NodeIndex id, std::uint64_t t) const {
  if (owns(id)) return value_in_period(values(id), t);
  const NodeResult* entry = base_.find(id);
  const Series* series = entry ? as_series(*entry) : nullptr;
  return series ? value_in_period(series->values(), t) : 0.0;
}

std::expected<void, NodeIndex> evaluate_at_period(const ComputationGraph& graph,
                                                  std::span<const NodeIndex> nodes,
                                                  std::uint64_t t, PeriodLedger& ledger,
                                                  double* largest) {
  double seen = 0.0;
  const auto note = [&seen](double v) {
    const double a = std::abs(v);
    if (a > seen && a <= 1.7976931348623157e308) seen = a;
  };
  for (const NodeIndex id : nodes) {
    if (ledger.fails_everywhere(id)) return std::unexpected(id);
    std::span<double> out = ledger.values(id);
    if (t >= out.size()) continue;
    const Formula& formula = *as_formula(*graph.node(id));
    const NodeIndex a = formula.parents[0], b = formula.parents[1];
    double value;
    if (formula.op.kind == OperationKind::PreviousValue) {
      const std::uint32_t lag = formula.op.lag;
      value = t < lag ? ledger.value_in(b, t) : ledger.value_in(a, t - lag);
      note(value);
    } else {
      const double x = ledger.value_in(a, t), y = ledger.value_in(b, t);
      note(x);
      note(y);
      switch (formula.op.kind) {
        case OperationKind::Add: value = x + y; break;
        case OperationKind::Subtract: value = x - y; break;
        case OperationKind::Multiply: value = x * y; break;
        case OperationKind::Divide:
          if (y == 0.0) return std::unexpected(id);
          value = x / y;
          break;
        default: return std::unexpected(id);
      }
      note(value);
    }
    out[t] = value;
  }
  if (largest) *largest = std::max(*largest, seen);
  return {};
}

}  // namespace tuvex
