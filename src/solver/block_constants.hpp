// The numbers that decide a block solve's arithmetic. The single-scenario
// block path (block_newton, block_solve, forward_blocks, magnitudes) and the
// lockstep solve of many scenarios (batch_block_solve) read them from here,
// so that a scenario solved in the batch does exactly what its own solve
// does, bit for bit; a change here changes both alike.
#pragma once

namespace tuvex {

// Ipopt's "tol" for the whole problem: a block has converged when every
// scaled residual is within it.
inline constexpr double kBlockTolerance = 1e-9;
// What a block's Newton aims for once it is within the tolerance.
inline constexpr double kBlockTarget = 1e-3 * kBlockTolerance;
// The finite difference's relative step: about the cube root of the
// rounding unit, the best balance of truncation and rounding for a central
// difference.
inline constexpr double kRelativeStep = 1e-6;
// How often a step that does not reduce the residual is halved.
inline constexpr int kHalvings = 30;
// A block residual beyond this is taken as a failure of the point.
inline constexpr double kLargestBlockResidual = 1e150;
// The largest factor a row's scaling may have (a row of tiny amounts).
inline constexpr double kLargestRowScaling = 1e9;

}  // namespace tuvex
