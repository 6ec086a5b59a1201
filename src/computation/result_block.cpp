// One computation's block of result storage: reserving it and handing out series.
#include "computation/result_block.hpp"

#include "computation/block_cache.hpp"

namespace tuvex {

ResultBlock::ResultBlock(std::size_t capacity) {
  if (capacity == 0) return;
  if (capacity * sizeof(double) < BlockCache::kMinBlockBytes) {
    std::shared_ptr<double[]> block = std::make_shared_for_overwrite<double[]>(capacity);
    begin_ = block.get();
    owner_ = std::move(block);
  } else {
    const BlockCache::Region region = BlockCache::take(capacity);
    // Should making the shared owner fail, shared_ptr hands the region to
    // the deleter, so it goes back to the cache either way.
    owner_ = std::shared_ptr<void>(region.data, [region](void*) { BlockCache::give_back(region); });
    begin_ = region.data;
  }
  next_ = begin_;
  end_ = begin_ + capacity;
}

}  // namespace tuvex
