// Solver benchmark: solves generated models of V solver variables over T
// periods and reports where the time goes, with the Jacobian compared against
// the entry-by-entry definition (speed and bitwise equality).
//
// Usage: solver_bench [V T]...   (default: 4 24 10 60)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../../tests/cpp/solver/solver_test_support.hpp"
#include "solver/jacobian.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver/optimizer.hpp"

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
    const NodeIndex carried = formula(g, OperationKind::Multiply, half,
                                      previous(g, x[i], 1, opening, "prev"), "carried");
    const NodeIndex mixed =
        formula(g, OperationKind::Multiply, tenth, x[(i + 1) % variables], "mixed");
    const NodeIndex rhs = formula(g, OperationKind::Add,
                                  formula(g, OperationKind::Add, carried, mixed, "sum"), inflows,
                                  "rhs");
    model.must_equal(x[i], rhs, numbered("balance", i));
  }
  return model;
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
  const auto reference_start = Clock::now();
  (void)reference_jacobian_values(problem, x, reference);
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
  std::vector<std::size_t> sizes{4, 24, 10, 60};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  for (std::size_t i = 0; i + 1 < sizes.size(); i += 2) run(sizes[i], sizes[i + 1]);
  return 0;
}
