// The amounts of each residual's two sides, for step sizes and row scaling.
#include "solver/magnitudes.hpp"

#include <algorithm>
#include <cmath>

#include "solver/block_constants.hpp"
#include "solver/jacobian.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

namespace {

// A row is taken to work in at least this share of its residual's largest
// amounts: at the all-zero start a roll-forward's later rows show only the
// period's flows, which may be nothing at all, and behind a min() or max()
// (a repayment capped at the balance) they show nothing until the solve
// reaches them. Every row of a residual measures the same quantity, so they
// all take its largest amount: a smaller share makes the later rows weigh
// thousands of times more than the first in Ipopt's infeasibility, and its
// line search then backtracks on each step that moves them, until it gives
// up as infeasible.
constexpr double kRowShareOfLargest = 1.0;

double magnitude_in_period(const NodeResult* entry, std::uint64_t t) {
  const Series* series = entry ? as_series(*entry) : nullptr;
  if (!series) return 0.0;
  const double value = std::abs(residual_value_in_period(*series, t));
  return std::isfinite(value) ? value : 0.0;
}

}  // namespace

std::vector<double> row_magnitudes(const TuvexProblem& problem, const Ledger& computed) {
  const std::uint64_t periods = problem.periods;
  std::vector<double> magnitudes(problem.residual_nodes.size() * periods, 0.0);
  for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
    const NodeIndex residual = problem.residual_nodes[r];
    const NodeResult* own = computed.find(residual);
    const Series* own_series = own ? as_series(*own) : nullptr;
    if (!own_series) continue;
    const Node* node = problem.graph.node(residual);
    const Formula* formula = node ? as_formula(*node) : nullptr;
    const bool has_sides =
        formula && formula->op.kind == OperationKind::Subtract && formula->parents.size() == 2;
    for (std::uint64_t t = 0; t < periods; ++t) {
      // The residual's period that the row reads, then each side's value there.
      const std::uint64_t u =
          own_series->empty() ? 0 : std::min<std::uint64_t>(t, own_series->size() - 1);
      double magnitude = 0.0;
      if (has_sides) {
        magnitude = std::max(magnitude_in_period(computed.find(formula->parents[0]), u),
                             magnitude_in_period(computed.find(formula->parents[1]), u));
      } else {
        magnitude = magnitude_in_period(own, t);
      }
      magnitudes[r * periods + t] = magnitude;
    }
  }
  return magnitudes;
}

namespace {

// Residual r's row magnitudes from a period ledger into `row` (T values).
void row_magnitudes_of(const TuvexProblem& problem, const PeriodLedger& computed, std::size_t r,
                       double* row) {
  const std::uint64_t periods = problem.periods;
  // A failed or missing node shows no amount.
  const auto series_of = [&](NodeIndex id) {
    if (computed.owns(id) && computed.fails_everywhere(id)) return std::span<const double>{};
    return computed.series_of(id);
  };
  const auto magnitude_in = [](std::span<const double> series, std::uint64_t t) {
    if (series.empty()) return 0.0;
    const double value = std::abs(value_in_period(series, t));
    return std::isfinite(value) ? value : 0.0;
  };
  const NodeIndex residual = problem.residual_nodes[r];
  const std::span<const double> own = series_of(residual);
  if (!computed.owns(residual) || computed.fails_everywhere(residual)) {
    std::fill(row, row + periods, 0.0);
    return;
  }
  const Node* node = problem.graph.node(residual);
  const Formula* formula = node ? as_formula(*node) : nullptr;
  const bool has_sides =
      formula && formula->op.kind == OperationKind::Subtract && formula->parents.size() == 2;
  if (!has_sides) {
    for (std::uint64_t t = 0; t < periods; ++t) row[t] = magnitude_in(own, t);
    return;
  }
  const std::span<const double> lhs = series_of(formula->parents[0]);
  const std::span<const double> rhs = series_of(formula->parents[1]);
  if (own.size() >= periods && lhs.size() >= periods && rhs.size() >= periods) {
    // Every series spans the periods (nearly every row): the same values by
    // plain reads, in a loop the compiler vectorises.
    const auto magnitude = [](double v) {
      const double a = std::abs(v);
      return std::isfinite(a) ? a : 0.0;
    };
    for (std::uint64_t t = 0; t < periods; ++t) {
      row[t] = std::max(magnitude(lhs[t]), magnitude(rhs[t]));
    }
    return;
  }
  for (std::uint64_t t = 0; t < periods; ++t) {
    // The residual's period that the row reads, then each side's value there.
    const std::uint64_t u = own.empty() ? 0 : std::min<std::uint64_t>(t, own.size() - 1);
    row[t] = std::max(magnitude_in(lhs, u), magnitude_in(rhs, u));
  }
}

// One residual's factors from its row magnitudes: 1/M with M the larger of
// the row's own magnitude and the residual's share of its largest.
// `write(t, factor)` receives each. The reciprocal is taken once per
// distinct M (every row of a residual shares its largest amount).
template <class Write>
void factors_of_row(std::span<const double> rows, Write&& write) {
  if (rows.empty()) return;
  const double largest = *std::max_element(rows.begin(), rows.end());
  double last_magnitude = -1.0, last_factor = 1.0;
  for (std::size_t t = 0; t < rows.size(); ++t) {
    const double magnitude = std::max(rows[t], kRowShareOfLargest * largest);
    if (magnitude != last_magnitude) {
      // Capped so that Ipopt's scaled Jacobian stays far from overflow.
      last_factor = magnitude > 0.0 ? std::min(1.0 / magnitude, kLargestRowScaling) : 1.0;
      last_magnitude = magnitude;
    }
    write(t, last_factor);
  }
}

}  // namespace

std::vector<double> row_magnitudes(const TuvexProblem& problem, const PeriodLedger& computed) {
  const std::uint64_t periods = problem.periods;
  std::vector<double> magnitudes(problem.residual_nodes.size() * periods, 0.0);
  for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
    row_magnitudes_of(problem, computed, r, magnitudes.data() + r * periods);
  }
  return magnitudes;
}

std::vector<double> row_scaling_by_period(const TuvexProblem& problem,
                                          const PeriodLedger& computed) {
  const std::uint64_t periods = problem.periods;
  const std::size_t residual_count = problem.residual_nodes.size();
  std::vector<double> factors(residual_count * periods);
  // A few residuals at a time, their factors gathered by row and then laid
  // out period by period: written one residual at a time, every factor would
  // land on a line (and, for a large model, a page) of its own.
  constexpr std::size_t kTile = 16;
  std::vector<double> row(periods), tile(kTile * periods);
  for (std::size_t first = 0; first < residual_count; first += kTile) {
    const std::size_t count = std::min(kTile, residual_count - first);
    for (std::size_t j = 0; j < count; ++j) {
      row_magnitudes_of(problem, computed, first + j, row.data());
      double* by_period = tile.data() + j * periods;
      factors_of_row(row, [by_period](std::size_t t, double factor) { by_period[t] = factor; });
    }
    for (std::uint64_t t = 0; t < periods; ++t) {
      double* out = factors.data() + t * residual_count + first;
      for (std::size_t j = 0; j < count; ++j) out[j] = tile[j * periods + t];
    }
  }
  return factors;
}

std::vector<double> column_magnitudes(const JacobianStructure& structure,
                                      std::span<const double> row_magnitude) {
  std::vector<double> magnitudes(structure.column_count, 1.0);
  for (std::size_t k = 0; k < structure.entry_count(); ++k) {
    double& column = magnitudes[static_cast<std::size_t>(structure.column_of_entry[k])];
    column = std::max(column, row_magnitude[static_cast<std::size_t>(structure.row_of_entry[k])]);
  }
  return magnitudes;
}

PerturbedColumn perturbed_column(double x0, double magnitude) {
  const double scale = std::max(std::abs(x0), magnitude);
  if (!(scale > 1.0) || !std::isfinite(scale)) {
    return PerturbedColumn{x0 + kJacobianStep, x0 + (-kJacobianStep), 2e-8};
  }
  const double step = kJacobianStep * scale;
  const double high = x0 + step;
  const double low = x0 + (-step);
  return PerturbedColumn{high, low, high - low};
}

std::vector<double> row_scaling(const TuvexProblem& problem,
                                std::span<const double> row_magnitude) {
  const std::uint64_t periods = problem.periods;
  std::vector<double> factors(row_magnitude.size(), 1.0);
  for (std::size_t r = 0; r < problem.residual_nodes.size(); ++r) {
    double* row = factors.data() + r * periods;
    factors_of_row(row_magnitude.subspan(r * periods, periods),
                   [row](std::size_t t, double factor) { row[t] = factor; });
  }
  return factors;
}

}  // namespace tuvex
