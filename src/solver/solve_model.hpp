// Solving a whole model: the steps behind the Python `solve()`.
//
// Collects the solver variables and the residuals of the constraints, fixes
// the number of periods, computes the base ledger of everything independent
// of the solver variables, runs the solve driver, and computes every node of
// the graph into the solved ledger.
#pragma once

#include <expected>
#include <span>
#include <variant>

#include "computation/error.hpp"
#include "computation/ledger.hpp"
#include "graph/constraint.hpp"
#include "graph/graph.hpp"
#include "solver/block_solve.hpp"
#include "solver/optimizer.hpp"
#include "solver/problem.hpp"

namespace tuvex {

using SolveFailure = std::variant<NoConstraintsDefined, ComputationError, SolveInterrupted>;

// The number of periods of a solve: the longest stored series among the
// constants upstream of the residuals, and at least 1.
std::uint64_t solve_periods(const ComputationGraph& graph, std::span<const NodeIndex> residuals);

// The problem of a graph with solver variables and constraints: variables,
// residuals, periods and the base ledger of everything independent of the
// variables; fails with the base computation's cycle, or SolveInterrupted
// once `interrupt` asked that computation to stop.
std::expected<TuvexProblem, SolveFailure> prepare_problem(const ComputationGraph& graph,
                                                          std::span<const Constraint> constraints,
                                                          const InterruptCheck& interrupt = {});

struct SolveOptions {
  // Skip the block path: the whole problem goes to Ipopt at once (benchmarks
  // and tests of that path).
  bool whole_problem = false;
  BlockTimings* block_timings = nullptr;
  CallbackTimings* callback_timings = nullptr;
};

// The system is first solved block by block (solver/block_solve.hpp); when
// that path gives up, the whole problem goes to the Ipopt driver from the
// all-zero point, so its outcome is the driver's.
//
// Returns a ledger holding every node of the graph (series or error) and,
// when the graph has solver variables, the solve's iteration history.
// Without solver variables the constraints are ignored and every node is
// simply computed. Fails with NoConstraintsDefined when there are solver
// variables but no constraints, and with the ComputationError of a cycle or
// of the solve driver otherwise, or SolveInterrupted once `interrupt` asked
// the Ipopt run to stop. Nothing in the graph changes. Throws
// std::bad_alloc when memory runs out.
std::expected<Ledger, SolveFailure> solve_model(const ComputationGraph& graph,
                                                std::span<const Constraint> constraints,
                                                InterruptCheck interrupt = {},
                                                const SolveOptions& options = {});

}  // namespace tuvex
