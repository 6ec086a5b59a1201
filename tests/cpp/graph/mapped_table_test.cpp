// Tests of the graph's large tables: whatever their size, they keep their
// elements through growth, copies and moves; once large, they are mappings
// of their own (their storage starts on a page), so growing frees them back
// to the system.
#include "graph/mapped_table.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tuvex {
namespace {

class MappedTableTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MappedTableTest, KeepsItsElementsThroughGrowthCopiesAndMoves) {
  const std::size_t count = GetParam();
  MappedTable<std::uint64_t> table;
  for (std::size_t i = 0; i < count; ++i) table.push_back(i * 7 + 1);
  ASSERT_EQ(table.size(), count);
  const MappedTable<std::uint64_t> copy(table);
  const MappedTable<std::uint64_t> moved(std::move(table));
  for (std::size_t i = 0; i < count; ++i) {
    ASSERT_EQ(copy[i], i * 7 + 1);
    ASSERT_EQ(moved[i], i * 7 + 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, MappedTableTest,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{1000},
                                           std::size_t{32768}, std::size_t{300000}));

TEST(MappedTable, ALargeTableIsAMappingOfItsOwn) {
  MappedTable<std::uint64_t> table;
  table.reserve(MappedTableAllocator<std::uint64_t>::kMappedBytes / sizeof(std::uint64_t));
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(table.data()) % page, 0u);
}

}  // namespace
}  // namespace tuvex
