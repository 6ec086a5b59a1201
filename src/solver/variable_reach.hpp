// Which residuals read which solver variable.
//
// The Jacobian perturbs one variable at a time; a residual that does not read
// it keeps its unperturbed value, so only the readers need evaluating.
#pragma once

#include "solver/problem.hpp"

namespace tuvex {

// Walks up from every residual along the formulas' parent lists, as the
// engine does on the trial ledger: a listed solver variable is read (even if
// the base ledger has an entry for it, because the trial point replaces that
// entry), any other node with a base entry is not looked through. The result
// may name a variable the residual does not need in the end (harmless: its
// two perturbed values are then equal), but never misses one it reads.
// Throws std::bad_alloc when memory runs out.
VariableReach compute_variable_reach(const TuvexProblem& problem);

// The problem's reach, computed on first use and kept with the problem.
const VariableReach& variable_reach(TuvexProblem& problem);

}  // namespace tuvex
