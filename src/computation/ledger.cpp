// The ledger: inserting, invalidating and layering entries, and its block counts.
#include "computation/ledger.hpp"

#include <algorithm>
#include <functional>
#include <new>

#include "graph/growth.hpp"

namespace tuvex {

Ledger Ledger::layered_over(const Ledger& base) {
  Ledger layer;
  layer.base_ = &base;
  return layer;
}

void Ledger::reserve_nodes(std::size_t count) {
  if (count <= slots_.size()) return;
  slots_.resize(count);
  present_.resize(count, false);
}

void Ledger::insert(NodeIndex id, NodeResult result) {
  if (id >= slots_.size()) {
    reserve_nodes(grown_size(std::size_t{id} + 1, slots_.size()));
  }
  if (present_[id]) {
    forget_entry(id);
  } else if (base_) {
    written_.push_back(id);
  }
  slots_[id] = std::move(result);
  present_[id] = true;
  if (!blocks_.empty()) release_sparse_blocks();
}

std::size_t Ledger::invalidate(std::span<const NodeIndex> ids) {
  std::size_t doubles = 0;
  // The entries of a change's reach are far apart in a large ledger.
  constexpr std::size_t kEntriesAhead = 8;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (k + kEntriesAhead < ids.size()) prefetch(ids[k + kEntriesAhead]);
    const NodeIndex id = ids[k];
    if (id < present_.size() && present_[id]) {
      forget_entry(id);
      present_[id] = false;
      if (const Series* series = as_series(slots_[id])) doubles += series->size();
      slots_[id] = Series{};  // release the shared series or error now
    }
  }
  release_sparse_blocks();
  return doubles;
}

void Ledger::clear_layer() {
  if (!base_) {
    slots_.clear();
    present_.clear();
    blocks_.clear();
    return;
  }
  invalidate(written_);
  written_.clear();
}

void Ledger::track_block(std::span<const double> block, std::vector<NodeIndex> candidates,
                         std::size_t written) {
  blocks_.track(block, std::move(candidates), written);
}

void Ledger::forget_entry(NodeIndex id) {
  if (!blocks_.empty()) blocks_.forget(as_series(slots_[id]));
}

void Ledger::release_sparse_blocks() {
  blocks_.release_sparse(
      [&](NodeIndex id, const double* begin, const double* end) {
        return present_[id] && BlockTracker::in_block(as_series(slots_[id]), begin, end);
      },
      [&](NodeIndex id) { slots_[id] = Series::copy_of(as_series(slots_[id])->values()); });
}

}  // namespace tuvex
