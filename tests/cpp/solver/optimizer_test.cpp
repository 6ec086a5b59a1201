// Tests of the solve driver: results, failures and status names.
#include "solver/optimizer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// x must equal c = [10, 20, 30].
Model variable_equals_constant() {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  model.must_equal(x, constant(model.graph, {10, 20, 30}, "c"), "match");
  return model;
}

// Runs first in this executable: Ipopt prints its banner only on the first
// solve of a process.
TEST(SolveOutput, ASuccessfulSolveWritesNothingEvenWithAnOptionsFileAround) {
  const Model model = variable_equals_constant();
  // An options file in the working directory must not be read.
  const auto previous = std::filesystem::current_path();
  const auto directory = std::filesystem::temp_directory_path() / "tuvex_solver_options_test";
  std::filesystem::create_directories(directory);
  std::ofstream(directory / "ipopt.opt") << "print_level 5\nmax_iter 1\n";
  std::filesystem::current_path(directory);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const auto solved = solve(problem_for(model));
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(directory);

  EXPECT_TRUE(solved.has_value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

TEST(Solve, FindsTheVariableAndRecordsTheHistoryWithoutComputingDownstream) {
  const Model model = variable_equals_constant();
  const NodeIndex x = 0, residual = model.constraints[0].residual;
  const auto solved = solve(problem_for(model));
  ASSERT_TRUE(solved.has_value()) << failure_text(solved.error());
  const Series* series = as_series(*solved->find(x));
  ASSERT_NE(series, nullptr);
  ASSERT_EQ(series->size(), 3u);
  EXPECT_NEAR((*series)[0], 10.0, 1e-6);
  EXPECT_NEAR((*series)[1], 20.0, 1e-6);
  EXPECT_NEAR((*series)[2], 30.0, 1e-6);
  EXPECT_EQ(solved->find(residual), nullptr);
  EXPECT_NE(solved->find(1), nullptr);  // the constant, from the base ledger

  const auto& history = solved->iteration_history();
  ASSERT_TRUE(history.has_value());
  ASSERT_FALSE(history->empty());
  for (std::size_t i = 0; i < history->size(); ++i) {
    EXPECT_EQ((*history)[i].iter, static_cast<std::int32_t>(i));
  }
}

TEST(Solve, ReportsWhereTheCallbacksSpentTheirTime) {
  CallbackTimings timings;
  ASSERT_TRUE(solve(problem_for(variable_equals_constant()), &timings).has_value());
  EXPECT_GT(timings.eval_g_calls, 0u);
  EXPECT_GT(timings.jacobian_value_calls, 0u);
}

TEST(Solve, ASolverVariableWithABaseEntryGetsTheSolvedSeries) {
  Model model = variable_equals_constant();
  TuvexProblem problem = problem_for(model);
  problem.base_ledger.insert(0, Series::copy_of(std::vector<double>{-1.0}));
  const auto solved = solve(std::move(problem));
  ASSERT_TRUE(solved.has_value());
  EXPECT_EQ(as_series(*solved->find(0))->size(), 3u);
}

TEST(Solve, WithoutSolverVariablesReturnsTheBaseLedgerUnchanged) {
  Model model;
  const NodeIndex c = constant(model.graph, {1, 2});
  model.must_equal(c, c, "same");
  Ledger base;
  base.insert(c, Series::copy_of(std::vector<double>{1, 2}));
  const auto solved =
      solve(TuvexProblem(model.graph, {}, {model.constraints[0].residual}, std::move(base), 2));
  ASSERT_TRUE(solved.has_value());
  EXPECT_EQ(as_series(*solved->find(c))->to_vector(), (std::vector<double>{1, 2}));
  EXPECT_EQ(solved->find(model.constraints[0].residual), nullptr);
  EXPECT_FALSE(solved->iteration_history().has_value());
}

TEST(Solve, SolverVariablesWithoutResidualsAreAConfigurationError) {
  Model model;
  const NodeIndex x = variable(model.graph);
  const auto solved = solve(TuvexProblem(model.graph, {x}, {}, {}, 1));
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(failure_text(solved.error()),
            "Solver configuration error: Solver variables exist but no constraints were defined.");
}

TEST(Solve, AnOverdeterminedSystemNamesIpoptsFinalStatus) {
  Model model;
  const NodeIndex x = variable(model.graph);
  model.must_equal(x, constant(model.graph, {1}), "one");
  model.must_equal(x, constant(model.graph, {2}), "two");
  const auto solved = solve(problem_for(model));
  ASSERT_FALSE(solved.has_value());
  ASSERT_NE(std::get<ComputationError>(solved.error()).get_if<SolverConvergence>(), nullptr);
  EXPECT_EQ(failure_text(solved.error()),
            "Solver failed to converge: IPOPT failed with status code: "
            "Not_Enough_Degrees_Of_Freedom");
}

TEST(Solve, AFailingCallbackEndsInAFailureStatusWithItsDiagnostic) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex gap = formula(model.graph, OperationKind::Subtract, x, x, "gap");
  model.must_equal(formula(model.graph, OperationKind::Divide, x, gap, "ratio"), x, "ratio");
  testing::internal::CaptureStderr();
  const auto solved = solve(problem_for(model));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(solved.has_value());
  EXPECT_TRUE(failure_text(solved.error())
                  .starts_with("Solver failed to converge: IPOPT failed with status code: "));
  EXPECT_NE(err.find("[TUVEX DEBUG] Details: "), std::string::npos);
}

TEST(Solve, ATooLargeProblemIsRefusedBeforeAnythingIsAllocated) {
  Model model = variable_equals_constant();
  TuvexProblem problem = problem_for(model);
  problem.periods = std::uint64_t{1} << 40;  // 2^40 variables would not even fit in memory
  const auto solved = solve(std::move(problem));
  ASSERT_FALSE(solved.has_value());
  EXPECT_EQ(failure_text(solved.error()),
            "Solver configuration error: problem too large: 1 solver variables over "
            "1099511627776 periods make 1099511627776 variables, more than Ipopt's index "
            "allows");
}

struct StatusCase {
  std::int32_t code;
  const char* name;
  bool success;
};

class StatusMapping : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMapping, NamesTheCodeAndOnlyZeroAndOneSucceed) {
  EXPECT_EQ(status_text(GetParam().code), GetParam().name);
  EXPECT_EQ(is_success(GetParam().code), GetParam().success);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusMapping,
    ::testing::Values(
        StatusCase{0, "Solve_Succeeded", true}, StatusCase{1, "Solved_To_Acceptable_Level", true},
        StatusCase{2, "Infeasible_Problem_Detected", false},
        StatusCase{3, "Search_Direction_Becomes_Too_Small", false},
        StatusCase{4, "Diverging_Iterates", false}, StatusCase{5, "User_Requested_Stop", false},
        StatusCase{6, "Feasible_Point_Found", false},
        StatusCase{-1, "Maximum_Iterations_Exceeded", false},
        StatusCase{-2, "Restoration_Failed", false},
        StatusCase{-3, "Error_In_Step_Computation", false},
        StatusCase{-4, "Maximum_CpuTime_Exceeded", false},
        StatusCase{-10, "Not_Enough_Degrees_Of_Freedom", false},
        StatusCase{-11, "Invalid_Problem_Definition", false},
        StatusCase{-12, "Invalid_Option", false}, StatusCase{-13, "Invalid_Number_Detected", false},
        StatusCase{-100, "Unrecoverable_Exception", false},
        StatusCase{-101, "NonIpopt_Exception_Thrown", false},
        StatusCase{-102, "Insufficient_Memory", false}, StatusCase{-199, "Internal_Error", false},
        // Codes outside the table, e.g. a newer Ipopt's wall-time limit.
        StatusCase{-5, "Unknown_Status_-5", false}, StatusCase{7, "Unknown_Status_7", false}));

struct SizeCase {
  std::uint64_t variables, residuals, periods;
  const char* expected_error;  // nullptr: fits
};

class SizeLimits : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeLimits, EachSizeMustFitIpoptsSignedIndex) {
  const SizeCase c = GetParam();
  const auto sizes = ipopt_sizes(c.variables, c.residuals, c.periods);
  if (!c.expected_error) {
    ASSERT_TRUE(sizes.has_value()) << sizes.error();
    EXPECT_EQ(static_cast<std::uint64_t>(sizes->variables), c.variables * c.periods);
    EXPECT_EQ(static_cast<std::uint64_t>(sizes->constraints), c.residuals * c.periods);
  } else {
    ASSERT_FALSE(sizes.has_value());
    EXPECT_EQ(sizes.error(), c.expected_error);
  }
}

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeLimits,
    ::testing::Values(
        SizeCase{10, 10, 60, nullptr},
        // m·n is far beyond the index, but only declared entries count.
        SizeCase{65536, 65536, 1, nullptr}, SizeCase{2147483647, 1, 1, nullptr},
        SizeCase{2147483648, 1, 1,
                 "problem too large: 2147483648 solver variables over 1 periods make 2147483648 "
                 "variables, more than Ipopt's index allows"},
        SizeCase{kMax64, 1, kMax64,
                 "problem too large: 18446744073709551615 solver variables over "
                 "18446744073709551615 periods make "
                 "340282366920938463426481119284349108225 variables, more than Ipopt's index "
                 "allows"},
        SizeCase{1, 3, 1000000000,
                 "problem too large: 3 constraints over 1000000000 periods make 3000000000 "
                 "constraint rows, more than Ipopt's index allows"}));

}  // namespace
}  // namespace tuvex
