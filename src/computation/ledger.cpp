#include "computation/ledger.hpp"

#include <algorithm>
#include <functional>
#include <new>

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
    // Grow geometrically so that inserting ids one by one stays linear.
    reserve_nodes(std::max<std::size_t>(std::size_t{id} + 1, slots_.size() * 2));
  }
  if (present_[id]) {
    forget_entry(id);
  } else if (base_) {
    written_.push_back(id);
  }
  slots_[id] = std::move(result);
  present_[id] = true;
  release_sparse_block();
}

void Ledger::invalidate(std::span<const NodeIndex> ids) {
  for (const NodeIndex id : ids) {
    if (id < present_.size() && present_[id]) {
      forget_entry(id);
      present_[id] = false;
      slots_[id] = Series{};  // release the shared series or error now
    }
  }
  release_sparse_block();
}

void Ledger::clear_layer() {
  if (!base_) {
    slots_.clear();
    present_.clear();
    block_ = {};
    return;
  }
  invalidate(written_);
  written_.clear();
}

void Ledger::track_block(std::span<const double> block, std::span<const NodeIndex> ids) {
  block_ = {block.data(), block.data() + block.size(), {}, 0};
  for (const NodeIndex id : ids) {
    if (id < present_.size() && present_[id] && in_tracked_block(slots_[id])) {
      block_.ids.push_back(id);
    }
  }
  block_.live = block_.ids.size();
  if (block_.live == 0) block_ = {};
}

bool Ledger::in_tracked_block(const NodeResult& result) const {
  const Series* series = as_series(result);
  if (series == nullptr || series->empty()) return false;
  const double* data = series->values().data();
  const std::less<const double*> before;
  return !before(data, block_.begin) && before(data, block_.end);
}

void Ledger::forget_entry(NodeIndex id) {
  if (block_.live > 0 && in_tracked_block(slots_[id])) --block_.live;
}

// Copying out costs at most as much as the writes the block took, and only
// after at least as many entries were dropped, so it adds a constant factor
// to the work, and a block never holds more than twice what is still in use.
void Ledger::release_sparse_block() {
  if (block_.ids.empty() || block_.live * 2 >= block_.ids.size()) return;
  try {
    for (const NodeIndex id : block_.ids) {
      if (present_[id] && in_tracked_block(slots_[id])) {
        slots_[id] = Series::copy_of(as_series(slots_[id])->values());
      }
    }
  } catch (const std::bad_alloc&) {
    // Only memory is at stake: the block stays until its series go.
  }
  block_ = {};
}

}  // namespace tuvex
