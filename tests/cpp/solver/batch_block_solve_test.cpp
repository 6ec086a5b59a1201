// Solves of many scenarios side by side against each scenario's own solve,
// bit for bit.
#include "solver/batch_block_solve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <utility>
#include <vector>

#include "solver/solve_model.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

constexpr std::size_t kPeriods = 9;

std::vector<double> values_of(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  if (!entry || !as_series(*entry)) return {};
  return as_series(*entry)->to_vector();
}

struct Inputs {
  double rate, floor, divisor;
};

struct Built {
  Model model;
  NodeIndex rate, floor, divisor;
  std::vector<NodeIndex> targets;
};

// A loan with interest on its average balance (circular), a balance that
// rolls forward and a reserve topped up to a floor through max() (a
// kink), coupled in each period through the loan; and a ratio that divides
// by an input.
Built build(std::uint32_t seed, const Inputs& in) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> flows(10.0, 90.0);
  std::vector<double> draws(kPeriods), costs(kPeriods);
  for (std::size_t t = 0; t < kPeriods; ++t) draws[t] = flows(random), costs[t] = flows(random);
  Built b;
  ComputationGraph& g = b.model.graph;
  b.rate = constant(g, std::vector<double>(kPeriods, in.rate), "rate");
  b.floor = constant(g, std::vector<double>(kPeriods, in.floor), "floor");
  b.divisor = constant(g, std::vector<double>(kPeriods, in.divisor), "divisor");
  const NodeIndex draw = constant(g, draws, "draw"), cost = constant(g, costs, "cost");
  const NodeIndex opening = constant(g, {100.0}, "opening"), zero = constant(g, {0.0}, "zero");
  const NodeIndex half = constant(g, {0.5}, "half");

  const NodeIndex loan = variable(g, "loan");
  const NodeIndex loan_before = previous(g, loan, 1, opening);
  const NodeIndex average =
      formula(g, OperationKind::Multiply, formula(g, OperationKind::Add, loan, loan_before), half);
  const NodeIndex interest = formula(g, OperationKind::Multiply, b.rate, average, "interest");
  b.model.must_equal(
      loan,
      formula(g, OperationKind::Add, loan_before, formula(g, OperationKind::Add, draw, interest)),
      "loan");

  const NodeIndex reserve = variable(g, "reserve");
  const NodeIndex reserve_before = previous(g, reserve, 1, zero);
  const NodeIndex gap = formula(g, OperationKind::Subtract, b.floor, reserve_before);
  const NodeIndex top_up = formula(g, OperationKind::Maximum, gap, zero);
  const NodeIndex paid = formula(g, OperationKind::Multiply, interest, half);
  b.model.must_equal(reserve,
                     formula(g, OperationKind::Add, reserve_before,
                             formula(g, OperationKind::Subtract, top_up, paid)),
                     "reserve");

  const NodeIndex stock = variable(g, "stock");
  b.model.must_equal(stock,
                     formula(g, OperationKind::Add, previous(g, stock, 1, opening),
                             formula(g, OperationKind::Subtract, draw, cost)),
                     "stock");
  const NodeIndex ratio = formula(g, OperationKind::Divide, reserve, b.divisor, "ratio");
  b.targets = {loan, reserve, stock, interest, ratio};
  return b;
}

std::vector<Inputs> scenarios(std::uint32_t seed, std::size_t count) {
  std::mt19937 random(seed + 100);
  std::uniform_real_distribution<double> rate(0.0, 0.2), floor(0.0, 80.0), divisor(0.5, 2.0);
  std::vector<Inputs> rows;
  for (std::size_t k = 0; k < count; ++k) {
    rows.push_back({rate(random), floor(random), k % 11 == 5 ? 0.0 : divisor(random)});
  }
  return rows;
}

// Every scenario's rate, floor and divisor as the lockstep reads them: one
// row of periods per scenario.
struct ScenarioInputs {
  std::vector<double> rates, floors, divisors;
  std::vector<BatchInput> inputs;

  ScenarioInputs(const Built& base, const std::vector<Inputs>& rows) {
    for (const Inputs& row : rows) {
      rates.insert(rates.end(), kPeriods, row.rate);
      floors.insert(floors.end(), kPeriods, row.floor);
      divisors.insert(divisors.end(), kPeriods, row.divisor);
    }
    const auto array = [](const std::vector<double>& values) {
      return ScenarioArray<const double>{values.data(), static_cast<std::ptrdiff_t>(kPeriods), 1,
                                         kPeriods};
    };
    inputs = {
        {base.rate, array(rates)}, {base.floor, array(floors)}, {base.divisor, array(divisors)}};
  }
  ScenarioInputs(const ScenarioInputs&) = delete;  // the inputs point into the rows
  ScenarioInputs& operator=(const ScenarioInputs&) = delete;
};

class LockstepSolves : public testing::TestWithParam<std::uint32_t> {};

TEST_P(LockstepSolves, EachScenarioEqualsItsOwnSolve) {
  const std::uint32_t seed = GetParam();
  const std::vector<Inputs> rows = scenarios(seed, 300);
  const Built base = build(seed, {0.05, 20.0, 1.0});
  const ScenarioInputs given(base, rows);
  const std::vector<BatchInput>& inputs = given.inputs;
  std::vector<std::vector<double>> values(base.targets.size(),
                                          std::vector<double>(rows.size() * kPeriods));
  std::vector<ScenarioArray<double>> outputs;
  for (auto& v : values) {
    outputs.push_back({v.data(), static_cast<std::ptrdiff_t>(kPeriods), 1, kPeriods});
  }
  const auto ran =
      solve_scenarios(base.model.graph, base.model.constraints, inputs, rows.size(), base.targets,
                      outputs, LockstepOptions{1 + seed % 3, 16}, [] { return false; });
  ASSERT_TRUE(ran.has_value());
  EXPECT_EQ(ran->declined, "");
  std::size_t single = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const bool left = single < ran->single_scenarios.size() && ran->single_scenarios[single] == k;
    single += left;
    // The scenarios that divide by zero leave: their ratio fails.
    EXPECT_EQ(left, rows[k].divisor == 0.0) << "scenario " << k;
    if (left) continue;
    const Built own = build(seed, rows[k]);
    const auto solved = solve_model(own.model.graph, own.model.constraints);
    ASSERT_TRUE(solved.has_value());
    for (std::size_t i = 0; i < own.targets.size(); ++i) {
      const auto expected = values_of(*solved, own.targets[i]);
      ASSERT_EQ(expected.size(), kPeriods);
      EXPECT_EQ(std::memcmp(expected.data(), &values[i][k * kPeriods], kPeriods * sizeof(double)),
                0)
          << "scenario " << k << ", target " << i;
    }
  }
  EXPECT_EQ(single, ran->single_scenarios.size());
}

// The loops across scenarios built for AVX2 and for the baseline give the
// same bits and leave the same scenarios, on one thread and on three, with
// chunks whose lanes leave a remainder after the widest vectors.
TEST_P(LockstepSolves, EveryBuildOfTheLoopsGivesTheSameBits) {
  const std::uint32_t seed = GetParam();
  const std::vector<Inputs> rows = scenarios(seed, 200);
  const Built base = build(seed, {0.05, 20.0, 1.0});
  const ScenarioInputs given(base, rows);
  const auto solve = [&](bool wide, std::size_t threads, std::size_t chunk) {
    std::vector<double> values(base.targets.size() * rows.size() * kPeriods, NAN);
    std::vector<ScenarioArray<double>> outputs;
    for (std::size_t i = 0; i < base.targets.size(); ++i) {
      outputs.push_back({&values[i * rows.size() * kPeriods], static_cast<std::ptrdiff_t>(kPeriods),
                         1, kPeriods});
    }
    LockstepOptions options{threads, chunk};
    options.wide = wide;
    const auto ran =
        solve_scenarios(base.model.graph, base.model.constraints, given.inputs, rows.size(),
                        base.targets, outputs, options, [] { return false; });
    EXPECT_TRUE(ran.has_value() && ran->declined.empty());
    return std::pair(values, ran ? ran->single_scenarios : std::vector<std::size_t>{});
  };
  const auto [expected, left] = solve(false, 1, 21);
  for (const std::size_t threads : {1, 3}) {
    for (const std::size_t chunk : {21, 64}) {
      const auto [values, singles] = solve(true, threads, chunk);
      EXPECT_EQ(singles, left) << threads << " threads, chunk " << chunk;
      EXPECT_EQ(std::memcmp(values.data(), expected.data(), values.size() * sizeof(double)), 0)
          << threads << " threads, chunk " << chunk;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, LockstepSolves, testing::Range(1u, 7u));

// Summaries asked without the targets' values: written for the scenarios
// the batch solved, from the very values it writes as outputs, and not for
// those it leaves.
TEST_P(LockstepSolves, SummariesFollowTheValuesOfTheScenariosItSolves) {
  const std::uint32_t seed = GetParam();
  const std::vector<Inputs> rows = scenarios(seed, 120);
  const Built base = build(seed, {0.05, 20.0, 1.0});
  const ScenarioInputs given(base, rows);
  const std::vector<BatchInput>& inputs = given.inputs;
  const std::size_t targets = base.targets.size();
  std::vector<std::vector<double>> values(targets, std::vector<double>(rows.size() * kPeriods));
  std::vector<ScenarioArray<double>> outputs, none(targets);
  for (auto& v : values) {
    outputs.push_back({v.data(), static_cast<std::ptrdiff_t>(kPeriods), 1, kPeriods});
  }
  const BatchReduction reductions[] = {BatchReduction::First, BatchReduction::Last,
                                       BatchReduction::Min, BatchReduction::Max};
  constexpr double kUnwritten = -12345.0;
  std::vector<std::vector<double>> reduced(targets * std::size(reductions),
                                           std::vector<double>(rows.size(), kUnwritten));
  std::vector<BatchSummary> summaries;
  for (std::size_t k = 0, i = 0; k < targets; ++k) {
    for (const BatchReduction reduction : reductions) {
      summaries.push_back({k, reduction, kPeriods, reduced[i++].data(), 1});
    }
  }
  const auto written =
      solve_scenarios(base.model.graph, base.model.constraints, inputs, rows.size(), base.targets,
                      outputs, LockstepOptions{1, 16}, [] { return false; });
  const auto summarised =
      solve_scenarios(base.model.graph, base.model.constraints, inputs, rows.size(), base.targets,
                      none, summaries, LockstepOptions{2, 16}, [] { return false; });
  ASSERT_TRUE(written.has_value() && summarised.has_value());
  ASSERT_EQ(summarised->declined, "");
  ASSERT_EQ(summarised->single_scenarios, written->single_scenarios);
  std::size_t single = 0;
  for (std::size_t s = 0; s < rows.size(); ++s) {
    const bool left =
        single < written->single_scenarios.size() && written->single_scenarios[single] == s;
    single += left;
    for (std::size_t k = 0, i = 0; k < targets; ++k) {
      const double* row = &values[k][s * kPeriods];
      const double expected[] = {row[0], row[kPeriods - 1], *std::min_element(row, row + kPeriods),
                                 *std::max_element(row, row + kPeriods)};
      for (std::size_t r = 0; r < std::size(reductions); ++r, ++i) {
        const double found = reduced[i][s];
        if (left) {
          EXPECT_EQ(found, kUnwritten) << "scenario " << s;
        } else if (r < 2 || expected[r] != 0.0) {  // zeros: their sign is the caller's to settle
          EXPECT_EQ(std::memcmp(&found, &expected[r], sizeof(double)), 0)
              << "scenario " << s << ", target " << k << ", reduction " << r;
        }
      }
    }
  }
}

// Models whose blocks take the other paths of the lockstep: a scalar block
// whose Newton needs differences, several steps and halvings from a start
// where its derivative vanishes, the scenarios going their own ways; and a
// 2×2 block, solved scenario by scenario, beside a scalar block that reads
// it. One input, `c`, is given per scenario as a series.
struct PathModel {
  Model model;
  NodeIndex c;
  std::vector<NodeIndex> targets;
};

PathModel squares(const std::vector<double>& c_values) {
  PathModel m;
  ComputationGraph& g = m.model.graph;
  m.c = constant(g, c_values, "c");
  const NodeIndex v = variable(g, "v");
  m.model.must_equal(formula(g, OperationKind::Multiply, v, v), m.c, "square");
  m.targets = {v};
  return m;
}

PathModel pair(const std::vector<double>& c_values) {
  PathModel m;
  ComputationGraph& g = m.model.graph;
  m.c = constant(g, c_values, "c");
  const NodeIndex half = constant(g, {0.5}, "half"), quarter = constant(g, {0.25}, "quarter");
  const NodeIndex one = constant(g, {1.0}, "one");
  const NodeIndex a = variable(g, "a"), b = variable(g, "b"), z = variable(g, "z");
  m.model.must_equal(
      a, formula(g, OperationKind::Add, formula(g, OperationKind::Multiply, half, b), m.c), "a");
  m.model.must_equal(b,
                     formula(g, OperationKind::Add, formula(g, OperationKind::Multiply, quarter, a),
                             formula(g, OperationKind::Multiply, m.c, previous(g, b, 1, one))),
                     "b");
  m.model.must_equal(z, formula(g, OperationKind::Add, previous(g, z, 1, one), a), "z");
  m.targets = {a, b, z};
  return m;
}

// Previous values of every kind the lockstep reads: of a previous value,
// of a scenario's input with a lag past its default, with a lag of the
// whole horizon (the default in every period, as a roll-forward's right
// side is built), and a previous value as a target.
PathModel lags(const std::vector<double>& c_values) {
  PathModel m;
  ComputationGraph& g = m.model.graph;
  m.c = constant(g, c_values, "c");
  const NodeIndex one = constant(g, {1.0}, "one"), tenth = constant(g, {0.1}, "tenth");
  const NodeIndex v = variable(g, "v"), w = variable(g, "w");
  const NodeIndex v_before = previous(g, v, 1, one);
  const NodeIndex c_before = previous(g, previous(g, m.c, 2, tenth), 1, one);
  const NodeIndex growth = formula(g, OperationKind::Multiply, v_before, c_before);
  const NodeIndex rolled =
      formula(g, OperationKind::Add, v_before, formula(g, OperationKind::Add, m.c, growth));
  m.model.must_equal(v, previous(g, v, kPeriods, rolled), "v");
  m.model.must_equal(w,
                     formula(g, OperationKind::Add, previous(g, w, 1, one),
                             formula(g, OperationKind::Multiply, tenth, previous(g, v, 3, m.c))),
                     "w");
  m.targets = {v, w, previous(g, w, 2, m.c), c_before};
  return m;
}

struct PathCase {
  const char* name;
  PathModel (*build)(const std::vector<double>&);
  double low, high;  // of c in period 0; c grows by a tenth a period
};

class LockstepPaths : public testing::TestWithParam<PathCase> {};

TEST_P(LockstepPaths, EachScenarioEqualsItsOwnSolve) {
  const PathCase& path = GetParam();
  constexpr std::size_t kScenarios = 70;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> draw(path.low, path.high);
  std::vector<std::vector<double>> rows;
  std::vector<double> table;
  for (std::size_t k = 0; k < kScenarios; ++k) {
    const double c0 = draw(random);
    std::vector<double> row;
    for (std::size_t t = 0; t < kPeriods; ++t)
      row.push_back(c0 * (1.0 + 0.1 * static_cast<double>(t)));
    table.insert(table.end(), row.begin(), row.end());
    rows.push_back(std::move(row));
  }
  const PathModel base = path.build(std::vector<double>(kPeriods, path.low));
  const auto matrix =
      ScenarioArray<const double>{table.data(), static_cast<std::ptrdiff_t>(kPeriods), 1, kPeriods};
  const std::vector<BatchInput> inputs{{base.c, matrix}};
  for (const std::size_t threads : {1, 3}) {
    std::vector<std::vector<double>> values(base.targets.size(),
                                            std::vector<double>(kScenarios * kPeriods, NAN));
    std::vector<ScenarioArray<double>> outputs;
    for (auto& v : values) {
      outputs.push_back({v.data(), static_cast<std::ptrdiff_t>(kPeriods), 1, kPeriods});
    }
    const auto ran =
        solve_scenarios(base.model.graph, base.model.constraints, inputs, kScenarios, base.targets,
                        outputs, LockstepOptions{threads, 16}, [] { return false; });
    ASSERT_TRUE(ran.has_value());
    ASSERT_EQ(ran->declined, "");
    EXPECT_LT(ran->single_scenarios.size(), kScenarios / 2);
    std::size_t single = 0;
    for (std::size_t k = 0; k < kScenarios; ++k) {
      const bool left = single < ran->single_scenarios.size() && ran->single_scenarios[single] == k;
      single += left;
      if (left) continue;
      const PathModel own = path.build(rows[k]);
      const auto solved = solve_model(own.model.graph, own.model.constraints);
      ASSERT_TRUE(solved.has_value()) << "scenario " << k;
      for (std::size_t i = 0; i < own.targets.size(); ++i) {
        const auto expected = values_of(*solved, own.targets[i]);
        ASSERT_EQ(expected.size(), kPeriods);
        EXPECT_EQ(std::memcmp(expected.data(), &values[i][k * kPeriods], kPeriods * sizeof(double)),
                  0)
            << path.name << ", scenario " << k << ", target " << i << ", threads " << threads;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, LockstepPaths,
                         testing::Values(PathCase{"squares", squares, 0.5, 400.0},
                                         PathCase{"pair", pair, 0.1, 0.9},
                                         PathCase{"lags", lags, 0.01, 0.3}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(LockstepSolves, AStopRequestEndsTheBatch) {
  const Built base = build(1, {0.05, 20.0, 1.0});
  const std::vector<double> rates(64 * kPeriods, 0.01);
  const std::vector<BatchInput> inputs{
      {base.rate, {rates.data(), static_cast<std::ptrdiff_t>(kPeriods), 1, kPeriods}}};
  const auto ran = solve_scenarios(base.model.graph, base.model.constraints, inputs, 64, {}, {},
                                   LockstepOptions{1, 8}, [] { return true; });
  EXPECT_FALSE(ran.has_value());
}

TEST(LockstepSolves, AModelItCannotBatchIsDeclined) {
  // A residual that reads a later period: the block path hands it back.
  Model model;
  ComputationGraph& g = model.graph;
  const NodeIndex c = constant(g, std::vector<double>(4, 1.0), "c");
  const NodeIndex x = variable(g);
  model.must_equal(next(g, x, 1, c), c, "ahead");
  const std::vector<double> values(2 * 4, 2.0);
  const std::vector<BatchInput> inputs{{c, {values.data(), 4, 1, 4}}};
  const auto ran = solve_scenarios(g, model.constraints, inputs, 2, {}, {}, LockstepOptions{}, {});
  ASSERT_TRUE(ran.has_value());
  EXPECT_NE(ran->declined, "");
}

}  // namespace
}  // namespace tuvex
