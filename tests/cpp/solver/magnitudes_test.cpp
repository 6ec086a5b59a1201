// Tests of the residual magnitudes and the step sizes they give.
#include "solver/magnitudes.hpp"

#include <gtest/gtest.h>

namespace tuvex {
namespace {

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
