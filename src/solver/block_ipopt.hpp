// Ipopt on one block of the decomposed system.
//
// A block too large for a dense Newton (many unknowns coupled within a
// period) is handed to Ipopt with only its own rows and columns, every other
// value of the model fixed: the same options as the whole-problem solve,
// the declared structure restricted to the block, the block's rows scaled
// by the whole problem's factors (solver/magnitudes.hpp), and central finite
// differences over groups of the block's columns that share no row, each
// column's step from the amounts the block's rows compute. The block has
// converged when Ipopt reports success and every scaled residual is within
// the tolerance the block Newton uses; anything else fails the block, and
// the caller then solves the whole problem the way it always has (a block
// run is limited to 100 iterations, so a block that cannot be solved adds
// little to that solve's time). The
// callbacks print nothing: a failure here is not the solve's failure.
#pragma once

#include <cstdint>
#include <span>

#include "solver/block_newton.hpp"
#include "solver/jacobian_layout.hpp"
#include "solver/problem.hpp"

namespace tuvex {

// Solves the block from x (updated in place; on failure its contents are
// unspecified). Block row k is row rows[k] of `structure`, its unknown the
// column column_of_row[rows[k]]; `residuals` evaluates the block's scaled
// residuals in that order. The outcome's residual_by_step holds, per Ipopt
// iteration, the largest scaled residual (Ipopt's primal infeasibility of
// the scaled block); `factorisations` counts Ipopt's iterations. Stops, not
// converged, once the problem's interrupt check asks to. Throws
// std::bad_alloc when memory runs out.
NewtonOutcome solve_block_by_ipopt(TuvexProblem& problem, BlockResiduals& residuals,
                                   std::span<double> x, const JacobianStructure& structure,
                                   std::span<const std::int32_t> rows,
                                   std::span<const std::int32_t> column_of_row);

}  // namespace tuvex
