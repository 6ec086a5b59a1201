// Solving, block by block, a system whose rows read later periods.
//
// A next value makes a row of period t read a variable of a later period,
// so the blocks of the decomposition (solver/decomposition.hpp) no longer
// follow the periods: a forward-looking valuation is solved from the last
// period back, and a row pair reading each other's next period couples
// periods into one block. The period evaluation cannot compute a next
// value of an unknown in period order, so each block here is evaluated on
// whole series, through the cone of its own residuals, at the point where
// every block solved so far holds its values: the blocks go in the
// decomposition's order, each by the dense Newton (solver/block_newton.hpp)
// or, above its size, by Ipopt on the block alone (solver/block_ipopt.hpp),
// judged on the whole problem's row factors. A whole-series evaluation
// costs the cone over every period, so a system whose blocks would cost far
// more than the whole-problem solve is handed back to it, as is any block
// that fails.
#pragma once

#include <expected>

#include "computation/ledger.hpp"
#include "solver/block_solve.hpp"
#include "solver/jacobian_layout.hpp"
#include "solver/problem.hpp"

namespace tuvex {

// Whether a next value of something the unknowns reach sits upstream of
// the residuals: the period evaluation cannot compute it, even where no row
// of the structure reads a later period (a horizon of one period).
bool reads_unknowns_ahead(const TuvexProblem& problem);

// On success: a copy of the base ledger with every solver variable's solved
// series and, as the iteration history, after k steps the largest scaled
// residual of any block (a block that converged earlier counts with its
// final residual); `timings`, when given, receives the block count, the
// largest block, the evaluations and the factorisations. Otherwise why the blocks handed back, or
// that the problem's interrupt check asked to stop. Throws std::bad_alloc when memory runs out.
std::expected<Ledger, BlockFailure> solve_forward_blocks(TuvexProblem& problem,
                                                         const JacobianStructure& structure,
                                                         BlockTimings* timings = nullptr);

}  // namespace tuvex
