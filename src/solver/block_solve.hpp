// Solving a problem block by block, in time.
//
// The declared Jacobian structure is put in block triangular form
// (solver/decomposition.hpp); when every block lies in one period and reads
// nothing of a later one, the blocks are solved period after period, each
// by Newton (solver/block_newton.hpp) on the values of its own period: only
// the nodes upstream of the block's residuals are evaluated, in that period
// alone (computation/period_evaluation.hpp), every earlier period already
// known. Every node of the cone is evaluated last with the final values it
// reads, so later periods read final values.
//
// A block too large for a dense Newton goes to Ipopt alone
// (solver/block_ipopt.hpp); a model whose rows read later periods of the
// unknowns is solved in the decomposition's block order on whole series
// (solver/forward_blocks.hpp).
//
// Anything the block path cannot settle (a structure that is not square and
// matched, a block over several periods, a
// failed evaluation, a singular Jacobian, no convergence) makes it give up
// before anything is returned: the caller then runs the whole-problem solve
// exactly as before, from the all-zero point, so every failure keeps its
// status, message and output.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "computation/ledger.hpp"
#include "solver/optimizer.hpp"
#include "solver/problem.hpp"
#include "solver/solve_structure_cache.hpp"

namespace tuvex {

// Where the block path spends its time; read by benchmarks.
struct BlockTimings {
  std::chrono::nanoseconds decomposition{0};  // structure, matching, components, cones
  std::chrono::nanoseconds magnitudes{0};     // the rows' scaling at the all-zero point
  std::chrono::nanoseconds blocks{0};         // Newton on every block, evaluations included
  std::chrono::nanoseconds settling{0};       // kept for readers; periods need no final evaluation
  std::uint64_t block_count = 0;
  std::uint64_t largest_block = 0;
  std::uint64_t evaluations = 0;
  std::uint64_t factorisations = 0;
  std::string gave_up;  // why the block path handed back, or empty
  // The block Newton could not settle, when that was the reason: its
  // variables and residuals (nodes) and its period.
  std::vector<NodeIndex> failed_variables, failed_residuals;
  std::uint64_t failed_period = 0;
};

// The block path gave up; `reason` says why (for benchmarks and tests).
struct BlocksGaveUp {
  std::string reason;
};

// Blocks larger than this go to Ipopt on the block alone (solver/block_ipopt.hpp).
inline constexpr std::size_t kLargestDenseBlock = 128;

using BlockFailure = std::variant<BlocksGaveUp, SolveInterrupted>;

// On success: a copy of the base ledger with every solver variable's solved
// series, the nodes between them and the residuals computed from them (the
// engine's values) and, as the iteration history, one record per Newton step: after k
// steps, the largest scaled residual of any block (a block that converged
// earlier counts with its final residual). The problem is left unchanged
// apart from its cached Jacobian layout. Throws std::bad_alloc when memory
// runs out.
//
// `reuse`, when given, carries the structure of the block path across
// solves: `known`, when it holds for this problem (the caller checked), is
// used instead of deriving the schedule and the plan of evaluation again;
// otherwise `derived` receives what this solve derived (its base_shape left
// for the caller to fill in).
struct BlockPathReuse {
  const BlockPathStructure* known = nullptr;
  std::shared_ptr<BlockPathStructure> derived;
};

std::expected<Ledger, BlockFailure> solve_by_blocks(TuvexProblem& problem,
                                                    BlockTimings* timings = nullptr,
                                                    BlockPathReuse* reuse = nullptr);

}  // namespace tuvex
