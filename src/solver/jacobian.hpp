// The constraint Jacobian by central finite differences.
//
// Only the entries of solver/jacobian_structure.hpp are declared, row-major.
// Entry (row, col) is (g⁺ − g⁻) / d, where g± is the value of the row's
// residual period with w[col] at the column's two perturbed values and every
// other entry of w as given, and d their divisor (solver/magnitudes.hpp:
// x0 ± 1e-8 and 2e-8 for amounts of order one). Every undeclared entry would
// be (v − v) / d for the unperturbed value v: zero, or NaN where v is not
// finite, and then the point's residual is not finite either.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "solver/jacobian_layout.hpp"
#include "solver/problem.hpp"

namespace tuvex {

inline constexpr double kJacobianStep = 1e-8;

// The problem's layout, computed on first use and kept with the problem.
// Fails when the declared entries exceed Ipopt's index (the message of
// compute_jacobian_structure). Throws std::bad_alloc when memory runs out.
std::expected<const JacobianLayout*, std::string> jacobian_layout(TuvexProblem& problem);

// Writes the declared (row, column) pairs; both outputs hold entry_count().
void write_jacobian_structure(const JacobianStructure& structure, std::int32_t* rows,
                              std::int32_t* columns);

// Writes the declared values for point x (n = V·T values; `values` holds the
// layout's entry count). Fails with the message the entry-by-entry order
// (row outer, column inner, + before −) meets first: the engine's error
// text, or "Failed to compute residual for node {id}", where a residual that
// fails at the unperturbed point counts as failing in the columns it does not
// read. When the problem's interrupt check asks to stop, returns at once
// with an empty message (problem.interrupted() then holds). Each column's
// step follows solver/magnitudes.hpp. On failure the contents of `values`
// are unspecified. Throws std::bad_alloc when memory runs out.
std::expected<void, std::string> write_jacobian_values(TuvexProblem& problem,
                                                       std::span<const double> x,
                                                       std::span<double> values);

}  // namespace tuvex
