// Marks of one planning walk: which nodes are on the current depth-first path
// and which are already in the plan, at which position.
//
// A recompute after a small invalidation plans only a handful of nodes of a
// possibly huge graph, so setting up the marks must not cost O(graph). The
// marks therefore start as a small hash table holding only the marked nodes
// and switch to one entry per node once so many nodes are marked that zeroing
// a dense table costs less than the marking itself. Either way the cost is
// proportional to the nodes actually marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/node.hpp"

namespace tuvex {

enum class PlanMark : std::uint8_t { Unseen = 0, OnPath = 1, Planned = 2 };

class PlanMarks {
 public:
  // Ids below `node_count` may be marked.
  explicit PlanMarks(std::size_t node_count);

  PlanMark get(NodeIndex id) const {
    switch (find(id)) {
      case kUnseen: return PlanMark::Unseen;
      case kOnPath: return PlanMark::OnPath;
      default: return PlanMark::Planned;
    }
  }
  // The node's position in the plan; only for a Planned node.
  std::uint32_t position_of(NodeIndex id) const { return find(id); }

  // A node, once marked, is never set back to Unseen.
  void set_on_path(NodeIndex id) { store(id, kOnPath); }
  // `position` is below the node count, so it never collides with the
  // states below.
  void set_planned(NodeIndex id, std::uint32_t position) { store(id, position); }

 private:
  // A mark is one number: a plan position, or one of these states.
  static constexpr std::uint32_t kUnseen = 0xFFFFFFFFu;
  static constexpr std::uint32_t kOnPath = 0xFFFFFFFEu;

  struct Entry {
    NodeIndex id = kNoIndex;  // kNoIndex: empty slot (it is never a node id)
    std::uint32_t mark = kUnseen;
  };

  // The dense table, once in use, is read and written inline: a full
  // compute marks every node twice and reads each mark at least once.
  // An id beyond the node count reads as unseen, so callers may ask before
  // checking that a node exists.
  std::uint32_t find(NodeIndex id) const {
    if (!sparse_.empty()) return find_sparse(id);
    return id < dense_.size() ? dense_[id] : kUnseen;
  }
  void store(NodeIndex id, std::uint32_t mark) {
    if (sparse_.empty()) {
      dense_[id] = mark;
    } else {
      store_sparse(id, mark);
    }
  }
  std::uint32_t find_sparse(NodeIndex id) const;
  void store_sparse(NodeIndex id, std::uint32_t mark);
  std::size_t slot_of(NodeIndex id) const;  // the id's slot, or the empty one it would take
  void grow();
  void switch_to_dense();

  std::size_t node_count_;
  std::size_t dense_threshold_;  // marked nodes beyond which the dense table is cheaper
  std::size_t marked_ = 0;
  std::vector<Entry> sparse_;         // open addressing, power-of-two size, at most half full
  std::vector<std::uint32_t> dense_;  // one mark per node once in use
};

}  // namespace tuvex
