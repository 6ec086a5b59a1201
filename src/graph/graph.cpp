// The computation graph: adding and updating nodes, ordering and reachability.
#include "graph/graph.hpp"

#include <algorithm>

#include "graph/bit_set.hpp"
#include "graph/growth.hpp"

namespace tuvex {

const Series& ComputationGraph::no_values() {
  static const Series empty;
  return empty;
}

ComputationGraph::ComputationGraph(const ComputationGraph& other)
    : slots_(other.slots_),
      edges_(other.edges_),
      edge_kinds_(other.edge_kinds_),
      constant_positions_(other.constant_positions_),
      constants_(other.constants_),
      structure_revision_(other.structure_revision_),
      values_revision_(other.values_revision_),
      updated_at_(other.updated_at_),
      derived_(other.derived_data()) {}

ComputationGraph& ComputationGraph::operator=(const ComputationGraph& other) {
  if (this == &other) return *this;
  ComputationGraph copy(other);
  *this = std::move(copy);
  return *this;
}

ComputationGraph::ComputationGraph(ComputationGraph&& other) noexcept
    : slots_(std::move(other.slots_)),
      edges_(std::move(other.edges_)),
      edge_kinds_(std::move(other.edge_kinds_)),
      constant_positions_(std::move(other.constant_positions_)),
      constants_(std::move(other.constants_)),
      structure_revision_(other.structure_revision_),
      values_revision_(other.values_revision_),
      updated_at_(std::move(other.updated_at_)),
      derived_(std::move(other.derived_)) {
  // The emptied graph's structure is not the one its data was derived from.
  ++other.structure_revision_;
}

ComputationGraph& ComputationGraph::operator=(ComputationGraph&& other) noexcept {
  if (this == &other) return *this;
  slots_ = std::move(other.slots_);
  edges_ = std::move(other.edges_);
  edge_kinds_ = std::move(other.edge_kinds_);
  constant_positions_ = std::move(other.constant_positions_);
  constants_ = std::move(other.constants_);
  // Past both revisions: data kept for this graph's old structure must not
  // pass for the new one's, nor the other way round.
  structure_revision_ = std::max(structure_revision_, other.structure_revision_) + 1;
  values_revision_ = other.values_revision_;
  updated_at_ = std::move(other.updated_at_);
  {
    std::scoped_lock lock(derived_mutex_, other.derived_mutex_);
    derived_ = std::move(other.derived_);
  }
  ++other.structure_revision_;
  return *this;
}

std::shared_ptr<const StructureDerivedData> ComputationGraph::derived_data() const {
  std::lock_guard lock(derived_mutex_);
  return derived_;
}

void ComputationGraph::keep_derived_data(std::shared_ptr<const StructureDerivedData> data) const {
  std::lock_guard lock(derived_mutex_);
  derived_ = std::move(data);
}

NodeIndex ComputationGraph::add_node(Node node) {
  // Room in both tables first, so that a failed allocation changes neither.
  make_room(slots_, 1);
  make_room(constant_positions_, 1);
  slots_.push_back(Slot{std::move(node)});
  constant_positions_.push_back(kNoIndex);
  ++structure_revision_;
  return static_cast<NodeIndex>(slots_.size() - 1);
}

void ComputationGraph::add_edge(NodeIndex source, NodeIndex target, EdgeKind kind) {
  // Room in both tables first, so that a failed allocation changes neither.
  make_room(edges_, 1);
  make_room(edge_kinds_, 1);
  const auto edge = static_cast<std::uint32_t>(edges_.size());
  edges_.push_back(
      Edge{source, target, slots_[source].first_outgoing, slots_[target].first_incoming});
  edge_kinds_.push_back(kind);
  slots_[source].first_outgoing = edge;
  slots_[target].first_incoming = edge;
  ++structure_revision_;
}

NodeIndex ComputationGraph::add_constant(NodeMetadata metadata, Series values) {
  make_room(constants_, 1);  // before the node, so that a failure adds nothing
  const NodeIndex id = add_node(Constant{std::move(metadata)});
  constant_positions_[id] = static_cast<std::uint32_t>(constants_.size());
  constants_.push_back(std::move(values));
  return id;
}

NodeIndex ComputationGraph::add_solver_variable(NodeMetadata metadata) {
  return add_node(SolverVariable{std::move(metadata), false});
}

std::expected<NodeIndex, UnknownParent> ComputationGraph::add_formula(
    std::vector<NodeIndex> parents, Operation op, NodeMetadata metadata) {
  const std::size_t own_id = slots_.size();
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (parents[i] > own_id) return std::unexpected(UnknownParent{i});
  }
  make_room(slots_, 1);
  make_room(edges_, parents.size());
  make_room(edge_kinds_, parents.size());

  const bool is_previous = op.kind == OperationKind::PreviousValue;
  const NodeIndex id = add_node(Formula{ParentList(parents), std::move(metadata), op});
  for (std::size_t i = 0; i < parents.size(); ++i) {
    EdgeKind kind = EdgeKind::Input;
    if (is_previous && i == 0) kind = EdgeKind::PreviousMain;
    if (is_previous && i == 1) kind = EdgeKind::PreviousDefault;
    add_edge(parents[i], id, kind);
  }
  return id;
}

std::expected<void, std::string> ComputationGraph::update_constant(NodeIndex id, Series values) {
  if (constant_series(id) == nullptr) {
    return std::unexpected("Node with id " + std::to_string(id) +
                           " is not a constant node or does not exist.");
  }
  if (updated_at_.size() <= id) updated_at_.resize(id + 1, 0);  // before anything changes
  // Lengths decide a solve's periods and the periods each row reads.
  if (constant_series(id)->size() != values.size()) ++structure_revision_;
  updated_at_[id] = ++values_revision_;
  std::uint32_t& position = constant_positions_[id];
  if (position == kNoIndex) {
    make_room(constants_, 1);
    position = static_cast<std::uint32_t>(constants_.size());
    constants_.push_back(std::move(values));
  } else {
    constants_[position] = std::move(values);
  }
  return {};
}

std::expected<std::vector<NodeIndex>, CycleError> ComputationGraph::topological_order() const {
  const std::size_t count = slots_.size();
  BitSet discovered(count);
  BitSet finished(count);
  std::vector<NodeIndex> stack;
  std::vector<NodeIndex> order;
  order.reserve(count);

  // Depth-first post-order over outgoing edges; roots in ascending id order.
  for (NodeIndex root = 0; root < count; ++root) {
    if (discovered.contains(root)) continue;
    stack.push_back(root);
    while (!stack.empty()) {
      const NodeIndex x = stack.back();
      if (!discovered.contains(x)) {
        discovered.insert(x);
        bool self_edge = false;
        for_each_child(x, [&](NodeIndex s) {
          if (s == x) self_edge = true;
          if (!self_edge && !discovered.contains(s)) stack.push_back(s);
        });
        if (self_edge) return std::unexpected(CycleError{x});
      } else {
        stack.pop_back();
        if (!finished.contains(x)) {
          finished.insert(x);
          order.push_back(x);
        }
      }
    }
  }
  std::reverse(order.begin(), order.end());

  // Verification: in a true topological order every node's ancestors are
  // already marked when its turn comes; an unmarked one means a longer cycle.
  discovered.clear();
  for (const NodeIndex start : order) {
    stack.assign(1, start);
    bool first = true;
    while (true) {
      while (!stack.empty() && discovered.contains(stack.back())) stack.pop_back();
      if (stack.empty()) break;
      const NodeIndex y = stack.back();
      stack.pop_back();
      discovered.insert(y);
      for_each_parent_edge(y, [&](NodeIndex source) {
        if (!discovered.contains(source)) stack.push_back(source);
      });
      if (!first) return std::unexpected(CycleError{y});
      first = false;
    }
  }
  return order;
}

template <bool kFollowParents, bool kInIdOrder>
std::vector<NodeIndex> ComputationGraph::reachable_from(std::span<const NodeIndex> starts) const {
  // One reached-set for all starts: the union is the same as separate walks,
  // and every node is expanded at most once.
  BitSet reached(slots_.size());
  std::vector<NodeIndex> result;
  auto first_edge = [&](NodeIndex x) {
    return kFollowParents ? slots_[x].first_incoming : slots_[x].first_outgoing;
  };
  // How far ahead in the queue a node's first edge is asked for: by then
  // its slot, asked for when it was queued, has had time to arrive.
  constexpr std::size_t kEdgeLookahead = 4;
  for (const NodeIndex start : starts) {
    if (reached.contains(start)) continue;
    reached.insert(start);
    std::size_t front = result.size();
    result.push_back(start);
    // `result` doubles as the breadth-first queue.
    while (front < result.size()) {
      if (front + kEdgeLookahead < result.size()) {
        const std::uint32_t ahead = first_edge(result[front + kEdgeLookahead]);
        if (ahead != kNoIndex) __builtin_prefetch(&edges_[ahead]);
      }
      const NodeIndex x = result[front++];
      auto reach = [&](NodeIndex next) {
        if (!reached.contains(next)) {
          reached.insert(next);
          result.push_back(next);
          // Expanded only after the nodes queued before it: its slot, and so
          // the head of its edge list, can be on the way from memory by then
          // (a walk over a large graph is a chain of cache misses otherwise).
          __builtin_prefetch(&slots_[next].first_outgoing);
        }
      };
      if constexpr (kFollowParents) {
        for_each_parent_edge(x, reach);
      } else {
        for_each_child(x, reach);
      }
    }
  }
  if constexpr (kInIdOrder) {
    // The set's bits are the ids in order, which costs less than sorting.
    std::size_t next = 0;
    reached.for_each([&](std::size_t id) { result[next++] = static_cast<NodeIndex>(id); });
  }
  return result;
}

std::vector<NodeIndex> ComputationGraph::upstream_from(std::span<const NodeIndex> starts) const {
  return reachable_from<true>(starts);
}

std::vector<NodeIndex> ComputationGraph::downstream_from(std::span<const NodeIndex> starts) const {
  return reachable_from<false>(starts);
}

std::vector<NodeIndex> ComputationGraph::downstream_in_id_order(
    std::span<const NodeIndex> starts) const {
  return reachable_from<false, true>(starts);
}

}  // namespace tuvex
