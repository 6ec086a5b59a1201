// The computation engine: planning a computation, then evaluating its nodes into a ledger.
#include "computation/engine.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include "computation/plan_marks.hpp"
#include "computation/plan_storage.hpp"
#include "computation/result_block.hpp"
#include "graph/operation_kernels.hpp"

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

// Kept out of line so that the planning loop around it stays small enough
// to inline.
[[noreturn]] __attribute__((noinline)) void throw_unknown_node(NodeIndex id) {
  throw std::out_of_range("Node with id " + std::to_string(id) + " not found");
}

// One node of the current depth-first path and how far its parents are done.
struct PathFrame {
  NodeIndex id;
  const Node* node;
  std::span<const NodeIndex> parents;
  std::size_t next_parent = 0;
};

enum class Reach { Skip, Descend, Cycle };

// The interrupt check is asked after about this many result values (a
// step's own overhead counts as a few dozen), so that it costs a negligible
// share of the work whether the plan holds many short series or a few long
// ones.
constexpr std::size_t kWorkBetweenChecks = 1 << 14;
constexpr std::size_t kWorkPerStep = 32;

// The evaluation order, the marks that give each planned node's position in
// it (set up only once some node had to be planned), and the doubles its new
// series need.
struct Plan {
  std::vector<NodeIndex> order;
  std::optional<PlanMarks> marks;
  StorageTally storage;
};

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
std::expected<Plan, ComputationError> make_plan(const ComputationGraph& graph,
                                                std::span<const NodeIndex> targets,
                                                const Ledger& ledger) {
  Plan plan;
  std::vector<NodeIndex>& order = plan.order;
  std::optional<PlanMarks>& marks = plan.marks;
  std::vector<PathFrame> path;

  // For a node without a ledger entry (the callers check that first).
  auto reach = [&](NodeIndex id) {
    if (!graph.contains(id)) throw_unknown_node(id);
    if (!marks) marks.emplace(graph.node_count());
    switch (marks->get(id)) {
      case PlanMark::Planned: return Reach::Skip;
      case PlanMark::OnPath: return Reach::Cycle;
      case PlanMark::Unseen: break;
    }
    marks->set_on_path(id);
    const Node* node = graph.node(id);
    path.push_back(PathFrame{id, node, parents_of(*node)});
    return Reach::Descend;
  };

  // Targets given in id order (a recompute's) sit far apart in a large
  // graph: asking for a later target's record while this one is planned
  // overlaps their cache misses.
  constexpr std::size_t kPrefetchDistance = 8;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    if (k + kPrefetchDistance < targets.size()) {
      __builtin_prefetch(graph.node(targets[k + kPrefetchDistance]));
    }
    const NodeIndex target = targets[k];
    // Known nodes are skipped here: a recompute that asks for every node
    // finds nearly all of them known.
    if (ledger.find(target) != nullptr) continue;
    if (reach(target) == Reach::Cycle) return std::unexpected(CycleDetected{});
    while (!path.empty()) {
      PathFrame& top = path.back();
      if (top.next_parent < top.parents.size()) {
        const NodeIndex parent = top.parents[top.next_parent++];
        // Likewise parents that are known or already planned: in a full
        // compute every parent is one of those.
        if (ledger.find(parent) != nullptr || marks->get(parent) == PlanMark::Planned) continue;
        // `top` may dangle after reach() pushes; it is not used again here.
        if (reach(parent) == Reach::Cycle) return std::unexpected(CycleDetected{});
        continue;
      }
      marks->set_planned(top.id, static_cast<std::uint32_t>(order.size()));
      order.push_back(top.id);
      plan.storage.add(graph, top.id, *top.node, *marks, ledger);
      path.pop_back();
    }
  }
  return plan;
}

}  // namespace

std::expected<void, ComputationError> ComputationEngine::compute(std::span<const NodeIndex> targets,
                                                                 Ledger& ledger) const {
  auto computed = run(targets, ledger, nullptr);
  if (!computed) return std::unexpected(std::move(computed.error()));
  return {};
}

std::expected<ComputeOutcome, ComputationError> ComputationEngine::compute(
    std::span<const NodeIndex> targets, Ledger& ledger, const InterruptCheck& interrupt) const {
  return run(targets, ledger, interrupt ? &interrupt : nullptr);
}

std::expected<ComputeOutcome, ComputationError> ComputationEngine::run(
    std::span<const NodeIndex> targets, Ledger& ledger, const InterruptCheck* interrupt) const {
  auto plan = make_plan(graph_, targets, ledger);
  if (!plan) return std::unexpected(std::move(plan.error()));
  if (plan->order.empty()) return ComputeOutcome::Completed;

  // One block for every new series of this call (see result_block.hpp),
  // unless the ledger keeps track of as many blocks as it will: the series
  // then get storage of their own.
  const bool one_block = ledger.can_track_block();
  ResultBlock storage(one_block ? plan->storage.doubles() : 0);
  ledger.reserve_nodes(graph_.node_count());
  const std::span<const NodeIndex> order(plan->order);
  if (interrupt == nullptr) {
    for (const NodeIndex id : order) ledger.insert(id, evaluate(id, ledger, storage));
  } else if (!evaluate_interruptibly(order, ledger, storage, *interrupt)) {
    return ComputeOutcome::Interrupted;
  }
  if (one_block) {
    ledger.track_block(storage.reserved(), std::move(plan->order), storage.series_in_block());
  }
  return ComputeOutcome::Completed;
}

namespace {

// Evaluating targets one after another in a large graph that a full compute
// left out of the processor's caches is a chain of waits for memory: the
// node's record, then its parents' entries, then their values, then the
// room for its result. Asking for them a few targets ahead, each stage
// where the one before it has had time to arrive, overlaps those waits.
constexpr std::size_t kRecordsAhead = 8;
constexpr std::size_t kEntriesAhead = 4;
constexpr std::size_t kValuesAhead = 2;
// The first values of a parent asked for; past them the processor's own
// prefetcher follows the stream.
constexpr std::size_t kValuesPrefetched = 128;

void prefetch_ahead(const ComputationGraph& graph, const Ledger& ledger,
                    std::span<const NodeIndex> targets, std::size_t next) {
  if (next + kRecordsAhead < targets.size()) {
    // A record spans two cache lines, and which of its fields sit in the
    // second depends on where it starts.
    if (const Node* record = graph.node(targets[next + kRecordsAhead])) {
      __builtin_prefetch(record);
      __builtin_prefetch(reinterpret_cast<const char*>(record) + sizeof(Node) - 1);
    }
  }
  if (next + kEntriesAhead < targets.size()) {
    if (const Node* ahead = graph.node(targets[next + kEntriesAhead])) {
      for (const NodeIndex parent : parents_of(*ahead)) ledger.prefetch(parent);
    }
  }
  if (next + kValuesAhead < targets.size()) {
    if (const Node* ahead = graph.node(targets[next + kValuesAhead])) {
      for (const NodeIndex parent : parents_of(*ahead)) {
        const NodeResult* entry = ledger.find(parent);
        const Series* series = entry ? as_series(*entry) : nullptr;
        if (series == nullptr) continue;
        const std::span<const double> values = series->values();
        const std::size_t count = std::min(values.size(), kValuesPrefetched);
        for (std::size_t i = 0; i < count; i += 8) __builtin_prefetch(values.data() + i);
      }
    }
  }
}

// Every parent of the node has an entry.
bool parents_known(const Node& node, const Ledger& ledger) {
  for (const NodeIndex parent : parents_of(node)) {
    if (ledger.find(parent) == nullptr) return false;
  }
  return true;
}

}  // namespace

std::expected<ComputeOutcome, ComputationError> ComputationEngine::compute_in_order(
    std::span<const NodeIndex> targets, Ledger& ledger, const InterruptCheck& interrupt,
    std::size_t capacity) const {
  const bool one_block = ledger.can_track_block();
  ResultBlock storage(one_block ? capacity : 0);
  ledger.reserve_nodes(graph_.node_count());
  // The entries this call wrote, so that a stop or a failure further on
  // can remove them again.
  std::vector<NodeIndex> written;
  written.reserve(targets.size());
  auto undo = [&] { ledger.invalidate(written); };
  std::size_t work = 0;
  std::size_t next = 0;
  try {
    for (; next < targets.size(); ++next) {
      prefetch_ahead(graph_, ledger, targets, next);
      storage.prefetch_next();
      const NodeIndex id = targets[next];
      // Known targets are skipped, as planning skips them.
      if (ledger.find(id) != nullptr) continue;
      const Node* node = graph_.node(id);
      if (node == nullptr || !parents_known(*node, ledger)) break;
      NodeResult result = evaluate(id, ledger, storage);
      const Series* series = as_series(result);
      work += kWorkPerStep + (series ? series->size() : 0);
      ledger.insert(id, std::move(result));
      written.push_back(id);
      if (work >= kWorkBetweenChecks && interrupt) {
        work = 0;
        if (interrupt()) {
          undo();
          return ComputeOutcome::Interrupted;
        }
      }
    }
  } catch (...) {
    undo();
    throw;
  }
  const bool rest = next < targets.size();
  if (!rest) {
    if (one_block) {
      ledger.track_block(storage.reserved(), std::move(written), storage.series_in_block());
    }
    return ComputeOutcome::Completed;
  }
  if (one_block) ledger.track_block(storage.reserved(), written, storage.series_in_block());

  // The rest is planned; the entries written above are known to the plan.
  std::expected<ComputeOutcome, ComputationError> outcome;
  try {
    outcome = run(targets.subspan(next), ledger, interrupt ? &interrupt : nullptr);
  } catch (...) {
    undo();
    throw;
  }
  if (!outcome || *outcome == ComputeOutcome::Interrupted) undo();
  return outcome;
}

bool ComputationEngine::evaluate_interruptibly(std::span<const NodeIndex> order, Ledger& ledger,
                                               ResultBlock& storage,
                                               const InterruptCheck& interrupt) const {
  std::size_t work = 0;
  std::size_t written = 0;
  // Every planned node had no entry (planning skips known ones), so
  // removing the written prefix of the plan restores the ledger.
  auto undo = [&] { ledger.invalidate(order.first(written)); };
  try {
    for (const NodeIndex id : order) {
      NodeResult result = evaluate(id, ledger, storage);
      const Series* series = as_series(result);
      work += kWorkPerStep + (series ? series->size() : 0);
      ledger.insert(id, std::move(result));
      ++written;
      if (work >= kWorkBetweenChecks) {
        work = 0;
        if (interrupt()) {
          undo();
          return false;
        }
      }
    }
  } catch (...) {
    undo();
    throw;
  }
  return true;
}

std::expected<std::vector<NodeIndex>, ComputationError> ComputationEngine::plan(
    std::span<const NodeIndex> targets, const Ledger& ledger) const {
  auto plan = make_plan(graph_, targets, ledger);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return std::move(plan->order);
}

NodeResult ComputationEngine::evaluate(NodeIndex id, const Ledger& ledger,
                                       ResultBlock& storage) const {
  const Node& node = *graph_.node(id);
  if (const Formula* formula = as_formula(node)) {
    return evaluate_formula(id, *formula, ledger, storage);
  }
  if (is_solver_variable(node)) {
    // The solver pre-fills its variables' entries; this is the value of one
    // that nobody has set.
    return storage.build(1, [](double* out) { out[0] = 0.0; });
  }
  // Series are immutable, so the constants table's series is shared as is.
  const Series* stored = graph_.constant_series(id);
  return stored ? *stored : Series{};
}

NodeResult ComputationEngine::evaluate_formula(NodeIndex id, const Formula& formula,
                                               const Ledger& ledger, ResultBlock& storage) const {
  const OperationInfo& info = operation_info(formula.op.kind);
  // A Select reads every parent before it decides: a failed branch fails it
  // only in a period that chooses that branch.
  const bool selects = info.kind == OperationKind::Select && formula.parents.size() == 3;
  // The first failed parent decides, before the parent count is looked at.
  std::array<std::span<const double>, kMaxArity> inputs{};
  std::array<const ErrorPtr*, kMaxArity> failed_branch{};
  for (std::size_t i = 0; i < formula.parents.size(); ++i) {
    const NodeIndex parent = formula.parents[i];
    const NodeResult* entry = ledger.find(parent);
    if (entry == nullptr) {
      throw std::logic_error("internal error: parent " + node_index_text(parent) + " of " +
                             node_index_text(id) + " has no entry at evaluation");
    }
    if (const ErrorPtr* failure = std::get_if<ErrorPtr>(entry)) {
      if (selects && i > 0) {
        failed_branch[i] = failure;
        continue;
      }
      // The parent's error is shared, not copied: a long chain of failures
      // stays linear in size.
      return make_error(
          UpstreamError{id, formula.metadata.name, parent, name_of(graph_, parent), *failure});
    }
    if (i < kMaxArity) inputs[i] = as_series(*entry)->values();
  }

  if (formula.parents.size() != info.arity) {
    return make_error(ParentCountMismatch{id, formula.metadata.name, std::string(info.name),
                                          info.arity, formula.parents.size()});
  }
  if (selects && (failed_branch[1] || failed_branch[2])) {
    if (auto failure = select_failure(id, formula, inputs, failed_branch)) return *failure;
  }

  // StorageTally foresees the lengths of these results: keep the two in
  // step, or results fall back to allocations of their own.
  std::array<std::size_t, kMaxArity> lengths{};
  for (std::size_t i = 0; i < info.arity; ++i) lengths[i] = inputs[i].size();
  const std::size_t length = result_length(info.kind, std::span(lengths.data(), info.arity));
  const std::span<const std::span<const double>> operands(inputs.data(), info.arity);
  KernelStatus status = KernelStatus::Ok;
  std::optional<Series> result = storage.try_build(length, [&](double* out) {
    status = info.evaluate(operands, formula.op.lag, out, 0, length);
    return status == KernelStatus::Ok;
  });
  if (result) return std::move(*result);
  if (status == KernelStatus::DivisionByZero) {
    return make_error(DivisionByZero{id, formula.metadata.name});
  }
  return make_error(PowerDomainError{id, formula.metadata.name});
}

std::optional<NodeResult> ComputationEngine::select_failure(
    NodeIndex id, const Formula& formula, std::array<std::span<const double>, kMaxArity>& inputs,
    const std::array<const ErrorPtr*, kMaxArity>& failed_branch) const {
  // Periods up to the longest operand that could be read: the condition and
  // the branch that did not fail (a failed one has no length).
  const std::span<const double> condition = inputs[0];
  std::size_t end = condition.size();
  for (std::size_t i = 1; i < 3; ++i) {
    if (!failed_branch[i]) end = std::max(end, inputs[i].size());
  }
  auto fail = [&](std::size_t branch, std::size_t period) {
    const NodeIndex parent = formula.parents[branch];
    return make_error(SelectedBranchFailed{id, formula.metadata.name, parent,
                                           name_of(graph_, parent), period,
                                           *failed_branch[branch]});
  };
  if (failed_branch[1] && failed_branch[2]) {
    // Every period chooses one of them: the first period's choice is reported.
    const bool first_chooses_true = kernels::first_period_choosing(condition, true, 0, 1) == 0;
    return fail(first_chooses_true ? 1 : 2, 0);
  }
  const std::size_t failed = failed_branch[1] ? 1 : 2;
  const std::size_t period = kernels::first_period_choosing(condition, failed == 1, 0, end);
  if (period < end) return fail(failed, period);
  // Never chosen: the other branch stands in, since no period reads this one.
  inputs[failed] = inputs[3 - failed];
  return std::nullopt;
}

}  // namespace tuvex
