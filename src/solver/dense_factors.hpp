// The dense algebra of a block's Newton steps, shared by the block path
// (solver/block_newton.cpp) and the lockstep across scenarios
// (solver/batch_block_solve.cpp): both must do the same arithmetic, bit for
// bit, so there is one definition of it.
#pragma once

#include <span>

#include "solver/block_newton.hpp"

namespace tuvex {

// The largest magnitude of `values`; infinity when any is not finite.
double largest_of(std::span<const double> values);

// Factorises `f.lu` (f.size × f.size, row-major) in place by LU with
// partial pivoting, filling `f.pivot`; false when it is singular or not
// finite.
bool factorise(DenseFactors& f);

}  // namespace tuvex
