// Owned node buffers and the one-period evaluation of formulas.
#include "computation/period_evaluation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "graph/operation_kernels.hpp"
#include "graph/series.hpp"

namespace tuvex {

namespace {

// Where one parent's values live: an owned buffer or the base's series (a
// base error has none).
std::span<const double> operand_of(const PeriodLedger& ledger, const Ledger& base,
                                   NodeIndex parent) {
  if (ledger.owns(parent)) return ledger.values(parent);
  const Series* series = as_series(*base.find(parent));
  return series ? series->values() : std::span<const double>{};
}

std::shared_ptr<void> zeroed_doubles(std::size_t count) {
  void* address = std::calloc(std::max<std::size_t>(count, 1), sizeof(double));
  if (!address) throw std::bad_alloc();
  return std::shared_ptr<void>(address, std::free);
}

}  // namespace

PeriodLedger::PeriodLedger(const ComputationGraph& graph, const Ledger& base,
                           std::span<const NodeIndex> leaves, std::uint64_t leaf_length,
                           std::span<const NodeIndex> formulas)
    : graph_(graph), base_(base), slot_of_(graph.node_count(), -1) {
  for (const NodeIndex id : leaves) add_owned(id, leaf_length, false);
  // Select's branch that fails everywhere, by formula, until the steps are made.
  std::vector<std::uint8_t> failed_branches;
  for (const NodeIndex id : formulas) {
    if (owns(id)) continue;
    const Formula* formula = as_formula(*graph.node(id));
    if (!formula)
      throw std::logic_error("period ledger: node " + std::to_string(id) + " is no formula");
    const OperationInfo& info = operation_info(formula->op.kind);
    const std::span<const NodeIndex> parents = formula->parents;
    bool failed = parents.size() != info.arity;
    std::uint8_t failed_branch = 0;
    if (!failed && info.kind == OperationKind::Select) {
      // The engine's rule: a failed branch fails the choice only in the
      // periods that choose it; both failed fail it everywhere.
      const bool first = fails_any(parents[1]), second = fails_any(parents[2]);
      failed = fails_any(parents[0]) || (first && second);
      failed_branch = first ? 1 : (second ? 2 : 0);
    } else {
      for (const NodeIndex parent : parents) failed = failed || fails_any(parent);
    }
    std::uint64_t length = 0;
    if (!failed) {
      std::array<std::size_t, kMaxArity> lengths{};
      for (std::size_t i = 0; i < info.arity; ++i) {
        // A failed branch is never read: the engine has the other in its place.
        const std::size_t read = failed_branch != 0 && i == failed_branch ? 3 - i : i;
        lengths[i] = length_of_any(parents[read]);
      }
      length = result_length(info.kind, std::span(lengths.data(), info.arity));
      // Dividing a non-empty series by an empty one fails in every period.
      if (info.kind == OperationKind::Divide && lengths[1] == 0 && lengths[0] != 0) failed = true;
    }
    add_owned(id, failed ? 0 : length, failed);
    formulas_.push_back(id);
    failed_branches.push_back(failed ? 0 : failed_branch);
  }
  allocate_buffers();
  steps_.resize(buffers_.size());
  for (std::size_t k = 0; k < formulas_.size(); ++k) {
    const NodeIndex id = formulas_[k];
    const Formula& formula = *as_formula(*graph.node(id));
    const OperationInfo& info = operation_info(formula.op.kind);
    Step& step = steps_[slot(id)];
    step.kind = info.kind;
    step.evaluate = info.evaluate;
    step.arity = info.arity;
    step.lag = formula.op.lag;
    step.fails = failed_[slot(id)];
    step.failed_branch = failed_branches[k];
    step.notes_operands = info.period_access == PeriodAccess::SamePeriod;
    step.out = buffers_[slot(id)].data();
    step.length = buffers_[slot(id)].size();
    if (step.fails) continue;
    for (std::size_t i = 0; i < info.arity; ++i) {
      const std::size_t read = step.failed_branch != 0 && i == step.failed_branch ? 3 - i : i;
      step.inputs[i] = operand_of(*this, base_, formula.parents[read]);
    }
    step.reads_later =
        info.period_access == PeriodAccess::Later && step.lag > 0 && owns(formula.parents[0]);
  }
}

void PeriodLedger::add_owned(NodeIndex id, std::uint64_t length, bool failed) {
  if (owns(id)) return;
  slot_of_[id] = static_cast<std::int32_t>(lengths_.size());
  lengths_.push_back(length);
  failed_.push_back(failed);
}

void PeriodLedger::allocate_buffers() {
  std::size_t total = 0;
  for (const std::uint64_t length : lengths_) total += static_cast<std::size_t>(length);
  storage_ = zeroed_doubles(total);
  double* next = static_cast<double*>(storage_.get());
  buffers_.reserve(lengths_.size());
  for (const std::uint64_t length : lengths_) {
    buffers_.emplace_back(next, static_cast<std::size_t>(length));
    next += length;
  }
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

std::span<const double> PeriodLedger::series_of(NodeIndex id) const {
  if (owns(id)) return values(id);
  const NodeResult* entry = base_.find(id);
  const Series* series = entry ? as_series(*entry) : nullptr;
  return series ? series->values() : std::span<const double>{};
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
  const std::size_t begin = static_cast<std::size_t>(t);
  for (const NodeIndex id : nodes) {
    const PeriodLedger::Step& step = ledger.step(id);
    if (step.fails || step.reads_later) return std::unexpected(id);
    if (t >= step.length) continue;
    if (step.failed_branch != 0 &&
        kernels::first_period_choosing(step.inputs[0], step.failed_branch == 1, begin, begin + 1) ==
            begin) {
      return std::unexpected(id);
    }
    const KernelInputs inputs(step.inputs.data(), step.arity);
    // The arithmetic and delays of nearly every row, inline: one period of
    // them costs less than the call of their kernels (which apply the same
    // IEEE operators and held-value rule), and the block path evaluates a
    // cone many times per period. Every other operation runs its kernel
    // over the one period.
    switch (step.kind) {
      case OperationKind::PreviousValue:
        step.out[t] =
            t < step.lag ? value_in_period(inputs[1], t) : value_in_period(inputs[0], t - step.lag);
        break;
      case OperationKind::Divide: {
        const double divisor = value_in_period(inputs[1], t);
        if (divisor == 0.0) return std::unexpected(id);
        step.out[t] = value_in_period(inputs[0], t) / divisor;
        break;
      }
      case OperationKind::Add:
        step.out[t] = value_in_period(inputs[0], t) + value_in_period(inputs[1], t);
        break;
      case OperationKind::Subtract:
        step.out[t] = value_in_period(inputs[0], t) - value_in_period(inputs[1], t);
        break;
      case OperationKind::Multiply:
        step.out[t] = value_in_period(inputs[0], t) * value_in_period(inputs[1], t);
        break;
      default:
        if (step.evaluate(inputs, step.lag, step.out, begin, begin + 1) != KernelStatus::Ok) {
          return std::unexpected(id);
        }
    }
    if (largest) {
      if (step.notes_operands) {
        for (const std::span<const double> input : inputs) note(value_in_period(input, t));
      }
      note(step.out[t]);
    }
  }
  if (largest) *largest = std::max(*largest, seen);
  return {};
}

PeriodProgram::PeriodProgram(const PeriodLedger& ledger, std::span<const NodeIndex> nodes) {
  ops_.reserve(nodes.size());
  for (const NodeIndex id : nodes) {
    const PeriodLedger::Step& step = ledger.step(id);
    Op op;
    op.id = id;
    op.lag = step.lag;
    op.out = step.out;
    op.length = step.length;
    const bool plain = !step.fails && !step.reads_later && step.failed_branch == 0;
    if (plain) {
      switch (step.kind) {
        case OperationKind::Add: op.code = Code::Add; break;
        case OperationKind::Subtract: op.code = Code::Subtract; break;
        case OperationKind::Multiply: op.code = Code::Multiply; break;
        case OperationKind::Divide: op.code = Code::Divide; break;
        case OperationKind::PreviousValue: op.code = Code::PreviousValue; break;
        default: op.code = Code::Other;
      }
    }
    if (op.code != Code::Other) op.a = step.inputs[0], op.b = step.inputs[1];
    ops_.push_back(op);
  }
}

std::expected<void, NodeIndex> PeriodProgram::run(const ComputationGraph& graph, std::uint64_t t,
                                                  PeriodLedger& ledger) const {
  for (const Op& op : ops_) {
    if (op.code == Code::Other) {
      const NodeIndex one[] = {op.id};
      if (auto evaluated = evaluate_at_period(graph, one, t, ledger); !evaluated) return evaluated;
      continue;
    }
    if (t >= op.length) continue;
    // The same operators on the same operands as evaluate_at_period.
    switch (op.code) {
      case Code::Add: op.out[t] = value_in_period(op.a, t) + value_in_period(op.b, t); break;
      case Code::Subtract: op.out[t] = value_in_period(op.a, t) - value_in_period(op.b, t); break;
      case Code::Multiply: op.out[t] = value_in_period(op.a, t) * value_in_period(op.b, t); break;
      case Code::Divide: {
        const double divisor = value_in_period(op.b, t);
        if (divisor == 0.0) return std::unexpected(op.id);
        op.out[t] = value_in_period(op.a, t) / divisor;
        break;
      }
      case Code::PreviousValue:
        op.out[t] = t < op.lag ? value_in_period(op.b, t) : value_in_period(op.a, t - op.lag);
        break;
      case Code::Other: break;
    }
  }
  return {};
}

namespace {

// value_in_period over an operand of the grouped program.
inline double held_at(const double* values, std::uint32_t last, std::uint64_t t) {
  return values[t < last ? t : last];
}

constexpr double kEmptyOperand = 0.0;

}  // namespace

GroupedPeriodProgram::GroupedPeriodProgram(const ComputationGraph& graph,
                                           const PeriodLedger& ledger,
                                           std::span<const NodeIndex> nodes) {
  struct Entry {
    std::uint32_t depth = 0;
    Code code = Code::Other;
    std::uint32_t lag = 0;
    std::uint64_t length = 0;
    std::size_t position = 0;
  };
  // An operand as the records hold it; false when its length does not fit.
  const auto operand = [](std::span<const double> series, const double*& values,
                          std::uint32_t& last) {
    if (series.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    values = series.empty() ? &kEmptyOperand : series.data();
    last = series.empty() ? 0 : static_cast<std::uint32_t>(series.size() - 1);
    return true;
  };
  std::unordered_map<NodeIndex, std::uint32_t> depth_of;
  depth_of.reserve(nodes.size());
  std::vector<Entry> entries;
  entries.reserve(nodes.size());
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const NodeIndex id = nodes[k];
    // Every parent counts, a delayed one too: the order then never depends
    // on which periods an operation reads.
    std::uint32_t depth = 0;
    for (const NodeIndex parent : as_formula(*graph.node(id))->parents) {
      const auto found = depth_of.find(parent);
      if (found != depth_of.end()) depth = std::max(depth, found->second + 1);
    }
    depth_of.emplace(id, depth);
    const PeriodLedger::Step& step = ledger.step(id);
    Entry entry{depth, Code::Other, 0, step.length, k};
    const double* values = nullptr;
    std::uint32_t last = 0;
    const bool fits =
        operand(step.inputs[0], values, last) && operand(step.inputs[1], values, last);
    if (fits && !step.fails && !step.reads_later && step.failed_branch == 0) {
      switch (step.kind) {
        case OperationKind::Add: entry.code = Code::Add; break;
        case OperationKind::Subtract: entry.code = Code::Subtract; break;
        case OperationKind::Multiply: entry.code = Code::Multiply; break;
        case OperationKind::Divide: entry.code = Code::Divide; break;
        case OperationKind::PreviousValue:
          entry.code = Code::PreviousValue, entry.lag = step.lag;
          break;
        default: break;
      }
    }
    if (entry.code == Code::Other) entry.length = 0;
    entries.push_back(entry);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    if (x.depth != y.depth) return x.depth < y.depth;
    if (x.code != y.code) return x.code < y.code;
    if (x.lag != y.lag) return x.lag < y.lag;
    return x.length > y.length;
  });
  operations_.reserve(entries.size());
  ids_.reserve(entries.size());
  for (const Entry& entry : entries) {
    const NodeIndex id = nodes[entry.position];
    const PeriodLedger::Step& step = ledger.step(id);
    Operation operation;
    operation.out = step.out;
    if (entry.code != Code::Other) {
      operand(step.inputs[0], operation.a, operation.a_last);
      operand(step.inputs[1], operation.b, operation.b_last);
    }
    const bool joins = !runs_.empty() && runs_.back().code == entry.code &&
                       runs_.back().lag == entry.lag && runs_.back().length == entry.length;
    if (!joins) {
      runs_.push_back(
          Run{entry.code, entry.lag, entry.length, operations_.size(), operations_.size()});
    }
    operations_.push_back(operation);
    ids_.push_back(id);
    runs_.back().end = operations_.size();
  }
}

std::expected<void, NodeIndex> GroupedPeriodProgram::run(const ComputationGraph& graph,
                                                         std::uint64_t t,
                                                         PeriodLedger& ledger) const {
  for (const Run& run : runs_) {
    if (run.code != Code::Other && t >= run.length) continue;
    const Operation* const first = operations_.data() + run.begin;
    const Operation* const last = operations_.data() + run.end;
    // The same operators on the same operands as evaluate_at_period.
    switch (run.code) {
      case Code::Add:
        for (const Operation* op = first; op != last; ++op) {
          op->out[t] = held_at(op->a, op->a_last, t) + held_at(op->b, op->b_last, t);
        }
        break;
      case Code::Subtract:
        for (const Operation* op = first; op != last; ++op) {
          op->out[t] = held_at(op->a, op->a_last, t) - held_at(op->b, op->b_last, t);
        }
        break;
      case Code::Multiply:
        for (const Operation* op = first; op != last; ++op) {
          op->out[t] = held_at(op->a, op->a_last, t) * held_at(op->b, op->b_last, t);
        }
        break;
      case Code::Divide:
        for (const Operation* op = first; op != last; ++op) {
          const double divisor = held_at(op->b, op->b_last, t);
          if (divisor == 0.0)
            return std::unexpected(ids_[static_cast<std::size_t>(op - first) + run.begin]);
          op->out[t] = held_at(op->a, op->a_last, t) / divisor;
        }
        break;
      case Code::PreviousValue:
        for (const Operation* op = first; op != last; ++op) {
          op->out[t] =
              t < run.lag ? held_at(op->b, op->b_last, t) : held_at(op->a, op->a_last, t - run.lag);
        }
        break;
      case Code::Other:
        for (std::size_t k = run.begin; k < run.end; ++k) {
          const NodeIndex one[] = {ids_[k]};
          if (auto evaluated = evaluate_at_period(graph, one, t, ledger); !evaluated) {
            return evaluated;
          }
        }
        break;
    }
  }
  return {};
}

double largest_at_period(std::span<const NodeIndex> nodes, std::uint64_t t,
                         const PeriodLedger& ledger) {
  double seen = 0.0;
  const auto note = [&seen](double v) {
    const double a = std::abs(v);
    if (a > seen && a <= 1.7976931348623157e308) seen = a;
  };
  for (const NodeIndex id : nodes) {
    const PeriodLedger::Step& step = ledger.step(id);
    if (step.fails || step.reads_later || t >= step.length) continue;
    if (step.notes_operands) {
      for (std::size_t i = 0; i < step.arity; ++i) note(value_in_period(step.inputs[i], t));
    }
    note(step.out[t]);
  }
  return seen;
}

bool evaluate_every_period(PeriodLedger& ledger) {
  for (const NodeIndex id : ledger.formulas()) {
    const PeriodLedger::Step& step = ledger.step(id);
    if (step.fails || step.reads_later || step.failed_branch != 0) return false;
    const KernelInputs inputs(step.inputs.data(), step.arity);
    if (step.evaluate(inputs, step.lag, step.out, 0, static_cast<std::size_t>(step.length)) !=
        KernelStatus::Ok) {
      return false;
    }
  }
  return true;
}

}  // namespace tuvex
