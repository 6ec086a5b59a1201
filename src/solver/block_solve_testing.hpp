// The block path with the scalar blocks solved together evaluated node by
// node, for tests only: the grouped evaluation must give the same doubles.
#pragma once

#include <expected>

#include "solver/block_solve.hpp"

namespace tuvex::block_solve_testing {

// solve_by_blocks(problem, timings) with every cone evaluated by its own
// per-node programs, never operation by operation across blocks.
std::expected<Ledger, BlockFailure> solve_by_blocks_node_by_node(TuvexProblem& problem,
                                                                 BlockTimings* timings);

}  // namespace tuvex::block_solve_testing
