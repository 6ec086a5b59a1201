#include "solver/jacobian.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "solver/solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// A value no computed entry produces: marks entries left unwritten.
const double kUnwritten = -12345.678;

struct Outcome {
  std::expected<void, std::string> result;
  std::vector<double> values;
};

Outcome fast(const Model& model, const std::vector<double>& x) {
  TuvexProblem problem = problem_for(model);
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  Outcome outcome{{}, std::vector<double>(m * x.size(), kUnwritten)};
  outcome.result = write_jacobian_values(problem, x, outcome.values);
  return outcome;
}

Outcome reference(const Model& model, const std::vector<double>& x) {
  TuvexProblem problem = problem_for(model);
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  Outcome outcome{{}, std::vector<double>(m * x.size(), kUnwritten)};
  outcome.result = reference_jacobian_values(problem, x, outcome.values);
  return outcome;
}

std::size_t variable_count(const Model& model) {
  std::size_t count = 0;
  for (NodeIndex id = 0; id < model.graph.node_count(); ++id) {
    count += is_solver_variable(*model.graph.node(id));
  }
  return count;
}

struct GeneratedCase {
  std::uint32_t seed;
  std::size_t variables, residuals, periods;
};

class ColumnByColumnJacobian : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(ColumnByColumnJacobian, IsBitwiseTheEntryByEntryDefinition) {
  const GeneratedCase c = GetParam();
  const Model model = generated_model(c.seed, c.variables, c.residuals, c.periods);
  const std::uint64_t periods = problem_for(model).periods;
  ASSERT_EQ(periods, c.periods);
  const std::vector<double> x = random_point(c.seed + 1, variable_count(model) * periods);

  const Outcome expected = reference(model, x);
  const Outcome actual = fast(model, x);
  ASSERT_TRUE(expected.result.has_value()) << expected.result.error();
  ASSERT_TRUE(actual.result.has_value()) << actual.result.error();
  ASSERT_EQ(actual.values.size(), expected.values.size());
  EXPECT_EQ(std::memcmp(actual.values.data(), expected.values.data(),
                        actual.values.size() * sizeof(double)),
            0);
  // Every generated model has a residual reading the NaN constant.
  EXPECT_TRUE(std::any_of(expected.values.begin(), expected.values.end(),
                          [](double v) { return std::isnan(v); }));
}

INSTANTIATE_TEST_SUITE_P(GeneratedModels, ColumnByColumnJacobian,
                         ::testing::Values(GeneratedCase{1, 1, 1, 2}, GeneratedCase{2, 3, 4, 3},
                                           GeneratedCase{3, 4, 3, 5}, GeneratedCase{4, 2, 6, 4},
                                           GeneratedCase{5, 5, 5, 6}, GeneratedCase{6, 6, 2, 3},
                                           GeneratedCase{7, 3, 7, 2}));

// Residuals whose evaluation fails at some of the Jacobian's points. In every
// case the message and the entries the definition writes before failing must
// match it.
struct FailureCase {
  const char* name;
  void (*build)(Model&);
  std::string expected_message;  // "{r0}", "{r1}": ids of the first two residuals
};

std::string with_residual_ids(std::string text, const Model& model) {
  for (std::size_t r = 0; r < model.constraints.size() && r < 2; ++r) {
    const std::string key = "{r" + std::to_string(r) + "}";
    if (auto at = text.find(key); at != std::string::npos) {
      text = text.substr(0, at) + std::to_string(model.constraints[r].residual) +
             text.substr(at + key.size());
    }
  }
  return text;
}

// k / (x - d): fails where x[t] - d[t] is exactly zero.
NodeIndex ratio_over_gap(Model& m, NodeIndex x, std::vector<double> d) {
  const NodeIndex gap = formula(m.graph, OperationKind::Subtract, x, constant(m.graph, d), "gap");
  return formula(m.graph, OperationKind::Divide, constant(m.graph, {1.0}), gap, "ratio");
}

class JacobianFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(JacobianFailure, MeetsTheFailureTheEntryOrderMeetsFirst) {
  Model model;
  GetParam().build(model);
  const std::vector<double> x(variable_count(model) * problem_for(model).periods, 0.0);
  const Outcome expected = reference(model, x);
  const Outcome actual = fast(model, x);
  ASSERT_FALSE(expected.result.has_value());
  ASSERT_FALSE(actual.result.has_value());
  EXPECT_EQ(expected.result.error(), with_residual_ids(GetParam().expected_message, model));
  EXPECT_EQ(actual.result.error(), expected.result.error());
  // Every entry the definition wrote before failing holds the same bits.
  for (std::size_t k = 0; k < expected.values.size(); ++k) {
    if (expected.values[k] == kUnwritten) continue;
    EXPECT_EQ(std::memcmp(&actual.values[k], &expected.values[k], sizeof(double)), 0)
        << "entry " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JacobianFailure,
    ::testing::Values(
        // Residual 1 fails at the unperturbed point, seen first in the
        // column of y, which it does not read.
        FailureCase{"unperturbed_failure_in_an_unread_column",
                    [](Model& m) {
                      const NodeIndex x = variable(m.graph, "x");
                      const NodeIndex y = variable(m.graph, "y");
                      m.must_equal(x, y, "fine");
                      m.must_equal(ratio_over_gap(m, x, {0.0, 0.0}), x, "broken");
                    },
                    "Failed to compute residual for node {r1}"},
        // Residual 0 fails only at x[1] + 1e-8 (column 1); residual 1 fails
        // everywhere. Row 0 comes first, so residual 0 is reported.
        FailureCase{"perturbed_failure_of_an_earlier_row_wins",
                    [](Model& m) {
                      const NodeIndex x = variable(m.graph, "x");
                      const NodeIndex y = variable(m.graph, "y");
                      m.must_equal(ratio_over_gap(m, x, {5.0, 1e-8, 5.0}), y, "late");
                      m.must_equal(ratio_over_gap(m, y, {0.0}), y, "always");
                    },
                    "Failed to compute residual for node {r0}"},
        // Only the minus side of column 2 divides by zero.
        FailureCase{"minus_side_only",
                    [](Model& m) {
                      const NodeIndex x = variable(m.graph, "x");
                      m.must_equal(x, constant(m.graph, {1, 2, 3}), "fine");
                      m.must_equal(ratio_over_gap(m, x, {4.0, 4.0, -1e-8}), x, "minus");
                    },
                    "Failed to compute residual for node {r1}"},
        // A self-referencing formula under residual 1 fails the engine.
        FailureCase{"cycle_under_a_later_residual",
                    [](Model& m) {
                      const NodeIndex x = variable(m.graph, "x");
                      m.must_equal(x, constant(m.graph, {1, 2}), "fine");
                      const auto self = static_cast<NodeIndex>(m.graph.node_count());
                      const NodeIndex loop = *m.graph.add_formula(
                          {x, self}, Operation{OperationKind::Add}, NodeMetadata{"loop", {}, {}});
                      m.must_equal(loop, x, "loop");
                    },
                    "Graph contains a cycle"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(JacobianStructureAndValues, NothingToWriteWithoutVariablesOrResiduals) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  TuvexProblem problem(model.graph, {x}, {}, {}, 3);
  std::vector<double> point(3, 0.0);
  EXPECT_TRUE(write_jacobian_values(problem, point, {}).has_value());
}

TEST(JacobianValues, InfiniteResidualsGiveNaNEvenWhereTheVariableIsNotRead) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex y = variable(model.graph, "y");
  const double inf = std::numeric_limits<double>::infinity();
  model.must_equal(formula(model.graph, OperationKind::Add, x, constant(model.graph, {inf})), y,
                   "infinite");
  TuvexProblem problem = problem_for(model);
  std::vector<double> point(2, 0.0), values(2, 0.0);
  ASSERT_TRUE(write_jacobian_values(problem, point, values).has_value());
  EXPECT_TRUE(std::isnan(values[0]));  // inf - inf in the column of x
  EXPECT_TRUE(std::isnan(values[1]));  // (v - v) with v infinite in the column of y
}

}  // namespace
}  // namespace tuvex
