// Which result blocks a ledger's entries still view, so that a few surviving
// entries cannot keep a large block alive.
//
// The engine writes the series of one computation into one block of storage
// (result_block.hpp), which lives while any of them does. The tracker counts,
// for a few blocks at a time, how many of the entries written into each still
// view it; once fewer than half remain, the ledger copies the rest out and
// the block goes with its last series. A block thus never holds more than
// twice what is still in use.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <vector>

#include "computation/error.hpp"
#include "graph/node.hpp"
#include "graph/series.hpp"

namespace tuvex {

class BlockTracker {
 public:
  // A recompute that reaches a few percent of a large model writes its own
  // block while the full compute's block is still mostly in use; a handful
  // covers such sessions, and beyond it new series are stored on their own.
  static constexpr std::size_t kMaxBlocks = 8;

  bool can_track() const { return blocks_.size() < kMaxBlocks; }
  std::size_t count() const { return blocks_.size(); }
  bool empty() const { return blocks_.empty(); }
  void clear() { blocks_.clear(); }

  // Starts counting `block`, into which `written` entries, all among
  // `candidates`, were just written; only when can_track().
  void track(std::span<const double> block, std::vector<NodeIndex> candidates, std::size_t written);

  // An entry leaves the ledger (replaced or removed): one fewer viewer of
  // its block, if it views one.
  void forget(const Series* series);

  // For each block with fewer than half its entries left: `copy_out(id)` for
  // every candidate entry that may still view it, then the block is
  // forgotten, also when a copy ran out of memory (std::bad_alloc; the block
  // then lives on with its series). `views(id, begin, end)` says whether entry `id` views the
  // doubles [begin, end).
  template <class Views, class CopyOut>
  void release_sparse(Views&& views, CopyOut&& copy_out);

  // Whether `series` views the doubles [begin, end).
  static bool in_block(const Series* series, const double* begin, const double* end);

 private:
  struct TrackedBlock {
    const double* begin = nullptr;
    const double* end = nullptr;
    // Every entry written into the block is among these: the ids
    // [run_begin, run_end) when the candidates were one run of consecutive
    // ids (a compute of every node, say, which would otherwise hold an id
    // per node for the block's whole life), else the list.
    std::vector<NodeIndex> candidates;
    NodeIndex run_begin = 0;
    NodeIndex run_end = 0;
    std::size_t written = 0;  // how many entries were written into it
    std::size_t live = 0;     // how many of them still view it
  };

  std::vector<TrackedBlock> blocks_;  // at most kMaxBlocks
};

// Copying out costs at most as much as the writes the block took, and only
// after at least as many entries were dropped, so it adds a constant factor
// to the work.
template <class Views, class CopyOut>
void BlockTracker::release_sparse(Views&& views, CopyOut&& copy_out) {
  for (std::size_t i = 0; i < blocks_.size();) {
    TrackedBlock& block = blocks_[i];
    if (block.live * 2 >= block.written) {
      ++i;
      continue;
    }
    try {
      for (NodeIndex id = block.run_begin; id < block.run_end; ++id) {
        if (views(id, block.begin, block.end)) copy_out(id);
      }
      for (const NodeIndex id : block.candidates) {
        if (views(id, block.begin, block.end)) copy_out(id);
      }
    } catch (const std::bad_alloc&) {
      // Only memory is at stake: the block stays until its series go.
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

}  // namespace tuvex
