// Period-by-period evaluation against the whole-series engine, bit for bit.
#include "computation/period_evaluation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "computation/engine.hpp"

namespace tuvex {
namespace {

struct Generated {
  ComputationGraph graph;
  std::vector<NodeIndex> constants, variables, formulas;
};

// Constants as long as the horizon, shorter, single, empty and one with a
// zero (a divisor that fails); variables; formulas of every operation over
// random earlier nodes, lags 0 to 3 with random defaults.
Generated generate(std::uint32_t seed, std::size_t periods, std::size_t formula_count) {
  std::mt19937 random(seed);
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  Generated model;
  ComputationGraph& g = model.graph;
  const auto add_constant = [&](std::vector<double> values) {
    model.constants.push_back(g.add_constant(NodeMetadata{"c", {}, {}}, Series::copy_of(values)));
  };
  std::vector<double> full(periods);
  for (double& v : full) v = uniform(-4.0, 4.0);
  add_constant(full);
  add_constant({uniform(1.0, 3.0), uniform(1.0, 3.0)});
  add_constant({uniform(1.0, 3.0)});
  add_constant({});
  add_constant({1.0, 0.0, 2.0});
  for (int i = 0; i < 3; ++i) {
    model.variables.push_back(g.add_solver_variable(NodeMetadata{"v", {}, {}}));
  }
  std::vector<NodeIndex> pool(model.constants);
  pool.insert(pool.end(), model.variables.begin(), model.variables.end());
  const auto pick = [&] {
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
  };
  for (std::size_t f = 0; f < formula_count; ++f) {
    // Lean on recent nodes so that chains grow long.
    const NodeIndex recent =
        pool[pool.size() - 1 - random() % std::min<std::size_t>(4, pool.size())];
    const NodeIndex other = pick();
    Operation op{static_cast<OperationKind>(random() % 5)};
    if (op.kind == OperationKind::PreviousValue) {
      op.lag = static_cast<std::uint32_t>(random() % 4);
      op.default_node = other;
    }
    const NodeIndex id = *g.add_formula({recent, other}, op, NodeMetadata{"f", {}, {}});
    model.formulas.push_back(id);
    pool.push_back(id);
  }
  return model;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

class PeriodEvaluation : public testing::TestWithParam<std::uint32_t> {};

TEST_P(PeriodEvaluation, MatchesTheWholeSeriesEngineBitForBit) {
  const std::size_t periods = 9;
  Generated model = generate(GetParam(), periods, 40);
  std::mt19937 random(GetParam() + 1000);
  ComputationEngine engine(model.graph);

  Ledger base;
  ASSERT_TRUE(engine.compute(model.constants, base));
  std::vector<std::vector<double>> values;
  Ledger whole = Ledger::layered_over(base);
  for (const NodeIndex v : model.variables) {
    std::vector<double> series(periods);
    for (double& x : series) x = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
    whole.insert(v, Series::copy_of(series));
    values.push_back(series);
  }
  auto order = engine.plan(model.formulas, whole);
  ASSERT_TRUE(order);
  ASSERT_TRUE(engine.compute(model.formulas, whole));

  PeriodLedger ledger(model.graph, base, model.variables, periods, *order);
  for (std::size_t i = 0; i < model.variables.size(); ++i) {
    std::copy(values[i].begin(), values[i].end(), ledger.values(model.variables[i]).begin());
  }
  // Each node on its own, period after period, so that one failure does
  // not hide the others.
  std::vector<bool> failed(model.graph.node_count(), false);
  for (std::size_t t = 0; t < periods; ++t) {
    for (const NodeIndex id : *order) {
      const NodeIndex one[] = {id};
      if (!evaluate_at_period(model.graph, one, t, ledger)) failed[id] = true;
    }
  }
  std::size_t compared = 0, failures = 0;
  for (const NodeIndex id : *order) {
    const NodeResult& entry = *whole.find(id);
    const Formula& formula = *as_formula(*model.graph.node(id));
    bool upstream_failed = false;
    for (const NodeIndex parent : formula.parents) {
      upstream_failed = upstream_failed || (ledger.owns(parent) && failed[parent]) ||
                        (!ledger.owns(parent) && as_error(*base.find(parent)));
    }
    if (const Series* series = as_series(entry)) {
      EXPECT_FALSE(failed[id]) << "node " << id;
      ASSERT_EQ(series->size(), ledger.length(id)) << "node " << id;
      for (std::size_t t = 0; t < series->size(); ++t) {
        EXPECT_TRUE(same_bits((*series)[t], ledger.values(id)[t]))
            << "node " << id << " period " << t << ": " << (*series)[t] << " against "
            << ledger.values(id)[t];
      }
      ++compared;
    } else {
      // The engine's error for the node is a failure of the node itself in
      // some period, or one upstream.
      EXPECT_TRUE(failed[id] || upstream_failed) << "node " << id;
      failed[id] = true;
      ++failures;
    }
  }
  // Failures spread downstream; every seed still compares some series.
  EXPECT_GT(compared, 0u);
  (void)failures;
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeriodEvaluation, testing::Range(1u, 41u));

TEST(PeriodEvaluation, ReportsTheLargestMagnitudeItMeets) {
  ComputationGraph g;
  const NodeIndex big =
      g.add_constant(NodeMetadata{"big", {}, {}}, Series::copy_of(std::vector<double>{1e4}));
  const NodeIndex v = g.add_solver_variable(NodeMetadata{"v", {}, {}});
  const NodeIndex sum =
      *g.add_formula({v, big}, Operation{OperationKind::Add}, NodeMetadata{"s", {}, {}});
  const NodeIndex back =
      *g.add_formula({sum, big}, Operation{OperationKind::Subtract}, NodeMetadata{"d", {}, {}});
  Ledger base;
  const NodeIndex constants[] = {big};
  ASSERT_TRUE(ComputationEngine(g).compute(constants, base));
  const NodeIndex leaves[] = {v};
  const NodeIndex formulas[] = {sum, back};
  PeriodLedger ledger(g, base, leaves, 2, formulas);
  ledger.values(v)[1] = 0.5;
  double largest = 0.0;
  ASSERT_TRUE(evaluate_at_period(g, formulas, 1, ledger, &largest));
  EXPECT_EQ(ledger.values(back)[1], 0.5);
  EXPECT_EQ(largest, 1e4 + 0.5);
  EXPECT_EQ(ledger.values(back)[0], 0.0);  // other periods untouched
}

}  // namespace
}  // namespace tuvex
