// Tests of an interruptible computation: a stop leaves the ledger as it was,
// a check that never stops changes nothing about the results.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "computation/engine.hpp"

namespace tuvex {
namespace {

// A chain c, c+c, ... of `length` additions over `periods` periods, and a
// ledger already holding the chain's first constant and an unrelated node.
struct LongChain : ::testing::Test {
  static constexpr int kLength = 5000;
  static constexpr std::size_t kPeriods = 50;
  ComputationGraph graph;
  std::vector<NodeIndex> chain;
  NodeIndex unrelated = 0;
  Ledger ledger;

  void SetUp() override {
    chain.push_back(graph.add_constant(NodeMetadata{"c", {}, {}},
                                       Series::copy_of(std::vector<double>(kPeriods, 1.0))));
    for (int i = 0; i < kLength; ++i) {
      chain.push_back(*graph.add_formula({chain.back(), chain.front()},
                                         Operation{OperationKind::Add}, NodeMetadata{"f", {}, {}}));
    }
    unrelated =
        graph.add_constant(NodeMetadata{"u", {}, {}}, Series::copy_of(std::vector<double>{7.0}));
    EXPECT_TRUE(ComputationEngine(graph).compute(std::vector{chain.front(), unrelated}, ledger));
  }

  std::vector<NodeIndex> known() const {
    std::vector<NodeIndex> ids;
    for (NodeIndex id = 0; id < graph.node_count(); ++id) {
      if (ledger.find(id) != nullptr) ids.push_back(id);
    }
    return ids;
  }
};

TEST_F(LongChain, AStopRemovesEveryEntryTheCallWrote) {
  const std::vector<NodeIndex> before = known();
  int asked = 0;
  const InterruptCheck stop_on_third = [&] { return ++asked == 3; };
  auto outcome = ComputationEngine(graph).compute(std::vector{chain.back()}, ledger, stop_on_third);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ComputeOutcome::Interrupted);
  EXPECT_EQ(asked, 3);  // asked between steps, not once per node
  EXPECT_EQ(known(), before);

  // The same ledger computes the chain afterwards as if nothing happened.
  ASSERT_TRUE(ComputationEngine(graph).compute(std::vector{chain.back()}, ledger));
  EXPECT_EQ(as_series(*ledger.find(chain.back()))->to_vector(),
            std::vector<double>(kPeriods, kLength + 1.0));
}

TEST_F(LongChain, ACheckThatNeverStopsGivesTheUninterruptedResults) {
  Ledger plain = ledger;
  ASSERT_TRUE(ComputationEngine(graph).compute(std::vector{chain.back()}, plain));
  int asked = 0;
  const InterruptCheck never = [&] { return ++asked < 0; };
  auto outcome = ComputationEngine(graph).compute(std::vector{chain.back()}, ledger, never);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ComputeOutcome::Completed);
  EXPECT_GT(asked, 0);
  EXPECT_LT(asked, kLength / 10);
  for (const NodeIndex id : chain) {
    EXPECT_EQ(as_series(*ledger.find(id))->to_vector(), as_series(*plain.find(id))->to_vector());
  }
}

TEST_F(LongChain, ACheckThatThrowsLeavesTheLedgerAsItWas) {
  const std::vector<NodeIndex> before = known();
  const InterruptCheck broken = []() -> bool { throw std::runtime_error("broken check"); };
  EXPECT_THROW((void)ComputationEngine(graph).compute(std::vector{chain.back()}, ledger, broken),
               std::runtime_error);
  EXPECT_EQ(known(), before);
}

TEST_F(LongChain, AnEmptyCheckNeverStopsAndACycleIsStillReported) {
  auto outcome = ComputationEngine(graph).compute(std::vector{chain.back()}, ledger, {});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ComputeOutcome::Completed);

  ComputationGraph cyclic;
  const NodeIndex c =
      cyclic.add_constant(NodeMetadata{"c", {}, {}}, Series::copy_of(std::vector<double>{1.0}));
  const NodeIndex self =
      *cyclic.add_formula({c, c + 1}, Operation{OperationKind::Add}, NodeMetadata{"self", {}, {}});
  ASSERT_EQ(self, c + 1);
  Ledger empty;
  const InterruptCheck never = [] { return false; };
  auto cycle = ComputationEngine(cyclic).compute(std::vector{self}, empty, never);
  ASSERT_FALSE(cycle);
  EXPECT_NE(cycle.error().get_if<CycleDetected>(), nullptr);
}

}  // namespace
}  // namespace tuvex
