// The constraint Jacobian by central finite differences, step 1e-8.
//
// Declared dense: m·n entries in row-major order, entry k at row k / n and
// column k mod n. Entry (row, col) is (g⁺ − g⁻) / 2e-8, where g± is the value
// of the row's residual period with w[col] = x0 ± 1e-8 and every other entry
// of w as given.
//
// Computing that entry by entry costs 2·m·n evaluations. Here it is done
// column by column: each perturbed point is evaluated once for every residual
// that reads the column's variable, and the rest of the column is
// (v − v) / 2e-8 with v the unperturbed value (0, or NaN where v is NaN or
// infinite). The values are bit for bit the entry-by-entry ones, because a
// residual's value does not depend on what else is computed beside it.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "solver/problem.hpp"

namespace tuvex {

inline constexpr double kJacobianStep = 1e-8;

// Writes the m·n (row, column) pairs in row-major order; nothing when m or n
// is 0. Both outputs must hold m·n entries.
void write_jacobian_structure(std::size_t m, std::size_t n, std::int32_t* rows,
                              std::int32_t* columns);

// Writes the m·n values for point x (n = V·T values; `values` holds m·n).
// Fails with the message of the first failing evaluation in entry-by-entry
// order (row outer, column inner, + before −): the engine's error text, or
// "Failed to compute residual for node {id}". On failure, `values` holds the
// entries whose residual evaluated at both points of their column; the rest
// are untouched. Throws std::bad_alloc when memory runs out.
std::expected<void, std::string> write_jacobian_values(TuvexProblem& problem,
                                                       std::span<const double> x,
                                                       std::span<double> values);

}  // namespace tuvex
