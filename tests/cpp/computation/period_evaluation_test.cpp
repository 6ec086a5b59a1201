// Period-by-period evaluation against the whole-series engine, bit for bit.
#include "computation/period_evaluation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "computation/engine.hpp"
#include "graph/operations.hpp"

namespace tuvex {
namespace {

struct Generated {
  ComputationGraph graph;
  std::vector<NodeIndex> constants, variables, formulas;
};

// The operations evaluated in the period they are read: every row of the
// table but the next value, which reads a later period.
std::vector<OperationKind> same_period_kinds() {
  std::vector<OperationKind> kinds;
  for (const OperationInfo& row : all_operations()) {
    if (row.period_access != PeriodAccess::Later) kinds.push_back(row.kind);
  }
  return kinds;
}

// Constants as long as the horizon, shorter, single, empty and one with a
// zero (a divisor that fails); variables; formulas of every operation over
// random earlier nodes (the comparisons make conditions and zeros, powers
// meet negative bases and overflow), lags 0 to 3 with random defaults.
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
  add_constant({0.5, 2.0, -1.0, 3.0});  // exponents: roots, squares, reciprocals
  for (int i = 0; i < 3; ++i) {
    model.variables.push_back(g.add_solver_variable(NodeMetadata{"v", {}, {}}));
  }
  std::vector<NodeIndex> pool(model.constants);
  pool.insert(pool.end(), model.variables.begin(), model.variables.end());
  const auto pick = [&] {
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)];
  };
  const std::vector<OperationKind> kinds = same_period_kinds();
  for (std::size_t f = 0; f < formula_count; ++f) {
    // Lean on recent nodes so that chains grow long.
    const NodeIndex recent =
        pool[pool.size() - 1 - random() % std::min<std::size_t>(4, pool.size())];
    Operation op{kinds[random() % kinds.size()]};
    std::vector<NodeIndex> parents{recent};
    for (std::size_t i = 1; i < operation_info(op.kind).arity; ++i) parents.push_back(pick());
    if (op.kind == OperationKind::PreviousValue) op.lag = static_cast<std::uint32_t>(random() % 4);
    if (op.kind == OperationKind::Select) std::swap(parents[0], parents[1 + random() % 2]);
    const NodeIndex id = *g.add_formula(parents, op, NodeMetadata{"f", {}, {}});
    model.formulas.push_back(id);
    pool.push_back(id);
  }
  return model;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Evaluates a generated model period by period and compares it with the
// whole-series engine; returns how many series of each kind matched.
std::vector<std::size_t> compare_with_engine(std::uint32_t seed) {
  const std::size_t periods = 9;
  Generated model = generate(seed, periods, 40);
  std::mt19937 random(seed + 1000);
  ComputationEngine engine(model.graph);

  std::vector<std::size_t> compared(all_operations().size(), 0);
  Ledger base;
  EXPECT_TRUE(engine.compute(model.constants, base));
  std::vector<std::vector<double>> values;
  Ledger whole = Ledger::layered_over(base);
  for (const NodeIndex v : model.variables) {
    std::vector<double> series(periods);
    for (double& x : series) x = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
    whole.insert(v, Series::copy_of(series));
    values.push_back(series);
  }
  auto order = engine.plan(model.formulas, whole);
  EXPECT_TRUE(order);
  if (!order || !engine.compute(model.formulas, whole)) return compared;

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
  // A node is tainted when it or a node it reads failed in some period:
  // the block path then hands the problem back, so only untainted nodes
  // must match. A Select applies a branch that fails everywhere itself.
  std::vector<bool> tainted(model.graph.node_count(), false);
  for (const NodeIndex id : *order) {
    const Formula& formula = *as_formula(*model.graph.node(id));
    bool upstream = false;
    for (std::size_t i = 0; i < formula.parents.size(); ++i) {
      const NodeIndex parent = formula.parents[i];
      const bool applied = formula.op.kind == OperationKind::Select && i > 0 &&
                           ledger.owns(parent) && ledger.fails_everywhere(parent);
      upstream = upstream || (ledger.owns(parent) && tainted[parent] && !applied);
    }
    tainted[id] = failed[id] || upstream;
    const NodeResult& entry = *whole.find(id);
    if (const Series* series = as_series(entry)) {
      if (tainted[id]) continue;
      EXPECT_EQ(series->size(), ledger.length(id)) << "node " << id;
      if (series->size() != ledger.length(id)) continue;
      for (std::size_t t = 0; t < series->size(); ++t) {
        EXPECT_TRUE(same_bits((*series)[t], ledger.values(id)[t]))
            << "node " << id << " period " << t << ": " << (*series)[t] << " against "
            << ledger.values(id)[t];
      }
      ++compared[static_cast<std::size_t>(formula.op.kind)];
    } else {
      // Never a silently wrong value: the engine's error for the node is a
      // failure of the node itself in some period, or of one it reads.
      EXPECT_TRUE(tainted[id]) << "node " << id << " (" << operation_info(formula.op.kind).name
                               << ")";
    }
  }
  return compared;
}

class PeriodEvaluation : public testing::TestWithParam<std::uint32_t> {};

TEST_P(PeriodEvaluation, MatchesTheWholeSeriesEngineBitForBit) {
  // Failures spread downstream, so a seed may compare few series; the
  // seeds together must compare every operation (below).
  compare_with_engine(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeriodEvaluation, testing::Range(1u, 81u));

// The whole-series pass over a generated model: where it succeeds every
// owned formula holds the engine's doubles, and the engine holds no error
// for any; where it fails the engine holds an error for some formula, or
// some formula cannot be evaluated in period order. Returns whether it
// succeeded.
bool every_period_against_engine(std::uint32_t seed, std::size_t formula_count) {
  const std::size_t periods = 9;
  Generated model = generate(seed, periods, formula_count);
  std::mt19937 random(seed + 2000);
  ComputationEngine engine(model.graph);
  Ledger base;
  EXPECT_TRUE(engine.compute(model.constants, base));
  Ledger whole = Ledger::layered_over(base);
  std::vector<std::vector<double>> values;
  for (const NodeIndex v : model.variables) {
    std::vector<double> series(periods);
    for (double& x : series) x = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
    whole.insert(v, Series::copy_of(series));
    values.push_back(series);
  }
  auto order = engine.plan(model.formulas, whole);
  EXPECT_TRUE(order);
  if (!order || !engine.compute(model.formulas, whole)) return false;
  PeriodLedger ledger(model.graph, base, model.variables, periods, *order);
  for (std::size_t i = 0; i < model.variables.size(); ++i) {
    std::copy(values[i].begin(), values[i].end(), ledger.values(model.variables[i]).begin());
  }
  const bool succeeded = evaluate_every_period(ledger);
  bool engine_failed = false, unordered = false;
  for (const NodeIndex id : ledger.formulas()) {
    const Series* series = as_series(*whole.find(id));
    engine_failed = engine_failed || series == nullptr;
    const PeriodLedger::Step& step = ledger.step(id);
    unordered = unordered || step.reads_later || step.failed_branch != 0;
    if (!succeeded || !series) continue;
    EXPECT_EQ(series->size(), ledger.length(id)) << "node " << id;
    if (series->size() != ledger.length(id)) continue;
    for (std::size_t t = 0; t < series->size(); ++t) {
      EXPECT_TRUE(same_bits((*series)[t], ledger.values(id)[t]))
          << "node " << id << " period " << t;
    }
  }
  if (succeeded) {
    EXPECT_FALSE(engine_failed);
  } else {
    EXPECT_TRUE(engine_failed || unordered);
  }
  return succeeded;
}

TEST_P(PeriodEvaluation, EveryPeriodAtOnceHoldsTheEnginesValuesWhereItSucceeds) {
  every_period_against_engine(GetParam(), 40);
}

// A prepared program against evaluate_at_period over the same list, period
// after period on two ledgers holding the same values: the same doubles
// and the same failing node.
TEST_P(PeriodEvaluation, AProgramWritesWhatTheListWouldAndFailsWhereItWould) {
  const std::size_t periods = 9;
  Generated model = generate(GetParam(), periods, 40);
  std::mt19937 random(GetParam() + 3000);
  ComputationEngine engine(model.graph);
  Ledger base;
  ASSERT_TRUE(engine.compute(model.constants, base));
  Ledger marked = Ledger::layered_over(base);
  for (const NodeIndex v : model.variables) marked.insert(v, Series{});
  auto order = engine.plan(model.formulas, marked);
  ASSERT_TRUE(order);
  PeriodLedger by_list(model.graph, base, model.variables, periods, *order);
  PeriodLedger by_program(model.graph, base, model.variables, periods, *order);
  for (const NodeIndex v : model.variables) {
    for (std::size_t t = 0; t < periods; ++t) {
      const double x = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
      by_list.values(v)[t] = x;
      by_program.values(v)[t] = x;
    }
  }
  const PeriodProgram program(by_program, *order);
  EXPECT_EQ(program.size(), order->size());
  for (std::size_t t = 0; t < periods; ++t) {
    const auto listed = evaluate_at_period(model.graph, *order, t, by_list);
    const auto ran = program.run(model.graph, t, by_program);
    ASSERT_EQ(listed.has_value(), ran.has_value()) << "period " << t;
    if (!listed) {
      EXPECT_EQ(listed.error(), ran.error()) << "period " << t;
    }
    for (const NodeIndex id : *order) {
      for (std::size_t k = 0; k < by_list.length(id); ++k) {
        EXPECT_TRUE(same_bits(by_list.values(id)[k], by_program.values(id)[k]))
            << "node " << id << " period " << k;
      }
    }
  }
}

// Copies of the generated formulas, each over variables of its own, and a
// second model's formulas beside them: many blocks of the same shape and
// some of another, as the cones of one period's blocks are.
std::vector<NodeIndex> add_copies(Generated& model, std::size_t copies, std::uint32_t seed) {
  std::vector<NodeIndex> formulas = model.formulas;
  const std::vector<NodeIndex> originals = model.formulas;
  for (std::size_t copy = 0; copy < copies; ++copy) {
    std::map<NodeIndex, NodeIndex> renamed;
    for (const NodeIndex v :
         std::vector<NodeIndex>(model.variables.begin(), model.variables.begin() + 3)) {
      renamed[v] = model.graph.add_solver_variable(NodeMetadata{"v", {}, {}});
      model.variables.push_back(renamed[v]);
    }
    for (const NodeIndex id : originals) {
      const Formula formula = *as_formula(*model.graph.node(id));
      std::vector<NodeIndex> parents;
      for (const NodeIndex parent : formula.parents) {
        const auto found = renamed.find(parent);
        parents.push_back(found == renamed.end() ? parent : found->second);
      }
      renamed[id] = *model.graph.add_formula(parents, formula.op, NodeMetadata{"f", {}, {}});
      formulas.push_back(renamed[id]);
    }
  }
  // Another shape: a model of its own seed over the same constants, read
  // through the first variables.
  std::mt19937 random(seed);
  std::vector<NodeIndex> pool(model.constants);
  pool.insert(pool.end(), model.variables.begin(), model.variables.begin() + 3);
  for (int f = 0; f < 12; ++f) {
    const NodeIndex a = pool[random() % pool.size()], b = pool[random() % pool.size()];
    const OperationKind kinds[] = {OperationKind::Add, OperationKind::Multiply,
                                   OperationKind::Divide, OperationKind::Subtract};
    const NodeIndex id =
        *model.graph.add_formula({a, b}, Operation{kinds[random() % 4]}, NodeMetadata{"f", {}, {}});
    formulas.push_back(id);
    pool.push_back(id);
  }
  return formulas;
}

// The grouped program against evaluate_at_period over the same list, on
// many copies of one generated shape and another shape beside them: the
// same doubles in every node, and a failure exactly where the list fails.
// After a failure the second ledger takes the first's values, since which
// nodes a failed grouped run wrote is left open.
TEST_P(PeriodEvaluation, AGroupedProgramWritesWhatTheListWouldAndFailsWhenItWould) {
  const std::size_t periods = 9;
  Generated model = generate(GetParam(), periods, 30);
  const std::vector<NodeIndex> formulas = add_copies(model, 4, GetParam() + 5000);
  std::mt19937 random(GetParam() + 4000);
  ComputationEngine engine(model.graph);
  Ledger base;
  ASSERT_TRUE(engine.compute(model.constants, base));
  Ledger marked = Ledger::layered_over(base);
  for (const NodeIndex v : model.variables) marked.insert(v, Series{});
  auto order = engine.plan(formulas, marked);
  ASSERT_TRUE(order);
  PeriodLedger by_list(model.graph, base, model.variables, periods, *order);
  PeriodLedger by_group(model.graph, base, model.variables, periods, *order);
  for (const NodeIndex v : model.variables) {
    for (std::size_t t = 0; t < periods; ++t) {
      const double x = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
      by_list.values(v)[t] = x;
      by_group.values(v)[t] = x;
    }
  }
  const GroupedPeriodProgram program(model.graph, by_group, *order);
  EXPECT_EQ(program.size(), order->size());
  for (std::size_t t = 0; t < periods; ++t) {
    const auto listed = evaluate_at_period(model.graph, *order, t, by_list);
    const auto ran = program.run(model.graph, t, by_group);
    ASSERT_EQ(listed.has_value(), ran.has_value()) << "period " << t;
    if (!listed) {
      // The node named fails in this period when evaluated alone.
      const NodeIndex one[] = {ran.error()};
      EXPECT_FALSE(evaluate_at_period(model.graph, one, t, by_group)) << "period " << t;
      for (const NodeIndex id : *order) {
        for (std::size_t k = 0; k < by_list.length(id); ++k) {
          by_group.values(id)[k] = by_list.values(id)[k];
        }
      }
      continue;
    }
    for (const NodeIndex id : *order) {
      for (std::size_t k = 0; k < by_list.length(id); ++k) {
        EXPECT_TRUE(same_bits(by_list.values(id)[k], by_group.values(id)[k]))
            << "node " << id << " period " << k;
      }
    }
  }
}

TEST(PeriodEvaluation, EveryPeriodAtOnceSucceedsOnSomeSeeds) {
  // Small models often avoid a zero divisor and a next value: the seeds
  // must compare some whole passes, not only refusals.
  std::size_t succeeded = 0;
  for (std::uint32_t seed = 1; seed < 81; ++seed) succeeded += every_period_against_engine(seed, 4);
  EXPECT_GT(succeeded, 5u);
}

TEST(PeriodEvaluation, TheSeedsCompareEveryOperationEvaluatedInItsPeriod) {
  std::vector<std::size_t> total(all_operations().size(), 0);
  for (std::uint32_t seed = 1; seed < 81; ++seed) {
    const std::vector<std::size_t> compared = compare_with_engine(seed);
    for (std::size_t k = 0; k < total.size(); ++k) total[k] += compared[k];
  }
  for (const OperationKind kind : same_period_kinds()) {
    EXPECT_GE(total[static_cast<std::size_t>(kind)], 5u) << operation_info(kind).name;
  }
}

// A small graph: constants, one variable of `periods` periods, and the
// engine's base ledger of the constants (and of `in_base`).
struct Small {
  ComputationGraph g;
  NodeIndex constant(std::vector<double> values) {
    return g.add_constant(NodeMetadata{"c", {}, {}}, Series::copy_of(values));
  }
  NodeIndex formula(std::vector<NodeIndex> parents, Operation op) {
    return *g.add_formula(std::move(parents), op, NodeMetadata{"f", {}, {}});
  }
};

// Evaluates `formulas` in every period; the periods that failed.
std::vector<std::uint64_t> failing_periods(const ComputationGraph& g, PeriodLedger& ledger,
                                           std::span<const NodeIndex> formulas,
                                           std::uint64_t periods) {
  std::vector<std::uint64_t> failed;
  for (std::uint64_t t = 0; t < periods; ++t) {
    if (!evaluate_at_period(g, formulas, t, ledger)) failed.push_back(t);
  }
  return failed;
}

TEST(PeriodEvaluation, ASelectFailsOnlyInThePeriodsThatChooseAFailedBranch) {
  Small s;
  const NodeIndex numerator = s.constant({1.0, 2.0, 3.0, 4.0});
  const NodeIndex empty = s.constant({});
  // An error in the base, as the engine leaves a division by an empty series.
  const NodeIndex broken = s.formula({numerator, empty}, Operation{OperationKind::Divide});
  const NodeIndex zero = s.constant({0.0});
  const NodeIndex v = s.g.add_solver_variable(NodeMetadata{"v", {}, {}});
  const NodeIndex positive = s.formula({v, zero}, Operation{OperationKind::Greater});
  const NodeIndex choice = s.formula({positive, v, broken}, Operation{OperationKind::Select});
  Ledger base;
  const NodeIndex in_base[] = {numerator, empty, broken, zero};
  ComputationEngine engine(s.g);
  ASSERT_TRUE(engine.compute(in_base, base));
  ASSERT_NE(as_error(*base.find(broken)), nullptr);
  const NodeIndex leaves[] = {v};
  const NodeIndex formulas[] = {positive, choice};
  PeriodLedger ledger(s.g, base, leaves, 4, formulas);
  EXPECT_FALSE(ledger.fails_everywhere(choice));
  const double never[] = {1.0, 2.0, 0.5, 3.0};
  std::copy(std::begin(never), std::end(never), ledger.values(v).begin());
  EXPECT_TRUE(failing_periods(s.g, ledger, formulas, 4).empty());
  // The engine agrees when the failed branch is never chosen.
  Ledger whole = Ledger::layered_over(base);
  whole.insert(v, Series::copy_of(never));
  ASSERT_TRUE(engine.compute(formulas, whole));
  const Series& expected = *as_series(*whole.find(choice));
  ASSERT_EQ(expected.size(), ledger.length(choice));
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(expected[t], ledger.values(choice)[t]);
  // Chosen in period 2: that period fails, and only that one.
  ledger.values(v)[2] = -1.0;
  EXPECT_EQ(failing_periods(s.g, ledger, formulas, 4), std::vector<std::uint64_t>{2});
}

TEST(PeriodEvaluation, ASelectWithBothBranchesFailedFailsEverywhere) {
  Small s;
  const NodeIndex one = s.constant({1.0});
  const NodeIndex empty = s.constant({});
  const NodeIndex broken = s.formula({one, empty}, Operation{OperationKind::Divide});
  const NodeIndex v = s.g.add_solver_variable(NodeMetadata{"v", {}, {}});
  const NodeIndex choice = s.formula({v, broken, broken}, Operation{OperationKind::Select});
  Ledger base;
  const NodeIndex in_base[] = {one, empty, broken};
  ASSERT_TRUE(ComputationEngine(s.g).compute(in_base, base));
  const NodeIndex leaves[] = {v};
  const NodeIndex formulas[] = {choice};
  PeriodLedger ledger(s.g, base, leaves, 3, formulas);
  EXPECT_TRUE(ledger.fails_everywhere(choice));
}

TEST(PeriodEvaluation, APowerFailsInThePeriodWhereItIsNotFinite) {
  Small s;
  const NodeIndex half = s.constant({0.5});
  const NodeIndex v = s.g.add_solver_variable(NodeMetadata{"v", {}, {}});
  const NodeIndex root = s.formula({v, half}, Operation{OperationKind::Power});
  Ledger base;
  const NodeIndex in_base[] = {half};
  ASSERT_TRUE(ComputationEngine(s.g).compute(in_base, base));
  const NodeIndex leaves[] = {v};
  const NodeIndex formulas[] = {root};
  PeriodLedger ledger(s.g, base, leaves, 3, formulas);
  const double values[] = {4.0, -8.0, 9.0};
  std::copy(std::begin(values), std::end(values), ledger.values(v).begin());
  EXPECT_EQ(failing_periods(s.g, ledger, formulas, 3), std::vector<std::uint64_t>{1});
  EXPECT_EQ(ledger.values(root)[0], 2.0);
  EXPECT_EQ(ledger.values(root)[2], 3.0);
}

TEST(PeriodEvaluation, ANextValueOfAnOwnedNodeIsRefusedInEveryPeriod) {
  Small s;
  const NodeIndex zero = s.constant({0.0});
  const NodeIndex later = s.constant({1.0, 2.0, 3.0});
  const NodeIndex v = s.g.add_solver_variable(NodeMetadata{"v", {}, {}});
  Operation next{OperationKind::NextValue, 1};
  const NodeIndex ahead = s.formula({v, zero}, next);
  // Of a base series, with an owned default, every period is known.
  const NodeIndex known = s.formula({later, v}, Operation{OperationKind::NextValue, 1});
  Ledger base;
  const NodeIndex in_base[] = {zero, later};
  ComputationEngine engine(s.g);
  ASSERT_TRUE(engine.compute(in_base, base));
  const NodeIndex leaves[] = {v};
  const NodeIndex refused[] = {ahead};
  const NodeIndex evaluated[] = {known};
  const NodeIndex both[] = {ahead, known};
  PeriodLedger ledger(s.g, base, leaves, 3, both);
  const double values[] = {7.0, 8.0, 9.0};
  std::copy(std::begin(values), std::end(values), ledger.values(v).begin());
  EXPECT_EQ(failing_periods(s.g, ledger, refused, 3), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_TRUE(failing_periods(s.g, ledger, evaluated, 3).empty());
  Ledger whole = Ledger::layered_over(base);
  whole.insert(v, Series::copy_of(values));
  ASSERT_TRUE(engine.compute(evaluated, whole));
  const Series& expected = *as_series(*whole.find(known));
  ASSERT_EQ(expected.size(), ledger.length(known));
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(expected[t], ledger.values(known)[t]);
}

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
