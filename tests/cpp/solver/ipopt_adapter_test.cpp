// Tests of the Ipopt callbacks, called directly.
#include "solver/ipopt_adapter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "solver/jacobian.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// x (a solver variable) must equal c, over c's periods.
struct VariableEqualsConstant {
  explicit VariableEqualsConstant(std::vector<double> c_values) {
    x = variable(model.graph, "x");
    c = constant(model.graph, std::move(c_values), "c");
    residual = model.must_equal(x, c, "match");
  }
  Model model;
  NodeIndex x{}, c{}, residual{};
};

const std::string kDebugHead =
    "\n[TUVEX DEBUG] --- ERROR in IPOPT Callback ---\n"
    "[TUVEX DEBUG] The following error prevented the constraints from being evaluated:\n";
const std::string kDebugTail = "[TUVEX DEBUG] ----------------------------------\n\n";

std::string diagnostic(const std::string& details) {
  return kDebugHead + "[TUVEX DEBUG] Details: " + details + "\n" + kDebugTail;
}

TEST(JacobianStructure, DeclaresOnlyTheEntriesEachPeriodReads) {
  VariableEqualsConstant fixture({10, 20, 30});
  TuvexProblem problem = problem_for(fixture.model);
  ASSERT_EQ(problem.periods, 3u);
  std::vector<IpoptIndex> rows(3, -1), columns(3, -1);
  std::vector<IpoptNumber> x(3, 0.0);
  EXPECT_TRUE(eval_jac_g(3, x.data(), IpoptBool(true), 3, 3, rows.data(), columns.data(), nullptr,
                         &problem));
  EXPECT_EQ(rows, (std::vector<IpoptIndex>{0, 1, 2}));
  EXPECT_EQ(columns, (std::vector<IpoptIndex>{0, 1, 2}));
}

TEST(JacobianStructure, AnEntryCountOtherThanTheDeclaredOneIsRefused) {
  VariableEqualsConstant fixture({10, 20, 30});
  TuvexProblem problem = problem_for(fixture.model);
  std::vector<IpoptIndex> rows(9, -1), columns(9, -1);
  std::vector<IpoptNumber> x(3, 0.0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(eval_jac_g(3, x.data(), IpoptBool(true), 3, 9, rows.data(), columns.data(), nullptr,
                          &problem));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            diagnostic("Ipopt passed 9 Jacobian entries, but the problem declares 3"));
  EXPECT_EQ(rows, std::vector<IpoptIndex>(9, -1));
}

TEST(JacobianValues, VariableMinusConstantIsTheIdentity) {
  VariableEqualsConstant fixture({10, 20, 30});
  TuvexProblem problem = problem_for(fixture.model);
  std::vector<IpoptNumber> x{0.5, -0.25, 0.75};
  std::vector<IpoptNumber> values(3, -1.0);
  ASSERT_TRUE(
      eval_jac_g(3, x.data(), IpoptBool(false), 3, 3, nullptr, nullptr, values.data(), &problem));
  for (const double value : values) EXPECT_NEAR(value, 1.0, 1e-6);
}

TEST(JacobianValues, EmptyProblemTouchesNothingInEitherMode) {
  std::vector<IpoptIndex> rows(2, -7), columns(2, -7);
  std::vector<IpoptNumber> values(2, -7.0), x(2, 0.0);
  for (auto [n, m] : {std::pair{0, 3}, std::pair{3, 0}, std::pair{0, 0}}) {
    EXPECT_TRUE(eval_jac_g(n, x.data(), IpoptBool(true), m, 0, rows.data(), columns.data(), nullptr,
                           nullptr));
    EXPECT_TRUE(
        eval_jac_g(n, x.data(), IpoptBool(true), m, 0, nullptr, nullptr, values.data(), nullptr));
  }
  EXPECT_EQ(rows, (std::vector<IpoptIndex>{-7, -7}));
  EXPECT_EQ(columns, (std::vector<IpoptIndex>{-7, -7}));
  EXPECT_EQ(values, (std::vector<IpoptNumber>{-7.0, -7.0}));
}

TEST(Objective, IsZeroWithZeroGradientWhateverThePoint) {
  std::vector<IpoptNumber> x{3.0, -1e300, std::nan("")};
  IpoptNumber objective = 42.0;
  EXPECT_TRUE(eval_f(3, x.data(), IpoptBool(true), &objective, nullptr));
  EXPECT_EQ(objective, 0.0);
  std::vector<IpoptNumber> gradient(3, 5.0);
  EXPECT_TRUE(eval_grad_f(3, x.data(), IpoptBool(true), gradient.data(), nullptr));
  EXPECT_EQ(gradient, (std::vector<IpoptNumber>{0.0, 0.0, 0.0}));
  EXPECT_TRUE(eval_grad_f(0, x.data(), IpoptBool(true), nullptr, nullptr));
  EXPECT_TRUE(eval_h(3, x.data(), IpoptBool(true), 1.0, 0, nullptr, IpoptBool(true), 0, nullptr,
                     nullptr, nullptr, nullptr));
}

// Residual = (c - x·0): a constant of the given length seen over T periods.
struct PeriodRuleCase {
  const char* name;
  std::vector<double> residual_input;
  std::vector<double> expected_g;  // over T = 4
};

class ResidualPeriodRule : public ::testing::TestWithParam<PeriodRuleCase> {};

TEST_P(ResidualPeriodRule, ShortSeriesRepeatTheirLastValueAndEmptyOnesGiveZero) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex zero = constant(model.graph, {0.0}, "zero");
  const NodeIndex unused = formula(model.graph, OperationKind::Multiply, x, zero, "x0");
  const NodeIndex input = constant(model.graph, GetParam().residual_input, "input");
  // lhs depends on x (so the residual is evaluated at the point) but its value
  // has T periods only through the input's own length.
  const NodeIndex lhs = previous(model.graph, input, 0, unused, "lhs");
  model.must_equal(lhs, constant(model.graph, {}, "nothing"), "rule");
  TuvexProblem problem(model.graph, {x}, {model.constraints[0].residual}, {}, 4);
  std::vector<IpoptNumber> point(4, 1.0), g(4, -9.0);
  ASSERT_TRUE(eval_g(4, point.data(), IpoptBool(true), 4, g.data(), &problem));
  EXPECT_EQ(g, GetParam().expected_g);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResidualPeriodRule,
                         ::testing::Values(PeriodRuleCase{"full", {1, 2, 3, 4}, {1, 2, 3, 4}},
                                           PeriodRuleCase{"short", {5, 6}, {5, 6, 6, 6}},
                                           PeriodRuleCase{"empty", {}, {0, 0, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// x / (x - x): the residual's parent divides by zero at every point.
struct FailingResidual {
  FailingResidual() {
    x = variable(model.graph, "x");
    const NodeIndex gap = formula(model.graph, OperationKind::Subtract, x, x, "gap");
    ratio = formula(model.graph, OperationKind::Divide, x, gap, "ratio");
    residual = model.must_equal(ratio, constant(model.graph, {1.0, 1.0}, "one"), "ratio");
  }
  Model model;
  NodeIndex x{}, ratio{}, residual{};
};

TEST(CallbackGuard, EvalGReportsTheUpstreamErrorOfTheResidual) {
  FailingResidual fixture;
  TuvexProblem problem = problem_for(fixture.model);
  std::vector<IpoptNumber> point(2, 1.0), g(2, -9.0);
  testing::internal::CaptureStderr();
  const IpoptBool ok = eval_g(2, point.data(), IpoptBool(true), 2, g.data(), &problem);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err,
            diagnostic("Upstream error for residual " + std::to_string(fixture.residual) +
                       ": Upstream dependency 'ratio' (NodeIndex(" + std::to_string(fixture.ratio) +
                       ")) of node 'residual_for_ratio' failed"));
}

TEST(CallbackGuard, EvalJacGReportsTheResidualWithoutTheUnderlyingError) {
  FailingResidual fixture;
  TuvexProblem problem = problem_for(fixture.model);
  std::vector<IpoptNumber> point(2, 1.0), values(4, -9.0);
  const auto entries =
      static_cast<IpoptIndex>((*jacobian_layout(problem))->structure.entry_count());
  testing::internal::CaptureStderr();
  const IpoptBool ok = eval_jac_g(2, point.data(), IpoptBool(true), 2, entries, nullptr, nullptr,
                                  values.data(), &problem);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err,
            diagnostic("Failed to compute residual for node " + std::to_string(fixture.residual)));
}

TEST(CallbackGuard, ACycleFailsTheEngineItself) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex self = static_cast<NodeIndex>(model.graph.node_count());
  const NodeIndex loop = *model.graph.add_formula({x, self}, Operation{OperationKind::Add},
                                                  NodeMetadata{"loop", {}, {}});
  model.must_equal(loop, constant(model.graph, {1.0}), "loop");
  TuvexProblem problem = problem_for(model);
  std::vector<IpoptNumber> point(1, 0.0), g(1), values(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(eval_g(1, point.data(), IpoptBool(true), 1, g.data(), &problem));
  EXPECT_FALSE(eval_jac_g(1, point.data(), IpoptBool(true), 1, 1, nullptr, nullptr, values.data(),
                          &problem));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            diagnostic("Computation engine failed: Graph contains a cycle") +
                diagnostic("Graph contains a cycle"));
}

TEST(CallbackGuard, AnEscapingExceptionBecomesTheFatalLine) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  // A residual id the graph does not hold makes the engine throw.
  TuvexProblem problem(model.graph, {x}, {NodeIndex{99}}, {}, 1);
  std::vector<IpoptNumber> point(1, 0.0), g(1);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(eval_g(1, point.data(), IpoptBool(true), 1, g.data(), &problem));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "FATAL: Panic occurred within an IPOPT callback.\n");
}

TEST(CallbackGuard, SizesOtherThanTheProblemsAreRefused) {
  VariableEqualsConstant fixture({1, 2});
  TuvexProblem problem = problem_for(fixture.model);
  std::vector<IpoptNumber> point(8, 0.0), g(8);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(eval_g(8, point.data(), IpoptBool(true), 2, g.data(), &problem));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            diagnostic("Ipopt passed 8 variables and 2 constraints, but the problem has 2 and 2"));
}

TEST(EvalG, FailureKeepsTheResidualsWrittenBeforeIt) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  model.must_equal(x, constant(model.graph, {10, 20}), "first");
  const NodeIndex gap = formula(model.graph, OperationKind::Subtract, x, x, "gap");
  model.must_equal(formula(model.graph, OperationKind::Divide, x, gap), x, "second");
  TuvexProblem problem = problem_for(model);
  std::vector<IpoptNumber> point{1.0, 2.0}, g(4, -9.0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(eval_g(2, point.data(), IpoptBool(true), 4, g.data(), &problem));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(g, (std::vector<IpoptNumber>{-9.0, -18.0, -9.0, -9.0}));
}

TEST(EvalG, WritesEveryResidualAtThePointAndNothingWithoutResiduals) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  const NodeIndex y = variable(model.graph, "y");
  model.must_equal(x, constant(model.graph, {10, 20}), "x");
  model.must_equal(formula(model.graph, OperationKind::Multiply, x, y), y, "xy");
  TuvexProblem problem = problem_for(model);
  std::vector<IpoptNumber> point{1.0, 2.0, 3.0, 4.0}, g(4);
  ASSERT_TRUE(eval_g(4, point.data(), IpoptBool(true), 4, g.data(), &problem));
  EXPECT_EQ(g, (std::vector<IpoptNumber>{-9.0, -18.0, 0.0, 4.0}));

  TuvexProblem no_residuals(model.graph, {x}, {}, {}, 2);
  EXPECT_TRUE(eval_g(2, point.data(), IpoptBool(true), 0, nullptr, &no_residuals));
}

// A residual value whose square leaves the double range made Ipopt loop for
// ever; the evaluation refuses every magnitude above 1e150 instead.
struct ResidualRangeCase {
  double value;
  bool accepted;
};

class ResidualRange : public ::testing::TestWithParam<ResidualRangeCase> {};

TEST_P(ResidualRange, ValuesBeyondTheSolversRangeFailTheEvaluation) {
  VariableEqualsConstant fixture({1.0, GetParam().value});
  TuvexProblem problem = problem_for(fixture.model);
  std::vector<IpoptNumber> point(2, 0.0), g(2, -9.0);
  testing::internal::CaptureStderr();
  const bool ok = eval_g(2, point.data(), IpoptBool(true), 2, g.data(), &problem);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ok, GetParam().accepted);
  if (GetParam().accepted) {
    EXPECT_EQ(err, "");
    EXPECT_EQ(g[1], -GetParam().value);
    return;
  }
  char value[32];
  std::snprintf(value, sizeof value, "%.6e", -GetParam().value);
  EXPECT_EQ(err, diagnostic("Residual " + std::to_string(fixture.residual) + " is " + value +
                            " in period 1, beyond the solver's range of 1e150"));
}

INSTANTIATE_TEST_SUITE_P(
    Values, ResidualRange,
    ::testing::Values(ResidualRangeCase{1e150, true}, ResidualRangeCase{-1e150, true},
                      ResidualRangeCase{1.0000001e150, false}, ResidualRangeCase{1e156, false},
                      ResidualRangeCase{-1e200, false},
                      ResidualRangeCase{std::numeric_limits<double>::max(), false},
                      // Not finite: Ipopt refuses these by itself.
                      ResidualRangeCase{std::numeric_limits<double>::infinity(), true}));

TEST(IntermediateCallback, RecordsExactlyTheFourValuesPerCall) {
  VariableEqualsConstant fixture({1});
  TuvexProblem problem = problem_for(fixture.model);
  EXPECT_TRUE(intermediate_callback(0, 0, 0.0, 9.5, 0.25, 0.1, 0, 0, 1, 1, 0, &problem));
  EXPECT_TRUE(intermediate_callback(1, 7, -1.0, 1e-12, 3.0, 0.1, 0, 0, 1, 1, 2, &problem));
  const std::vector<SolverIteration> history = problem.iteration_history.take();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].iter, 0);
  EXPECT_EQ(history[0].inf_pr, 9.5);
  EXPECT_EQ(history[0].inf_du, 0.25);
  EXPECT_EQ(history[1].iter, 7);
  EXPECT_EQ(history[1].obj_val, -1.0);
  EXPECT_EQ(history[1].inf_pr, 1e-12);
  EXPECT_EQ(history[1].inf_du, 3.0);
}

}  // namespace
}  // namespace tuvex

namespace tuvex {
namespace {

using namespace solver_test;

TEST(Interrupt, StopsEveryCallbackQuietlyButStillDescribesTheStructure) {
  Model model;
  const NodeIndex x = variable(model.graph, "x");
  model.must_equal(x, constant(model.graph, {1, 2}), "match");
  TuvexProblem problem = problem_for(model);
  int asked = 0;
  problem.interrupt_check = [&] { return ++asked > 0; };
  std::vector<IpoptIndex> rows(2, -1), columns(2, -1);
  std::vector<IpoptNumber> point(2, 0.0), g(2, -9.0), values(2, -9.0);
  testing::internal::CaptureStderr();
  // Ipopt reads the structure whatever the callback returns.
  EXPECT_TRUE(eval_jac_g(2, point.data(), IpoptBool(true), 2, 2, rows.data(), columns.data(),
                         nullptr, &problem));
  EXPECT_FALSE(eval_g(2, point.data(), IpoptBool(true), 2, g.data(), &problem));
  EXPECT_FALSE(eval_jac_g(2, point.data(), IpoptBool(true), 2, 2, nullptr, nullptr, values.data(),
                          &problem));
  EXPECT_FALSE(intermediate_callback(0, 0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0, &problem));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rows, (std::vector<IpoptIndex>{0, 1}));
  EXPECT_EQ(columns, (std::vector<IpoptIndex>{0, 1}));
  EXPECT_EQ(g, std::vector<IpoptNumber>(2, -9.0));
  EXPECT_EQ(asked, 1);  // asked once; the answer stands from then on
  EXPECT_TRUE(problem.interrupted());
}

}  // namespace
}  // namespace tuvex
