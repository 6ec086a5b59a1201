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

void Ledger::invalidate(std::span<const NodeIndex> ids) {
  for (const NodeIndex id : ids) {
    if (id < present_.size() && present_[id]) {
      forget_entry(id);
      present_[id] = false;
      slots_[id] = Series{};  // release the shared series or error now
    }
  }
  release_sparse_blocks();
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
  if (written == 0) return;
  blocks_.push_back(
      TrackedBlock{block.data(), block.data() + block.size(), std::move(candidates), written, written});
}

std::size_t Ledger::block_of(const NodeResult& result) const {
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    if (in_block(blocks_[i], result)) return i;
  }
  return kNoBlock;
}

void Ledger::forget_entry(NodeIndex id) {
  if (blocks_.empty()) return;
  const std::size_t block = block_of(slots_[id]);
  if (block != kNoBlock) --blocks_[block].live;
}

// Copying out costs at most as much as the writes the block took, and only
// after at least as many entries were dropped, so it adds a constant factor
// to the work, and a block never holds more than twice what is still in use.
void Ledger::release_sparse_blocks() {
  for (std::size_t i = 0; i < blocks_.size();) {
    TrackedBlock& block = blocks_[i];
    if (block.live * 2 >= block.written) {
      ++i;
      continue;
    }
    try {
      for (const NodeIndex id : block.candidates) {
        if (present_[id] && in_block(block, slots_[id])) {
          slots_[id] = Series::copy_of(as_series(slots_[id])->values());
        }
      }
    } catch (const std::bad_alloc&) {
      // Only memory is at stake: the block stays until its series go.
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace tuvex
