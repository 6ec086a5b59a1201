// Tests of the residual magnitudes and the step sizes they give.
#include "solver/magnitudes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "solver/trial_point.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// The row magnitudes read off a period ledger evaluated over every period
// at the all-zero point equal those read off the engine's ledger there.
class ZeroPointMagnitudes : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(ZeroPointMagnitudes, FromThePeriodLedgerEqualThoseFromTheEngine) {
  const Model model = generated_model(GetParam(), 3, 3, 8);
  TuvexProblem problem = problem_for(model);
  Ledger marked = Ledger::layered_over(problem.base_ledger);
  for (const NodeIndex id : problem.solver_vars) marked.insert(id, Series{});
  auto planned = problem.engine.plan(problem.residual_nodes, marked);
  ASSERT_TRUE(planned.has_value());
  PeriodLedger ledger(problem.graph, problem.base_ledger, problem.solver_vars, problem.periods,
                      *planned);
  if (!evaluate_every_period(ledger)) GTEST_SKIP() << "some node fails at zero";
  const std::vector<double> zero(problem.solver_vars.size() * problem.periods, 0.0);
  auto at_zero = evaluate_graph_at_point(problem, zero, problem.residual_nodes);
  ASSERT_TRUE(at_zero.has_value());
  const std::vector<double> expected = row_magnitudes(problem, **at_zero);
  const std::vector<double> found = row_magnitudes(problem, ledger);
  ASSERT_EQ(found.size(), expected.size());
  for (std::size_t k = 0; k < found.size(); ++k) EXPECT_EQ(found[k], expected[k]) << "row " << k;
}

// The factors, row by row and period by period, are 1/M (at most 1e9, 1
// where M is 0) with M the larger of the row's magnitude and its
// residual's largest, each reciprocal taken afresh here: for a few
// residuals, and for more than the factors are laid out by at a time. False
// when some node fails at zero, so that nothing was compared.
bool factors_are_the_reciprocals(std::uint32_t seed, std::size_t residual_count) {
  const Model model = generated_model(seed, 3, residual_count, 8);
  TuvexProblem problem = problem_for(model);
  Ledger marked = Ledger::layered_over(problem.base_ledger);
  for (const NodeIndex id : problem.solver_vars) marked.insert(id, Series{});
  auto planned = problem.engine.plan(problem.residual_nodes, marked);
  EXPECT_TRUE(planned.has_value());
  if (!planned) return false;
  PeriodLedger ledger(problem.graph, problem.base_ledger, problem.solver_vars, problem.periods,
                      *planned);
  if (!evaluate_every_period(ledger)) return false;
  const std::uint64_t periods = problem.periods;
  const std::size_t residuals = problem.residual_nodes.size();
  const std::vector<double> magnitudes = row_magnitudes(problem, ledger);
  const std::vector<double> by_row = row_scaling(problem, magnitudes);
  const std::vector<double> by_period = row_scaling_by_period(problem, ledger);
  EXPECT_EQ(by_row.size(), residuals * periods);
  EXPECT_EQ(by_period.size(), residuals * periods);
  if (by_row.size() != residuals * periods || by_period.size() != residuals * periods) return true;
  for (std::size_t r = 0; r < residuals; ++r) {
    double largest = 0.0;
    for (std::uint64_t t = 0; t < periods; ++t) {
      largest = std::max(largest, magnitudes[r * periods + t]);
    }
    for (std::uint64_t t = 0; t < periods; ++t) {
      const double magnitude = std::max(magnitudes[r * periods + t], largest);
      const double expected = magnitude > 0.0 ? std::min(1.0 / magnitude, 1e9) : 1.0;
      EXPECT_EQ(by_row[r * periods + t], expected) << "row " << r << " period " << t;
      EXPECT_EQ(by_period[t * residuals + r], expected) << "row " << r << " period " << t;
    }
  }
  return true;
}

TEST_P(ZeroPointMagnitudes, FactorsRowByRowAndPeriodByPeriodAreTheReciprocals) {
  const bool few = factors_are_the_reciprocals(GetParam(), 3);
  const bool many = factors_are_the_reciprocals(GetParam(), 37);
  if (!few && !many) GTEST_SKIP() << "some node fails at zero";
}

INSTANTIATE_TEST_SUITE_P(Seeds, ZeroPointMagnitudes, ::testing::Range(1u, 25u));

struct StepCase {
  double x0, magnitude;
  double high, low, divisor;
};

class PerturbedColumnStep : public ::testing::TestWithParam<StepCase> {};

TEST_P(PerturbedColumnStep, IsAbsoluteUpToOneAndRelativeBeyond) {
  const StepCase c = GetParam();
  const PerturbedColumn column = perturbed_column(c.x0, c.magnitude);
  EXPECT_EQ(column.high, c.high);
  EXPECT_EQ(column.low, c.low);
  EXPECT_EQ(column.divisor, c.divisor);
}

INSTANTIATE_TEST_SUITE_P(Table, PerturbedColumnStep,
                         ::testing::Values(
                             // Amounts of order one: x0 ± 1e-8 over the constant 2e-8, exactly.
                             StepCase{0.5, 1.0, 0.5 + 1e-8, 0.5 + (-1e-8), 2e-8},
                             StepCase{-1.0, 1.0, -1.0 + 1e-8, -1.0 + (-1e-8), 2e-8},
                             // Large x: a step of 1e-8·|x| over the points' actual distance.
                             StepCase{3e8, 1.0, 3e8 + 3.0, 3e8 - 3.0, 6.0},
                             // x small but the row's amounts large (the all-zero start).
                             StepCase{0.0, 2e8, 2.0, -2.0, 4.0},
                             // Where x0 ± h rounds, the divisor is the rounded distance.
                             StepCase{1.5, 1.0, 1.5 + 1.5e-8, 1.5 + (-1.5e-8),
                                      (1.5 + 1.5e-8) - (1.5 + (-1.5e-8))}));

}  // namespace
}  // namespace tuvex
