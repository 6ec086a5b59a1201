// The six Ipopt callbacks over a TuvexProblem.
#include "solver/ipopt_adapter.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "solver/callback_guard.hpp"
#include "solver/jacobian.hpp"
#include "solver/problem.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

static_assert(std::is_same_v<IpoptIndex, std::int32_t>, "the solver assumes Ipopt's 32-bit index");
static_assert(std::is_same_v<IpoptNumber, double>);

namespace {

TuvexProblem& problem_of(IpoptUserData user_data) { return *static_cast<TuvexProblem*>(user_data); }

// Ipopt always passes the sizes it was created with; anything else would
// make the layouts below read or write out of bounds.
std::expected<void, std::string> check_sizes(const TuvexProblem& problem, IpoptIndex n,
                                             IpoptIndex m) {
  const std::uint64_t variables = problem.solver_vars.size() * problem.periods;
  const std::uint64_t constraints = problem.residual_nodes.size() * problem.periods;
  if (n >= 0 && m >= 0 && static_cast<std::uint64_t>(n) == variables &&
      static_cast<std::uint64_t>(m) == constraints) {
    return {};
  }
  return std::unexpected("Ipopt passed " + std::to_string(n) + " variables and " +
                         std::to_string(m) + " constraints, but the problem has " +
                         std::to_string(variables) + " and " + std::to_string(constraints));
}

// Counts a call and adds the wall time of its scope to a timing, when the
// solve's caller asked for timings; otherwise reads no clock.
class ScopedTimer {
 public:
  ScopedTimer(CallbackTimings* timings, std::chrono::nanoseconds CallbackTimings::*total,
              std::uint64_t CallbackTimings::*calls)
      : timings_(timings), total_(total) {
    if (!timings_) return;
    ++(timings_->*calls);
    start_ = std::chrono::steady_clock::now();
  }
  ~ScopedTimer() {
    if (timings_) timings_->*total_ += std::chrono::steady_clock::now() - start_;
  }
  ScopedTimer(const ScopedTimer&) = delete;
  ScopedTimer& operator=(const ScopedTimer&) = delete;

 private:
  CallbackTimings* timings_;
  std::chrono::nanoseconds CallbackTimings::*total_;
  std::chrono::steady_clock::time_point start_;
};

// Ipopt squares constraint values on its way; a finite value whose square
// leaves the double range (from about 1e155 on) sends it into a loop it never
// leaves, with the interpreter lock held. An evaluation beyond this bound
// fails instead: at the starting point the solve ends with Ipopt's
// invalid-number status, at a trial point Ipopt steps back. NaN and the
// infinities are left to Ipopt, which refuses them by itself.
constexpr double kLargestResidual = 1e150;

std::unexpected<std::string> residual_too_large(NodeIndex node, std::uint64_t period,
                                                double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific, 6);
  return std::unexpected("Residual " + std::to_string(node) + " is " + std::string(text, end.ptr) +
                         " in period " + std::to_string(period) +
                         ", beyond the solver's range of 1e150");
}

std::expected<void, std::string> write_residuals(TuvexProblem& problem, IpoptIndex n,
                                                 const IpoptNumber* x, IpoptNumber* g) {
  const std::uint64_t periods = problem.periods;
  auto evaluated = evaluate_graph_at_point(
      problem, std::span<const double>(x, static_cast<std::size_t>(n)), problem.residual_nodes);
  if (!evaluated) {
    return std::unexpected("Computation engine failed: " + evaluated.error().display_text());
  }
  const Ledger& ledger = **evaluated;
  for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
    const NodeIndex node = problem.residual_nodes[r];
    const NodeResult* entry = ledger.find(node);
    if (!entry) return std::unexpected("Failed to compute residual " + std::to_string(node));
    if (const ComputationError* error = as_error(*entry)) {
      return std::unexpected("Upstream error for residual " + std::to_string(node) + ": " +
                             error->display_text());
    }
    const Series& series = *as_series(*entry);
    for (std::uint64_t t = 0; t < periods; ++t) {
      const double value = residual_value_in_period(series, t);
      if (std::isfinite(value) && std::abs(value) > kLargestResidual) {
        return residual_too_large(node, t, value);
      }
      g[r * periods + t] = value;
    }
  }
  return {};
}

}  // namespace

IpoptBool eval_f(IpoptIndex, IpoptNumber*, IpoptBool, IpoptNumber* obj_value, IpoptUserData) {
  *obj_value = 0.0;
  return IpoptBool(true);
}

IpoptBool eval_grad_f(IpoptIndex n, IpoptNumber*, IpoptBool, IpoptNumber* grad_f, IpoptUserData) {
  for (IpoptIndex i = 0; i < n; ++i) grad_f[i] = 0.0;
  return IpoptBool(true);
}

IpoptBool eval_g(IpoptIndex n, IpoptNumber* x, IpoptBool, IpoptIndex m, IpoptNumber* g,
                 IpoptUserData user_data) {
  TuvexProblem& problem = problem_of(user_data);
  // Asked to stop: fail quietly, so that Ipopt gives up this point at once.
  if (problem.stop_requested()) return IpoptBool(false);
  return IpoptBool(run_guarded([&]() -> std::expected<void, std::string> {
    ScopedTimer timer(problem.timings, &CallbackTimings::eval_g, &CallbackTimings::eval_g_calls);
    if (auto sizes = check_sizes(problem, n, m); !sizes) return sizes;
    return write_residuals(problem, n, x, g);
  }));
}

IpoptBool eval_jac_g(IpoptIndex n, IpoptNumber* x, IpoptBool, IpoptIndex m, IpoptIndex nele_jac,
                     IpoptIndex* iRow, IpoptIndex* jCol, IpoptNumber* values,
                     IpoptUserData user_data) {
  if (n == 0 || m == 0) return IpoptBool(true);
  TuvexProblem& problem = problem_of(user_data);
  // Only the values may be refused on an interrupt: Ipopt reads the
  // structure arrays whatever this returns.
  if (values && problem.stop_requested()) return IpoptBool(false);
  return IpoptBool(run_guarded(
      [&]() -> std::expected<void, std::string> {
        if (auto sizes = check_sizes(problem, n, m); !sizes) return sizes;
        auto layout = jacobian_layout(problem);
        if (!layout) return std::unexpected(std::move(layout.error()));
        const JacobianStructure& structure = (*layout)->structure;
        if (nele_jac < 0 || static_cast<std::size_t>(nele_jac) != structure.entry_count()) {
          return std::unexpected("Ipopt passed " + std::to_string(nele_jac) +
                                 " Jacobian entries, but the problem declares " +
                                 std::to_string(structure.entry_count()));
        }
        if (!values) {
          write_jacobian_structure(structure, iRow, jCol);
          return {};
        }
        ScopedTimer timer(problem.timings, &CallbackTimings::eval_jac_g,
                          &CallbackTimings::jacobian_value_calls);
        return write_jacobian_values(problem,
                                     std::span<const double>(x, static_cast<std::size_t>(n)),
                                     std::span<double>(values, structure.entry_count()));
      },
      problem.interrupted_flag()));
}

IpoptBool eval_h(IpoptIndex, IpoptNumber*, IpoptBool, IpoptNumber, IpoptIndex, IpoptNumber*,
                 IpoptBool, IpoptIndex, IpoptIndex*, IpoptIndex*, IpoptNumber*, IpoptUserData) {
  return IpoptBool(true);
}

IpoptBool intermediate_callback(IpoptIndex, IpoptIndex iter_count, IpoptNumber obj_value,
                                IpoptNumber inf_pr, IpoptNumber inf_du, IpoptNumber, IpoptNumber,
                                IpoptNumber, IpoptNumber, IpoptNumber, IpoptIndex,
                                IpoptUserData user_data) {
  TuvexProblem& problem = problem_of(user_data);
  // Returning false here is how Ipopt is told to stop after this iteration.
  if (problem.stop_requested()) return IpoptBool(false);
  return IpoptBool(run_guarded([&]() -> std::expected<void, std::string> {
    problem.iteration_history.append(SolverIteration{iter_count, obj_value, inf_pr, inf_du});
    return {};
  }));
}

namespace {

// Older headers take option texts as char*, newer ones as const char*; a
// mutable copy fits both without casting constness away.
void add_int_option(IpoptProblem handle, std::string keyword, IpoptIndex value) {
  AddIpoptIntOption(handle, keyword.data(), value);
}
void add_str_option(IpoptProblem handle, std::string keyword, std::string value) {
  AddIpoptStrOption(handle, keyword.data(), value.data());
}
void add_num_option(IpoptProblem handle, std::string keyword, IpoptNumber value) {
  AddIpoptNumOption(handle, keyword.data(), value);
}

}  // namespace

void set_fixed_ipopt_options(IpoptProblem handle) {
  add_int_option(handle, "print_level", 0);
  add_str_option(handle, "hessian_approximation", "limited-memory");
  add_num_option(handle, "tol", 1e-9);
  // Without this Ipopt prints its banner on the first solve of a process,
  // whatever the print level; the module writes nothing of its own.
  add_str_option(handle, "sb", "yes");
  // Ipopt otherwise reads options from a file "ipopt.opt" in the working
  // directory, which could change any setting above (and print); the module
  // reads no files and its options are fixed.
  add_str_option(handle, "option_file_name", "");
}

void set_iteration_limit(IpoptProblem handle, IpoptIndex limit) {
  add_int_option(handle, "max_iter", limit);
}

void set_user_scaling_option(IpoptProblem handle) {
  add_str_option(handle, "nlp_scaling_method", "user-scaling");
}

}  // namespace tuvex
