// The solve driver: one Ipopt run for a TuvexProblem.
//
// The driver checks the sizes, builds the bounds and the all-zero starting
// point, registers the callbacks of solver/ipopt_adapter.hpp with the fixed
// options, runs Ipopt and maps its return status. Ipopt's header itself is
// included only by the .cpp files of this folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "computation/error.hpp"
#include "computation/ledger.hpp"
#include "solver/problem.hpp"

namespace tuvex {

// Ipopt's return codes as this system declares them, each name with its
// code, listed once for both the enumeration and the names in messages.
// Only Solve_Succeeded and Solved_To_Acceptable_Level count as success.
#define TUVEX_IPOPT_STATUSES(X)            \
  X(Solve_Succeeded, 0)                    \
  X(Solved_To_Acceptable_Level, 1)         \
  X(Infeasible_Problem_Detected, 2)        \
  X(Search_Direction_Becomes_Too_Small, 3) \
  X(Diverging_Iterates, 4)                 \
  X(User_Requested_Stop, 5)                \
  X(Feasible_Point_Found, 6)               \
  X(Maximum_Iterations_Exceeded, -1)       \
  X(Restoration_Failed, -2)                \
  X(Error_In_Step_Computation, -3)         \
  X(Maximum_CpuTime_Exceeded, -4)          \
  X(Not_Enough_Degrees_Of_Freedom, -10)    \
  X(Invalid_Problem_Definition, -11)       \
  X(Invalid_Option, -12)                   \
  X(Invalid_Number_Detected, -13)          \
  X(Unrecoverable_Exception, -100)         \
  X(NonIpopt_Exception_Thrown, -101)       \
  X(Insufficient_Memory, -102)             \
  X(Internal_Error, -199)

enum class ApplicationReturnStatus : std::int32_t {
#define TUVEX_STATUS_ENUMERATOR(name, code) name = code,
  TUVEX_IPOPT_STATUSES(TUVEX_STATUS_ENUMERATOR)
#undef TUVEX_STATUS_ENUMERATOR
};

// The status's name, e.g. "Infeasible_Problem_Detected"; nothing for a code
// missing from the table.
std::optional<std::string_view> status_name(std::int32_t code);

// The name, or "Unknown_Status_{code}" (e.g. "Unknown_Status_-5") for a code
// a newer Ipopt may return; such a code is a failure.
std::string status_text(std::int32_t code);

bool is_success(std::int32_t code);

// Solver variables without a constraint to determine them: no solve can
// run. solve_model refuses this before computing anything, so that no other
// fault of the graph hides it; the driver refuses it too, for callers that
// build a problem themselves, as a SolverConfiguration error with this text.
struct NoConstraintsDefined {
  static constexpr std::string_view kMessage =
      "Solver variables exist but no constraints were defined.";
};

// Ipopt's sizes for a problem: n = V·T and m = R·T. (The Jacobian's declared
// entries are counted, against the same limit, when its structure is built.)
struct IpoptSizes {
  std::int32_t variables;
  std::int32_t constraints;
};

// Fails with a message saying which size exceeds Ipopt's signed 32-bit index,
// e.g. "problem too large: 3 constraints over 1000000000 periods make
// 3000000000 constraint rows, more than Ipopt's index allows". Computed
// without overflow for any inputs.
std::expected<IpoptSizes, std::string> ipopt_sizes(std::uint64_t variable_count,
                                                   std::uint64_t residual_count,
                                                   std::uint64_t periods);

// The problem's interrupt check asked the run to stop; nothing was solved.
struct SolveInterrupted {};

using DriverFailure = std::variant<ComputationError, SolveInterrupted>;

// Runs Ipopt on `problem`, which the driver owns from here on.
//   No solver variables: the base ledger, unchanged and without history.
//   Success (status 0 or 1): a copy of the base ledger with every solver
//     variable's solved series and the iteration history; nothing downstream
//     of the variables is computed.
//   Otherwise SolverConfiguration (no residuals, sizes or declared Jacobian
//     entries beyond Ipopt's index, failed creation) or SolverConvergence "IPOPT failed with status
//     code: {name}".
// When `timings` is given it receives the callbacks' timings. Throws
// std::bad_alloc when memory runs out; the Ipopt handle is released either way.
std::expected<Ledger, DriverFailure> solve(TuvexProblem problem,
                                           CallbackTimings* timings = nullptr);

// The display text of a ComputationError, "interrupted" for an interrupt.
std::string failure_text(const DriverFailure& failure);

}  // namespace tuvex
