// The solve driver: sizes, Ipopt set-up and run, status names, the solved ledger.
#include "solver/optimizer.hpp"

#include "solver/ipopt_types.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "solver/ipopt_adapter.hpp"
#include "solver/jacobian.hpp"
#include "solver/jacobian_declaration.hpp"
#include "solver/magnitudes.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

namespace {

struct StatusEntry {
  ApplicationReturnStatus status;
  std::string_view name;
};

constexpr StatusEntry kStatusNames[] = {
#define TUVEX_STATUS_ENTRY(name, code) {ApplicationReturnStatus::name, #name},
    TUVEX_IPOPT_STATUSES(TUVEX_STATUS_ENTRY)
#undef TUVEX_STATUS_ENTRY
};

// The problem at the address Ipopt hands to every callback as its user data:
// it must stay there until the handle is gone, so it can be neither copied
// nor moved.
struct PinnedProblem {
  explicit PinnedProblem(TuvexProblem&& moved) : problem(std::move(moved)) {}
  PinnedProblem(const PinnedProblem&) = delete;
  PinnedProblem& operator=(const PinnedProblem&) = delete;

  TuvexProblem problem;
};

constexpr std::uint64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();

std::string decimal_text(unsigned __int128 value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

ComputationError configuration_error(std::string message) {
  return SolverConfiguration{std::move(message)};
}

struct IpoptHandleRelease {
  void operator()(IpoptProblem handle) const { FreeIpoptProblem(handle); }
};
using IpoptHandle = std::unique_ptr<std::remove_pointer_t<IpoptProblem>, IpoptHandleRelease>;

// Ipopt's data for a problem of the given sizes (V·T variables, R·T rows).
struct IpoptArrays {
  explicit IpoptArrays(const IpoptSizes& sizes)
      : variable_lower(sizes.variables, -1e19),
        variable_upper(sizes.variables, 1e19),
        constraint_lower(sizes.constraints, 0.0),
        constraint_upper(sizes.constraints, 0.0),
        point(sizes.variables, 0.0),
        final_constraints(sizes.constraints, 0.0) {}

  std::vector<IpoptNumber> variable_lower, variable_upper;
  std::vector<IpoptNumber> constraint_lower, constraint_upper;
  std::vector<IpoptNumber> point;  // the starting point, then the solution
  std::vector<IpoptNumber> final_constraints;
};

IpoptHandle create_ipopt_problem(const IpoptSizes& sizes, const JacobianDeclaration& jacobian,
                                 IpoptArrays& arrays) {
  return IpoptHandle(CreateIpoptProblem(
      sizes.variables, arrays.variable_lower.data(), arrays.variable_upper.data(),
      sizes.constraints, arrays.constraint_lower.data(), arrays.constraint_upper.data(),
      jacobian.entries, 0, 0, eval_f, eval_g, eval_grad_f, jacobian.callback, eval_h));
}

// Ipopt's factor per constraint row from the amounts at the starting point;
// empty when every factor is 1 (or the start does not evaluate), which
// leaves Ipopt's default scaling alone.
std::vector<IpoptNumber> starting_row_scaling(TuvexProblem& problem,
                                              const std::vector<IpoptNumber>& start) {
  auto evaluated = evaluate_graph_at_point(problem, start, problem.residual_nodes);
  if (!evaluated) return {};
  std::vector<IpoptNumber> factors = row_scaling(problem, row_magnitudes(problem, **evaluated));
  if (std::all_of(factors.begin(), factors.end(), [](double f) { return f == 1.0; })) return {};
  return factors;
}

// The base values, every solver variable's solved series and the history.
Ledger solved_ledger(TuvexProblem& problem, const std::vector<IpoptNumber>& solution,
                     std::vector<SolverIteration> history) {
  Ledger result = std::move(problem.base_ledger);  // the driver owns the problem
  std::vector<Series> series = variable_series_at_point(problem, solution);
  for (std::size_t i = 0; i < problem.solver_vars.size(); ++i) {
    result.insert(problem.solver_vars[i], std::move(series[i]));
  }
  result.set_iteration_history(std::move(history));
  return result;
}

}  // namespace

std::optional<std::string_view> status_name(std::int32_t code) {
  for (const StatusEntry& entry : kStatusNames) {
    if (static_cast<std::int32_t>(entry.status) == code) return entry.name;
  }
  return std::nullopt;
}

std::string status_text(std::int32_t code) {
  if (auto name = status_name(code)) return std::string(*name);
  return "Unknown_Status_" + std::to_string(code);
}

bool is_success(std::int32_t code) {
  return code == static_cast<std::int32_t>(ApplicationReturnStatus::Solve_Succeeded) ||
         code == static_cast<std::int32_t>(ApplicationReturnStatus::Solved_To_Acceptable_Level);
}

std::expected<IpoptSizes, std::string> ipopt_sizes(std::uint64_t variable_count,
                                                   std::uint64_t residual_count,
                                                   std::uint64_t periods) {
  const unsigned __int128 variables = static_cast<unsigned __int128>(variable_count) * periods;
  const unsigned __int128 constraints = static_cast<unsigned __int128>(residual_count) * periods;
  const std::string suffix = ", more than Ipopt's index allows";
  if (variables > kIndexLimit) {
    return std::unexpected("problem too large: " + std::to_string(variable_count) +
                           " solver variables over " + std::to_string(periods) + " periods make " +
                           decimal_text(variables) + " variables" + suffix);
  }
  if (constraints > kIndexLimit) {
    return std::unexpected("problem too large: " + std::to_string(residual_count) +
                           " constraints over " + std::to_string(periods) + " periods make " +
                           decimal_text(constraints) + " constraint rows" + suffix);
  }
  return IpoptSizes{static_cast<std::int32_t>(variables), static_cast<std::int32_t>(constraints)};
}

std::string failure_text(const DriverFailure& failure) {
  if (const auto* error = std::get_if<ComputationError>(&failure)) return error->display_text();
  return "interrupted";
}

std::expected<Ledger, DriverFailure> solve(TuvexProblem problem, CallbackTimings* timings) {
  return solve_declaring(std::move(problem), std::nullopt, timings);
}

std::expected<Ledger, DriverFailure> solve_declaring(
    TuvexProblem problem, const std::optional<JacobianDeclaration>& declaration,
    CallbackTimings* timings) {
  const std::uint64_t periods = problem.periods;
  if (problem.solver_vars.empty() || periods == 0) return std::move(problem.base_ledger);
  if (problem.residual_nodes.empty()) {
    return std::unexpected(configuration_error(std::string(NoConstraintsDefined::kMessage)));
  }
  const auto sizes =
      ipopt_sizes(problem.solver_vars.size(), problem.residual_nodes.size(), periods);
  if (!sizes) return std::unexpected(configuration_error(sizes.error()));

  const auto pinned = std::make_unique<PinnedProblem>(std::move(problem));
  TuvexProblem& run = pinned->problem;
  if (timings) *timings = CallbackTimings{};  // the timings of this run alone
  run.timings = timings;
  JacobianDeclaration jacobian{0, eval_jac_g};
  if (declaration) {
    jacobian = *declaration;
  } else {
    const auto layout = jacobian_layout(run);
    if (!layout) return std::unexpected(configuration_error(layout.error()));
    jacobian.entries = static_cast<IpoptIndex>((*layout)->structure.entry_count());
  }

  IpoptArrays arrays(*sizes);
  IpoptHandle handle = create_ipopt_problem(*sizes, jacobian, arrays);
  if (!handle) return std::unexpected(configuration_error("IPOPT failed to create problem."));
  SetIntermediateCallback(handle.get(), intermediate_callback);
  set_fixed_ipopt_options(handle.get());
  std::vector<IpoptNumber> row_factors = starting_row_scaling(run, arrays.point);
  if (!row_factors.empty()) {
    SetIpoptProblemScaling(handle.get(), 1.0, nullptr, row_factors.data());
    set_user_scaling_option(handle.get());
  }
  const auto status = static_cast<std::int32_t>(IpoptSolve(handle.get(), arrays.point.data(),
                                                           arrays.final_constraints.data(), nullptr,
                                                           nullptr, nullptr, nullptr, &run));
  handle.reset();

  std::vector<SolverIteration> history = run.iteration_history.take();
  if (run.interrupted()) return std::unexpected(SolveInterrupted{});
  if (!is_success(status)) {
    return std::unexpected(ComputationError(
        SolverConvergence{"IPOPT failed with status code: " + status_text(status)}));
  }
  return solved_ledger(run, arrays.point, std::move(history));
}

}  // namespace tuvex
