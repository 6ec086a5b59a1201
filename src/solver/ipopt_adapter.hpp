// The six callbacks Ipopt calls during a solve, over a TuvexProblem passed
// as the user-data pointer.
//
// They are written with Ipopt's types as its callback signatures spell them
// (solver/ipopt_types.hpp), so they match every header generation. None of
// them uses the new-point flag: every call evaluates from scratch. eval_g, eval_jac_g and
// intermediate_callback run inside the callback guard: a failure prints its diagnostic to standard
// error and returns false; nothing ever unwinds into Ipopt. Once the
// problem's interrupt check has asked to stop, these three return false at
// once and print nothing, which ends the run (intermediate_callback's false
// is Ipopt's user stop).
#pragma once

#include "solver/ipopt_types.hpp"

namespace tuvex {

// Objective: constant 0.0. Never fails.
IpoptBool eval_f(IpoptIndex n, IpoptNumber* x, IpoptBool new_x, IpoptNumber* obj_value,
                 IpoptUserData user_data);

// Gradient: n zeros. Never fails.
IpoptBool eval_grad_f(IpoptIndex n, IpoptNumber* x, IpoptBool new_x, IpoptNumber* grad_f,
                      IpoptUserData user_data);

// Residual r in period t goes to g[r·T + t]. Fails with "Computation engine
// failed: {e}", "Failed to compute residual {id}" or "Upstream error for
// residual {id}: {e}"; entries before the first failing residual stay written.
// Also fails when n or m is not the problem's V·T or R·T.
IpoptBool eval_g(IpoptIndex n, IpoptNumber* x, IpoptBool new_x, IpoptIndex m, IpoptNumber* g,
                 IpoptUserData user_data);

// Structure (values null): the declared row-major pairs of
// solver/jacobian_structure.hpp. Values: central finite differences
// (solver/jacobian.hpp). Nothing is written when n or m is 0. Fails when
// nele_jac is not the declared count.
IpoptBool eval_jac_g(IpoptIndex n, IpoptNumber* x, IpoptBool new_x, IpoptIndex m,
                     IpoptIndex nele_jac, IpoptIndex* iRow, IpoptIndex* jCol, IpoptNumber* values,
                     IpoptUserData user_data);

// No Hessian entries are declared; Ipopt approximates it. Writes nothing.
IpoptBool eval_h(IpoptIndex n, IpoptNumber* x, IpoptBool new_x, IpoptNumber obj_factor,
                 IpoptIndex m, IpoptNumber* lambda, IpoptBool new_lambda, IpoptIndex nele_hess,
                 IpoptIndex* iRow, IpoptIndex* jCol, IpoptNumber* values, IpoptUserData user_data);

// Appends one SolverIteration (iteration count, objective, primal and dual
// infeasibility) to the problem's history; never asks Ipopt to stop on its own.
IpoptBool intermediate_callback(IpoptIndex alg_mod, IpoptIndex iter_count, IpoptNumber obj_value,
                                IpoptNumber inf_pr, IpoptNumber inf_du, IpoptNumber mu,
                                IpoptNumber d_norm, IpoptNumber regularization_size,
                                IpoptNumber alpha_du, IpoptNumber alpha_pr, IpoptIndex ls_trials,
                                IpoptUserData user_data);

// The fixed options of every Ipopt run of the solver: no output, a
// limited-memory Hessian, tolerance 1e-9, no options file. A rejected
// option does not stop the solve.
void set_fixed_ipopt_options(IpoptProblem handle);

// Ends the run after `limit` iterations (Maximum_Iterations_Exceeded).
void set_iteration_limit(IpoptProblem handle, IpoptIndex limit);

// Makes Ipopt use the row factors set by SetIpoptProblemScaling.
void set_user_scaling_option(IpoptProblem handle);

}  // namespace tuvex
