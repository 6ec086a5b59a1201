// Small models and helpers shared by the solver tests and the solver
// benchmark, with a plain entry-by-entry Jacobian to compare against.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <expected>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "computation/engine.hpp"
#include "graph/bit_set.hpp"
#include "graph/constraint.hpp"
#include "graph/graph.hpp"
#include "solver/problem.hpp"
#include "solver/solve_model.hpp"
#include "solver/trial_point.hpp"

namespace tuvex::solver_test {

inline NodeIndex constant(ComputationGraph& g, std::vector<double> values, std::string name = "c") {
  return g.add_constant(NodeMetadata{std::move(name), {}, {}}, Series::copy_of(values));
}

inline NodeIndex variable(ComputationGraph& g, std::string name = "x") {
  return g.add_solver_variable(NodeMetadata{std::move(name), {}, {}});
}

inline NodeIndex formula(ComputationGraph& g, OperationKind kind, NodeIndex a, NodeIndex b,
                         std::string name = "f") {
  return *g.add_formula({a, b}, Operation{kind}, NodeMetadata{std::move(name), {}, {}});
}

inline NodeIndex previous(ComputationGraph& g, NodeIndex main, std::uint32_t lag,
                          NodeIndex fallback, std::string name = "prev") {
  return *g.add_formula({main, fallback}, Operation{OperationKind::PreviousValue, lag},
                        NodeMetadata{std::move(name), {}, {}});
}

inline NodeIndex next(ComputationGraph& g, NodeIndex main, std::uint32_t lag, NodeIndex fallback,
                      std::string name = "next") {
  return *g.add_formula({main, fallback}, Operation{OperationKind::NextValue, lag},
                        NodeMetadata{std::move(name), {}, {}});
}

// A model with its constraints, ready to become a problem.
struct Model {
  ComputationGraph graph;
  std::vector<Constraint> constraints;

  NodeIndex must_equal(NodeIndex lhs, NodeIndex rhs, std::string name = "k") {
    return *add_equality_constraint(graph, constraints, lhs, rhs, std::move(name));
  }
};

// The problem the model's solve would hand to the driver.
inline TuvexProblem problem_for(const Model& model) {
  std::vector<NodeIndex> variables;
  for (NodeIndex id = 0; id < model.graph.node_count(); ++id) {
    if (is_solver_variable(*model.graph.node(id))) variables.push_back(id);
  }
  std::vector<NodeIndex> residuals;
  for (const Constraint& c : model.constraints) residuals.push_back(c.residual);
  BitSet dependent(model.graph.node_count());
  for (NodeIndex id : model.graph.downstream_from(variables)) dependent.insert(id);
  std::vector<NodeIndex> independent;
  for (NodeIndex id = 0; id < model.graph.node_count(); ++id) {
    if (!dependent.contains(id)) independent.push_back(id);
  }
  Ledger base;
  (void)ComputationEngine(model.graph).compute(independent, base);
  const std::uint64_t periods = solve_periods(model.graph, residuals);
  return TuvexProblem(model.graph, std::move(variables), std::move(residuals), std::move(base),
                      periods);
}

// ---- The definition, entry by entry: every evaluation starts from a copy of
// the base ledger and computes one residual.

inline std::expected<Ledger, ComputationError> reference_evaluate(
    const TuvexProblem& problem, std::span<const double> x, std::span<const NodeIndex> targets) {
  Ledger copy = problem.base_ledger;
  for (std::size_t i = 0; i < problem.solver_vars.size(); ++i) {
    copy.insert(problem.solver_vars[i],
                Series::copy_of(x.subspan(i * problem.periods, problem.periods)));
  }
  if (auto computed = problem.engine.compute(targets, copy); !computed) {
    return std::unexpected(computed.error());
  }
  return copy;
}

inline std::expected<double, std::string> reference_single_constraint_value(
    const TuvexProblem& problem, std::size_t row, std::span<const double> x) {
  const std::size_t r = row / problem.periods;
  const std::size_t t = row - r * problem.periods;
  const NodeIndex node = problem.residual_nodes[r];
  const NodeIndex targets[] = {node};
  auto ledger = reference_evaluate(problem, x, targets);
  if (!ledger) return std::unexpected(ledger.error().display_text());
  if (const NodeResult* entry = ledger->find(node)) {
    if (const Series* series = as_series(*entry)) return residual_value_in_period(*series, t);
  }
  return std::unexpected("Failed to compute residual for node " + std::to_string(node));
}

// The magnitude of the amounts in each row at x: the larger side of the
// residual's Subtract in the row's period (non-finite sides count as 0).
inline std::vector<double> reference_row_magnitudes(const TuvexProblem& problem,
                                                    std::span<const double> x) {
  std::vector<double> magnitudes(problem.residual_nodes.size() * problem.periods, 0.0);
  auto ledger = reference_evaluate(problem, x, problem.residual_nodes);
  if (!ledger) return magnitudes;
  auto side = [&](NodeIndex node, std::size_t t) {
    const NodeResult* entry = ledger->find(node);
    const Series* series = entry ? as_series(*entry) : nullptr;
    const double value = series ? std::abs(residual_value_in_period(*series, t)) : 0.0;
    return std::isfinite(value) ? value : 0.0;
  };
  for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
    const NodeIndex residual = problem.residual_nodes[r];
    const NodeResult* entry = ledger->find(residual);
    const Series* own = entry ? as_series(*entry) : nullptr;
    if (!own) continue;
    const auto& parents = std::get<Formula>(*problem.graph.node(residual)).parents;
    for (std::size_t t = 0; t < problem.periods; ++t) {
      const std::size_t u = own->empty() ? 0 : std::min<std::size_t>(t, own->size() - 1);
      magnitudes[r * problem.periods + t] = std::max(side(parents[0], u), side(parents[1], u));
    }
  }
  return magnitudes;
}

// The magnitude each column is perturbed by: the largest row magnitude among
// the rows `declared(row, col)` says the column enters, and at least 1.
template <class Declared>
std::vector<double> reference_column_magnitudes(const TuvexProblem& problem,
                                                std::span<const double> x, Declared&& declared) {
  const std::vector<double> rows = reference_row_magnitudes(problem, x);
  std::vector<double> columns(x.size(), 1.0);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    for (std::size_t col = 0; col < x.size(); ++col) {
      if (declared(row, col)) columns[col] = std::max(columns[col], rows[row]);
    }
  }
  return columns;
}

// The definition, entry by entry, with each column's step: x0 ± 1e-8 over
// 2e-8 where max(|x0|, magnitude) ≤ 1, else x0 ± h with h = 1e-8 · that
// maximum, over the distance between the two points.
inline std::expected<void, std::string> reference_jacobian_values(
    const TuvexProblem& problem, std::span<const double> x, std::span<double> values,
    std::span<const double> column_magnitude = {}) {
  const std::size_t n = problem.solver_vars.size() * problem.periods;
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  if (n == 0 || m == 0) return {};
  std::vector<double> w(x.begin(), x.end());
  std::size_t k = 0;
  for (std::size_t row = 0; row < m; ++row) {
    for (std::size_t col = 0; col < n; ++col, ++k) {
      const double x0 = w[col];
      const double magnitude = column_magnitude.empty() ? 1.0 : column_magnitude[col];
      const double scale = std::max(std::abs(x0), magnitude);
      double high = x0 + 1e-8, low = x0 + (-1e-8), divisor = 2e-8;
      if (scale > 1.0) {
        high = x0 + 1e-8 * scale;
        low = x0 + (-(1e-8 * scale));
        divisor = high - low;
      }
      w[col] = high;
      const auto g_high = reference_single_constraint_value(problem, row, w);
      if (!g_high) return std::unexpected(g_high.error());
      w[col] = low;
      const auto g_low = reference_single_constraint_value(problem, row, w);
      if (!g_low) return std::unexpected(g_low.error());
      w[col] = x0;
      values[k] = (*g_high - *g_low) / divisor;
    }
  }
  return {};
}

// ---- Generated models: several variables feeding chains of formulas with
// lags 0 to 3, constants shorter than T (one empty, one holding NaN),
// residuals that read only some of the variables, one that reads a variable
// only through a default parent; the last residual is NaN in period 0.
inline Model generated_model(std::uint32_t seed, std::size_t variable_count,
                             std::size_t residual_count, std::size_t periods,
                             std::size_t formulas_per_residual = 4, bool nonsmooth = false) {
  std::mt19937 random(seed);
  auto pick = [&](const std::vector<NodeIndex>& ids) {
    return ids[std::uniform_int_distribution<std::size_t>(0, ids.size() - 1)(random)];
  };
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };

  Model model;
  ComputationGraph& g = model.graph;
  std::vector<double> full(periods);
  for (double& v : full) v = uniform(1.0, 5.0);
  std::vector<NodeIndex> constants{
      constant(g, full, "full"),
      constant(g, {uniform(1.0, 5.0), uniform(1.0, 5.0)}, "short"),
      constant(g, {2.5}, "single"),
      constant(g, {}, "empty"),
      constant(g, {std::nan(""), 1.0}, "nan"),
  };
  std::vector<NodeIndex> divisors{constants[0], constants[1], constants[2]};
  std::vector<NodeIndex> variables;
  for (std::size_t i = 0; i < variable_count; ++i) variables.push_back(variable(g));

  for (std::size_t r = 0; r < residual_count; ++r) {
    // Each residual draws on a random subset of the variables (at least one).
    std::vector<NodeIndex> pool = constants;
    pool.push_back(pick(variables));
    for (NodeIndex v : variables) {
      if (random() % 3 == 0) pool.push_back(v);
    }
    NodeIndex last = pool.back();
    for (std::size_t f = 0; f < formulas_per_residual; ++f) {
      const NodeIndex a = pick(pool);
      // The non-smooth operations and NextValue join in when asked for.
      switch (random() % (nonsmooth ? 9 : 5)) {
        case 5: last = formula(g, OperationKind::Maximum, a, last); break;
        case 6:
          last = *g.add_formula({pick(pool), last, a}, Operation{OperationKind::Select},
                                NodeMetadata{"s", {}, {}});
          break;
        case 7: last = next(g, last, static_cast<std::uint32_t>(random() % 3), pick(pool)); break;
        case 8:
          last = *g.add_formula({last}, Operation{OperationKind::Abs}, NodeMetadata{"abs", {}, {}});
          break;
        case 0: last = formula(g, OperationKind::Add, a, last); break;
        case 1: last = formula(g, OperationKind::Subtract, last, a); break;
        case 2: last = formula(g, OperationKind::Multiply, a, last); break;
        case 3: last = formula(g, OperationKind::Divide, last, pick(divisors)); break;
        default:
          last = previous(g, last, static_cast<std::uint32_t>(random() % 4), pick(constants));
      }
      pool.push_back(last);
    }
    std::string name = "r";  // (built in two steps: GCC 12 warns falsely on "r" + string)
    name += std::to_string(r);
    model.must_equal(last, pick(constants), std::move(name));
  }
  // A residual that reads a variable only through a default parent.
  const NodeIndex scaled = formula(g, OperationKind::Multiply, variables.back(), constants[1]);
  model.must_equal(previous(g, constants[0], 2, scaled), constants[2], "default_only");
  // One more residual that is NaN in its first period.
  model.must_equal(formula(g, OperationKind::Multiply, variables.front(), constants[4]),
                   constants[0], "nan");
  return model;
}

inline std::vector<double> random_point(std::uint32_t seed, std::size_t n) {
  std::mt19937 random(seed);
  std::vector<double> x(n);
  for (double& v : x) v = std::uniform_real_distribution<double>(-3.0, 3.0)(random);
  return x;
}

}  // namespace tuvex::solver_test
