#include "computation/result_block.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tuvex {

namespace {

// Filling fresh memory costs mostly page faults. Asking for 2 MiB pages where
// the block spans whole ones faults them in 512 times fewer.
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

void prefer_huge_pages(const double* begin, const double* end) {
  const auto first = (reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) / kHugePage * kHugePage;
  const auto last = reinterpret_cast<std::uintptr_t>(end) / kHugePage * kHugePage;
  if (first >= last) return;
  // Only a hint: where huge pages are unavailable the block works the same.
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

ResultBlock::ResultBlock(std::size_t capacity) {
  if (capacity == 0) return;
  std::shared_ptr<double[]> block = std::make_shared_for_overwrite<double[]>(capacity);
  begin_ = next_ = block.get();
  end_ = begin_ + capacity;
  owner_ = std::move(block);
  prefer_huge_pages(next_, end_);
}

}  // namespace tuvex
