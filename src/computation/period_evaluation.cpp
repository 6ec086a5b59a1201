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
    if (!formula)
      throw std::logic_error("period ledger: node " + std::to_string(id) + " is no formula");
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
  steps_.resize(buffers_.size());
  const auto operand = [&](NodeIndex parent) -> Operand {
    if (owns(parent)) return Operand{buffers_[slot(parent)].data(), length(parent)};
    const Series* series = as_series(*base_.find(parent));
    return series ? Operand{series->values().data(), series->size()} : Operand{nullptr, 0};
  };
  for (const NodeIndex id : formulas_) {
    const Formula& formula = *as_formula(*graph.node(id));
    Step& step = steps_[slot(id)];
    step.kind = formula.op.kind;
    step.lag = formula.op.lag;
    step.fails = failed_[slot(id)];
    step.out = buffers_[slot(id)].data();
    step.length = buffers_[slot(id)].size();
    if (!step.fails) {
      step.a = operand(formula.parents[0]);
      step.b = operand(formula.parents[1]);
    }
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

std::expected<void, NodeIndex> evaluate_at_period(const ComputationGraph&,
                                                  std::span<const NodeIndex> nodes, std::uint64_t t,
                                                  PeriodLedger& ledger, double* largest) {
  double seen = 0.0;
  const auto note = [&seen](double v) {
    const double a = std::abs(v);
    if (a > seen && a <= 1.7976931348623157e308) seen = a;
  };
  for (const NodeIndex id : nodes) {
    const PeriodLedger::Step& step = ledger.step(id);
    if (step.fails) return std::unexpected(id);
    if (t >= step.length) continue;
    double value;
    if (step.kind == OperationKind::PreviousValue) {
      value = t < step.lag ? step.b.in(t) : step.a.in(t - step.lag);
      if (largest) note(value);
    } else {
      const double x = step.a.in(t), y = step.b.in(t);
      switch (step.kind) {
        case OperationKind::Add: value = x + y; break;
        case OperationKind::Subtract: value = x - y; break;
        case OperationKind::Multiply: value = x * y; break;
        case OperationKind::Divide:
          if (y == 0.0) return std::unexpected(id);
          value = x / y;
          break;
        default: return std::unexpected(id);
      }
      if (largest) note(x), note(y), note(value);
    }
    step.out[t] = value;
  }
  if (largest) *largest = std::max(*largest, seen);
  return {};
}

}  // namespace tuvex
