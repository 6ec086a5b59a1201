// Ipopt on one block: a large sparse block converges to its solution, a
// block without one fails, and an interrupt stops it.
#include "solver/block_ipopt.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <vector>

#include "solver/problem.hpp"

namespace tuvex {
namespace {

// Rows 4·x_k − x_{k−1} − x_{k+1} + c·x_k³ + s·x_k² = b_k over n unknowns
// (a chain), each scaled by 0.5. With s = 0 the rows are monotone and the
// solution unique; a large `shift` added to every row with s > 0 leaves the
// block without a solution.
class ChainBlock final : public BlockResiduals {
 public:
  ChainBlock(std::size_t n, double cube, double square, double shift)
      : n_(n), cube_(cube), square_(square), shift_(shift), factors_(n, 0.5), solution_(n) {
    for (std::size_t k = 0; k < n; ++k) solution_[k] = std::sin(0.1 * static_cast<double>(k)) * 100;
  }
  bool evaluate(std::span<const double> x, std::span<double> scaled) override {
    largest_ = 0.0;
    for (std::size_t k = 0; k < n_; ++k) {
      scaled[k] = factors_[k] * (row(x, k) - row(solution_, k) + shift_);
      largest_ = std::max(largest_, std::abs(x[k]));
    }
    return true;
  }
  double largest() const override { return largest_; }
  std::span<const double> scales() const override { return factors_; }
  const std::vector<double>& solution() const { return solution_; }

  // The whole problem's structure of the chain: row k reads k − 1, k, k + 1.
  JacobianStructure structure() const {
    JacobianStructure s;
    s.row_count = s.column_count = n_;
    s.row_start.push_back(0);
    for (std::size_t k = 0; k < n_; ++k) {
      for (std::size_t c = k == 0 ? 0 : k - 1; c <= std::min(n_ - 1, k + 1); ++c) {
        s.column_of_entry.push_back(static_cast<std::int32_t>(c));
        s.row_of_entry.push_back(static_cast<std::int32_t>(k));
      }
      s.row_start.push_back(s.column_of_entry.size());
    }
    return s;
  }

 private:
  double row(std::span<const double> x, std::size_t k) const {
    const double before = k > 0 ? x[k - 1] : 0.0, after = k + 1 < n_ ? x[k + 1] : 0.0;
    return 4 * x[k] - before - after + (cube_ * x[k] + square_) * x[k] * x[k];
  }
  std::size_t n_;
  double cube_, square_, shift_;
  std::vector<double> factors_, solution_;
  double largest_ = 0.0;
};

struct Fixture {
  ComputationGraph graph;
  TuvexProblem problem{graph, {}, {}, Ledger{}, 1};
};

std::vector<std::int32_t> iota(std::size_t n) {
  std::vector<std::int32_t> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::int32_t>(k);
  return v;
}

TEST(BlockIpopt, ASparseMonotoneBlockOfThreeHundredConvergesToItsSolution) {
  Fixture f;
  ChainBlock block(300, 1e-4, 0.0, 0.0);
  const JacobianStructure structure = block.structure();
  const std::vector<std::int32_t> rows = iota(300);
  std::vector<double> x(300, 0.0);
  const NewtonOutcome outcome = solve_block_by_ipopt(f.problem, block, x, structure, rows, rows);
  ASSERT_TRUE(outcome.converged);
  for (std::size_t k = 0; k < x.size(); ++k)
    EXPECT_NEAR(x[k], block.solution()[k], 1e-8 * 100) << k;
  ASSERT_FALSE(outcome.residual_by_step.empty());
  EXPECT_LE(outcome.residual_by_step.back(), kBlockTolerance);
}

TEST(BlockIpopt, ABlockWithoutASolutionFails) {
  Fixture f;
  ChainBlock block(200, 0.0, 1.0, 1e6);
  const JacobianStructure structure = block.structure();
  const std::vector<std::int32_t> rows = iota(200);
  std::vector<double> x(200, 0.0);
  EXPECT_FALSE(solve_block_by_ipopt(f.problem, block, x, structure, rows, rows).converged);
}

TEST(BlockIpopt, AnInterruptStopsTheBlock) {
  Fixture f;
  f.problem.interrupt_check = [] { return true; };
  ChainBlock block(200, 1e-4, 0.0, 0.0);
  const JacobianStructure structure = block.structure();
  const std::vector<std::int32_t> rows = iota(200);
  std::vector<double> x(200, 0.0);
  EXPECT_FALSE(solve_block_by_ipopt(f.problem, block, x, structure, rows, rows).converged);
  EXPECT_TRUE(f.problem.interrupted());
}

}  // namespace
}  // namespace tuvex
