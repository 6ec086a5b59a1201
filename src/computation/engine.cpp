#include "computation/engine.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "computation/plan_marks.hpp"
#include "computation/series_arithmetic.hpp"

namespace tuvex {

namespace {

std::span<const NodeIndex> parents_of(const Node& node) {
  const Formula* formula = as_formula(node);
  return formula ? std::span<const NodeIndex>(formula->parents) : std::span<const NodeIndex>{};
}

// The node's current name; empty for an id the graph does not hold (possible
// only for a parent id that a foreign ledger happens to have an entry for).
std::string name_of(const ComputationGraph& graph, NodeIndex id) {
  const Node* node = graph.node(id);
  return node ? metadata_of(*node).name : std::string{};
}

// One node of the current depth-first path and how far its parents are done.
struct PathFrame {
  NodeIndex node;
  std::span<const NodeIndex> parents;
  std::size_t next_parent = 0;
};

enum class Reach { Skip, Descend, Cycle };

}  // namespace

std::expected<void, ComputationError> ComputationEngine::compute(
    std::span<const NodeIndex> targets, Ledger& ledger) const {
  auto order = plan(targets, ledger);
  if (!order) return std::unexpected(std::move(order.error()));
  if (order->empty()) return {};

  ledger.reserve_nodes(graph_.node_count());
  for (const NodeIndex id : *order) ledger.insert(id, evaluate(id, ledger));
  return {};
}

// The order is exactly what this recursive walk yields, run for each target
// in turn with shared `visiting`, `visited` and order:
//
//   walk(node):
//     if node in visited: return ok
//     if ledger has node: return ok        (parents not walked, not visited)
//     if node in visiting: return cycle
//     visiting += node
//     for parent in parents (formulas only, list order): walk(parent), stop on error
//     visiting -= node; visited += node; append node to the order
//
// It runs on an explicit stack because chains of a million nodes are normal
// models. The ledger is checked before the marks: a visited node never has an
// entry (nothing is written while planning), so the answer is the same, and a
// call whose targets are all known never sets up any marks.
std::expected<std::vector<NodeIndex>, ComputationError> ComputationEngine::plan(
    std::span<const NodeIndex> targets, const Ledger& ledger) const {
  std::vector<NodeIndex> order;
  std::vector<PathFrame> path;
  std::optional<PlanMarks> marks;

  auto reach = [&](NodeIndex id) {
    if (ledger.find(id) != nullptr) return Reach::Skip;
    if (!graph_.contains(id)) {
      throw std::out_of_range("Node with id " + std::to_string(id) + " not found");
    }
    if (!marks) marks.emplace(graph_.node_count());
    switch (marks->get(id)) {
      case PlanMark::Planned: return Reach::Skip;
      case PlanMark::OnPath: return Reach::Cycle;
      case PlanMark::Unseen: break;
    }
    marks->set(id, PlanMark::OnPath);
    path.push_back(PathFrame{id, parents_of(*graph_.node(id))});
    return Reach::Descend;
  };

  for (const NodeIndex target : targets) {
    if (reach(target) == Reach::Cycle) return std::unexpected(CycleDetected{});
    while (!path.empty()) {
      PathFrame& top = path.back();
      if (top.next_parent < top.parents.size()) {
        // `top` may dangle after reach() pushes; it is not used again here.
        if (reach(top.parents[top.next_parent++]) == Reach::Cycle) {
          return std::unexpected(CycleDetected{});
        }
        continue;
      }
      marks->set(top.node, PlanMark::Planned);
      order.push_back(top.node);
      path.pop_back();
    }
  }
  return order;
}

NodeResult ComputationEngine::evaluate(NodeIndex id, const Ledger& ledger) const {
  const Node& node = *graph_.node(id);
  if (const Formula* formula = as_formula(node)) return evaluate_formula(id, *formula, ledger);
  if (is_solver_variable(node)) {
    // The solver pre-fills its variables' entries; this is the value of one
    // that nobody has set.
    return Series::build(1, [](double* out) { out[0] = 0.0; });
  }
  // Series are immutable, so the constants table's series is shared as is.
  const Series* stored = graph_.constant_series(id);
  return stored ? *stored : Series{};
}

NodeResult ComputationEngine::evaluate_formula(NodeIndex id, const Formula& formula,
                                               const Ledger& ledger) const {
  // The first failed parent decides, before the parent count is looked at.
  const Series* operands[2] = {nullptr, nullptr};
  for (std::size_t i = 0; i < formula.parents.size(); ++i) {
    const NodeIndex parent = formula.parents[i];
    const NodeResult* entry = ledger.find(parent);
    if (entry == nullptr) {
      throw std::logic_error("internal error: parent " + node_index_text(parent) + " of " +
                             node_index_text(id) + " has no entry at evaluation");
    }
    if (const ErrorPtr* failure = std::get_if<ErrorPtr>(entry)) {
      // The parent's error is shared, not copied: a long chain of failures
      // stays linear in size.
      return make_error(UpstreamError{id, formula.metadata.name, parent,
                                      name_of(graph_, parent), *failure});
    }
    if (i < 2) operands[i] = as_series(*entry);
  }

  const OperationKind kind = formula.op.kind;
  if (formula.parents.size() != 2) {
    return make_error(ParentCountMismatch{id, formula.metadata.name,
                                          std::string(operation_name(kind)), 2,
                                          formula.parents.size()});
  }

  const Series& first = *operands[0];
  const Series& second = *operands[1];
  switch (kind) {
    case OperationKind::Add:
    case OperationKind::Subtract:
    case OperationKind::Multiply:
      return combine(kind, first, second);
    case OperationKind::Divide: {
      std::optional<Series> quotient = divide(first, second);
      if (!quotient) return make_error(DivisionByZero{id, formula.metadata.name});
      return std::move(*quotient);
    }
    case OperationKind::PreviousValue:
      // The main input is the first parent and the default the second; the
      // operation's own default_node only duplicates the latter.
      return previous_value(first, second, formula.op.lag);
  }
  throw std::logic_error("internal error: unknown operation at " + node_index_text(id));
}

}  // namespace tuvex
