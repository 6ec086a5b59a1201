// The memory blocks behind large results: mapping, keeping under a cap, returning.
#include "computation/block_cache.hpp"
#include "computation/block_cache_testing.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <type_traits>

namespace tuvex {

namespace {

// Blocks are whole, aligned 2 MiB pages: the kernel can then back them with
// huge pages, which fault in 512 times fewer.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Few blocks are ever worth keeping at once; a fixed table keeps giving back
// free of allocation, so it cannot fail.
constexpr std::size_t kMaxKept = 16;

std::atomic<std::size_t> g_mapped_bytes{0};

std::size_t round_up(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

BlockCache::Region map_region(std::size_t bytes) {
  // Over-map by one page and trim, so that the region starts on a page.
  const std::size_t mapped = bytes + kHugePage;
  void* start = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (start == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t aligned = (begin + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > begin) munmap(start, aligned - begin);
  const std::uintptr_t end = begin + mapped;
  if (end > aligned + bytes)
    munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  // Only a hint: where huge pages are unavailable the block works the same.
  (void)madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  g_mapped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return {reinterpret_cast<double*>(aligned), bytes};
}

void unmap_region(const BlockCache::Region& region) noexcept {
  munmap(region.data, region.bytes);
  g_mapped_bytes.fetch_sub(region.bytes, std::memory_order_relaxed);
}

struct Cache {
  std::mutex mutex;
  std::array<BlockCache::Region, kMaxKept> kept{};  // oldest first
  std::size_t count = 0;
  std::size_t kept_bytes = 0;
  std::size_t cap = BlockCache::kDefaultCapBytes;

  void remove(std::size_t position) {
    kept_bytes -= kept[position].bytes;
    for (std::size_t i = position + 1; i < count; ++i) kept[i - 1] = kept[i];
    --count;
  }

  // Moves the oldest kept blocks into `out` until `blocks` more blocks of
  // `bytes` in all fit under the cap and in the table; returns how many
  // were moved.
  std::size_t make_room(std::size_t blocks, std::size_t bytes,
                        std::array<BlockCache::Region, kMaxKept>& out) {
    std::size_t moved = 0;
    while (count > 0 && (kept_bytes + bytes > cap || count + blocks > kMaxKept)) {
      out[moved++] = kept[0];
      remove(0);
    }
    return moved;
  }
};

// Set up before any code runs and with nothing to tear down, so a block may
// come back at any time, even while other static objects are destroyed at
// exit.
constinit Cache g_cache;
static_assert(std::is_trivially_destructible_v<Cache>);

Cache& cache() { return g_cache; }

}  // namespace

BlockCache::Region BlockCache::take(std::size_t doubles) {
  const std::size_t wanted = round_up(std::max(doubles * sizeof(double), kMinBlockBytes));
  {
    Cache& c = cache();
    const std::lock_guard lock(c.mutex);
    // The smallest kept block that fits, unless even that one is more than
    // twice the size: a small computation must not pin a large block.
    std::size_t best = c.count;
    for (std::size_t i = 0; i < c.count; ++i) {
      const std::size_t bytes = c.kept[i].bytes;
      if (bytes >= wanted && bytes <= 2 * wanted &&
          (best == c.count || bytes < c.kept[best].bytes)) {
        best = i;
      }
    }
    if (best < c.count) {
      const Region region = c.kept[best];
      c.remove(best);
      return region;
    }
  }
  return map_region(wanted);
}

void BlockCache::give_back(Region region) noexcept {
  std::array<Region, kMaxKept> to_unmap{};
  std::size_t unmapping = 0;
  bool keep = false;
  {
    Cache& c = cache();
    const std::lock_guard lock(c.mutex);
    if (region.bytes <= c.cap) {
      unmapping = c.make_room(1, region.bytes, to_unmap);
      c.kept[c.count++] = region;
      c.kept_bytes += region.bytes;
      keep = true;
    }
  }
  // The system calls run outside the lock.
  for (std::size_t i = 0; i < unmapping; ++i) unmap_region(to_unmap[i]);
  if (!keep) unmap_region(region);
}

namespace block_cache_testing {

void set_cap(std::size_t bytes) noexcept {
  std::array<BlockCache::Region, kMaxKept> to_unmap{};
  std::size_t unmapping = 0;
  {
    Cache& c = cache();
    const std::lock_guard lock(c.mutex);
    c.cap = bytes;
    unmapping = c.make_room(0, 0, to_unmap);
  }
  for (std::size_t i = 0; i < unmapping; ++i) unmap_region(to_unmap[i]);
}

std::size_t cap() noexcept {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  return c.cap;
}

std::size_t kept_bytes() noexcept {
  Cache& c = cache();
  const std::lock_guard lock(c.mutex);
  return c.kept_bytes;
}

std::size_t mapped_bytes() noexcept { return g_mapped_bytes.load(std::memory_order_relaxed); }

}  // namespace block_cache_testing

}  // namespace tuvex
