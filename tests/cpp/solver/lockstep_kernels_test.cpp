// The AVX2 build of the lockstep loops against the baseline build, bit for
// bit, on rows that hold the doubles a solve can meet (zeros of both signs,
// subnormals, infinities, NaN, the largest finite) and lengths that leave a
// remainder after the widest vectors.
#include "solver/lockstep_kernels.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace tuvex {
namespace {

constexpr double kLargestFinite = std::numeric_limits<double>::max();
constexpr StepLimits kLimits{1e-12, 1e-9, 1e150, kLargestFinite};

std::vector<double> doubles(std::mt19937& random, std::size_t count) {
  const double specials[] = {0.0,
                             -0.0,
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::min(),
                             INFINITY,
                             -INFINITY,
                             NAN,
                             kLargestFinite,
                             -kLargestFinite,
                             1e-12,
                             -1e-12,
                             1e151};
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  std::uniform_int_distribution<int> pick(0, 40);
  std::vector<double> row(count);
  for (double& v : row) {
    const int k = pick(random);
    v = k < static_cast<int>(std::size(specials)) ? specials[k] : value(random);
  }
  return row;
}

std::vector<std::uint8_t> mask(std::mt19937& random, std::size_t count) {
  std::bernoulli_distribution on(0.8);
  std::vector<std::uint8_t> row(count);
  for (auto& m : row) m = on(random);
  return row;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

class LockstepKernelBuilds : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!wide_lockstep_kernels_available()) GTEST_SKIP() << "no AVX2 on this processor";
  }
  const LockstepKernels& baseline = lockstep_kernels(false);
  const LockstepKernels& wide = lockstep_kernels(true);
};

TEST_P(LockstepKernelBuilds, RowsNotesMagnitudesAndScalingsAgree) {
  const std::size_t n = GetParam();
  std::mt19937 random(static_cast<std::uint32_t>(n));
  const std::vector<double> a = doubles(random, n), b = doubles(random, n);
  const std::vector<double> seen = doubles(random, n);
  for (const RowOperation op :
       {RowOperation::Add, RowOperation::Subtract, RowOperation::Multiply}) {
    for (const bool a_varies : {true, false}) {
      for (const bool b_varies : {true, false}) {
        std::vector<double> low(n, 7.0), high(n, 7.0);
        baseline.rows(op, low.data(), {a.data(), a_varies}, {b.data(), b_varies}, n);
        wide.rows(op, high.data(), {a.data(), a_varies}, {b.data(), b_varies}, n);
        EXPECT_TRUE(same_bits(low, high)) << int(op) << a_varies << b_varies;
      }
    }
  }
  {
    // Magnitudes: finite and not negative, zeros among them.
    std::vector<double> row(n), largest(n);
    for (std::size_t s = 0; s < n; ++s) {
      row[s] = std::isfinite(a[s]) ? std::abs(a[s]) : 0.0;
      largest[s] = std::isfinite(b[s]) ? std::abs(b[s]) : 0.0;
    }
    for (const bool first : {true, false}) {
      for (const bool b_varies : {true, false}) {
        std::vector<double> low(n), high(n), low_largest = largest, high_largest = largest;
        baseline.magnitudes(low.data(), {a.data(), true}, {b.data(), b_varies}, low_largest.data(),
                            first, kLargestFinite, n);
        wide.magnitudes(high.data(), {a.data(), true}, {b.data(), b_varies}, high_largest.data(),
                        first, kLargestFinite, n);
        EXPECT_TRUE(same_bits(low, high) && same_bits(low_largest, high_largest))
            << first << b_varies;
      }
    }
    std::vector<double> low = row, high = row;
    baseline.scale_rows(low.data(), largest.data(), 1e9, n);
    wide.scale_rows(high.data(), largest.data(), 1e9, n);
    EXPECT_TRUE(same_bits(low, high));
  }
  for (const bool varies : {true, false}) {
    std::vector<double> low = seen, high = seen;
    baseline.note(low.data(), {a.data(), varies}, kLargestFinite, n);
    wide.note(high.data(), {a.data(), varies}, kLargestFinite, n);
    EXPECT_TRUE(same_bits(low, high)) << varies;
  }
}

TEST_P(LockstepKernelBuilds, StepAndAcceptanceAgree) {
  const std::size_t n = GetParam();
  std::mt19937 random(static_cast<std::uint32_t>(n) + 1000);
  const std::vector<double> residual = doubles(random, n), factors = doubles(random, n);
  const std::vector<double> scale = doubles(random, n), lu = doubles(random, n);
  const std::vector<double> start_x = doubles(random, n), x0 = doubles(random, n);
  const std::vector<std::uint8_t> evaluated = mask(random, n), stepped = mask(random, n);

  struct Side {
    std::vector<double> x, start_g, lu, scale;
    std::vector<std::uint8_t> moved, accepted;
    std::size_t refused = 0;
  };
  const auto run = [&](const LockstepKernels& kernels) {
    Side side{x0,    std::vector<double>(n),       lu,
              scale, std::vector<std::uint8_t>(n), std::vector<std::uint8_t>(n)};
    kernels.step(residual.data(), factors.data(), scale.data(), lu.data(), evaluated.data(),
                 start_x.data(), side.x.data(), side.start_g.data(), side.moved.data(), kLimits, n);
    // The residual after the step: another row, so that the secant varies.
    const std::vector<double> after = [&] {
      std::mt19937 again(static_cast<std::uint32_t>(n) + 2000);
      return doubles(again, n);
    }();
    side.refused =
        kernels.accept(after.data(), factors.data(), side.x.data(), start_x.data(),
                       side.start_g.data(), side.moved.data(), stepped.data(), side.lu.data(),
                       side.scale.data(), side.accepted.data(), kLimits, n);
    return side;
  };
  const Side low = run(baseline), high = run(wide);
  EXPECT_TRUE(same_bits(low.x, high.x));
  EXPECT_TRUE(same_bits(low.start_g, high.start_g));
  EXPECT_TRUE(same_bits(low.lu, high.lu));
  EXPECT_TRUE(same_bits(low.scale, high.scale));
  EXPECT_EQ(low.moved, high.moved);
  EXPECT_EQ(low.accepted, high.accepted);
  EXPECT_EQ(low.refused, high.refused);
}

// The test of a step and its kept secant, written out for each scenario,
// in either build.
TEST_P(LockstepKernelBuilds, AcceptanceIsTheWrittenOutTest) {
  const std::size_t n = GetParam();
  std::mt19937 random(static_cast<std::uint32_t>(n) + 5000);
  const std::vector<double> residual = doubles(random, n), factors = doubles(random, n);
  const std::vector<double> x = doubles(random, n), start_x = doubles(random, n);
  const std::vector<double> start_g = doubles(random, n), lu0 = doubles(random, n);
  const std::vector<double> scale0 = doubles(random, n);
  const std::vector<std::uint8_t> moved = mask(random, n), stepped = mask(random, n);
  std::vector<double> lu = lu0, scale = scale0;
  std::vector<std::uint8_t> accepted(n);
  std::size_t refused = 0;
  for (std::size_t s = 0; s < n; ++s) {
    const double g = residual[s];
    const bool taken = stepped[s] && std::abs(g) <= kLimits.largest_residual &&
                       std::abs(g * factors[s]) <= kLimits.tolerance;
    const double slope = (g - start_g[s]) / (x[s] - start_x[s]);
    if (taken && moved[s] && std::abs(slope) <= kLargestFinite && slope != 0.0) {
      lu[s] = slope * factors[s];
      scale[s] = factors[s];
    }
    accepted[s] = taken;
    refused += !taken;
  }
  for (const LockstepKernels* kernels : {&baseline, &wide}) {
    std::vector<double> found_lu = lu0, found_scale = scale0;
    std::vector<std::uint8_t> found_accepted(n, 7);
    const std::size_t found_refused = kernels->accept(
        residual.data(), factors.data(), x.data(), start_x.data(), start_g.data(), moved.data(),
        stepped.data(), found_lu.data(), found_scale.data(), found_accepted.data(), kLimits, n);
    EXPECT_TRUE(same_bits(found_lu, lu) && same_bits(found_scale, scale)) << (kernels == &wide);
    EXPECT_EQ(found_accepted, accepted);
    EXPECT_EQ(found_refused, refused);
  }
}

// A residual's row magnitudes, written out, whichever of its sides is one
// value for every scenario (an unknown read as zero is), in either build.
TEST_P(LockstepKernelBuilds, MagnitudesAreTheWrittenOutMaxima) {
  const std::size_t n = GetParam();
  std::mt19937 random(static_cast<std::uint32_t>(n) + 4000);
  const std::vector<double> a = doubles(random, n), b = doubles(random, n);
  const std::vector<double> before = doubles(random, n);
  const auto finite = [](double v) { return std::abs(v) <= kLargestFinite ? std::abs(v) : 0.0; };
  for (const bool a_varies : {true, false}) {
    for (const bool b_varies : {true, false}) {
      for (const bool first : {true, false}) {
        std::vector<double> row(n), largest(n);
        for (std::size_t s = 0; s < n; ++s) {
          row[s] = std::max(finite(a[a_varies ? s : 0]), finite(b[b_varies ? s : 0]));
          const double was = std::abs(before[s]) <= kLargestFinite ? std::abs(before[s]) : 0.0;
          largest[s] = first ? row[s] : std::max(was, row[s]);
        }
        for (const LockstepKernels* kernels : {&baseline, &wide}) {
          std::vector<double> found(n, 7.0), found_largest(n);
          for (std::size_t s = 0; s < n; ++s) {
            found_largest[s] = std::abs(before[s]) <= kLargestFinite ? std::abs(before[s]) : 0.0;
          }
          kernels->magnitudes(found.data(), {a.data(), a_varies}, {b.data(), b_varies},
                              found_largest.data(), first, kLargestFinite, n);
          EXPECT_TRUE(same_bits(found, row) && same_bits(found_largest, largest))
              << a_varies << b_varies << first << (kernels == &wide);
        }
      }
    }
  }
}

// Where every kept derivative was made with the factor its row has now
// (scale == factors, as a residual's rows share their factor), the step is
// still the written-out step with both divisions, bit for bit, in either
// build: positive factors from the smallest subnormal to the largest finite.
TEST_P(LockstepKernelBuilds, StepWithTheRowsOwnFactorIsTheWrittenOutStep) {
  const std::size_t n = GetParam();
  std::mt19937 random(static_cast<std::uint32_t>(n) + 3000);
  const std::vector<double> residual = doubles(random, n), lu = doubles(random, n);
  const std::vector<double> start_x = doubles(random, n), x0 = doubles(random, n);
  const std::vector<std::uint8_t> evaluated = mask(random, n);
  std::vector<double> factors = doubles(random, n);
  for (double& f : factors) {
    f = std::abs(f);
    if (!(f > 0.0) || !(f <= kLargestFinite)) f = std::numeric_limits<double>::denorm_min();
  }
  std::vector<double> expected = x0;
  for (std::size_t s = 0; s < n; ++s) {
    const double scaled = residual[s] * factors[s];
    if (evaluated[s] && !(std::abs(scaled) <= kLimits.converged)) {
      expected[s] = start_x[s] - scaled * (factors[s] / factors[s]) / lu[s];
    }
  }
  for (const LockstepKernels* kernels : {&baseline, &wide}) {
    std::vector<double> x = x0, start_g(n);
    std::vector<std::uint8_t> moved(n);
    kernels->step(residual.data(), factors.data(), factors.data(), lu.data(), evaluated.data(),
                  start_x.data(), x.data(), start_g.data(), moved.data(), kLimits, n);
    EXPECT_TRUE(same_bits(x, expected)) << (kernels == &wide ? "wide" : "baseline");
    EXPECT_TRUE(same_bits(start_g, residual));
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, LockstepKernelBuilds, testing::Values(1, 3, 7, 16, 61, 256));

// The step as the block solve takes it for one scenario, written out: the
// loops compute exactly this, whichever build runs.
TEST(LockstepKernels, StepIsTheBlockSolvesStep) {
  for (const bool wide : {false, true}) {
    const LockstepKernels& kernels = lockstep_kernels(wide);
    const double residual[] = {3.0, 1e-20, 5.0}, factors[] = {0.5, 0.5, 0.25};
    const double scale[] = {0.25, 0.25, 0.25}, lu[] = {1.5, 1.5, -2.0};
    const std::uint8_t evaluated[] = {1, 1, 0};
    const double start_x[] = {10.0, 10.0, 10.0};
    double x[] = {10.0, 10.0, 10.0}, start_g[3];
    std::uint8_t moved[3];
    kernels.step(residual, factors, scale, lu, evaluated, start_x, x, start_g, moved, kLimits, 3);
    const double scaled = 3.0 * 0.5;
    EXPECT_EQ(x[0], 10.0 - scaled * (0.25 / 0.5) / 1.5);
    EXPECT_EQ(x[1], 10.0);  // converged where it starts
    EXPECT_EQ(x[2], 10.0);  // not evaluated
    EXPECT_EQ(moved[0] + moved[1] * 2 + moved[2] * 4, 1);
    EXPECT_EQ(start_g[2], 5.0);
  }
}

}  // namespace
}  // namespace tuvex
