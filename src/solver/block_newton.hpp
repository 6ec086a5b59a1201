// Newton's method on one block of the decomposed system.
//
// A block is a few unknowns and as many residual rows, every other value of
// the model fixed. Its residuals are scaled by the rows' factors (the
// magnitudes of the whole problem, solver/magnitudes.hpp), and the block has
// converged when every scaled residual is within the tolerance Ipopt is
// given for the whole problem. The Jacobian is a central finite difference
// whose step grows with the amounts the block's rows compute (a row whose
// two sides are near zero can still add amounts of 1e4 inside, and a step
// below their rounding would be lost), so that a linear row is differenced
// to about 1e-10 and converges in one step.
//
// Steps are safeguarded: a step that does not reduce the largest scaled
// residual is halved until it does, so the residual falls at every step
// and piecewise-linear rows (max, min, clip) cannot make it cycle. Where
// the central difference straddles a kink and gives a singular Jacobian or
// one that finds no descent, the one-sided slopes of the pieces beside it
// are tried before giving up. A block that makes no progress,
// meets a non-finite value or a singular Jacobian, or needs more than a
// bounded number of steps, fails; the caller then solves the whole problem
// the way it always has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "solver/block_constants.hpp"

namespace tuvex {

inline constexpr int kBlockStepLimit = 50;

// Evaluates a block: writes the scaled residuals for unknowns x; false when
// the model fails there. `largest` is the largest magnitude met in the rows'
// computation at the last evaluation.
class BlockResiduals {
 public:
  virtual ~BlockResiduals() = default;
  virtual bool evaluate(std::span<const double> x, std::span<double> scaled) = 0;
  virtual double largest() const = 0;
  // The factor each residual is scaled by.
  virtual std::span<const double> scales() const = 0;
};

// A factorised block Jacobian (LU with partial pivoting), kept for the next
// block of the same shape: neighbouring periods differ little, so a step
// with the old factors usually converges as well.
struct DenseFactors {
  std::size_t size = 0;
  std::vector<double> lu;  // row-major
  std::vector<std::size_t> pivot;
  // The row factors of the residuals it was differenced from: a block of
  // another period scales its rows differently, and the factors serve it
  // once its residuals are brought to these scales.
  std::vector<double> scales;

  bool empty() const { return size == 0; }
  // Solves J·d = b in place; b holds `size` values.
  void solve(std::span<double> b) const;
};

struct NewtonOutcome {
  bool converged = false;
  std::vector<double> residual_by_step;  // the largest scaled residual after each step, from 0
  std::uint64_t evaluations = 0;
  std::uint64_t factorisations = 0;
};

// Solves the block from x (updated in place). `factors` is the previous
// block's factorisation of this shape, or empty; on return it holds the one
// last used. Throws std::bad_alloc when memory runs out.
NewtonOutcome solve_block(BlockResiduals& residuals, std::span<double> x, DenseFactors& factors);

// Working storage of solve_block, kept by a caller that solves many blocks
// so that each block costs no allocation of its own.
struct BlockWorkspace {
  std::vector<double> g, trial_g, step, trial, high, low;
};

// As above, with the caller's working storage.
NewtonOutcome solve_block(BlockResiduals& residuals, std::span<double> x, DenseFactors& factors,
                          BlockWorkspace& workspace);

}  // namespace tuvex
