// Tests of the finite-difference Jacobian against the entry-by-entry one.
#include "solver/jacobian.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "solver/jacobian_structure.hpp"
#include "solver/jacobian_structure_testing.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// A value no computed entry produces: marks entries left unwritten.
const double kUnwritten = -12345.678;

struct Outcome {
  std::expected<void, std::string> result;
  std::vector<double> values;  // dense, row-major m·n: undeclared entries kUnwritten
};

// The module's values, spread over the dense layout for comparison.
Outcome fast(const Model& model, const std::vector<double>& x) {
  TuvexProblem problem = problem_for(model);
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  const JacobianStructure& structure = (*jacobian_layout(problem))->structure;
  std::vector<double> sparse(structure.entry_count(), kUnwritten);
  Outcome outcome{{}, std::vector<double>(m * x.size(), kUnwritten)};
  outcome.result = write_jacobian_values(problem, x, sparse);
  for (std::size_t k = 0; k < sparse.size(); ++k) {
    const auto row = static_cast<std::size_t>(structure.row_of_entry[k]);
    const auto column = static_cast<std::size_t>(structure.column_of_entry[k]);
    outcome.values[row * x.size() + column] = sparse[k];
  }
  return outcome;
}

// The definition over the dense layout; the magnitude each column's step
// follows is taken over the rows the module declares for it.
Outcome reference(const Model& model, const std::vector<double>& x) {
  TuvexProblem problem = problem_for(model);
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  const JacobianStructure& structure = (*jacobian_layout(problem))->structure;
  std::vector<char> declared(m * x.size(), 0);
  for (std::size_t k = 0; k < structure.entry_count(); ++k) {
    declared[static_cast<std::size_t>(structure.row_of_entry[k]) * x.size() +
             static_cast<std::size_t>(structure.column_of_entry[k])] = 1;
  }
  const std::vector<double> magnitudes = reference_column_magnitudes(
      problem, x, [&](std::size_t row, std::size_t col) { return declared[row * x.size() + col]; });
  Outcome outcome{{}, std::vector<double>(m * x.size(), kUnwritten)};
  outcome.result = reference_jacobian_values(problem, x, outcome.values, magnitudes);
  return outcome;
}

std::size_t variable_count(const Model& model) {
  std::size_t count = 0;
  for (NodeIndex id = 0; id < model.graph.node_count(); ++id) {
    count += is_solver_variable(*model.graph.node(id));
  }
  return count;
}

// Every row's residual value at x, by the definition.
std::vector<double> residual_rows(const Model& model, const std::vector<double>& x) {
  TuvexProblem problem = problem_for(model);
  std::vector<double> rows;
  for (std::size_t row = 0; row < problem.residual_nodes.size() * problem.periods; ++row) {
    rows.push_back(*reference_single_constraint_value(problem, row, x));
  }
  return rows;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct GeneratedCase {
  std::uint32_t seed;
  std::size_t variables, residuals, periods;
  bool nonsmooth = false;  // with Maximum, Select, NextValue and Abs among the formulas
};

class SparseJacobian : public ::testing::TestWithParam<GeneratedCase> {};

TEST_P(SparseJacobian, DeclaredEntriesAreTheDefinitionBitForBitAndTheRestVanish) {
  const GeneratedCase c = GetParam();
  const Model model = generated_model(c.seed, c.variables, c.residuals, c.periods, 4, c.nonsmooth);
  const std::uint64_t periods = problem_for(model).periods;
  ASSERT_EQ(periods, c.periods);
  const std::vector<double> x = random_point(c.seed + 1, variable_count(model) * periods);

  const Outcome expected = reference(model, x);
  const Outcome actual = fast(model, x);
  ASSERT_TRUE(expected.result.has_value()) << expected.result.error();
  ASSERT_TRUE(actual.result.has_value()) << actual.result.error();
  const std::vector<double> rows = residual_rows(model, x);
  std::size_t declared = 0;
  for (std::size_t k = 0; k < expected.values.size(); ++k) {
    const std::size_t row = k / x.size();
    if (actual.values[k] != kUnwritten || std::isnan(actual.values[k])) {
      ++declared;
      EXPECT_TRUE(same_bits(actual.values[k], expected.values[k]))
          << "entry " << k << ": " << actual.values[k] << " against " << expected.values[k];
    } else if (std::isfinite(rows[row])) {
      EXPECT_TRUE(same_bits(expected.values[k], 0.0))
          << "undeclared entry " << k << " is " << expected.values[k];
    } else {
      EXPECT_TRUE(std::isnan(expected.values[k])) << "undeclared entry " << k;
    }
  }
  // The structure is much smaller than dense, yet not empty.
  EXPECT_GT(declared, 0u);
  EXPECT_LT(declared, expected.values.size());
  // Every generated model has a residual reading the NaN constant.
  EXPECT_TRUE(std::any_of(expected.values.begin(), expected.values.end(),
                          [](double v) { return std::isnan(v); }));
}

TEST_P(SparseJacobian, NoTwoColumnsOfAGroupShareARow) {
  const GeneratedCase c = GetParam();
  const Model model = generated_model(c.seed, c.variables, c.residuals, c.periods, 4, c.nonsmooth);
  TuvexProblem problem = problem_for(model);
  const JacobianLayout& layout = **jacobian_layout(problem);
  std::vector<std::size_t> group_of(layout.structure.column_count);
  std::size_t grouped = 0;
  for (std::size_t g = 0; g < layout.groups.group_count(); ++g) {
    for (std::size_t k = layout.groups.group_start[g]; k < layout.groups.group_start[g + 1]; ++k) {
      group_of[static_cast<std::size_t>(layout.groups.columns[k])] = g;
      ++grouped;
    }
  }
  EXPECT_EQ(grouped, layout.structure.column_count);
  for (std::size_t row = 0; row < layout.structure.row_count; ++row) {
    std::vector<std::size_t> groups;
    for (std::size_t k = layout.structure.row_start[row]; k < layout.structure.row_start[row + 1];
         ++k) {
      groups.push_back(group_of[static_cast<std::size_t>(layout.structure.column_of_entry[k])]);
    }
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(std::adjacent_find(groups.begin(), groups.end()), groups.end()) << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(GeneratedModels, SparseJacobian,
                         ::testing::Values(GeneratedCase{1, 1, 1, 2}, GeneratedCase{2, 3, 4, 3},
                                           GeneratedCase{3, 4, 3, 5}, GeneratedCase{4, 2, 6, 4},
                                           GeneratedCase{5, 5, 5, 6}, GeneratedCase{6, 6, 2, 3},
                                           GeneratedCase{7, 3, 7, 2}, GeneratedCase{8, 4, 4, 9},
                                           GeneratedCase{9, 2, 3, 12}));

// The same with the operations that choose, bend or read ahead: NextValue's
// entries at t + L must be declared, and every undeclared one must vanish.
INSTANTIATE_TEST_SUITE_P(NonSmoothModels, SparseJacobian,
                         ::testing::Values(GeneratedCase{11, 2, 4, 5, true},
                                           GeneratedCase{12, 4, 6, 8, true},
                                           GeneratedCase{13, 3, 5, 12, true},
                                           GeneratedCase{14, 5, 3, 6, true},
                                           GeneratedCase{15, 1, 8, 4, true}));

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

// k / (x - d): fails where x[t] - d[t] is exactly zero. k is small enough
// that the amounts stay below 1 near x = 0, where the step is 1e-8.
NodeIndex ratio_over_gap(Model& m, NodeIndex x, std::vector<double> d) {
  const NodeIndex gap = formula(m.graph, OperationKind::Subtract, x, constant(m.graph, d), "gap");
  return formula(m.graph, OperationKind::Divide, constant(m.graph, {1e-9}), gap, "ratio");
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
                      m.must_equal(x, constant(m.graph, {0.1, 0.2, 0.3}), "fine");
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
  EXPECT_EQ((*jacobian_layout(problem))->structure.entry_count(), 0u);
}

TEST(JacobianValues, AnInfiniteResidualGivesNaNInTheColumnItReads) {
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
  EXPECT_TRUE(std::isnan(values[1]));  // inf - inf in the column of y
}

TEST(JacobianStructure, DeclaredEntriesBeyondTheIndexAreRefusedBeforeTheyAreStored) {
  Model model;
  const NodeIndex x = variable(model.graph);
  model.must_equal(x, formula(model.graph, OperationKind::Add, previous(model.graph, x, 1, x),
                              constant(model.graph, {1, 1, 1, 1})));
  const TuvexProblem problem = problem_for(model);
  ASSERT_EQ(jacobian_structure_testing::compute_with_entry_limit(problem, 7)->entry_count(), 7u);
  EXPECT_EQ(jacobian_structure_testing::compute_with_entry_limit(problem, 6).error(),
            "problem too large: the Jacobian has more than 6 declared entries, more than "
            "Ipopt's index allows");
}

// Structures small enough to write out: (row, column) pairs in order.
struct StructureCase {
  const char* name;
  void (*build)(Model&);
  std::vector<std::pair<int, int>> entries;
};

std::vector<std::pair<int, int>> entries_of(const Model& model) {
  TuvexProblem problem = problem_for(model);
  const JacobianStructure& structure = (*jacobian_layout(problem))->structure;
  std::vector<std::pair<int, int>> entries;
  for (std::size_t k = 0; k < structure.entry_count(); ++k) {
    entries.emplace_back(structure.row_of_entry[k], structure.column_of_entry[k]);
  }
  return entries;
}

class DeclaredStructure : public ::testing::TestWithParam<StructureCase> {};

TEST_P(DeclaredStructure, FollowsThePeriodsEachNodeReads) {
  Model model;
  GetParam().build(model);
  EXPECT_EQ(entries_of(model), GetParam().entries);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredStructure,
    ::testing::Values(
        // x = prev(x, 1, 5) + 1 over 4 periods: the roll-forward's bidiagonal.
        StructureCase{"roll_forward",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex opening = previous(m.graph, x, 1, constant(m.graph, {5}));
                        m.must_equal(x, formula(m.graph, OperationKind::Add, opening,
                                                constant(m.graph, {1, 1, 1, 1})));
                      },
                      {{0, 0}, {1, 0}, {1, 1}, {2, 1}, {2, 2}, {3, 2}, {3, 3}}},
        // Lag 2 with the variable also as default: periods 0 and 1 read the
        // default in their own period, later ones the main two back.
        StructureCase{"lag_two_with_variable_default",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex y = variable(m.graph);
                        const NodeIndex c = constant(m.graph, {1, 2, 3, 4});
                        m.must_equal(previous(m.graph, x, 2, y), c);
                      },
                      {{0, 4}, {1, 5}, {2, 0}, {3, 1}}},
        // x = next(x, 1, 0) + 1 over 4 periods: each row reads its own and the
        // next period, the last one only its own.
        StructureCase{"next_value_reads_forward",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex zero = constant(m.graph, {0});
                        const NodeIndex ahead = next(m.graph, x, 1, zero);
                        m.must_equal(x, formula(m.graph, OperationKind::Add, ahead,
                                                constant(m.graph, {1, 1, 1, 1})));
                      },
                      {{0, 0}, {0, 1}, {1, 1}, {1, 2}, {2, 2}, {2, 3}, {3, 3}}},
        // Lag 2 with a variable default: periods 0 and 1 read the main two
        // ahead, the last two the default in their own period.
        StructureCase{"next_value_lag_two_with_variable_default",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex y = variable(m.graph);
                        const NodeIndex c = constant(m.graph, {1, 2, 3, 4});
                        m.must_equal(next(m.graph, x, 2, y), c);
                      },
                      {{0, 2}, {1, 3}, {2, 6}, {3, 7}}},
        // Select and Maximum read every parent in the same period.
        StructureCase{"select_and_maximum_read_the_same_period",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex y = variable(m.graph);
                        const NodeIndex larger = formula(m.graph, OperationKind::Maximum, x, y);
                        const NodeIndex chosen =
                            *m.graph.add_formula({x, larger, y}, Operation{OperationKind::Select},
                                                 NodeMetadata{"s", {}, {}});
                        m.must_equal(chosen, constant(m.graph, {1, 2}));
                      },
                      {{0, 0}, {0, 2}, {1, 1}, {1, 3}}},
        // A variable times a one-period constant, then summed with a
        // two-period series of the variable: a shorter parent supplies its
        // last period to every later one.
        StructureCase{"shorter_parent_supplies_its_last_period",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex c = constant(m.graph, {1, 2, 3});
                        const NodeIndex early = previous(m.graph, c, 0, c);  // three periods
                        const NodeIndex two =
                            previous(m.graph, constant(m.graph, {0}), 1, x);  // one period
                        m.must_equal(formula(m.graph, OperationKind::Add, early, two), c);
                      },
                      {{0, 0}, {1, 0}, {2, 0}}},
        // A residual shorter than T repeats its last period in the rows after.
        StructureCase{"short_residual_repeats_its_last_row",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        m.must_equal(x, constant(m.graph, {1, 2, 3}), "long");
                        const NodeIndex p = previous(m.graph, constant(m.graph, {7}), 1, x);
                        m.must_equal(p, constant(m.graph, {0}), "short");
                      },
                      {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {4, 0}, {5, 0}}},
        // Reached only through a default parent: a constant main of length
        // 3 and lag 3 read the default in every period.
        StructureCase{"only_through_a_default_parent",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        const NodeIndex c = constant(m.graph, {1, 2, 3});
                        const NodeIndex doubled = formula(m.graph, OperationKind::Add, x, x);
                        m.must_equal(previous(m.graph, c, 3, doubled), c);
                      },
                      {{0, 0}, {1, 1}, {2, 2}}},
        // Nothing read anywhere: (0, 0) stands in, as Ipopt needs an entry.
        StructureCase{"nothing_read_declares_the_first_entry",
                      [](Model& m) {
                        variable(m.graph);
                        m.must_equal(constant(m.graph, {0}), constant(m.graph, {1, 2}));
                      },
                      {{0, 0}}},
        // An empty residual reads nothing; a constant-only one neither.
        StructureCase{"empty_and_constant_residuals_read_nothing",
                      [](Model& m) {
                        const NodeIndex x = variable(m.graph);
                        m.must_equal(x, constant(m.graph, {1, 2}), "x");
                        const NodeIndex empty = previous(m.graph, constant(m.graph, {}), 1, x);
                        m.must_equal(empty, constant(m.graph, {}), "empty");
                        m.must_equal(constant(m.graph, {3}), constant(m.graph, {3}), "constant");
                      },
                      {{0, 0}, {1, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tuvex
