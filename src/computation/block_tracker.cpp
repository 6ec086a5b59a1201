// The counts of the result blocks a ledger's entries view.
#include "computation/block_tracker.hpp"

#include <functional>

namespace tuvex {

void BlockTracker::track(std::span<const double> block, std::vector<NodeIndex> candidates,
                         std::size_t written) {
  if (written == 0) return;
  blocks_.push_back(TrackedBlock{block.data(), block.data() + block.size(), std::move(candidates),
                                 written, written});
}

bool BlockTracker::in_block(const Series* series, const double* begin, const double* end) {
  if (series == nullptr || series->empty()) return false;
  const double* data = series->values().data();
  const std::less<const double*> before;
  return !before(data, begin) && before(data, end);
}

void BlockTracker::forget(const Series* series) {
  for (TrackedBlock& block : blocks_) {
    if (in_block(series, block.begin, block.end)) {
      --block.live;
      return;
    }
  }
}

}  // namespace tuvex
