// Tests of the batch engine: every scenario against a single compute, failures per
// scenario, the base ledger, threads and chunks, stopping.
#include "computation/batch_engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "computation/batch_kernels.hpp"
#include "computation/engine.hpp"

namespace tuvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NodeMetadata named(std::string name) { return NodeMetadata{std::move(name), {}, {}}; }

// "c3", "f12": built by appending, which GCC's -Wrestrict does not misread.
NodeMetadata numbered(const char* prefix, int i) {
  std::string name(prefix);
  name += std::to_string(i);
  return named(std::move(name));
}

// Scenario values as one row-major (scenarios × periods) table per input.
struct Table {
  std::size_t periods;
  std::vector<double> values;
  ScenarioArray<const double> view() const {
    return {values.data(), static_cast<std::ptrdiff_t>(periods), 1, periods};
  }
};

// What a single compute gives for one target: the values, or the error's text
// down the whole chain of errors.
struct Single {
  std::vector<double> values;
  std::string error;  // empty when the target has values
};

std::string chain_text(const ComputationError& error) {
  std::string text = error.display_text();
  if (const auto* upstream = error.get_if<UpstreamError>())
    text += " <- " + chain_text(*upstream->source);
  if (const auto* selected = error.get_if<SelectedBranchFailed>())
    text += " <- " + chain_text(*selected->source);
  return text;
}

std::vector<Single> single_compute(ComputationGraph graph, const std::vector<NodeIndex>& inputs,
                                   const std::vector<Table>& tables, std::size_t scenario,
                                   const std::vector<NodeIndex>& targets, std::size_t periods) {
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Table& table = tables[i];
    std::vector<double> row(
        table.values.begin() + static_cast<std::ptrdiff_t>(scenario * table.periods),
        table.values.begin() + static_cast<std::ptrdiff_t>((scenario + 1) * table.periods));
    EXPECT_TRUE(graph.update_constant(inputs[i], Series::copy_of(row)).has_value());
  }
  Ledger ledger;
  EXPECT_TRUE(ComputationEngine(graph).compute(targets, ledger).has_value());
  std::vector<Single> found;
  for (const NodeIndex target : targets) {
    const NodeResult& entry = *ledger.find(target);
    if (const ComputationError* error = as_error(entry)) {
      found.push_back({{}, chain_text(*error)});
      continue;
    }
    std::vector<double> values(periods);
    const auto series = as_series(entry)->values();
    for (std::size_t t = 0; t < periods; ++t) values[t] = value_in_period(series, t);
    found.push_back({values, {}});
  }
  return found;
}

struct Batch {
  std::vector<std::vector<double>> outputs;  // per target, scenarios × periods
  std::vector<BatchFailure> failures;
  std::vector<std::size_t> single_scenarios;
};

Batch batch_compute(const ComputationGraph& graph, const std::vector<NodeIndex>& inputs,
                    const std::vector<Table>& tables, std::size_t scenarios,
                    const std::vector<NodeIndex>& targets, std::size_t periods,
                    BatchOptions options) {
  std::vector<BatchInput> batch_inputs;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    batch_inputs.push_back({inputs[i], tables[i].view()});
  auto plan = BatchPlan::make(graph, batch_inputs, targets);
  EXPECT_TRUE(plan.has_value());
  Ledger base;
  EXPECT_TRUE(ComputationEngine(graph).compute(plan->base_nodes(), base).has_value());
  Batch batch;
  batch.outputs.assign(targets.size(), std::vector<double>(scenarios * periods, -1.0));
  std::vector<ScenarioArray<double>> outputs;
  for (auto& output : batch.outputs) {
    outputs.push_back({output.data(), static_cast<std::ptrdiff_t>(periods), 1, periods});
  }
  auto ran = run_batch(graph, *plan, base, batch_inputs, scenarios, outputs, {}, options, {});
  EXPECT_TRUE(ran.has_value());
  batch.failures = std::move(ran->failures);
  batch.single_scenarios = std::move(ran->single_scenarios);
  return batch;
}

// The same bits, except between two NaNs: when two NaNs of different signs
// meet in a sum or a product, which one comes out is the compiler's operand
// order, and the single compute's own loops do not agree on it either
// ([x] + [y] and [x, x] + [y] can give different ones).
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Compares every scenario of the batch with its single compute, except those
// it left to a single compute (whose values must be NaN); returns those.
std::vector<std::size_t> expect_batch_equals_singles(const ComputationGraph& graph,
                                                     const std::vector<NodeIndex>& inputs,
                                                     const std::vector<Table>& tables,
                                                     std::size_t scenarios,
                                                     const std::vector<NodeIndex>& targets,
                                                     std::size_t periods, BatchOptions options) {
  const Batch batch = batch_compute(graph, inputs, tables, scenarios, targets, periods, options);
  std::size_t next_failure = 0;
  std::size_t next_single = 0;
  for (std::size_t s = 0; s < scenarios; ++s) {
    if (next_single < batch.single_scenarios.size() && batch.single_scenarios[next_single] == s) {
      ++next_single;
      for (const auto& output : batch.outputs) {
        for (std::size_t t = 0; t < periods; ++t) EXPECT_TRUE(std::isnan(output[s * periods + t]));
      }
      continue;
    }
    const auto singles = single_compute(graph, inputs, tables, s, targets, periods);
    for (std::size_t k = 0; k < targets.size(); ++k) {
      if (!singles[k].error.empty()) {
        EXPECT_LT(next_failure, batch.failures.size()) << "scenario " << s << " target " << k;
        if (next_failure >= batch.failures.size()) return batch.single_scenarios;
        const BatchFailure& failure = batch.failures[next_failure++];
        EXPECT_EQ(failure.scenario, s);
        EXPECT_EQ(failure.target, k);
        EXPECT_EQ(chain_text(*failure.error), singles[k].error) << "scenario " << s;
        for (std::size_t t = 0; t < periods; ++t)
          EXPECT_TRUE(std::isnan(batch.outputs[k][s * periods + t]));
        continue;
      }
      for (std::size_t t = 0; t < periods; ++t) {
        EXPECT_TRUE(same_bits(batch.outputs[k][s * periods + t], singles[k].values[t]))
            << "scenario " << s << " target " << k << " period " << t << ": "
            << batch.outputs[k][s * periods + t] << " vs " << singles[k].values[t];
      }
    }
  }
  EXPECT_EQ(next_failure, batch.failures.size());
  EXPECT_EQ(next_single, batch.single_scenarios.size()) << "single scenarios out of order";
  return batch.single_scenarios;
}

// A small model: margin = (price * volume - cost) / price, a previous value
// and a node no input reaches.
struct Margin {
  ComputationGraph graph;
  NodeIndex price, volume, cost, fixed, revenue, profit, margin, lagged, untouched;

  Margin() {
    price = graph.add_constant(named("Price"), Series::copy_of(std::vector{10.0, 11.0, 12.0}));
    volume = graph.add_constant(named("Volume"), Series::copy_of(std::vector{5.0, 5.0, 6.0}));
    cost = graph.add_constant(named("Cost"), Series::copy_of(std::vector{20.0}));
    fixed = graph.add_constant(named("Fixed"), Series::copy_of(std::vector{1.0, 2.0, 3.0}));
    revenue =
        *graph.add_formula({price, volume}, Operation{OperationKind::Multiply}, named("Revenue"));
    profit =
        *graph.add_formula({revenue, cost}, Operation{OperationKind::Subtract}, named("Profit"));
    margin = *graph.add_formula({profit, price}, Operation{OperationKind::Divide}, named("Margin"));
    lagged = *graph.add_formula({margin, fixed}, Operation{OperationKind::PreviousValue, 2},
                                named("Lagged"));
    untouched =
        *graph.add_formula({fixed, cost}, Operation{OperationKind::Add}, named("Untouched"));
  }
};

TEST(BatchEngine, EveryScenarioEqualsItsSingleComputeFailuresIncluded) {
  Margin model;
  // Scenario 1 divides by zero in its last period only; 2 carries NaN and
  // infinity through; 3 is -0.0, also a zero divisor.
  const Table prices{3, {9.0, 10.0, 11.0, 8.0, 9.0, 0.0, kNaN, kInf, 1.0, -0.0, 2.0, 3.0}};
  const std::vector<NodeIndex> targets{model.margin, model.lagged, model.untouched, model.price};
  for (const std::size_t chunk : {1, 3, 8}) {
    expect_batch_equals_singles(model.graph, {model.price}, {prices}, 4, targets, 3, {2, chunk});
  }
}

// Chunks chosen by the engine, narrower towards the end of the batch, on
// several threads: still every scenario's own values, in every position.
TEST(BatchEngine, ChunksOfTheEnginesChoiceOnManyThreadsGiveEachScenariosValues) {
  Margin model;
  const std::size_t scenarios = 1000;
  Table prices{3, std::vector<double>(scenarios * 3)};
  std::mt19937 random(7);
  std::uniform_real_distribution<double> price(-2.0, 20.0);
  for (double& value : prices.values) value = price(random);
  prices.values[3 * 617 + 1] = 0.0;  // one division by zero, late in the batch
  const std::vector<NodeIndex> targets{model.margin, model.lagged, model.revenue};
  for (const std::size_t threads : {1, 3, 8}) {
    expect_batch_equals_singles(model.graph, {model.price}, {prices}, scenarios, targets, 3,
                                {threads, 0});
  }
}

TEST(BatchEngine, InputsOfOtherLengthsFollowTheLengthRule) {
  Margin model;
  // One period per scenario: the price holds its value, and the result is as
  // long as the longest operand, as in a single compute; none at all reads 0.0.
  expect_batch_equals_singles(model.graph, {model.price}, {Table{1, {4.0, 0.0, 2.5}}}, 3,
                              {model.revenue, model.margin, model.lagged}, 4, {1, 2});
  expect_batch_equals_singles(model.graph, {model.price, model.cost},
                              {Table{0, {}}, Table{5, std::vector<double>(10, 7.0)}}, 2,
                              {model.profit, model.margin}, 5, {1, 0});
}

TEST(BatchEngine, AFailureInTheBaseFailsEveryScenario) {
  Margin model;
  const NodeIndex zero = model.graph.add_constant(named("Zero"), Series::copy_of(std::vector{0.0}));
  const NodeIndex broken = *model.graph.add_formula(
      {model.cost, zero}, Operation{OperationKind::Divide}, named("Broken"));
  const NodeIndex sum =
      *model.graph.add_formula({model.margin, broken}, Operation{OperationKind::Add}, named("Sum"));
  expect_batch_equals_singles(model.graph, {model.price}, {Table{3, {1, 2, 3, 0, 0, 0}}}, 2,
                              {sum, broken}, 3, {1, 0});
}

TEST(BatchEngine, AWrongParentCountFailsLikeASingleCompute) {
  Margin model;
  const NodeIndex lonely =
      *model.graph.add_formula({model.revenue}, Operation{OperationKind::Add}, named("Lonely"));
  const NodeIndex three = *model.graph.add_formula(
      {model.price, model.volume, model.cost}, Operation{OperationKind::Multiply}, named("Three"));
  expect_batch_equals_singles(model.graph, {model.price}, {Table{3, {1, 2, 3, 0, 0, 0}}}, 2,
                              {lonely, three}, 3, {1, 0});
}

// where(flag, price / units, 0) and its previous values: a failed branch
// fails the Select only where a period chooses it, with the period in the
// error; a failed branch that no period chooses gives the other branch.
struct Choice {
  ComputationGraph graph;
  NodeIndex price, flag, units, zero, never, ratio, pick, lagged, next, pick_short, both;

  Choice() {
    price = graph.add_constant(named("Price"), Series::copy_of(std::vector{10.0, 11.0, 12.0}));
    flag = graph.add_constant(named("Flag"), Series::copy_of(std::vector{1.0}));
    units = graph.add_constant(named("Units"), Series::copy_of(std::vector{1.0}));
    zero = graph.add_constant(named("Zero"), Series::copy_of(std::vector{0.0}));
    never = graph.add_constant(named("Never"), Series::copy_of(std::vector{0.0}));
    ratio = *graph.add_formula({price, units}, Operation{OperationKind::Divide}, named("Ratio"));
    pick = *graph.add_formula({flag, ratio, zero}, Operation{OperationKind::Select}, named("Pick"));
    lagged = *graph.add_formula({pick, zero}, Operation{OperationKind::PreviousValue, 1},
                                named("Lagged"));
    next = *graph.add_formula({pick, price}, Operation{OperationKind::NextValue, 2}, named("Next"));
    // A condition and other branch of one period: where the ratio fails
    // unchosen, the single compute's result has one period, not three.
    pick_short = *graph.add_formula({never, ratio, zero}, Operation{OperationKind::Select},
                                    named("PickShort"));
    both =
        *graph.add_formula({flag, ratio, ratio}, Operation{OperationKind::Select}, named("Both"));
  }
};

TEST(BatchEngine, ASelectFailsOnlyWhereItChoosesTheFailedBranch) {
  Choice model;
  // Scenario 0 never fails; 1 chooses the failed ratio in period 1 only; 2
  // fails the ratio but never chooses it; 3 fails in period 0.
  const Table flags{3, {1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0}};
  const Table units{3, {1, 2, 4, 0, 0, 1, 0, 1, 1, 0, 5, 5}};
  const std::vector<NodeIndex> inputs{model.flag, model.units};
  const auto single =
      expect_batch_equals_singles(model.graph, inputs, {flags, units}, 4,
                                  {model.pick, model.lagged, model.next, model.ratio}, 3, {1, 0});
  EXPECT_TRUE(single.empty());
  // Where the ratio fails unchosen, PickShort is shorter than its block (and
  // Lagged of it would differ), and Both has two failed branches: those
  // scenarios are left to a single compute, the others are batched.
  const NodeIndex short_lagged =
      *model.graph.add_formula({model.pick_short, model.zero},
                               Operation{OperationKind::PreviousValue, 1}, named("ShortLagged"));
  EXPECT_EQ(expect_batch_equals_singles(model.graph, inputs, {flags, units}, 4,
                                        {model.pick_short, short_lagged}, 3, {2, 0}),
            (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(
      expect_batch_equals_singles(model.graph, inputs, {flags, units}, 4, {model.both}, 3, {1, 0}),
      (std::vector<std::size_t>{1, 2, 3}));
}

TEST(BatchEngine, APowerOutOfItsDomainFailsItsScenarioOnly) {
  ComputationGraph graph;
  const NodeIndex base = graph.add_constant(named("Base"), Series::copy_of(std::vector{2.0}));
  const NodeIndex exponent =
      graph.add_constant(named("Exponent"), Series::copy_of(std::vector{3.0, 0.5}));
  const NodeIndex power =
      *graph.add_formula({base, exponent}, Operation{OperationKind::Power}, named("Power"));
  const NodeIndex biggest =
      *graph.add_formula({power, base}, Operation{OperationKind::Maximum}, named("Biggest"));
  // 1e200 ** 3 overflows; (-4) ** 0.5 has no real value; NaN ** 3 is NaN,
  // not a failure, and inf ** 3 is infinite, not a failure either.
  const Table bases{2, {1.5, 4.0, 1e200, 1.0, 9.0, -4.0, kNaN, 1.0, kInf, 1.0}};
  expect_batch_equals_singles(graph, {base}, {bases}, 5, {power, biggest}, 3, {1, 0});
  expect_batch_equals_singles(graph, {base}, {bases}, 5, {power, biggest}, 3, {1, 2});
}

// Random graphs of every operation over constants of lengths 0 to 4, half of
// them changed per scenario with values that include zeros, NaN and
// infinities: the differential test of the whole rule set.
class RandomBatches : public testing::TestWithParam<unsigned> {};

TEST_P(RandomBatches, EqualSingleComputes) {
  std::mt19937 random(GetParam());
  ComputationGraph graph;
  std::vector<NodeIndex> nodes;
  std::vector<NodeIndex> inputs;
  // 1e300 and 40 overflow a power; -2.5 ** 0.5 and 0 ** -2.5 leave its domain.
  const double choices[] = {0.0, -0.0, 1.0, -2.5, 3.0, kNaN, kInf, 0.5, 1e300, 40.0};
  auto pick = [&] { return choices[random() % std::size(choices)]; };
  for (int i = 0; i < 6; ++i) {
    std::vector<double> values(random() % 5);
    for (double& value : values) value = pick();
    nodes.push_back(graph.add_constant(numbered("c", i), Series::copy_of(values)));
    if (i % 2 == 0) inputs.push_back(nodes.back());
  }
  const auto kinds = all_operations();
  for (int i = 0; i < 40; ++i) {
    const OperationInfo& info = kinds[random() % kinds.size()];
    std::vector<NodeIndex> parents(info.arity);
    for (NodeIndex& parent : parents) parent = nodes[random() % nodes.size()];
    const bool shifts = info.period_access != PeriodAccess::SamePeriod;
    const Operation op{info.kind, shifts ? static_cast<std::uint32_t>(random() % 4) : 0u};
    nodes.push_back(*graph.add_formula(parents, op, numbered("f", i)));
  }
  const std::size_t scenarios = 11;
  std::vector<Table> tables;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    Table table{random() % 5, {}};
    table.values.resize(scenarios * table.periods);
    for (double& value : table.values) value = pick();
    tables.push_back(table);
  }
  std::vector<NodeIndex> targets(nodes.end() - 12, nodes.end());
  targets.push_back(nodes[1]);
  expect_batch_equals_singles(graph, inputs, tables, scenarios, targets, 6, {3, 4});
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomBatches, testing::Range(1u, 41u));

// A summary as numpy reduces a target's values; min and max as std::min
// and std::max over the values, which is numpy's answer whenever the order
// of comparisons cannot change it (no NaN, no zeros of both signs).
double reference_summary(BatchReduction reduction, const std::vector<double>& values) {
  switch (reduction) {
    case BatchReduction::First: return values.front();
    case BatchReduction::Last: return values.back();
    case BatchReduction::Sum: return numpy_sum(values.data(), values.size());
    case BatchReduction::Mean:
      return numpy_sum(values.data(), values.size()) / static_cast<double>(values.size());
    case BatchReduction::Min: return *std::min_element(values.begin(), values.end());
    case BatchReduction::Max: return *std::max_element(values.begin(), values.end());
  }
  return kNaN;
}

bool order_decides(BatchReduction reduction, const std::vector<double>& values) {
  if (reduction != BatchReduction::Min && reduction != BatchReduction::Max) return false;
  bool positive_zero = false, negative_zero = false, nan = false;
  for (const double value : values) {
    nan |= std::isnan(value);
    positive_zero |= value == 0.0 && !std::signbit(value);
    negative_zero |= value == 0.0 && std::signbit(value);
  }
  const double found = reference_summary(reduction, values);
  return nan || (found == 0.0 && positive_zero && negative_zero);
}

class BatchSummaries : public testing::TestWithParam<std::size_t> {};

// Every reduction of a target that fails in one scenario, of a target no
// input reaches and of a short input, over more periods than the targets
// have (the length rule) and over 150 periods (numpy's pairwise blocks of
// 128), against the single compute's values reduced one scenario at a time.
TEST_P(BatchSummaries, EqualTheReductionOfEachScenariosValues) {
  const std::size_t periods = GetParam();
  Margin model;
  const std::size_t scenarios = 7;
  // Scenario 3 divides by zero; 4 has zeros of both signs in its revenue;
  // 5 carries NaN; the others are plain numbers.
  const Table prices{3, {9.5, 10.25, 11.0, 8.0,  9.0,  1e-3, 1e16, 1.0, -3.5, 0.0, 2.0,
                         3.0, -0.0,  0.0,  -0.0, kNaN, 2.0,  1.0,  0.1, 0.2,  0.3}};
  const std::vector<NodeIndex> targets{model.margin, model.revenue, model.untouched, model.price};
  std::vector<BatchInput> inputs{{model.price, prices.view()}};
  auto plan = BatchPlan::make(model.graph, inputs, targets);
  ASSERT_TRUE(plan.has_value());
  Ledger base;
  ASSERT_TRUE(ComputationEngine(model.graph).compute(plan->base_nodes(), base).has_value());
  const std::vector<BatchReduction> reductions{BatchReduction::First, BatchReduction::Last,
                                               BatchReduction::Sum,   BatchReduction::Mean,
                                               BatchReduction::Min,   BatchReduction::Max};
  std::vector<std::vector<double>> values(targets.size() * reductions.size(),
                                          std::vector<double>(scenarios * 2, -1.0));
  std::vector<BatchSummary> summaries;
  for (std::size_t k = 0; k < targets.size(); ++k) {
    for (std::size_t r = 0; r < reductions.size(); ++r) {
      // Every other element, to exercise the stride.
      summaries.push_back({k, reductions[r], periods, values[k * reductions.size() + r].data(), 2});
    }
  }
  const std::vector<ScenarioArray<double>> outputs(targets.size());
  for (const BatchOptions options : {BatchOptions{1, 0}, BatchOptions{3, 2}}) {
    auto ran =
        run_batch(model.graph, *plan, base, inputs, scenarios, outputs, summaries, options, {});
    ASSERT_TRUE(ran.has_value());
    for (std::size_t s = 0; s < scenarios; ++s) {
      const auto singles =
          single_compute(model.graph, {model.price}, {prices}, s, targets, periods);
      for (std::size_t k = 0; k < targets.size(); ++k) {
        for (std::size_t r = 0; r < reductions.size(); ++r) {
          const double found = values[k * reductions.size() + r][2 * s];
          if (!singles[k].error.empty() || order_decides(reductions[r], singles[k].values)) {
            EXPECT_TRUE(std::isnan(found)) << "scenario " << s << " target " << k << " r " << r;
            continue;
          }
          EXPECT_TRUE(same_bits(found, reference_summary(reductions[r], singles[k].values)))
              << "scenario " << s << " target " << k << " reduction " << r << ": " << found
              << " vs " << reference_summary(reductions[r], singles[k].values);
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Periods, BatchSummaries, testing::Values(1u, 3u, 5u, 12u, 150u));

TEST(BatchEngine, BlockSumsEqualNumpysSumOfEachScenario) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> spread(-1e6, 1e6);
  for (const std::size_t periods : {1u, 7u, 8u, 9u, 60u, 128u, 129u, 300u}) {
    const std::size_t width = 5;
    std::vector<double> block(periods * width);
    for (double& value : block) value = spread(random) * (random() % 3 == 0 ? 1e-9 : 1.0);
    std::vector<double> sums(width), scratch;
    block_sums({block.data(), periods, true}, periods, width, sums.data(), scratch);
    for (std::size_t c = 0; c < width; ++c) {
      std::vector<double> row(periods);
      for (std::size_t t = 0; t < periods; ++t) row[t] = block[t * width + c];
      EXPECT_TRUE(same_bits(sums[c], numpy_sum(row.data(), periods))) << periods << " " << c;
    }
  }
}

TEST(BatchEngine, ACycleAmongTheChangedNodesFailsThePlan) {
  ComputationGraph graph;
  const NodeIndex input = graph.add_constant(named("In"), Series::copy_of(std::vector{1.0}));
  const NodeIndex own = static_cast<NodeIndex>(graph.node_count());
  const NodeIndex looped =
      *graph.add_formula({input, own}, Operation{OperationKind::Add}, named("Loop"));
  const std::vector<double> values{1.0, 2.0};
  const BatchInput batch_input{input, {values.data(), 1, 1, 1}};
  const std::vector<NodeIndex> targets{looped};
  auto plan = BatchPlan::make(graph, std::span(&batch_input, 1), targets);
  ASSERT_FALSE(plan.has_value());
  EXPECT_NE(plan.error().get_if<CycleDetected>(), nullptr);
}

TEST(BatchEngine, OnlyNodesTheChangesReachAreEvaluated) {
  Margin model;
  const BatchInput input{model.volume, {nullptr, 0, 0, 3}};
  const std::vector<NodeIndex> targets{model.margin, model.untouched};
  auto plan = BatchPlan::make(model.graph, std::span(&input, 1), targets);
  ASSERT_TRUE(plan.has_value());
  // Volume, revenue, profit and margin; price, cost and untouched come from the base.
  EXPECT_EQ(plan->step_count(), 4u);
  EXPECT_EQ(plan->base_nodes().size(), 3u);
}

TEST(BatchEngine, AStopRequestEndsTheRunBetweenChunks) {
  Margin model;
  const std::size_t scenarios = 64;
  const std::vector<double> values(scenarios * 3, 2.0);
  const BatchInput input{model.price, {values.data(), 3, 1, 3}};
  const std::vector<NodeIndex> targets{model.margin};
  auto plan = BatchPlan::make(model.graph, std::span(&input, 1), targets);
  Ledger base;
  ASSERT_TRUE(ComputationEngine(model.graph).compute(plan->base_nodes(), base).has_value());
  std::vector<double> out(scenarios * 3, -1.0);
  const ScenarioArray<double> output{out.data(), 3, 1, 3};
  int asked = 0;
  auto ran = run_batch(model.graph, *plan, base, std::span(&input, 1), scenarios,
                       std::span(&output, 1), {}, {1, 1}, [&] {
                         ++asked;
                         return true;
                       });
  // Asked before the first chunk, and not again once it said stop.
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(ran.has_value());
  EXPECT_EQ(out, std::vector<double>(scenarios * 3, -1.0));
}

}  // namespace
}  // namespace tuvex
