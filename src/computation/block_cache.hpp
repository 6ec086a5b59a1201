// Memory for large result blocks, kept for reuse once their series are gone.
//
// A computation writes its new series into one block (result_block.hpp).
// Fresh memory from the system costs a page fault and the kernel's zeroing
// for every page before the first write: for 100,000 nodes × 120 periods,
// about 92 MiB, as long as the arithmetic itself. So a released block is kept
// here, up to a cap in bytes, and the next computation takes one that fits
// before asking the system. A block that would take the cache beyond the cap
// pushes the oldest kept blocks back to the system (or goes back itself when
// it alone exceeds the cap), so once every ledger is gone the process holds at
// most the cap in such blocks. Tests and benchmarks move the cap and read
// the cache's gauges through block_cache_testing.hpp.
//
// Only blocks of at least kMinBlockBytes come from here: smaller ones are
// served well by the heap's own free lists, which already reuse memory.
//
// Thread safety: one cache serves the whole process. Today every caller holds
// the Python interpreter lock, but a block comes back wherever its last series
// dies, which need not stay under that one lock (a second interpreter with
// its own lock, a thread of an embedding program). A mutex guards the cache;
// it is taken twice per large block (once to take, once to give back),
// nanoseconds per computation and nothing per node.
#pragma once

#include <cstddef>

namespace tuvex {

class BlockCache {
 public:
  // Chosen by measurement (see engine_bench --cache-caps): above the block of
  // a 100,000 × 120 model, so that repeated computes of such a model reuse
  // one block, and small next to the memory a machine has.
  static constexpr std::size_t kDefaultCapBytes = std::size_t{128} << 20;
  static constexpr std::size_t kMinBlockBytes = std::size_t{1} << 20;

  struct Region {
    double* data = nullptr;
    std::size_t bytes = 0;  // a whole number of 2 MiB pages
  };

  // Room for at least `doubles` doubles, at least kMinBlockBytes of them: a
  // kept block that fits without wasting more than about as much again, or
  // new memory from the system. The contents are unspecified. Throws
  // std::bad_alloc when the system has no memory to give.
  static Region take(std::size_t doubles);

  // Hands a region from take() back. Never throws.
  static void give_back(Region region) noexcept;
};

}  // namespace tuvex
