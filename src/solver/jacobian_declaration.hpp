// The solve driver with the Jacobian's declaration handed in.
//
// The solve declares the entries of solver/jacobian_structure.hpp; the tests
// run the same driver on the dense, entry-by-entry declaration of the
// definition, to show that Ipopt ends alike with both.
#pragma once

#include <optional>

#include "solver/ipopt_types.hpp"
#include "solver/optimizer.hpp"

namespace tuvex {

// How many entries Ipopt is told of, and the callback writing their
// structure and values (Ipopt's eval_jac_g signature).
struct JacobianDeclaration {
  IpoptIndex entries;
  Eval_Jac_G_CB callback;
};

// solve() (solver/optimizer.hpp) with `declaration` in place of the
// declared structure; nothing when it is empty.
std::expected<Ledger, DriverFailure> solve_declaring(
    TuvexProblem problem, const std::optional<JacobianDeclaration>& declaration,
    CallbackTimings* timings = nullptr);

}  // namespace tuvex
