// Tests of a formula's parent list: inline up to three ids, on the heap
// beyond, the same ids in the same order either way.
#include "graph/parent_list.hpp"

#include <gtest/gtest.h>

#include <span>
#include <utility>
#include <vector>

namespace tuvex {
namespace {

class ParentListTest : public ::testing::TestWithParam<std::vector<NodeIndex>> {};

TEST_P(ParentListTest, HoldsTheIdsInOrderThroughCopiesAndMoves) {
  const std::vector<NodeIndex>& ids = GetParam();
  const ParentList list(ids);
  ASSERT_EQ(list.size(), ids.size());
  EXPECT_EQ(list.empty(), ids.empty());
  EXPECT_EQ(std::vector<NodeIndex>(list.begin(), list.end()), ids);
  const std::span<const NodeIndex> view(list);
  EXPECT_EQ(std::vector<NodeIndex>(view.begin(), view.end()), ids);

  ParentList copy(list);
  EXPECT_EQ(copy, list);
  ParentList moved(std::move(copy));
  EXPECT_EQ(moved, list);
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty

  // Assignments between lists of either kind, and onto themselves.
  ParentList other{7, 8, 9, 10, 11};
  other = list;
  EXPECT_EQ(other, list);
  ParentList small{1};
  small = std::move(other);
  EXPECT_EQ(small, list);
  const ParentList& same = small;
  small = same;
  EXPECT_EQ(small, list);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ParentListTest,
                         ::testing::Values(std::vector<NodeIndex>{}, std::vector<NodeIndex>{4},
                                           std::vector<NodeIndex>{4, 4},
                                           std::vector<NodeIndex>{1, 2, 3},
                                           std::vector<NodeIndex>{1, 2, 3, 4},
                                           std::vector<NodeIndex>{9, 8, 7, 6, 5, 4, 3, 2, 1}));

TEST(ParentListSize, StaysWithinSixteenBytes) { EXPECT_EQ(sizeof(ParentList), 16u); }

TEST(ParentListEquality, ComparesIdsAndLengths) {
  EXPECT_NE((ParentList{1, 2}), (ParentList{2, 1}));
  EXPECT_NE((ParentList{1, 2, 3}), (ParentList{1, 2, 3, 4}));
  EXPECT_EQ((ParentList{1, 2, 3, 4}), ParentList(std::vector<NodeIndex>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace tuvex
