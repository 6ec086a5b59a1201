// Columns of the Jacobian that can be perturbed together.
//
// Two columns that share no declared row never meet in a residual period: a
// point perturbing both gives each row the change of the one column it reads,
// bit for bit as a point perturbing that column alone would.
#pragma once

#include "solver/jacobian_layout.hpp"

namespace tuvex {

// A greedy colouring in column order: each column takes the lowest group
// that holds no column sharing one of its rows. Rows with the same columns
// are looked at once per column, so the time is about the sum over columns
// of the lengths of the distinct rows they appear in. Throws std::bad_alloc
// when memory runs out.
ColumnGroups group_columns(const JacobianStructure& structure);

}  // namespace tuvex
