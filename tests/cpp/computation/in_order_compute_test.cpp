// Tests of computing the nodes a change reaches in id order, without a plan:
// the same ledger, bit for bit, as the planned computation, whatever part
// of the reach is asked for, and the same outcome on a cycle, an unknown
// id, a stop and a failing check.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "computation/engine.hpp"

namespace tuvex {
namespace {

// Every entry of both ledgers for ids below `count`, compared bit for bit:
// the same ids known, the same doubles (NaN payloads included), the same
// failure texts.
void expect_same_ledgers(const Ledger& actual, const Ledger& expected, std::size_t count) {
  for (NodeIndex id = 0; id < count; ++id) {
    const NodeResult* a = actual.find(id);
    const NodeResult* e = expected.find(id);
    ASSERT_EQ(a != nullptr, e != nullptr) << "node " << id;
    if (e == nullptr) continue;
    const ComputationError* expected_error = as_error(*e);
    if (expected_error != nullptr) {
      ASSERT_NE(as_error(*a), nullptr) << "node " << id;
      EXPECT_EQ(as_error(*a)->display_text(), expected_error->display_text()) << "node " << id;
      continue;
    }
    ASSERT_NE(as_series(*a), nullptr) << "node " << id;
    const std::span<const double> got = as_series(*a)->values();
    const std::span<const double> want = as_series(*e)->values();
    ASSERT_EQ(got.size(), want.size()) << "node " << id;
    for (std::size_t t = 0; t < want.size(); ++t) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(got[t]), std::bit_cast<std::uint64_t>(want[t]))
          << "node " << id << ", period " << t;
    }
  }
}

std::vector<NodeIndex> known(const Ledger& ledger, std::size_t count) {
  std::vector<NodeIndex> ids;
  for (NodeIndex id = 0; id < count; ++id) {
    if (ledger.find(id) != nullptr) ids.push_back(id);
  }
  return ids;
}

// A random graph of constants, solver variables and formulas (some failing:
// zero divisors, wrong parent counts, failed variables), fully computed.
struct RandomModel {
  ComputationGraph graph;
  Ledger ledger;
  std::vector<NodeIndex> constants;

  RandomModel(std::mt19937& random, NodeIndex count) {
    const OperationKind kinds[] = {OperationKind::Add, OperationKind::Subtract,
                                   OperationKind::Multiply, OperationKind::Divide,
                                   OperationKind::PreviousValue};
    for (NodeIndex id = 0; id < count; ++id) {
      const unsigned pick = id < 4 ? 0 : random() % 12;
      if (pick <= 1) {
        constants.push_back(
            graph.add_constant(NodeMetadata{"c" + std::to_string(id), {}, {}}, values(random)));
        continue;
      }
      if (pick == 2) {
        graph.add_solver_variable(NodeMetadata{"x" + std::to_string(id), {}, {}});
        if (random() % 3 == 0) ledger.insert(id, make_error(SolverConvergence{"no"}));
        continue;
      }
      std::vector<NodeIndex> parents(random() % 15 == 0 ? 3 : 2);
      for (NodeIndex& p : parents) p = id - 1 - random() % std::min<NodeIndex>(id, 12);
      const OperationKind kind = kinds[random() % 5];
      (void)*graph.add_formula(parents, Operation{kind, static_cast<std::uint32_t>(random() % 4)},
                               NodeMetadata{"f" + std::to_string(id), {}, {}});
    }
    std::vector<NodeIndex> all(count);
    for (NodeIndex id = 0; id < count; ++id) all[id] = id;
    EXPECT_TRUE(ComputationEngine(graph).compute(all, ledger));
  }

  // Some values exactly zero, so that divisions fail now and then.
  static Series values(std::mt19937& random) {
    std::vector<double> v(1 + random() % 9);
    for (double& x : v) x = random() % 6 == 0 ? 0.0 : static_cast<double>(random() % 19) - 9.0;
    return Series::copy_of(v);
  }
};

// The targets as the planned computation and as the in-order one get
// them: each after invalidating what `changed` reaches, on copies of one
// ledger.
struct Recompute {
  Ledger planned;
  Ledger in_order;
};

Recompute recompute_both_ways(const RandomModel& model, const std::vector<NodeIndex>& changed,
                              const std::vector<NodeIndex>& targets, std::size_t capacity) {
  const ComputationEngine engine(model.graph);
  Recompute result{model.ledger, model.ledger};
  result.planned.invalidate(model.graph.downstream_from(changed));
  EXPECT_TRUE(engine.compute(targets, result.planned));
  result.in_order.invalidate(model.graph.downstream_in_id_order(changed));
  auto outcome = engine.compute_in_order(targets, result.in_order, {}, capacity);
  EXPECT_TRUE(outcome);
  if (outcome) {
    EXPECT_EQ(*outcome, ComputeOutcome::Completed);
  }
  return result;
}

TEST(DownstreamInIdOrder, IsTheDownstreamSetSorted) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    RandomModel model(random, 50 + random() % 400);
    std::vector<NodeIndex> starts(1 + random() % 4);
    for (NodeIndex& s : starts) s = random() % model.graph.node_count();
    std::vector<NodeIndex> expected = model.graph.downstream_from(starts);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(model.graph.downstream_in_id_order(starts), expected);
  }
}

// Every target of the reach (the common case: nothing planned), a random
// part of it (targets that read reached nodes nobody asked for: the rest
// is planned), and reserved room that is right, none or too little.
TEST(InOrderCompute, EqualsThePlannedComputationBitForBit) {
  std::mt19937 random(2027);
  for (int round = 0; round < 120; ++round) {
    RandomModel model(random, 30 + random() % 500);
    ComputationGraph& graph = model.graph;
    std::vector<NodeIndex> changed(1 + random() % 3);
    for (NodeIndex& c : changed) {
      c = model.constants[random() % model.constants.size()];
      ASSERT_TRUE(graph.update_constant(c, RandomModel::values(random)));
    }
    const std::vector<NodeIndex> reached = graph.downstream_in_id_order(changed);
    std::vector<NodeIndex> targets;
    const bool every_one = round % 2 == 0;
    for (const NodeIndex id : reached) {
      if (every_one || random() % 3 != 0) targets.push_back(id);
    }
    std::size_t capacity = 0;
    for (const NodeIndex id : reached) {
      const Series* old = as_series(*model.ledger.find(id));
      capacity += old ? old->size() : 0;
    }
    if (round % 3 == 1) capacity = 0;
    if (round % 3 == 2) capacity /= 3;
    const Recompute done = recompute_both_ways(model, changed, targets, capacity);
    expect_same_ledgers(done.in_order, done.planned, graph.node_count());
    if (HasFatalFailure()) return;
  }
}

// A small model with a node that names itself, reached by a change.
struct WithSelfReference : ::testing::Test {
  ComputationGraph graph;
  NodeIndex input = 0, sum = 0, self = 0;
  Ledger ledger;

  void SetUp() override {
    input = graph.add_constant(NodeMetadata{"in", {}, {}}, Series::copy_of(std::vector{1.0}));
    sum = *graph.add_formula({input, input}, Operation{OperationKind::Add},
                             NodeMetadata{"s", {}, {}});
    self = *graph.add_formula({sum, 2}, Operation{OperationKind::Add}, NodeMetadata{"x", {}, {}});
    ASSERT_EQ(self, 2u);
    ASSERT_TRUE(ComputationEngine(graph).compute(std::vector{input}, ledger));
  }
};

TEST_F(WithSelfReference, ACycleIsReportedAndNothingIsWritten) {
  const std::vector<NodeIndex> before = known(ledger, graph.node_count());
  auto outcome = ComputationEngine(graph).compute_in_order(std::vector{sum, self}, ledger, {}, 2);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().get_if<CycleDetected>(), nullptr);
  EXPECT_EQ(known(ledger, graph.node_count()), before);
}

TEST_F(WithSelfReference, AnUnknownIdIsRefusedAndNothingIsWritten) {
  const std::vector<NodeIndex> before = known(ledger, graph.node_count());
  EXPECT_THROW((void)ComputationEngine(graph).compute_in_order(std::vector<NodeIndex>{sum, 99},
                                                               ledger, {}, 2),
               std::out_of_range);
  EXPECT_EQ(known(ledger, graph.node_count()), before);
}

// A chain long enough that the check is asked many times, in which every
// second node is asked for: the first target is evaluated in order, the
// rest (whose parents nobody asked for) planned.
struct LongChain : ::testing::Test {
  static constexpr int kLength = 4000;
  static constexpr std::size_t kPeriods = 40;
  ComputationGraph graph;
  std::vector<NodeIndex> chain;
  Ledger ledger;

  void SetUp() override {
    chain.push_back(graph.add_constant(NodeMetadata{"c", {}, {}},
                                       Series::copy_of(std::vector<double>(kPeriods, 1.0))));
    for (int i = 0; i < kLength; ++i) {
      chain.push_back(*graph.add_formula({chain.back(), chain.front()},
                                         Operation{OperationKind::Add}, NodeMetadata{"f", {}, {}}));
    }
    ASSERT_TRUE(ComputationEngine(graph).compute(std::vector{chain.front()}, ledger));
  }

  std::vector<NodeIndex> targets(bool every_one) const {
    std::vector<NodeIndex> ids;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      if (every_one || i % 2 == 0) ids.push_back(chain[i]);
    }
    return ids;
  }
};

class LongChainStops : public LongChain, public ::testing::WithParamInterface<bool> {};

TEST_P(LongChainStops, AStopLeavesTheLedgerAsItWas) {
  const std::vector<NodeIndex> before = known(ledger, graph.node_count());
  int asked = 0;
  // Late enough that, with half the chain asked for, the stop comes while
  // the rest is planned and evaluated.
  const InterruptCheck stop = [&] { return ++asked == 3; };
  auto outcome =
      ComputationEngine(graph).compute_in_order(targets(GetParam()), ledger, stop, kLength);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, ComputeOutcome::Interrupted);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(known(ledger, graph.node_count()), before);

  ASSERT_TRUE(ComputationEngine(graph).compute_in_order(targets(GetParam()), ledger, {}, 0));
  EXPECT_EQ(as_series(*ledger.find(chain.back()))->to_vector(),
            std::vector<double>(kPeriods, kLength + 1.0));
}

TEST_P(LongChainStops, ACheckThatThrowsLeavesTheLedgerAsItWas) {
  const std::vector<NodeIndex> before = known(ledger, graph.node_count());
  int asked = 0;
  const InterruptCheck broken = [&]() -> bool {
    if (++asked == 2) throw std::runtime_error("broken check");
    return false;
  };
  EXPECT_THROW(
      (void)ComputationEngine(graph).compute_in_order(targets(GetParam()), ledger, broken, kLength),
      std::runtime_error);
  EXPECT_EQ(known(ledger, graph.node_count()), before);
}

INSTANTIATE_TEST_SUITE_P(EveryNodeOrEverySecond, LongChainStops, ::testing::Bool());

}  // namespace
}  // namespace tuvex
