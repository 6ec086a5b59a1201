// The ledger: the cache of computed results, one entry per evaluated node.
//
// Node ids are dense, so entries sit in a vector indexed by id. An entry is a
// series or the error that stopped the node; both count as "computed". Series
// and errors are immutable and shared, so copying a ledger duplicates only
// the entry table.
//
// A ledger may also be layered over a base ledger (the solver's trial
// points): lookups of nodes without an own entry fall through to the base,
// and `clear_layer` forgets the own entries in time proportional to how many
// were written, so one scratch layer serves every trial point of a solve.
//
// The engine writes the series of a computation into one block of storage;
// the ledger copies out the last few entries of a block that is mostly
// unused, so that they cannot keep it alive (block_tracker.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "computation/block_tracker.hpp"
#include "computation/error.hpp"
#include "graph/node.hpp"
#include "graph/series.hpp"

namespace tuvex {

// A series on success, or the error of a failed node.
using NodeResult = std::variant<Series, ErrorPtr>;

inline const Series* as_series(const NodeResult& result) { return std::get_if<Series>(&result); }
inline const ComputationError* as_error(const NodeResult& result) {
  const ErrorPtr* error = std::get_if<ErrorPtr>(&result);
  return error ? error->get() : nullptr;
}

// One record of the optimiser's intermediate callback.
struct SolverIteration {
  std::int32_t iter;
  double obj_val;
  double inf_pr;
  double inf_du;
};

class Ledger {
 public:
  Ledger() = default;

  // A layer over `base`, which must outlive the layer and not change while it
  // is in use. Copying a layer copies only its own entries and the base link.
  static Ledger layered_over(const Ledger& base);

  // The node's entry (own, else the base's), or nullptr. Inline: planning
  // asks once per target and per parent, so a call would cost as much as
  // the test itself.
  const NodeResult* find(NodeIndex id) const {
    if (id < present_.size() && present_[id]) return &slots_[id];
    return base_ ? base_->find(id) : nullptr;
  }

  // Asks for the node's own entry (none: nothing) to be brought into cache.
  void prefetch(NodeIndex id) const {
    if (id < slots_.size()) __builtin_prefetch(&slots_[id]);
  }

  // Inserts or replaces the node's own entry.
  void insert(NodeIndex id, NodeResult result);

  // Removes the own entries of exactly these nodes; ids without one are
  // ignored. Never touches the iteration history or a base. Returns how
  // many doubles the removed series held: what recomputing the same nodes
  // will likely need again.
  std::size_t invalidate(std::span<const NodeIndex> ids);

  // Forgets every own entry written since the last clear (layers only need
  // this; on a plain ledger it empties the ledger).
  void clear_layer();

  // Makes room for ids below `count` so inserts during evaluation do not
  // reallocate the table.
  void reserve_nodes(std::size_t count);

  // Whether the ledger can keep track of one more block; while it cannot,
  // the engine gives new series storage of their own instead of a block.
  bool can_track_block() const { return blocks_.can_track(); }
  // How many blocks the ledger keeps track of.
  std::size_t tracked_blocks() const { return blocks_.count(); }
  // Starts keeping track of `block`, into which `written` entries, all among
  // `candidates`, were just written; only when can_track_block().
  void track_block(std::span<const double> block, std::vector<NodeIndex> candidates,
                   std::size_t written);

  const std::optional<std::vector<SolverIteration>>& iteration_history() const {
    return iteration_history_;
  }
  void set_iteration_history(std::vector<SolverIteration> history) {
    iteration_history_ = std::move(history);
  }

 private:
  void forget_entry(NodeIndex id);  // the own entry of `id`, which must exist
  void release_sparse_blocks();

  std::vector<NodeResult> slots_;  // meaningful only where present_ is set
  std::vector<bool> present_;
  std::vector<NodeIndex> written_;  // own entries to forget on clear_layer (layers only)
  const Ledger* base_ = nullptr;
  std::optional<std::vector<SolverIteration>> iteration_history_;
  BlockTracker blocks_;
};

}  // namespace tuvex
