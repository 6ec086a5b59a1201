// The cache of large result blocks: reuse, the cap, and safety when several
// threads give blocks back at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "computation/block_cache.hpp"
#include "computation/block_cache_testing.hpp"
#include "computation/result_block.hpp"

namespace tuvex {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kDoublesPerMiB = kMiB / sizeof(double);

// Each test starts from an empty cache with a known cap, and leaves the
// default behind.
struct BlockCacheTest : ::testing::Test {
  BlockCacheTest() {
    block_cache_testing::set_cap(0);
    block_cache_testing::set_cap(64 * kMiB);
  }
  ~BlockCacheTest() override { block_cache_testing::set_cap(BlockCache::kDefaultCapBytes); }
};

TEST_F(BlockCacheTest, ARegionIsWholeAlignedPagesThatHoldTheRequest) {
  const BlockCache::Region region = BlockCache::take(3 * kDoublesPerMiB + 1);
  EXPECT_GE(region.bytes, 3 * kMiB + sizeof(double));
  EXPECT_EQ(region.bytes % (2 * kMiB), 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(region.data) % (2 * kMiB), 0u);
  region.data[0] = 1.0;
  region.data[region.bytes / sizeof(double) - 1] = 2.0;  // every byte is usable
  BlockCache::give_back(region);
}

TEST_F(BlockCacheTest, MappedBytesCountBlocksInUseAndKeptUntilTheyGoBack) {
  const std::size_t before = block_cache_testing::mapped_bytes();
  const BlockCache::Region region = BlockCache::take(4 * kDoublesPerMiB);
  EXPECT_EQ(block_cache_testing::mapped_bytes(), before + region.bytes);
  BlockCache::give_back(region);
  EXPECT_EQ(block_cache_testing::mapped_bytes(), before + region.bytes);  // kept
  block_cache_testing::set_cap(0);
  EXPECT_EQ(block_cache_testing::mapped_bytes(), before);
}

TEST_F(BlockCacheTest, AGivenBackRegionIsTakenAgain) {
  const BlockCache::Region first = BlockCache::take(8 * kDoublesPerMiB);
  BlockCache::give_back(first);
  EXPECT_EQ(block_cache_testing::kept_bytes(), first.bytes);
  const BlockCache::Region second = BlockCache::take(7 * kDoublesPerMiB);
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(block_cache_testing::kept_bytes(), 0u);
  BlockCache::give_back(second);
}

TEST_F(BlockCacheTest, ASmallRequestDoesNotPinAMuchLargerBlock) {
  const BlockCache::Region large = BlockCache::take(32 * kDoublesPerMiB);
  BlockCache::give_back(large);
  const BlockCache::Region small = BlockCache::take(2 * kDoublesPerMiB);
  EXPECT_NE(small.data, large.data);
  EXPECT_EQ(block_cache_testing::kept_bytes(), large.bytes);
  BlockCache::give_back(small);
}

TEST_F(BlockCacheTest, NeverKeepsMoreThanTheCap) {
  std::vector<BlockCache::Region> regions;
  for (int i = 0; i < 6; ++i) regions.push_back(BlockCache::take(20 * kDoublesPerMiB));
  for (const BlockCache::Region& region : regions) {
    BlockCache::give_back(region);
    EXPECT_LE(block_cache_testing::kept_bytes(), block_cache_testing::cap());
  }
  EXPECT_GT(block_cache_testing::kept_bytes(), 0u);  // the newest stay

  const BlockCache::Region too_large = BlockCache::take(100 * kDoublesPerMiB);
  BlockCache::give_back(too_large);  // alone beyond the cap: back to the system
  EXPECT_LE(block_cache_testing::kept_bytes(), block_cache_testing::cap());

  block_cache_testing::set_cap(0);
  EXPECT_EQ(block_cache_testing::kept_bytes(), 0u);
}

TEST_F(BlockCacheTest, ManySmallBlocksAreBoundedInNumberToo) {
  std::vector<BlockCache::Region> regions;
  for (int i = 0; i < 40; ++i) regions.push_back(BlockCache::take(kDoublesPerMiB));
  for (const BlockCache::Region& region : regions) BlockCache::give_back(region);
  EXPECT_LE(block_cache_testing::kept_bytes(), 16 * 2 * kMiB);
}

TEST_F(BlockCacheTest, ALargeResultBlockGoesBackWithItsLastSeries) {
  const std::size_t doubles = 4 * kDoublesPerMiB;
  std::optional<Series> survivor;
  {
    ResultBlock block(doubles);
    survivor = block.build(doubles, [&](double* out) {
      for (std::size_t i = 0; i < doubles; ++i) out[i] = static_cast<double>(i);
    });
  }
  EXPECT_EQ(block_cache_testing::kept_bytes(), 0u);  // the series still uses it
  EXPECT_EQ((*survivor)[doubles - 1], static_cast<double>(doubles - 1));
  survivor.reset();
  EXPECT_GE(block_cache_testing::kept_bytes(), doubles * sizeof(double));

  // The next block of that size reuses it and sees only its own values.
  ResultBlock again(doubles);
  const Series fresh = again.build(doubles, [&](double* out) {
    for (std::size_t i = 0; i < doubles; ++i) out[i] = -1.0;
  });
  EXPECT_EQ(block_cache_testing::kept_bytes(), 0u);
  EXPECT_EQ(fresh[0], -1.0);
  EXPECT_EQ(fresh[doubles - 1], -1.0);
}

TEST_F(BlockCacheTest, ThreadsTakingAndGivingBackConcurrentlyKeepItConsistent) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const BlockCache::Region region = BlockCache::take((1 + (i + t) % 5) * kDoublesPerMiB);
        region.data[0] = static_cast<double>(t);
        BlockCache::give_back(region);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(block_cache_testing::kept_bytes(), block_cache_testing::cap());
  block_cache_testing::set_cap(0);
  EXPECT_EQ(block_cache_testing::kept_bytes(), 0u);
}

}  // namespace
}  // namespace tuvex
