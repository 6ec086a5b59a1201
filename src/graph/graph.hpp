// The computation graph: nodes, the edges from each formula's parents to the
// formula, and the series of every constant.
//
// Constants' series sit in a vector of their own, found through a table of
// positions by node id: evaluation reads one per constant, and a hash lookup
// there cost a cache miss each, a large share of a constant-heavy compute,
// while a series slot for every node cost each formula as much memory as
// its own record's name.
//
// The tables that grow with the model are mapped (graph/mapped_table.hpp).
//
// Edges live in one table; every node slot holds the heads of its outgoing
// and incoming lists, and a new edge goes to the front of both. Walking a
// list therefore meets the most recently added edge first, which fixes the
// order the topological sort produces. Nodes and edges are never removed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "graph/mapped_table.hpp"
#include "graph/node.hpp"
#include "graph/series.hpp"

namespace tuvex {

// The sort found a cycle through `node`. Each caller words its own message.
struct CycleError {
  NodeIndex node;
};

// A formula named a parent that is neither an existing node nor the new
// node's own id. `position` indexes the offending entry of the parents list.
struct UnknownParent {
  std::size_t position;
};

// What a caller derived from the graph's structure alone (a solve's
// decomposition and schedule, say), kept with the graph so that the next
// caller need not derive it again. The graph only holds it; whoever reads it
// back checks that it was derived at the current structure revision.
struct StructureDerivedData {
  virtual ~StructureDerivedData() = default;
};

class ComputationGraph {
 public:
  ComputationGraph() = default;
  ComputationGraph(const ComputationGraph& other);
  ComputationGraph& operator=(const ComputationGraph& other);
  ComputationGraph(ComputationGraph&& other) noexcept;
  ComputationGraph& operator=(ComputationGraph&& other) noexcept;
  ~ComputationGraph() = default;

  std::size_t node_count() const { return slots_.size(); }
  std::size_t edge_count() const { return edges_.size(); }
  bool contains(NodeIndex id) const { return id < slots_.size(); }

  // Nothing when `id` is not below the node count. The writable node is for
  // its metadata (name, unit, type), which no derived structure reads; a
  // change of what a node computes goes through the methods below.
  const Node* node(NodeIndex id) const { return contains(id) ? &slots_[id].node : nullptr; }
  Node* node(NodeIndex id) { return contains(id) ? &slots_[id].node : nullptr; }

  // Changes with every change of structure: a node or an edge added, a
  // constant's series given a new length. A constant's new values of the
  // same length leave it as it is, so whatever was derived from the
  // structure stays valid across a what-if.
  std::uint64_t structure_revision() const { return structure_revision_; }

  // Moves with every accepted update_constant, whatever the new values.
  // constant_updated_at is the values revision a constant's last update
  // left (0 for one never updated): a constant whose stamp is not above a
  // revision seen earlier holds the values it held then.
  std::uint64_t values_revision() const { return values_revision_; }
  std::uint64_t constant_updated_at(NodeIndex id) const {
    return id < updated_at_.size() ? updated_at_[id] : 0;
  }

  // The data last kept by keep_derived_data, or nothing. Safe to call from
  // several threads reading the graph at once; the data is shared, never
  // changed once kept.
  std::shared_ptr<const StructureDerivedData> derived_data() const;
  void keep_derived_data(std::shared_ptr<const StructureDerivedData> data) const;

  NodeIndex add_constant(NodeMetadata metadata, Series values);
  NodeIndex add_solver_variable(NodeMetadata metadata);

  // Adds the formula and one edge per parent, in list order. Every parent must
  // name an existing node or the new node itself (a self edge, which the sort
  // reports as a cycle); otherwise nothing changes.
  std::expected<NodeIndex, UnknownParent> add_formula(std::vector<NodeIndex> parents, Operation op,
                                                      NodeMetadata metadata);

  // Building blocks of the above. add_edge requires both ids to exist.
  NodeIndex add_node(Node node);
  void add_edge(NodeIndex source, NodeIndex target, EdgeKind kind);

  // The constant's stored series, or nullptr when `id` names no constant.
  const Series* constant_series(NodeIndex id) const {
    if (!contains(id) || !is_constant(slots_[id].node)) return nullptr;
    const std::uint32_t position = constant_positions_[id];
    return position == kNoIndex ? &no_values() : &constants_[position];
  }

  // Replaces a constant's series; fails with the user-facing text when `id`
  // names no constant. Ledgers are not touched.
  std::expected<void, std::string> update_constant(NodeIndex id, Series values);

  // Every node once, parents before children; or the node the sort names on a
  // cycle. Nothing is changed either way.
  std::expected<std::vector<NodeIndex>, CycleError> topological_order() const;

  // The given nodes and all their ancestors (upstream) or descendants
  // (downstream), each once, in no meaningful order. Start ids must exist.
  std::vector<NodeIndex> upstream_from(std::span<const NodeIndex> starts) const;
  std::vector<NodeIndex> downstream_from(std::span<const NodeIndex> starts) const;
  // As downstream_from, in ascending id order. A formula made by
  // add_formula names only lower ids than its own (or its own, a cycle), so
  // in a graph built that way this is an order in which the reached nodes
  // can be evaluated.
  std::vector<NodeIndex> downstream_in_id_order(std::span<const NodeIndex> starts) const;

  // Visits the edges of `id`'s outgoing (incoming) list, most recent first,
  // passing the node at the other end.
  template <class Visit>
  void for_each_child(NodeIndex id, Visit&& visit) const {
    for (std::uint32_t e = slots_[id].first_outgoing; e != kNoIndex; e = edges_[e].next_outgoing)
      visit(edges_[e].target);
  }
  template <class Visit>
  void for_each_parent_edge(NodeIndex id, Visit&& visit) const {
    for (std::uint32_t e = slots_[id].first_incoming; e != kNoIndex; e = edges_[e].next_incoming)
      visit(edges_[e].source);
  }

  EdgeKind edge_kind(std::size_t edge) const { return edge_kinds_[edge]; }

 private:
  struct Slot {
    Node node;
    std::uint32_t first_outgoing = kNoIndex;
    std::uint32_t first_incoming = kNoIndex;
  };
  struct Edge {
    NodeIndex source;
    NodeIndex target;
    std::uint32_t next_outgoing;
    std::uint32_t next_incoming;
  };

  template <bool kFollowParents, bool kInIdOrder = false>
  std::vector<NodeIndex> reachable_from(std::span<const NodeIndex> starts) const;

  // The series of a constant added as a bare node, before any update.
  static const Series& no_values();

  MappedTable<Slot> slots_;
  MappedTable<Edge> edges_;
  // By edge, apart from the edges: walks never read it, and beside them it
  // would pad every edge by three bytes.
  MappedTable<EdgeKind> edge_kinds_;
  // By node id, as long as slots_: the constant's position in constants_,
  // kNoIndex for other nodes and for a bare constant never given values.
  MappedTable<std::uint32_t> constant_positions_;
  std::vector<Series> constants_;
  std::uint64_t structure_revision_ = 0;
  std::uint64_t values_revision_ = 0;
  // By node id, up to the highest constant ever updated.
  std::vector<std::uint64_t> updated_at_;
  // Readers of a shared graph keep and read derived data concurrently.
  mutable std::mutex derived_mutex_;
  mutable std::shared_ptr<const StructureDerivedData> derived_;
};

}  // namespace tuvex
