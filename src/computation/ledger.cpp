#include "computation/ledger.hpp"

#include <algorithm>

namespace tuvex {

Ledger Ledger::layered_over(const Ledger& base) {
  Ledger layer;
  layer.base_ = &base;
  return layer;
}

const NodeResult* Ledger::find(NodeIndex id) const {
  if (id < present_.size() && present_[id]) return &slots_[id];
  return base_ ? base_->find(id) : nullptr;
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
  if (base_ && !present_[id]) written_.push_back(id);
  slots_[id] = std::move(result);
  present_[id] = true;
}

void Ledger::invalidate(std::span<const NodeIndex> ids) {
  for (const NodeIndex id : ids) {
    if (id < present_.size() && present_[id]) {
      present_[id] = false;
      slots_[id] = Series{};  // release the shared series or error now
    }
  }
}

void Ledger::clear_layer() {
  if (!base_) {
    slots_.clear();
    present_.clear();
    return;
  }
  invalidate(written_);
  written_.clear();
}

}  // namespace tuvex
