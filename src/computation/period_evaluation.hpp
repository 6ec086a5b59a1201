// Evaluating chosen nodes one period at a time.
//
// The solver settles a model period by period: the rows of one period need
// the values of a few nodes in that period, with every earlier period
// already known. A PeriodLedger holds, for a fixed set of "owned" nodes, a
// writable buffer of each node's whole series; every other node is read
// from a base ledger that must hold it. evaluate_at_period computes owned
// nodes in one period from their parents' values through the kernels of
// the table of operations (graph/operations.hpp), the very functions the
// whole-series engine runs (the four arithmetic operations and the delay
// inline, by the same operators), so a node evaluated in every period in
// turn holds the very doubles the engine would compute.
//
// A period-by-period evaluation can only fail in a period: a division whose
// divisor is zero there, a power that is not finite there, a choice of a
// branch that fails, a parent whose base entry is an error, a formula with
// the wrong parent count. The whole-series engine fails such a node as a
// whole; callers that see a failure hand the problem back to it. A formula
// that reads a later period of an owned node (a next value) cannot be
// evaluated in period order at all, and fails in every period it is asked
// for, so that it is handed back too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "computation/ledger.hpp"
#include "graph/graph.hpp"
#include "graph/operations.hpp"

namespace tuvex {

class PeriodLedger {
 public:
  // Owned nodes are `leaves` (values set by the caller, each `leaf_length`
  // periods long, initially 0.0) and `formulas` (in an order where every
  // owned parent comes first). Each formula's length follows the engine's
  // rule (result_length) from its parents' lengths. Every parent that is not owned must have
  // an entry in `base`, which must outlive the ledger and stay unchanged.
  // Throws std::logic_error for a parent without an entry, std::bad_alloc
  // when memory runs out.
  PeriodLedger(const ComputationGraph& graph, const Ledger& base, std::span<const NodeIndex> leaves,
               std::uint64_t leaf_length, std::span<const NodeIndex> formulas);

  bool owns(NodeIndex id) const { return id < slot_of_.size() && slot_of_[id] >= 0; }
  // The owned node's buffer (its whole series, writable).
  std::span<double> values(NodeIndex id) { return buffers_[slot(id)]; }
  std::span<const double> values(NodeIndex id) const { return buffers_[slot(id)]; }
  std::uint64_t length(NodeIndex id) const { return lengths_[slot(id)]; }
  // What owns every buffer: a Series may share a buffer under it
  // (Series::sharing) and outlive the ledger.
  const std::shared_ptr<void>& storage() const { return storage_; }
  // True when the node fails in every period (a parent's base entry is an
  // error, or the formula cannot be evaluated at all).
  bool fails_everywhere(NodeIndex id) const { return failed_[slot(id)]; }

  // The value node `id` (owned or in the base) supplies in period t, by the
  // held-value rule; 0.0 for a base error (never read by a successful
  // evaluation).
  double value_in(NodeIndex id, std::uint64_t t) const;
  // The whole series node `id` (owned or in the base) supplies; empty for a
  // base error or a node without an entry.
  std::span<const double> series_of(NodeIndex id) const;

  // The owned formulas in their evaluation order.
  std::span<const NodeIndex> formulas() const { return formulas_; }

  // One owned formula as evaluate_at_period reads it: its row's kernel,
  // where its operands and its result live. Buffers never move once the
  // ledger is built, and the base is unchanged, so the spans stay valid for
  // its lifetime.
  struct Step {
    OperationKind kind = OperationKind::Add;
    Kernel evaluate = nullptr;
    std::uint8_t arity = 0;
    bool fails = false;
    // A next value of an owned node: its period t reads t + lag, which is
    // not known yet when period t is evaluated.
    bool reads_later = false;
    // A Select whose branch 1 or 2 fails everywhere (0: none). That branch's
    // operand is the other branch, as the engine has it, and a period that
    // chooses it fails.
    std::uint8_t failed_branch = 0;
    // Only the result is a magnitude worth noting: a delayed or advanced
    // series reads its operands in other periods.
    bool notes_operands = false;
    std::uint32_t lag = 0;
    double* out = nullptr;
    std::uint64_t length = 0;
    std::array<std::span<const double>, kMaxArity> inputs{};
  };
  const Step& step(NodeIndex id) const { return steps_[slot(id)]; }

 private:
  std::size_t slot(NodeIndex id) const { return static_cast<std::size_t>(slot_of_[id]); }
  void add_owned(NodeIndex id, std::uint64_t length, bool failed);
  void allocate_buffers();
  std::uint64_t length_of_any(NodeIndex id) const;
  bool fails_any(NodeIndex id) const;

  const ComputationGraph& graph_;
  const Ledger& base_;
  std::vector<std::int32_t> slot_of_;  // by node id; -1 for nodes not owned
  // Every buffer lives in one allocation, in slot order (leaves, then the
  // formulas in evaluation order): one allocation instead of one per node,
  // and a period's evaluation walks the values a series apart.
  std::shared_ptr<void> storage_;
  std::vector<std::span<double>> buffers_;
  std::vector<std::uint64_t> lengths_;
  std::vector<bool> failed_;
  std::vector<NodeIndex> formulas_;
  std::vector<Step> steps_;  // by slot; leaves have an empty step
};

// The owned formulas of `nodes` evaluated in period t, in the given order
// (parents first); nodes whose series ends before t are left alone. On the
// first node that fails in period t, returns its id; the nodes before it
// are written. `largest`, when given, receives the largest magnitude of the
// finite values written and of the operands read (the size of the amounts
// in the cone, which sets a finite difference's step).
std::expected<void, NodeIndex> evaluate_at_period(const ComputationGraph& graph,
                                                  std::span<const NodeIndex> nodes, std::uint64_t t,
                                                  PeriodLedger& ledger, double* largest = nullptr);

// A list of owned formulas prepared for evaluation in many periods: the
// arithmetic and delays of nearly every row read their operands through
// compact records made once, without a lookup by node; every other node
// (other operations, a choice with a failed branch, a node that fails or
// reads a later period) goes through evaluate_at_period. Writes the same
// doubles and fails at the same node as evaluate_at_period over the same
// list. Valid while the ledger lives.
class PeriodProgram {
 public:
  PeriodProgram() = default;
  PeriodProgram(const PeriodLedger& ledger, std::span<const NodeIndex> nodes);

  std::expected<void, NodeIndex> run(const ComputationGraph& graph, std::uint64_t t,
                                     PeriodLedger& ledger) const;
  std::size_t size() const { return ops_.size(); }

 private:
  enum class Code : std::uint8_t { Add, Subtract, Multiply, Divide, PreviousValue, Other };
  struct Op {
    Code code = Code::Other;
    std::uint32_t lag = 0;
    NodeIndex id = 0;
    double* out = nullptr;
    std::uint64_t length = 0;
    std::span<const double> a, b;
  };
  std::vector<Op> ops_;
};

// The same list prepared for many independent nodes of equal form (the
// cones of many same-shaped blocks of one period): the nodes are ordered by
// their depth in the list (a node after every parent of the list), and the
// arithmetic and delays of one depth run operation by operation across the
// nodes, in tight loops without a dispatch per node. Every node gets the
// very double PeriodProgram writes, since each reads only parents computed
// before it. On a failure it returns a node that fails in period t, not
// necessarily the first of the list, and which of the others are written is
// unspecified: callers evaluate the nodes again by another path then.
class GroupedPeriodProgram {
 public:
  GroupedPeriodProgram() = default;
  GroupedPeriodProgram(const ComputationGraph& graph, const PeriodLedger& ledger,
                       std::span<const NodeIndex> nodes);

  std::expected<void, NodeIndex> run(const ComputationGraph& graph, std::uint64_t t,
                                     PeriodLedger& ledger) const;
  std::size_t size() const { return operations_.size(); }

 private:
  enum class Code : std::uint8_t { Add, Subtract, Multiply, Divide, PreviousValue, Other };
  // One node: where its result goes, and each operand as a held-value read
  // (period t reads index min(t, last); an empty operand reads a 0.0).
  // Small, since a period's pass streams through every node's record.
  struct Operation {
    double* out = nullptr;
    const double* a = nullptr;
    const double* b = nullptr;
    std::uint32_t a_last = 0, b_last = 0;
  };
  // Operations [begin, end) share the code, the lag of a delay and the
  // length of the result.
  struct Run {
    Code code = Code::Other;
    std::uint32_t lag = 0;
    std::uint64_t length = 0;
    std::size_t begin = 0, end = 0;
  };
  std::vector<Operation> operations_;
  std::vector<NodeIndex> ids_;  // by operation
  std::vector<Run> runs_;
};

// The largest magnitude evaluate_at_period(nodes, t, ledger, &largest)
// reports, read off the values the ledger holds now: equal to it when
// nothing the nodes read changed since they were evaluated in period t.
double largest_at_period(std::span<const NodeIndex> nodes, std::uint64_t t,
                         const PeriodLedger& ledger);

// Every owned formula evaluated over its whole series, in order, by the
// kernels the engine runs over the same range: the buffers then hold the
// engine's values for the leaves as they are. False, with the buffers
// partly written, when a formula cannot be evaluated so in every period (a
// next value of an owned node, a failed branch of a choice, a failing
// parent) or a kernel fails; the engine would then hold an error for it.
bool evaluate_every_period(PeriodLedger& ledger);

}  // namespace tuvex
