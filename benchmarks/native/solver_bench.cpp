// Solver benchmark: solves generated models of V solver variables over T
// periods and reports where the time goes, with the Jacobian compared against
// the entry-by-entry definition (speed and bitwise equality).
//
// Usage: solver_bench [V T]...   (default: 4 24 10 60)
//        solver_bench --tranches [V T]...   (the debt-tranche family: one
//        JSON line per size with the time split of its solve)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "solver/jacobian.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver/optimizer.hpp"
#include "solver_test_support.hpp"

namespace {

using namespace tuvex;
using namespace tuvex::solver_test;
using Clock = std::chrono::steady_clock;

// "x" + std::to_string(i) trips a false GCC 12 warning; append instead.
std::string numbered(std::string prefix, std::size_t i) {
  prefix += std::to_string(i);
  return prefix;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// V balances, each rolled forward from its own previous value with a share
// of the next balance mixed in:
//   x_i = 0.5·prev(x_i, 1, opening_i) + 0.1·x_{i+1} + inflow_i
// A square, linear, well-conditioned system with lags and short constants.
Model rolling_balances(std::size_t variables, std::size_t periods) {
  Model model;
  ComputationGraph& g = model.graph;
  std::vector<double> inflow(periods);
  for (std::size_t t = 0; t < periods; ++t) inflow[t] = 10.0 + static_cast<double>(t % 7);
  const NodeIndex inflows = constant(g, inflow, "inflow");
  const NodeIndex half = constant(g, {0.5}, "half");
  const NodeIndex tenth = constant(g, {0.1}, "tenth");
  std::vector<NodeIndex> x;
  for (std::size_t i = 0; i < variables; ++i) x.push_back(variable(g, numbered("x", i)));
  for (std::size_t i = 0; i < variables; ++i) {
    const NodeIndex opening = constant(g, {100.0 + static_cast<double>(i)}, "opening");
    const NodeIndex carried =
        formula(g, OperationKind::Multiply, half, previous(g, x[i], 1, opening, "prev"), "carried");
    const NodeIndex mixed =
        formula(g, OperationKind::Multiply, tenth, x[(i + 1) % variables], "mixed");
    const NodeIndex rhs =
        formula(g, OperationKind::Add, formula(g, OperationKind::Add, carried, mixed, "sum"),
                inflows, "rhs");
    model.must_equal(x[i], rhs, numbered("balance", i));
  }
  return model;
}

// The debt-tranche family of benchmarks/sections/tranches.py, with the same inputs
// computed by the same expressions (so the same doubles):
//   opening_i = prev(closing_i, 1, start_i), average_i = (opening_i + closing_i) / 2,
//   interest_i = rate_i · average_i, available = cfads − Σ interest,
//   closing_i = opening_i + draw_i − share_i · available.
Model tranche_model(std::size_t tranches, std::size_t periods) {
  Model model;
  ComputationGraph& g = model.graph;
  std::vector<double> start, rate, weight;
  double total_start = 0.0, total_weight = 0.0;
  for (std::size_t i = 0; i < tranches; ++i) {
    start.push_back(5.0 + 45.0 * static_cast<double>((i * 37 + 11) % 101) / 100.0);
    rate.push_back((0.03 + 0.06 * static_cast<double>((i * 53 + 7) % 97) / 96.0) / 12.0);
    weight.push_back(1.0 + static_cast<double>(i % 3));
    total_start += start.back();
    total_weight += weight.back();
  }
  std::vector<double> cfads(periods);
  for (std::size_t t = 0; t < periods; ++t) {
    cfads[t] = 0.009 * total_start * (1.0 + 0.1 * (static_cast<double>(t % 12) / 11.0));
  }
  const NodeIndex two = constant(g, {2.0}, "two");
  std::vector<NodeIndex> closing, opening, interest;
  for (std::size_t i = 0; i < tranches; ++i)
    closing.push_back(variable(g, numbered("closing_", i)));
  NodeIndex total = 0;
  for (std::size_t i = 0; i < tranches; ++i) {
    opening.push_back(previous(g, closing[i], 1, constant(g, {start[i]}, "start"), "opening"));
    const NodeIndex both = formula(g, OperationKind::Add, opening[i], closing[i], "both");
    const NodeIndex average = formula(g, OperationKind::Divide, both, two, "average");
    interest.push_back(
        formula(g, OperationKind::Multiply, constant(g, {rate[i]}, "rate"), average, "interest"));
    total = i == 0 ? interest[0] : formula(g, OperationKind::Add, total, interest[i], "total");
  }
  const NodeIndex available =
      formula(g, OperationKind::Subtract, constant(g, cfads, "cfads"), total, "available");
  for (std::size_t i = 0; i < tranches; ++i) {
    std::vector<double> draw(periods);
    for (std::size_t t = 0; t < periods; ++t) {
      draw[t] = 0.001 * start[i] * static_cast<double>((i + t) % 5) / 4.0;
    }
    const NodeIndex share = constant(g, {weight[i] / total_weight}, "share");
    const NodeIndex sweep = formula(g, OperationKind::Multiply, share, available, "sweep");
    const NodeIndex funded =
        formula(g, OperationKind::Add, opening[i], constant(g, draw, "draw"), "funded");
    model.must_equal(closing[i], formula(g, OperationKind::Subtract, funded, sweep, "schedule"),
                     numbered("balance_", i));
  }
  return model;
}

// One JSON line per size: where a tranche solve spends its time.
void run_tranches(std::size_t tranches, std::size_t periods) {
  const Model model = tranche_model(tranches, periods);
  TuvexProblem probe = problem_for(model);
  const auto layout_start = Clock::now();
  const auto layout = jacobian_layout(probe);
  const double layout_seconds = seconds_since(layout_start);
  CallbackTimings timings;
  const auto solve_start = Clock::now();
  const auto solved = solve(problem_for(model), &timings);
  const double solve_seconds = seconds_since(solve_start);
  const auto& history = solved ? solved->iteration_history() : std::nullopt;
  std::printf(
      "{\"model\": \"tranches\", \"V\": %zu, \"T\": %zu, \"solved\": %s, \"entries\": %zu, "
      "\"groups\": %zu, \"layout_seconds\": %.6f, \"solve_seconds\": %.6f, "
      "\"iterations\": %zu, \"eval_g_seconds\": %.6f, \"eval_g_calls\": %llu, "
      "\"jacobian_seconds\": %.6f, \"jacobian_calls\": %llu}\n",
      tranches, periods, solved ? "true" : "false",
      layout ? (*layout)->structure.entry_count() : std::size_t{0},
      layout ? (*layout)->groups.group_count() : std::size_t{0}, layout_seconds, solve_seconds,
      history ? history->size() : std::size_t{0},
      std::chrono::duration<double>(timings.eval_g).count(),
      static_cast<unsigned long long>(timings.eval_g_calls),
      std::chrono::duration<double>(timings.eval_jac_g).count(),
      static_cast<unsigned long long>(timings.jacobian_value_calls));
  std::fflush(stdout);
}

void run(std::size_t variables, std::size_t periods) {
  const Model model = rolling_balances(variables, periods);
  const std::size_t n = variables * periods, m = n;

  CallbackTimings timings;
  const auto solve_start = Clock::now();
  const auto solved = solve(problem_for(model), &timings);
  const double solve_seconds = seconds_since(solve_start);
  if (!solved) {
    std::printf("V=%zu T=%zu: %s\n", variables, periods, failure_text(solved.error()).c_str());
    return;
  }

  // One Jacobian at a non-trivial point, fast path (repeated) and definition.
  const std::vector<double> x = random_point(7, n);
  TuvexProblem problem = problem_for(model);
  const JacobianStructure& structure = (*jacobian_layout(problem))->structure;
  std::vector<double> fast(structure.entry_count()), reference(m * n);
  const int repeats = 20;
  const auto fast_start = Clock::now();
  for (int i = 0; i < repeats; ++i) (void)write_jacobian_values(problem, x, fast);
  const double fast_seconds = seconds_since(fast_start) / repeats;
  // The definition's steps follow the amounts in the rows each column is
  // declared in, as the module's do.
  std::vector<char> declared(m * n, 0);
  for (std::size_t k = 0; k < structure.entry_count(); ++k) {
    declared[static_cast<std::size_t>(structure.row_of_entry[k]) * n +
             static_cast<std::size_t>(structure.column_of_entry[k])] = 1;
  }
  const std::vector<double> magnitudes = reference_column_magnitudes(
      problem, x, [&](std::size_t row, std::size_t col) { return declared[row * n + col] != 0; });
  const auto reference_start = Clock::now();
  (void)reference_jacobian_values(problem, x, reference, magnitudes);
  const double reference_seconds = seconds_since(reference_start);
  // Declared entries bit for bit, undeclared ones zero.
  std::vector<double> spread(m * n, 0.0);
  for (std::size_t k = 0; k < fast.size(); ++k) {
    spread[static_cast<std::size_t>(structure.row_of_entry[k]) * n +
           static_cast<std::size_t>(structure.column_of_entry[k])] = fast[k];
  }
  const bool identical =
      std::memcmp(spread.data(), reference.data(), spread.size() * sizeof(double)) == 0;

  const auto& history = solved->iteration_history();
  std::printf("V=%zu T=%zu (n=m=%zu)\n", variables, periods, n);
  std::printf("  solve: %.3f s, %zu Ipopt iterations\n", solve_seconds,
              history ? history->size() : std::size_t{0});
  std::printf("  in eval_jac_g: %.3f s over %llu calls; in eval_g: %.3f s over %llu calls\n",
              std::chrono::duration<double>(timings.eval_jac_g).count(),
              static_cast<unsigned long long>(timings.jacobian_value_calls),
              std::chrono::duration<double>(timings.eval_g).count(),
              static_cast<unsigned long long>(timings.eval_g_calls));
  std::printf("  one Jacobian: grouped %.4f s, entry by entry %.3f s, ratio %.0fx, %s\n",
              fast_seconds, reference_seconds, reference_seconds / fast_seconds,
              identical ? "identical values" : "VALUES DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool tranches = argc > 1 && std::strcmp(argv[1], "--tranches") == 0;
  if (tranches) ++first;
  std::vector<std::size_t> sizes{4, 24, 10, 60};
  if (argc > first) {
    sizes.clear();
    for (int i = first; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  for (std::size_t i = 0; i + 1 < sizes.size(); i += 2) {
    tranches ? run_tranches(sizes[i], sizes[i + 1]) : run(sizes[i], sizes[i + 1]);
  }
  return 0;
}
