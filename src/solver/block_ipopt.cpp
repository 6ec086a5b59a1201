// Ipopt on one block: the block's structure and column groups, its callbacks, the run.
#include "solver/block_ipopt.hpp"

#include "solver/ipopt_types.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "solver/column_groups.hpp"
#include "solver/ipopt_adapter.hpp"
#include "solver/magnitudes.hpp"
#include "thread_exit.hpp"

namespace tuvex {

namespace {

// A block that needs more iterations than this goes to the whole-problem
// solve, which decides the outcome anyway: a block that cannot be solved
// should cost little on top of it. Blocks that converge take a few.
constexpr IpoptIndex kBlockIterationLimit = 100;

// The block's structure in its own numbering: row k is block row k, column
// k the unknown of block row k.
JacobianStructure block_structure(const JacobianStructure& whole,
                                  std::span<const std::int32_t> rows,
                                  std::span<const std::int32_t> column_of_row) {
  std::unordered_map<std::int32_t, std::int32_t> local_column;
  local_column.reserve(rows.size() * 2);
  for (std::size_t k = 0; k < rows.size(); ++k) {
    local_column.emplace(column_of_row[static_cast<std::size_t>(rows[k])],
                         static_cast<std::int32_t>(k));
  }
  JacobianStructure s;
  s.row_count = rows.size();
  s.column_count = rows.size();
  s.row_start.reserve(rows.size() + 1);
  s.row_start.push_back(0);
  std::vector<std::int32_t> columns;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const auto row = static_cast<std::size_t>(rows[k]);
    columns.clear();
    for (std::size_t e = whole.row_start[row]; e < whole.row_start[row + 1]; ++e) {
      const auto found = local_column.find(whole.column_of_entry[e]);
      if (found != local_column.end()) columns.push_back(found->second);
    }
    std::sort(columns.begin(), columns.end());
    for (const std::int32_t c : columns) {
      s.column_of_entry.push_back(c);
      s.row_of_entry.push_back(static_cast<std::int32_t>(k));
    }
    s.row_start.push_back(s.column_of_entry.size());
  }
  s.column_start.assign(s.column_count + 1, 0);
  for (const std::int32_t c : s.column_of_entry) ++s.column_start[static_cast<std::size_t>(c) + 1];
  for (std::size_t c = 0; c < s.column_count; ++c) s.column_start[c + 1] += s.column_start[c];
  s.entries_by_column.resize(s.entry_count());
  std::vector<std::size_t> next(s.column_start.begin(), s.column_start.end() - 1);
  for (std::size_t e = 0; e < s.entry_count(); ++e) {
    s.entries_by_column[next[static_cast<std::size_t>(s.column_of_entry[e])]++] = e;
  }
  return s;
}

// What the callbacks work on, at the address Ipopt hands them.
struct BlockRun {
  TuvexProblem& problem;
  BlockResiduals& residuals;
  JacobianStructure structure;
  ColumnGroups groups;
  std::vector<double> scaled, high, low, point;
  std::vector<double> by_iteration;
  std::uint64_t evaluations = 0;
  std::exception_ptr failure;  // thrown inside a callback, rethrown after the run

  // The block's raw residuals at x (Ipopt scales them itself).
  bool residuals_at(const double* x, double* g) {
    ++evaluations;
    if (!residuals.evaluate(std::span<const double>(x, structure.column_count), scaled)) {
      return false;
    }
    const std::span<const double> factors = residuals.scales();
    for (std::size_t k = 0; k < scaled.size(); ++k) g[k] = scaled[k] / factors[k];
    return true;
  }

  bool jacobian_at(const double* x, double* values) {
    const std::size_t n = structure.column_count;
    point.assign(x, x + n);
    ++evaluations;
    if (!residuals.evaluate(point, scaled)) return false;
    const double magnitude = residuals.largest();
    const std::span<const double> factors = residuals.scales();
    std::vector<double> divisor(n, 0.0);
    for (std::size_t g = 0; g < groups.group_count(); ++g) {
      if (problem.stop_requested()) return false;
      const std::size_t first = groups.group_start[g], last = groups.group_start[g + 1];
      for (std::size_t k = first; k < last; ++k) {
        const auto c = static_cast<std::size_t>(groups.columns[k]);
        const PerturbedColumn step = perturbed_column(x[c], magnitude);
        divisor[c] = step.divisor;
        point[c] = step.high;
      }
      evaluations += 2;
      if (!residuals.evaluate(point, high)) return false;
      for (std::size_t k = first; k < last; ++k) {
        const auto c = static_cast<std::size_t>(groups.columns[k]);
        point[c] = perturbed_column(x[c], magnitude).low;
      }
      if (!residuals.evaluate(point, low)) return false;
      for (std::size_t k = first; k < last; ++k) {
        const auto c = static_cast<std::size_t>(groups.columns[k]);
        point[c] = x[c];
        for (std::size_t i = structure.column_start[c]; i < structure.column_start[c + 1]; ++i) {
          const std::size_t entry = structure.entries_by_column[i];
          const auto row = static_cast<std::size_t>(structure.row_of_entry[entry]);
          values[entry] = (high[row] - low[row]) / factors[row] / divisor[c];
        }
      }
    }
    return true;
  }
};

BlockRun& run_of(IpoptUserData user_data) { return *static_cast<BlockRun*>(user_data); }

// Runs a callback body: an exception is kept for after the run and fails
// the callback, so that nothing unwinds into Ipopt.
template <class Body>
TUVEX_CATCHES_THREAD_EXIT IpoptBool guarded(BlockRun& run, Body&& body) noexcept {
  try {
    return IpoptBool(body());
  } catch (const ThreadExit&) {
    std::terminate();  // see callback_guard.hpp: nothing reaches this
  } catch (...) {
    if (!run.failure) run.failure = std::current_exception();
    return IpoptBool(false);
  }
}

IpoptBool block_f(IpoptIndex, IpoptNumber*, IpoptBool, IpoptNumber* obj_value, IpoptUserData) {
  *obj_value = 0.0;
  return IpoptBool(true);
}

IpoptBool block_grad_f(IpoptIndex n, IpoptNumber*, IpoptBool, IpoptNumber* grad_f, IpoptUserData) {
  std::fill(grad_f, grad_f + n, 0.0);
  return IpoptBool(true);
}

IpoptBool block_g(IpoptIndex, IpoptNumber* x, IpoptBool, IpoptIndex, IpoptNumber* g,
                  IpoptUserData user_data) {
  BlockRun& run = run_of(user_data);
  if (run.problem.stop_requested()) return IpoptBool(false);
  return guarded(run, [&] { return run.residuals_at(x, g); });
}

IpoptBool block_jac_g(IpoptIndex, IpoptNumber* x, IpoptBool, IpoptIndex, IpoptIndex,
                      IpoptIndex* iRow, IpoptIndex* jCol, IpoptNumber* values,
                      IpoptUserData user_data) {
  BlockRun& run = run_of(user_data);
  if (!values) {
    for (std::size_t e = 0; e < run.structure.entry_count(); ++e) {
      iRow[e] = run.structure.row_of_entry[e];
      jCol[e] = run.structure.column_of_entry[e];
    }
    return IpoptBool(true);
  }
  if (run.problem.stop_requested()) return IpoptBool(false);
  return guarded(run, [&] { return run.jacobian_at(x, values); });
}

IpoptBool block_h(IpoptIndex, IpoptNumber*, IpoptBool, IpoptNumber, IpoptIndex, IpoptNumber*,
                  IpoptBool, IpoptIndex, IpoptIndex*, IpoptIndex*, IpoptNumber*, IpoptUserData) {
  return IpoptBool(true);
}

IpoptBool block_iteration(IpoptIndex, IpoptIndex, IpoptNumber, IpoptNumber inf_pr, IpoptNumber,
                          IpoptNumber, IpoptNumber, IpoptNumber, IpoptNumber, IpoptNumber,
                          IpoptIndex, IpoptUserData user_data) {
  BlockRun& run = run_of(user_data);
  if (run.problem.stop_requested()) return IpoptBool(false);
  return guarded(run, [&] {
    run.by_iteration.push_back(inf_pr);
    return true;
  });
}

struct IpoptHandleRelease {
  void operator()(IpoptProblem handle) const { FreeIpoptProblem(handle); }
};

}  // namespace

NewtonOutcome solve_block_by_ipopt(TuvexProblem& problem, BlockResiduals& residuals,
                                   std::span<double> x, const JacobianStructure& structure,
                                   std::span<const std::int32_t> rows,
                                   std::span<const std::int32_t> column_of_row) {
  NewtonOutcome outcome;
  const std::size_t n = rows.size();
  BlockRun run{
      problem, residuals, block_structure(structure, rows, column_of_row), {}, {}, {}, {}, {}, {},
      0,       nullptr};
  if (run.structure.entry_count() == 0) return outcome;  // structurally singular
  run.groups = group_columns(run.structure);
  run.scaled.resize(n), run.high.resize(n), run.low.resize(n);

  const auto count = static_cast<IpoptIndex>(n);
  std::vector<IpoptNumber> variable_lower(n, -1e19), variable_upper(n, 1e19);
  std::vector<IpoptNumber> constraint_bounds(n, 0.0), final_constraints(n, 0.0);
  std::unique_ptr<std::remove_pointer_t<IpoptProblem>, IpoptHandleRelease> handle(
      CreateIpoptProblem(count, variable_lower.data(), variable_upper.data(), count,
                         constraint_bounds.data(), constraint_bounds.data(),
                         static_cast<IpoptIndex>(run.structure.entry_count()), 0, 0, block_f,
                         block_g, block_grad_f, block_jac_g, block_h));
  if (!handle) return outcome;
  SetIntermediateCallback(handle.get(), block_iteration);
  set_fixed_ipopt_options(handle.get());
  set_iteration_limit(handle.get(), kBlockIterationLimit);
  // The whole problem's row factors, restricted to the block's rows.
  std::vector<IpoptNumber> factors(residuals.scales().begin(), residuals.scales().end());
  if (!std::all_of(factors.begin(), factors.end(), [](double f) { return f == 1.0; })) {
    SetIpoptProblemScaling(handle.get(), 1.0, nullptr, factors.data());
    set_user_scaling_option(handle.get());
  }
  const auto status = static_cast<std::int32_t>(IpoptSolve(
      handle.get(), x.data(), final_constraints.data(), nullptr, nullptr, nullptr, nullptr, &run));
  handle.reset();
  if (run.failure) std::rethrow_exception(run.failure);

  outcome.evaluations = run.evaluations;
  outcome.factorisations = run.by_iteration.size();
  if (problem.interrupted()) return outcome;
  // Ipopt's success, confirmed by the block's own residuals at its answer.
  const bool succeeded = status == 0 || status == 1;
  ++outcome.evaluations;
  if (!succeeded || !residuals.evaluate(x, run.scaled)) return outcome;
  double worst = 0.0;
  for (const double r : run.scaled) worst = std::max(worst, std::abs(r));
  if (!(worst <= kBlockTolerance)) return outcome;
  outcome.converged = true;
  outcome.residual_by_step = std::move(run.by_iteration);
  if (outcome.residual_by_step.empty()) outcome.residual_by_step.push_back(worst);
  outcome.residual_by_step.back() = worst;
  return outcome;
}

}  // namespace tuvex
