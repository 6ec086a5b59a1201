// The size of the amounts a model works in, read off the two sides of each
// residual, and the finite-difference step that follows from it.
//
// With an absolute step of 1e-8, x ± h rounds back to x once |x| passes 2^27,
// and a residual of amounts in the billions rounds the perturbation away
// even where x itself is small (at the all-zero start, x − 2e8 is −2e8 at
// both perturbed points). So the step grows with the larger of |x| and the
// magnitude of the amounts in the rows the column enters, and the divisor is
// the distance the two points actually lie apart. Where both are at most 1
// the step and divisor stay 1e-8 and 2e-8 exactly, so models of amounts of
// order one see the same Jacobian as before.
#pragma once

#include <span>
#include <vector>

#include "computation/ledger.hpp"
#include "computation/period_evaluation.hpp"
#include "solver/jacobian_layout.hpp"
#include "solver/problem.hpp"

namespace tuvex {

// Per constraint row, the larger magnitude of the residual's two sides (the
// lhs and rhs parents of its Subtract; the residual itself otherwise) in the
// row's period, from a ledger in which the residuals are computed. Rows of a
// residual without a series, and non-finite sides, count as 0.
std::vector<double> row_magnitudes(const TuvexProblem& problem, const Ledger& computed);

// The same from a period ledger that owns the residuals and holds every
// period of them (computation/period_evaluation.hpp): the sides are read
// from it, or from its base.
std::vector<double> row_magnitudes(const TuvexProblem& problem, const PeriodLedger& computed);

// Per column, the largest magnitude among the rows it is declared in, and at
// least 1.
std::vector<double> column_magnitudes(const JacobianStructure& structure,
                                      std::span<const double> row_magnitude);

// The two perturbed values of a column and the divisor of its entries.
struct PerturbedColumn {
  double high;
  double low;
  double divisor;
};

// x0 ± 1e-8 and 2e-8 where max(|x0|, magnitude) ≤ 1; otherwise x0 ± h with
// h = 1e-8 · max(|x0|, magnitude), and divisor (x0 + h) − (x0 − h). The
// minus side is written x0 + (−h), which IEEE arithmetic makes exactly
// x0 − h. The divisor is the distance between the two points as rounded, not
// 2h, so that the rounding of the points does not bias the quotient.
PerturbedColumn perturbed_column(double x0, double magnitude);

// Ipopt's scaling factor for every row, from the row magnitudes at the
// starting point: 1/M, so that Ipopt's tolerances hold relative to the row's
// amounts whatever unit they are written in, with M the largest magnitude
// among the rows of the row's residual (at the all-zero start a
// roll-forward's later rows show only their period's flows, or nothing
// behind a min() or max()); at most 1e9, and 1 where the residual shows no
// amount at all.
std::vector<double> row_scaling(const TuvexProblem& problem, std::span<const double> row_magnitude);

// row_scaling(problem, row_magnitudes(problem, computed)) laid out period
// after period: the factor of residual r in period t at t·R + r (R the
// number of residuals), as the block path reads a period's rows side by
// side. The same doubles, without the two whole-problem arrays between.
std::vector<double> row_scaling_by_period(const TuvexProblem& problem,
                                          const PeriodLedger& computed);

}  // namespace tuvex
