// The decomposition into blocks, the block path, and its hand-back to the
// whole-problem solve.
#include "solver/block_solve.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "solver/block_newton.hpp"
#include "solver/block_solve_testing.hpp"
#include "solver/decomposition.hpp"
#include "solver/solve_model.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// A structure from the columns of each row (ascending).
JacobianStructure structure_of(std::size_t columns,
                               const std::vector<std::vector<std::int32_t>>& rows) {
  JacobianStructure s;
  s.row_count = rows.size();
  s.column_count = columns;
  s.row_start.push_back(0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (const std::int32_t c : rows[r]) {
      s.column_of_entry.push_back(c);
      s.row_of_entry.push_back(static_cast<std::int32_t>(r));
    }
    s.row_start.push_back(s.column_of_entry.size());
  }
  s.column_start.assign(columns + 1, 0);
  for (const std::int32_t c : s.column_of_entry) ++s.column_start[c + 1];
  for (std::size_t c = 0; c < columns; ++c) s.column_start[c + 1] += s.column_start[c];
  s.entries_by_column.resize(s.entry_count());
  std::vector<std::size_t> next(s.column_start.begin(), s.column_start.end() - 1);
  for (std::size_t k = 0; k < s.entry_count(); ++k)
    s.entries_by_column[next[s.column_of_entry[k]]++] = k;
  return s;
}

std::vector<std::vector<std::int32_t>> blocks_of(const JacobianStructure& s, const Matching& m) {
  const BlockOrder order = block_order(s, m);
  std::vector<std::vector<std::int32_t>> blocks;
  for (std::size_t b = 0; b < order.block_count(); ++b) {
    blocks.emplace_back(order.rows.begin() + static_cast<std::ptrdiff_t>(order.start[b]),
                        order.rows.begin() + static_cast<std::ptrdiff_t>(order.start[b + 1]));
  }
  return blocks;
}

TEST(Decomposition, AChainBecomesScalarBlocksInOrder) {
  // Row 0 reads column 2, row 1 reads 2 and 0, row 2 reads 0 and 1: the
  // matching pairs (0,2), (1,0), (2,1), solved in that order.
  const auto s = structure_of(3, {{2}, {0, 2}, {0, 1}});
  const Matching m = maximum_matching(s, 1);
  ASSERT_TRUE(m.perfect());
  EXPECT_EQ(blocks_of(s, m), (std::vector<std::vector<std::int32_t>>{{0}, {1}, {2}}));
}

TEST(Decomposition, ACycleBecomesOneBlockAfterWhatItReads) {
  const auto s = structure_of(4, {{0}, {0, 1, 2}, {1, 2}, {3, 2}});
  const Matching m = maximum_matching(s, 1);
  ASSERT_TRUE(m.perfect());
  EXPECT_EQ(blocks_of(s, m), (std::vector<std::vector<std::int32_t>>{{0}, {1, 2}, {3}}));
}

TEST(Decomposition, TheMatchingAugmentsPastAGreedyChoice) {
  // Greedy takes column 0 for row 0; only an augmenting path frees it for row 1.
  const auto s = structure_of(2, {{0, 1}, {0}});
  const Matching m = maximum_matching(s, 1);
  ASSERT_TRUE(m.perfect());
  EXPECT_EQ(m.column_of_row, (std::vector<std::int32_t>{1, 0}));
}

struct DeficitCase {
  std::string name;
  std::size_t columns;
  std::vector<std::vector<std::int32_t>> rows;
  std::vector<std::int32_t> undetermined, surplus;
};

class Deficits : public testing::TestWithParam<DeficitCase> {};

TEST_P(Deficits, NameWhatNoMatchingCovers) {
  const DeficitCase& c = GetParam();
  const auto s = structure_of(c.columns, c.rows);
  const Matching m = maximum_matching(s, 1);
  EXPECT_FALSE(m.perfect());
  const StructuralDeficit d = structural_deficit(s, m);
  EXPECT_EQ(d.undetermined_columns, c.undetermined);
  EXPECT_EQ(d.surplus_rows, c.surplus);
}

INSTANTIATE_TEST_SUITE_P(Cases, Deficits,
                         testing::Values(
                             // v + w = 1: neither is determined (which one is free is a choice).
                             DeficitCase{"two_unknowns_one_row", 2, {{0, 1}}, {0, 1}, {}},
                             // x = 1 and x = 2: both rows are surplus.
                             DeficitCase{"one_unknown_two_rows", 1, {{0}, {0}}, {}, {0, 1}},
                             // A determined column beside an unconstrained one.
                             DeficitCase{"one_free_column", 2, {{0}}, {1}, {}},
                             // A row that reads nothing.
                             DeficitCase{"an_empty_row", 1, {{0}, {}}, {}, {1}}),
                         [](const auto& info) { return info.param.name; });

// ---- Solves: the block path against the whole-problem solve.

std::vector<double> values_of(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  if (!entry || !as_series(*entry)) return {};
  return as_series(*entry)->to_vector();
}

// Square, solvable systems: per period, V variables coupled through a
// shared sum and a mild nonlinearity, each reading its own and others'
// earlier periods at lags 0 to 3, with constants shorter than the horizon.
Model coupled_model(std::uint32_t seed, std::size_t variable_count, std::size_t periods,
                    std::vector<NodeIndex>& variables) {
  std::mt19937 random(seed);
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  Model model;
  ComputationGraph& g = model.graph;
  std::vector<double> flow(periods);
  for (double& v : flow) v = uniform(10.0, 1000.0);
  const NodeIndex inflow = constant(g, flow, "inflow");
  const NodeIndex start = constant(g, {uniform(100.0, 500.0), uniform(100.0, 500.0)}, "start");
  const NodeIndex small = constant(g, {uniform(1e-5, 1e-4)}, "small");
  variables.clear();
  for (std::size_t i = 0; i < variable_count; ++i) variables.push_back(variable(g));
  // A shared sum couples the variables within a period (when asked to).
  NodeIndex total = variables[0];
  for (std::size_t i = 1; i < variable_count; ++i) {
    if (random() % 2 == 0) total = formula(g, OperationKind::Add, total, variables[i]);
  }
  const NodeIndex share =
      formula(g, OperationKind::Multiply, total, constant(g, {uniform(0.01, 0.1)}));
  for (std::size_t i = 0; i < variable_count; ++i) {
    const auto lag = static_cast<std::uint32_t>(random() % 4);
    const NodeIndex earlier =
        lag == 0
            ? start
            : previous(g, variables[(i + random() % variable_count) % variable_count], lag, start);
    const NodeIndex grown =
        formula(g, OperationKind::Multiply, earlier, constant(g, {uniform(0.2, 0.9)}));
    const NodeIndex square = formula(g, OperationKind::Multiply, variables[i], variables[i]);
    const NodeIndex bend = formula(g, OperationKind::Multiply, square, small);
    const NodeIndex rhs =
        formula(g, OperationKind::Subtract, formula(g, OperationKind::Add, grown, inflow),
                formula(g, OperationKind::Add, bend, share));
    model.must_equal(variables[i], rhs, "r" + std::to_string(i));
  }
  return model;
}

class GeneratedSolves : public testing::TestWithParam<std::uint32_t> {};

TEST_P(GeneratedSolves, BlockByBlockAgreesWithTheWholeHorizonSolve) {
  std::vector<NodeIndex> variables;
  const Model model = coupled_model(GetParam(), 1 + GetParam() % 4, 12, variables);
  BlockTimings timings;
  const auto blocks =
      solve_model(model.graph, model.constraints, {}, SolveOptions{.block_timings = &timings});
  const auto whole =
      solve_model(model.graph, model.constraints, {}, SolveOptions{.whole_problem = true});
  ASSERT_TRUE(blocks.has_value());
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(timings.gave_up, "");
  EXPECT_GT(timings.block_count, 0u);
  for (const NodeIndex v : variables) {
    const auto a = values_of(*blocks, v), b = values_of(*whole, v);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t t = 0; t < a.size(); ++t) {
      EXPECT_NEAR(a[t], b[t], 1e-7 * std::max(1.0, std::abs(b[t]))) << "period " << t;
    }
  }
  // The history records the block steps: it starts at the largest initial
  // residual and ends within the tolerance.
  const auto& history = *blocks->iteration_history();
  ASSERT_FALSE(history.empty());
  EXPECT_LE(history.back().inf_pr, kBlockTolerance);
}

TEST_P(GeneratedSolves, EveryNodeHoldsTheEnginesValueForTheSolvedVariables) {
  // The block path hands over the values of its cone as it evaluated them
  // period by period, with no final pass: each must be exactly what the
  // engine computes from the solved variables.
  std::vector<NodeIndex> variables;
  const Model model = coupled_model(GetParam(), 1 + GetParam() % 4, 12, variables);
  BlockTimings timings;
  const auto solved =
      solve_model(model.graph, model.constraints, {}, SolveOptions{.block_timings = &timings});
  ASSERT_TRUE(solved.has_value());
  ASSERT_EQ(timings.gave_up, "");
  Ledger fresh;
  for (const NodeIndex v : variables) fresh.insert(v, *as_series(*solved->find(v)));
  std::vector<NodeIndex> everything(model.graph.node_count());
  for (NodeIndex id = 0; id < everything.size(); ++id) everything[id] = id;
  ASSERT_TRUE(ComputationEngine(model.graph).compute(everything, fresh));
  for (const NodeIndex id : everything) {
    const Series* expected = as_series(*fresh.find(id));
    const Series* found = as_series(*solved->find(id));
    ASSERT_TRUE(expected && found) << "node " << id;
    ASSERT_EQ(expected->size(), found->size()) << "node " << id;
    for (std::size_t t = 0; t < expected->size(); ++t) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*expected)[t]),
                std::bit_cast<std::uint64_t>((*found)[t]))
          << "node " << id << " period " << t;
    }
  }
}
INSTANTIATE_TEST_SUITE_P(Seeds, GeneratedSolves, testing::Range(1u, 13u));

// Models the blocks cannot settle: each must fail exactly as the whole
// problem does, message and output alike.
struct FailingCase {
  std::string name;
  std::function<void(Model&)> build;
};

class HandedBack : public testing::TestWithParam<FailingCase> {};

TEST_P(HandedBack, FailsWithTheWholeProblemsStatusAndOutput) {
  Model model;
  GetParam().build(model);
  testing::internal::CaptureStderr();
  const auto whole =
      solve_model(model.graph, model.constraints, {}, SolveOptions{.whole_problem = true});
  const std::string whole_output = testing::internal::GetCapturedStderr();
  BlockTimings timings;
  testing::internal::CaptureStderr();
  const auto blocks =
      solve_model(model.graph, model.constraints, {}, SolveOptions{.block_timings = &timings});
  const std::string blocks_output = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(blocks.has_value());
  EXPECT_NE(timings.gave_up, "");
  EXPECT_EQ(std::get<ComputationError>(blocks.error()).display_text(),
            std::get<ComputationError>(whole.error()).display_text());
  EXPECT_EQ(blocks_output, whole_output);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HandedBack,
    testing::Values(FailingCase{"no_real_root",
                                [](Model& m) {
                                  const NodeIndex x = variable(m.graph);
                                  m.must_equal(formula(m.graph, OperationKind::Multiply, x, x),
                                               constant(m.graph, {-1.0, -1.0}));
                                }},
                    FailingCase{"infeasible",
                                [](Model& m) {
                                  const NodeIndex x = variable(m.graph);
                                  m.must_equal(x, constant(m.graph, {1.0}), "one");
                                  m.must_equal(x, constant(m.graph, {2.0}), "two");
                                }},
                    FailingCase{"nan",
                                [](Model& m) {
                                  const NodeIndex x = variable(m.graph);
                                  m.must_equal(x, constant(m.graph, {1.0, std::nan("")}));
                                }},
                    FailingCase{"infinite",
                                [](Model& m) {
                                  const NodeIndex x = variable(m.graph);
                                  m.must_equal(x, constant(m.graph, {1.0, INFINITY}));
                                }},
                    FailingCase{"beyond_range",
                                [](Model& m) {
                                  const NodeIndex x = variable(m.graph);
                                  m.must_equal(x, constant(m.graph, {1e200}));
                                }},
                    FailingCase{"division_by_zero_on_the_way",
                                [](Model& m) {
                                  const NodeIndex x = variable(m.graph);
                                  const NodeIndex q = formula(m.graph, OperationKind::Divide,
                                                              constant(m.graph, {1.0}), x);
                                  m.must_equal(formula(m.graph, OperationKind::Add, q, x),
                                               constant(m.graph, {3.0}));
                                }}),
    [](const auto& info) { return info.param.name; });

// ---- Newton on piecewise-linear residuals (max, min, clip kinks).

// A block given by a function of its unknowns, scaled by 1.
class FunctionBlock final : public BlockResiduals {
 public:
  explicit FunctionBlock(std::function<void(std::span<const double>, std::span<double>)> f,
                         std::size_t size)
      : f_(std::move(f)), scales_(size, 1.0) {}
  bool evaluate(std::span<const double> x, std::span<double> scaled) override {
    f_(x, scaled);
    largest_ = 0.0;
    for (const double v : x) largest_ = std::max(largest_, std::abs(v));
    return true;
  }
  double largest() const override { return largest_; }
  std::span<const double> scales() const override { return scales_; }

 private:
  std::function<void(std::span<const double>, std::span<double>)> f_;
  std::vector<double> scales_;
  double largest_ = 0.0;
};

double clip(double v, double low, double high) { return std::max(low, std::min(v, high)); }

class PiecewiseLinearScalar : public testing::TestWithParam<double> {};

TEST_P(PiecewiseLinearScalar, ConvergesWherePlainNewtonWouldCycle) {
  // Flat outside [-1, 1], steep inside: a full Newton step from a flat
  // piece overshoots to the other flat piece and back, ever further.
  FunctionBlock block([](std::span<const double> x,
                         std::span<double> g) { g[0] = clip(x[0], -1.0, 1.0) + 0.1 * x[0] - 0.3; },
                      1);
  std::vector<double> x{GetParam()};
  DenseFactors factors;
  const NewtonOutcome outcome = solve_block(block, x, factors);
  ASSERT_TRUE(outcome.converged) << GetParam();
  EXPECT_NEAR(x[0], 0.3 / 1.1, 1e-9);
  // Each accepted step lowered the largest residual: no cycle.
  for (std::size_t k = 1; k < outcome.residual_by_step.size(); ++k) {
    EXPECT_LT(outcome.residual_by_step[k], outcome.residual_by_step[k - 1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, PiecewiseLinearScalar,
                         testing::Values(-50.0, -2.0, -1.0, 0.0, 1.0, 2.0, 1e3));

TEST(BlockNewton, AKinkWhereTheCentralDifferenceIsFlatTakesTheSlopeBesideIt) {
  // |x| − 1 from 0: the central difference there is 0, a singular Jacobian;
  // the slope of the piece to the right leads to the root at 1. And a
  // floor at the start, where the central difference halves the slope.
  struct Case {
    std::function<void(std::span<const double>, std::span<double>)> f;
    double start, root;
  };
  const Case cases[] = {
      {[](std::span<const double> x, std::span<double> g) { g[0] = std::abs(x[0]) - 1.0; }, 0.0,
       1.0},
      {[](std::span<const double> x, std::span<double> g) { g[0] = std::max(x[0], 0.0) - 2.0; },
       0.0, 2.0},
  };
  for (const Case& c : cases) {
    FunctionBlock block(c.f, 1);
    std::vector<double> x{c.start};
    DenseFactors factors;
    ASSERT_TRUE(solve_block(block, x, factors).converged) << c.root;
    EXPECT_NEAR(x[0], c.root, 1e-9);
  }
}

TEST(BlockNewton, ACoupledBlockWithAFloorAndACapConverges) {
  // A revolver and cash coupled in one period: the draw covers a shortfall
  // below the minimum, between zero and its limit; interest on the draw.
  for (const double income : {-500.0, -50.0, 0.0, 30.0, 400.0}) {
    FunctionBlock block(
        [income](std::span<const double> x, std::span<double> g) {
          const double revolver = x[0], cash = x[1];
          const double before = 100.0 + income - 0.01 * revolver;
          g[0] = revolver - clip(50.0 - before, 0.0, 300.0);
          g[1] = cash - (before + revolver);
        },
        2);
    std::vector<double> x{0.0, 0.0};
    DenseFactors factors;
    ASSERT_TRUE(solve_block(block, x, factors).converged) << income;
    const double before = 100.0 + income - 0.01 * x[0];
    EXPECT_NEAR(x[0], clip(50.0 - before, 0.0, 300.0), 1e-7) << income;
    EXPECT_NEAR(x[1], before + x[0], 1e-7) << income;
  }
}

TEST(BlockSolve, AnIdentityOverTwoMillionPeriodsSolves) {
  Model model;
  const std::size_t periods = 2'000'000;
  const NodeIndex z = variable(model.graph, "Z");
  const NodeIndex horizon = constant(model.graph, std::vector<double>(periods, 0.0), "horizon");
  const NodeIndex target =
      formula(model.graph, OperationKind::Add, horizon, constant(model.graph, {1.5}));
  model.must_equal(z, target, "identity");
  BlockTimings timings;
  const auto solved =
      solve_model(model.graph, model.constraints, {}, SolveOptions{.block_timings = &timings});
  ASSERT_TRUE(solved.has_value());
  EXPECT_EQ(timings.gave_up, "");
  const auto values = values_of(*solved, z);
  ASSERT_EQ(values.size(), periods);
  EXPECT_EQ(values.front(), 1.5);
  EXPECT_EQ(values.back(), 1.5);
}

TEST(BlockSolve, ALinearRowConvergesInOneStepAcrossMagnitudes) {
  for (const double scale : {1e-6, 1.0, 1e4, 1e9}) {
    Model model;
    // Retained earnings: both sides near zero, sums of about `scale` inside.
    const NodeIndex x = variable(model.graph, "x");
    const NodeIndex big = constant(model.graph, {scale, scale}, "big");
    const NodeIndex inside = formula(model.graph, OperationKind::Add, x, big);
    const NodeIndex back = formula(model.graph, OperationKind::Subtract, inside, big);
    const NodeIndex tiny = constant(model.graph, {1e-3 * scale, 2e-3 * scale}, "tiny");
    model.must_equal(
        formula(model.graph, OperationKind::Multiply, back, constant(model.graph, {3.0})), tiny);
    const auto solved = solve_model(model.graph, model.constraints);
    ASSERT_TRUE(solved.has_value()) << scale;
    const auto values = values_of(*solved, x);
    EXPECT_NEAR(values[0], 1e-3 * scale / 3.0, 1e-9 * scale) << scale;
    EXPECT_NEAR(values[1], 2e-3 * scale / 3.0, 1e-9 * scale) << scale;
    // One Newton step per block: the history shows the start and one step.
    EXPECT_LE(solved->iteration_history()->size(), 3u) << scale;
  }
}

// ---- Scalar blocks solved together: grouped against node by node.

// A book of independent accounts of mixed shapes in one period: linear
// roll-forwards at lags 0 to 3 with constants shorter than the horizon,
// nonlinear ones (whose step from the last period's slope misses, so they
// go on alone), and, when asked, one without a real root in
// `failing_period` (its block does not converge, the block path hands
// back).
Model mixed_book(std::uint32_t seed, std::size_t accounts, std::size_t periods,
                 std::optional<std::size_t> failing_period) {
  std::mt19937 random(seed);
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  Model model;
  ComputationGraph& g = model.graph;
  for (std::size_t i = 0; i < accounts; ++i) {
    const NodeIndex balance = variable(g);
    const auto lag = static_cast<std::uint32_t>(random() % 4);
    const NodeIndex start = constant(g, {uniform(100.0, 1e5)});
    std::vector<double> flow(1 + random() % periods);  // as long as the horizon, or shorter
    for (double& v : flow) v = uniform(-50.0, 500.0);
    const NodeIndex inflow = constant(g, flow);
    const NodeIndex growth = constant(g, {uniform(1.0, 1.01), uniform(1.0, 1.01)});
    const NodeIndex opening = lag == 0 ? start : previous(g, balance, lag, start);
    NodeIndex rhs = formula(g, OperationKind::Add,
                            formula(g, OperationKind::Multiply, opening, growth), inflow);
    switch (i % 3) {
      case 0: break;
      case 1: {
        // A mild square of the balance itself: a nonlinear row.
        const NodeIndex square = formula(g, OperationKind::Multiply, balance, balance);
        rhs = formula(g, OperationKind::Subtract, rhs,
                      formula(g, OperationKind::Multiply, square, constant(g, {1e-7})));
        break;
      }
      case 2:
        rhs = formula(g, OperationKind::Subtract, rhs,
                      formula(g, OperationKind::Divide, inflow, constant(g, {uniform(2.0, 9.0)})));
        break;
    }
    if (failing_period && i == accounts / 2) {
      // balance² = 1e4 but for −1 in the failing period: no real root there.
      std::vector<double> square(periods, 1e4);
      square[*failing_period] = -1.0;
      model.must_equal(formula(g, OperationKind::Multiply, balance, balance), constant(g, square),
                       "r" + std::to_string(i));
      continue;
    }
    model.must_equal(balance, rhs, "r" + std::to_string(i));
  }
  return model;
}

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

struct GroupedCase {
  std::uint32_t seed;
  std::optional<std::size_t> failing_period;
};

class GroupedBlocks : public testing::TestWithParam<GroupedCase> {};

// The same values in every node and period, the same history, counts and
// outcome, bit for bit: grouping changes how the cones are evaluated, not
// what is computed.
TEST_P(GroupedBlocks, SolveExactlyAsNodeByNode) {
  const std::size_t periods = 24;
  const Model model = mixed_book(GetParam().seed, 40, periods, GetParam().failing_period);
  TuvexProblem grouped_problem = problem_for(model);
  TuvexProblem single_problem = problem_for(model);
  BlockTimings grouped_timings, single_timings;
  const auto grouped = solve_by_blocks(grouped_problem, &grouped_timings);
  const auto single =
      block_solve_testing::solve_by_blocks_node_by_node(single_problem, &single_timings);
  ASSERT_EQ(grouped.has_value(), single.has_value());
  EXPECT_EQ(grouped_timings.evaluations, single_timings.evaluations);
  EXPECT_EQ(grouped_timings.factorisations, single_timings.factorisations);
  EXPECT_EQ(grouped_timings.failed_variables, single_timings.failed_variables);
  EXPECT_EQ(grouped_timings.failed_residuals, single_timings.failed_residuals);
  EXPECT_EQ(grouped_timings.failed_period, single_timings.failed_period);
  if (!grouped) {
    ASSERT_TRUE(GetParam().failing_period.has_value());
    ASSERT_TRUE(std::holds_alternative<BlocksGaveUp>(grouped.error()));
    EXPECT_EQ(std::get<BlocksGaveUp>(grouped.error()).reason,
              std::get<BlocksGaveUp>(single.error()).reason);
    EXPECT_EQ(grouped_timings.failed_period, *GetParam().failing_period);
    return;
  }
  EXPECT_FALSE(GetParam().failing_period.has_value());
  for (NodeIndex id = 0; id < model.graph.node_count(); ++id) {
    const auto a = values_of(*grouped, id), b = values_of(*single, id);
    ASSERT_EQ(a.size(), b.size()) << "node " << id;
    for (std::size_t t = 0; t < a.size(); ++t) {
      EXPECT_TRUE(same_bits(a[t], b[t])) << "node " << id << " period " << t;
    }
  }
  const auto& grouped_history = *grouped->iteration_history();
  const auto& single_history = *single->iteration_history();
  ASSERT_EQ(grouped_history.size(), single_history.size());
  for (std::size_t k = 0; k < grouped_history.size(); ++k) {
    EXPECT_TRUE(same_bits(grouped_history[k].inf_pr, single_history[k].inf_pr)) << "step " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Books, GroupedBlocks,
                         testing::Values(GroupedCase{1, {}}, GroupedCase{2, {}}, GroupedCase{3, {}},
                                         GroupedCase{4, {}}, GroupedCase{5, 0}, GroupedCase{6, 7},
                                         GroupedCase{7, 23}));

}  // namespace
}  // namespace tuvex
