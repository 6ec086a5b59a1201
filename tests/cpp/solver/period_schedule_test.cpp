// The blocks of one period's pattern, repeated, against the decomposition
// of the whole structure.
#include "solver/period_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "solver/decomposition.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// Square systems whose variables couple within a period through sums,
// read earlier periods at lags 0 to 3, and in some rows read another
// variable only through a delay's default (so the first periods' pattern
// differs from the later ones').
Model coupled(std::uint32_t seed, std::size_t variable_count, std::size_t periods) {
  std::mt19937 random(seed);
  Model model;
  ComputationGraph& g = model.graph;
  std::vector<double> flow(periods);
  for (std::size_t t = 0; t < periods; ++t) flow[t] = 1.0 + static_cast<double>(t % 7);
  const NodeIndex inflow = constant(g, flow, "inflow");
  const NodeIndex start = constant(g, {3.0, 4.0}, "start");
  std::vector<NodeIndex> variables;
  for (std::size_t i = 0; i < variable_count; ++i) variables.push_back(variable(g));
  for (std::size_t i = 0; i < variable_count; ++i) {
    NodeIndex rhs = formula(g, OperationKind::Multiply, inflow, constant(g, {0.5}));
    for (std::size_t j = 0; j < variable_count; ++j) {
      if (j == i) continue;
      switch (random() % 4) {
        case 0: rhs = formula(g, OperationKind::Add, rhs, variables[j]); break;
        case 1: {
          const auto lag = static_cast<std::uint32_t>(1 + random() % 3);
          rhs = formula(g, OperationKind::Add, rhs, previous(g, variables[j], lag, start));
          break;
        }
        case 2: {
          // Variable j in this period only while t < lag (the default).
          const auto lag = static_cast<std::uint32_t>(1 + random() % 3);
          rhs = formula(g, OperationKind::Add, rhs, previous(g, inflow, lag, variables[j]));
          break;
        }
        default: break;
      }
    }
    const NodeIndex scaled = formula(g, OperationKind::Multiply, rhs, constant(g, {0.1}));
    model.must_equal(variables[i], scaled, "r" + std::to_string(i));
  }
  return model;
}

// One period's blocks as sets of (residual, variable) pairs with their
// levels, in a canonical order.
using Blocks = std::set<std::pair<std::int32_t, std::set<std::pair<std::uint32_t, std::uint32_t>>>>;

Blocks blocks_in(const PeriodSchedule& schedule, std::uint64_t t) {
  const PeriodShape& shape = schedule.shapes[schedule.shape_of_period[t]];
  Blocks blocks;
  for (std::size_t b = 0; b < shape.block_count(); ++b) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> members;
    std::set<std::uint32_t> residuals, variables;
    for (std::size_t k = shape.start[b]; k < shape.start[b + 1]; ++k) {
      residuals.insert(shape.residuals[k]);
      variables.insert(shape.variables[k]);
    }
    // The pairing within a block depends on the matching; its sets do not.
    for (const std::uint32_t r : residuals) members.insert({r, 0});
    for (const std::uint32_t v : variables) members.insert({v, 1});
    blocks.insert({shape.level[b], std::move(members)});
  }
  return blocks;
}

// Checks the patterns against the whole structure row by row, then the
// schedules built both ways; returns whether both schedules were made.
bool compare(const Model& model) {
  const TuvexProblem problem = problem_for(model);
  const auto whole = compute_jacobian_structure(problem);
  EXPECT_TRUE(whole.has_value());
  if (!whole) return false;
  const std::uint64_t periods = problem.periods;
  const auto patterns = same_period_patterns(problem);
  bool reads_later = false;
  for (std::size_t row = 0; row < whole->row_count; ++row) {
    for (std::size_t k = whole->row_start[row]; k < whole->row_start[row + 1]; ++k) {
      reads_later = reads_later ||
                    static_cast<std::uint64_t>(whole->column_of_entry[k]) % periods > row % periods;
    }
  }
  if (!patterns) return false;
  EXPECT_FALSE(reads_later);
  // The intervals cover the periods in order, and each pattern is the
  // same-period part of every row of its periods.
  std::uint64_t next = 0;
  for (const SamePeriodPattern& pattern : *patterns) {
    EXPECT_EQ(pattern.first, next);
    next = pattern.last + 1;
    for (std::uint64_t t = pattern.first; t <= pattern.last; ++t) {
      for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
        const std::size_t row = r * periods + t;
        std::vector<std::int32_t> same;
        for (std::size_t k = whole->row_start[row]; k < whole->row_start[row + 1]; ++k) {
          const auto column = static_cast<std::uint64_t>(whole->column_of_entry[k]);
          if (column % periods == t) same.push_back(static_cast<std::int32_t>(column / periods));
        }
        const JacobianStructure& s = pattern.structure;
        const std::vector<std::int32_t> declared(
            s.column_of_entry.begin() + static_cast<std::ptrdiff_t>(s.row_start[r]),
            s.column_of_entry.begin() + static_cast<std::ptrdiff_t>(s.row_start[r + 1]));
        EXPECT_EQ(declared, same) << "residual " << r << " period " << t;
      }
    }
  }
  EXPECT_EQ(next, periods);

  const auto by_pattern = schedule_of_patterns(*patterns, periods);
  const Matching matching = maximum_matching(*whole, periods);
  if (!matching.perfect()) {
    EXPECT_FALSE(by_pattern.has_value());
    if (!by_pattern) {
      EXPECT_EQ(by_pattern.error(), "structurally singular");
    }
    return false;
  }
  const auto by_structure =
      schedule_of_structure(*whole, matching, block_order(*whole, matching), periods);
  EXPECT_TRUE(by_pattern.has_value());
  EXPECT_TRUE(by_structure.has_value());
  if (!by_pattern || !by_structure) return false;
  EXPECT_EQ(by_pattern->block_count, by_structure->block_count);
  EXPECT_EQ(by_pattern->largest_block, by_structure->largest_block);
  for (std::uint64_t t = 0; t < periods; ++t) {
    EXPECT_EQ(blocks_in(*by_pattern, t), blocks_in(*by_structure, t)) << "period " << t;
  }
  return true;
}

class PeriodPatterns : public testing::TestWithParam<std::uint32_t> {};

TEST_P(PeriodPatterns, RepeatedPatternsEqualTheWholeDecompositionOfCoupledModels) {
  const std::uint32_t seed = GetParam();
  EXPECT_TRUE(compare(coupled(seed, 2 + seed % 5, 9 + seed % 4)));
}

TEST_P(PeriodPatterns, PatternsEqualTheWholeStructureOfGeneratedModels) {
  // Square or not, perfectly matched or not, with defaults, shorter
  // constants and (in odd seeds) next values: wherever patterns are made
  // they agree with the whole structure.
  const std::uint32_t seed = GetParam();
  compare(generated_model(seed, 4, 2, 7, 4, seed % 2 == 1));
}

INSTANTIATE_TEST_SUITE_P(Seeds, PeriodPatterns, testing::Range(1u, 41u));

TEST(PeriodPatterns, ADefaultReadInTheFirstPeriodsMakesItsOwnInterval) {
  Model model;
  ComputationGraph& g = model.graph;
  const NodeIndex x = variable(g, "x"), y = variable(g, "y");
  const NodeIndex flow = constant(g, {1, 2, 3, 4, 5, 6}, "flow");
  // y reads x in its own period only in periods 0 and 1 (the default).
  model.must_equal(x, flow);
  model.must_equal(y, formula(g, OperationKind::Add, previous(g, flow, 2, x), constant(g, {1})));
  const TuvexProblem problem = problem_for(model);
  const auto patterns = same_period_patterns(problem);
  ASSERT_TRUE(patterns.has_value());
  ASSERT_EQ(patterns->size(), 2u);
  EXPECT_EQ((*patterns)[0].first, 0u);
  EXPECT_EQ((*patterns)[0].last, 1u);
  EXPECT_EQ((*patterns)[1].first, 2u);
  EXPECT_EQ((*patterns)[1].last, 5u);
  // x's row reads x; y's reads y, and x while the default is read.
  EXPECT_EQ((*patterns)[0].structure.entry_count(), 3u);
  EXPECT_EQ((*patterns)[1].structure.entry_count(), 2u);
  const auto schedule = schedule_of_patterns(*patterns, problem.periods);
  ASSERT_TRUE(schedule.has_value());
  EXPECT_EQ(schedule->shapes.size(), 2u);
  EXPECT_EQ(schedule->block_count, 12u);
  EXPECT_EQ(schedule->shapes[0].deepest, 1);  // y after x while it reads it
  EXPECT_EQ(schedule->shapes[1].deepest, 0);
}

TEST(PeriodPatterns, ARowThatReadsALaterPeriodHasNoPattern) {
  Model model;
  ComputationGraph& g = model.graph;
  const NodeIndex x = variable(g, "x");
  model.must_equal(next(g, x, 1, constant(g, {0})), constant(g, {1, 2, 3}));
  EXPECT_FALSE(same_period_patterns(problem_for(model)).has_value());
}

}  // namespace
}  // namespace tuvex
