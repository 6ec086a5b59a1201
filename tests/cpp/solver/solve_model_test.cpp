// Tests of solving whole models.
#include "solver/solve_model.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

std::vector<double> values_of(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  if (!entry || !as_series(*entry)) return {};
  return as_series(*entry)->to_vector();
}

void expect_every_node_computed(const ComputationGraph& graph, const Ledger& ledger) {
  for (NodeIndex id = 0; id < graph.node_count(); ++id) {
    EXPECT_NE(ledger.find(id), nullptr) << "node " << id;
  }
}

const ComputationError& computation_error(const SolveFailure& failure) {
  return std::get<ComputationError>(failure);
}

TEST(SolveModel, VariableEqualsConstantOverThreePeriods) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex c = constant(model.graph, {10, 20, 30}, "c");
  const NodeIndex residual = model.must_equal(x, c, "match");
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_TRUE(solved.has_value());
  const std::vector<double> xs = values_of(*solved, x);
  ASSERT_EQ(xs.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) {
    EXPECT_NEAR(xs[t], 10.0 * (t + 1), 1e-6);
    EXPECT_NEAR(values_of(*solved, residual)[t], 0.0, 1e-6);
  }
  ASSERT_TRUE(solved->iteration_history().has_value());
  EXPECT_FALSE(solved->iteration_history()->empty());
}

TEST(SolveModel, WithoutSolverVariablesComputesEveryNodeAndKeepsNoHistory) {
  Model model;
  const NodeIndex a = constant(model.graph, {1, 2}, "a");
  const NodeIndex b = constant(model.graph, {5}, "b");
  const NodeIndex residual = model.must_equal(a, b, "ignored");
  const NodeIndex zero = constant(model.graph, {0}, "zero");
  const NodeIndex broken = formula(model.graph, OperationKind::Divide, a, zero, "broken");
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_TRUE(solved.has_value());
  expect_every_node_computed(model.graph, *solved);
  EXPECT_EQ(values_of(*solved, residual), (std::vector<double>{-4, -3}));
  EXPECT_NE(as_error(*solved->find(broken)), nullptr);
  EXPECT_FALSE(solved->iteration_history().has_value());
}

TEST(SolveModel, SolverVariablesWithoutConstraintsAreRefused) {
  Model model;
  variable(model.graph, "x");
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_FALSE(solved.has_value());
  EXPECT_TRUE(std::holds_alternative<NoConstraintsDefined>(solved.error()));
}

TEST(SolveModel, AnInfeasibleSystemFailsToConverge) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  model.must_equal(x, constant(model.graph, {1}), "one");
  model.must_equal(x, constant(model.graph, {2}), "two");
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(computation_error(solved.error()).display_text(),
            "Solver failed to converge: IPOPT failed with status code: "
            "Not_Enough_Degrees_Of_Freedom");
}

// x = 1e200 once kept Ipopt busy for ever inside one iteration.
TEST(SolveModel, AResidualBeyondTheSolversRangeEndsTheSolve) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  model.must_equal(x, constant(model.graph, {1e200}), "huge");
  testing::internal::CaptureStderr();
  const auto solved = solve_model(model.graph, model.constraints);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(computation_error(solved.error()).display_text(),
            "Solver failed to converge: IPOPT failed with status code: Invalid_Number_Detected");
}

TEST(SolveModel, ACycleOutsideTheSolverVariablesFailsTheBaseComputation) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const auto self = static_cast<NodeIndex>(model.graph.node_count());
  const NodeIndex loop = *model.graph.add_formula({self, self}, Operation{OperationKind::Add},
                                                  NodeMetadata{"loop", {}, {}});
  model.must_equal(x, loop, "loop");
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(computation_error(solved.error()).display_text(), "Graph contains a cycle");
}

TEST(SolveModel, NodeFailuresAwayFromTheResidualsStayEntries) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  model.must_equal(x, constant(model.graph, {4, 4}), "four");
  const NodeIndex zero = constant(model.graph, {0}, "zero");
  const NodeIndex broken = formula(model.graph, OperationKind::Divide, x, zero, "broken");
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_TRUE(solved.has_value());
  expect_every_node_computed(model.graph, *solved);
  EXPECT_NE(as_error(*solved->find(broken)), nullptr);
}

struct PeriodCase {
  const char* name;
  std::vector<double> upstream;   // a constant feeding the residual
  std::vector<double> unrelated;  // a constant no residual reads
  std::uint64_t expected;
};

class SolvePeriods : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(SolvePeriods, FollowTheLongestConstantUpstreamOfTheResiduals) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex upstream = constant(model.graph, GetParam().upstream, "upstream");
  constant(model.graph, GetParam().unrelated, "unrelated");
  model.must_equal(x, upstream, "match");
  EXPECT_EQ(solve_periods(model.graph, std::vector<NodeIndex>{model.constraints[0].residual}),
            GetParam().expected);
  const auto solved = solve_model(model.graph, model.constraints);
  ASSERT_TRUE(solved.has_value());
  EXPECT_EQ(values_of(*solved, x).size(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SolvePeriods,
                         ::testing::Values(PeriodCase{"one_period", {7}, {1, 2, 3, 4, 5, 6}, 1},
                                           PeriodCase{"no_values", {}, {1, 2, 3}, 1},
                                           PeriodCase{"longest_upstream", {1, 2, 3, 4}, {1, 2}, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Debt with interest on the average of opening and closing balance: the
// closing balance depends on the interest, which depends on the closing
// balance. Solved with the closing balance as the solver variable.
TEST(SolveModel, CircularInterestMatchesTheClosedForm) {
  const double opening_debt = 1000.0, rate = 0.05;
  const std::vector<double> repayment{100, 150, 200, 250, 300};

  Model model;
  ComputationGraph& g = model.graph;
  const NodeIndex closing = variable(g, "Closing");
  const NodeIndex initial = constant(g, {opening_debt}, "Initial");
  const NodeIndex opening = previous(g, closing, 1, initial, "Opening");
  const NodeIndex average =
      formula(g, OperationKind::Multiply, formula(g, OperationKind::Add, opening, closing, "Sum"),
              constant(g, {0.5}, "Half"), "Average");
  const NodeIndex interest =
      formula(g, OperationKind::Multiply, constant(g, {rate}, "Rate"), average, "Interest");
  const NodeIndex rolled = formula(g, OperationKind::Subtract,
                                   formula(g, OperationKind::Add, opening, interest, "Accrued"),
                                   constant(g, repayment, "Repayment"), "Rolled");
  model.must_equal(closing, rolled, "debt_roll");

  const auto solved = solve_model(g, model.constraints);
  ASSERT_TRUE(solved.has_value());
  expect_every_node_computed(g, *solved);

  // C = O + r(O + C)/2 - P  =>  C = (O(1 + r/2) - P) / (1 - r/2), O = previous C.
  const std::vector<double> closings = values_of(*solved, closing);
  const std::vector<double> interests = values_of(*solved, interest);
  ASSERT_EQ(closings.size(), repayment.size());
  double o = opening_debt;
  for (std::size_t t = 0; t < repayment.size(); ++t) {
    const double c = (o * (1 + rate / 2) - repayment[t]) / (1 - rate / 2);
    EXPECT_NEAR(closings[t], c, 1e-6) << "period " << t;
    EXPECT_NEAR(interests[t], rate * (o + c) / 2, 1e-6) << "period " << t;
    o = c;
  }
}

}  // namespace
}  // namespace tuvex
