// Storage for the series that one computation writes.
//
// Allocating every result on its own costs a heap allocation and a
// reference-count block per node, and when a large ledger is dropped the
// allocator hands those pages back to the system, so the next computation
// faults every page in again. A computation therefore reserves one block for
// all its results up front (planning tallies their lengths), and
// each result is a Series viewing its slice of the block. Every series shares
// the block's single reference count.
//
// Large blocks come from, and go back to, the process's BlockCache (see
// block_cache.hpp), so that repeated computations reuse memory that is
// already faulted in instead of asking the system again.
//
// The trade-off: a block lives while any series in it lives, so a few
// surviving entries could keep a large block alive after the rest were
// invalidated and recomputed elsewhere. The ledger bounds that (see
// ledger.hpp): it copies the survivors out once fewer than half of a block's
// entries remain, and it keeps track of a few blocks at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "graph/series.hpp"

namespace tuvex {

class ResultBlock {
 public:
  // Room for `capacity` doubles, in one allocation (none for 0): a large
  // one from the BlockCache, a small one from the heap. Throws
  // std::bad_alloc when memory runs out.
  explicit ResultBlock(std::size_t capacity);

  // A series of `size` doubles that `fill(double* out)` writes, in the block.
  // A series that no longer fits gets an allocation of its own, so a wrong
  // capacity costs speed, never correctness.
  template <class Fill>
  Series build(std::size_t size, Fill&& fill) {
    if (size == 0) return Series{};
    if (size > remaining()) return Series::build(size, fill);
    double* out = next_;
    next_ += size;
    fill(out);
    ++series_in_block_;
    last_size_ = size;
    return Series::sharing(owner_, out, size);
  }

  // As build(), for a fill that can fail: `fill(double* out)` returns false
  // when what it wrote is to be discarded, and the block then takes the room
  // back, so a failed result leaves the block as it was.
  template <class Fill>
  std::optional<Series> try_build(std::size_t size, Fill&& fill) {
    if (size == 0) return Series{};
    if (size > remaining()) {
      bool filled = false;
      Series own = Series::build(size, [&](double* out) { filled = fill(out); });
      if (!filled) return std::nullopt;
      return own;
    }
    double* out = next_;
    if (!fill(out)) return std::nullopt;
    next_ += size;
    ++series_in_block_;
    last_size_ = size;
    return Series::sharing(owner_, out, size);
  }

  // Asks for the room of the next two series, guessed as long as the last
  // one, to be brought in for writing: results are written into memory the
  // processor has mostly not cached, and asking ahead lets that wait
  // overlap the work before it.
  void prefetch_next() const {
    const std::size_t ahead = std::min(2 * last_size_, remaining());
    for (std::size_t i = 0; i < ahead; i += 8) __builtin_prefetch(next_ + i, 1);
  }

  // How many series build() and try_build() placed in the block.
  std::size_t series_in_block() const { return series_in_block_; }

  // Doubles not yet handed out.
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - next_); }
  // The whole block, handed out or not.
  std::span<const double> reserved() const { return {begin_, end_}; }

 private:
  std::shared_ptr<const void> owner_;  // frees the block with its last series
  double* begin_ = nullptr;
  double* next_ = nullptr;
  double* end_ = nullptr;
  std::size_t series_in_block_ = 0;
  std::size_t last_size_ = 0;  // of the last series placed in the block
};

}  // namespace tuvex
