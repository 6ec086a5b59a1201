// The counts of the result blocks a ledger's entries view.
#include "computation/block_tracker.hpp"

#include <algorithm>
#include <functional>

namespace tuvex {

void BlockTracker::track(std::span<const double> block, std::vector<NodeIndex> candidates,
                         std::size_t written) {
  if (written == 0) return;
  TrackedBlock tracked{block.data(), block.data() + block.size(), {}, 0, 0, written, written};
  const bool one_run =
      !candidates.empty() &&
      std::adjacent_find(candidates.begin(), candidates.end(),
                         [](NodeIndex a, NodeIndex b) { return b != a + 1; }) == candidates.end();
  if (one_run) {
    tracked.run_begin = candidates.front();
    tracked.run_end = candidates.back() + 1;
  } else {
    tracked.candidates = std::move(candidates);
  }
  blocks_.push_back(std::move(tracked));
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
