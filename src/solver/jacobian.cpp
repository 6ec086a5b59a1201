#include "solver/jacobian.hpp"

#include <optional>
#include <vector>

#include "solver/trial_point.hpp"
#include "solver/variable_reach.hpp"

namespace tuvex {

namespace {

// The divisor of every entry: the constant itself, not the difference of the
// two perturbed points.
constexpr double kJacobianDivisor = 2e-8;

// A residual at one point: its series, or the message its evaluation fails with.
using ResidualOutcome = std::expected<Series, std::string>;

// Computes residual r alone into the loaded layer, as a single-target
// evaluation would: the layer may already hold nodes computed for other
// residuals at this point, which are exactly what a separate run would give.
ResidualOutcome residual_at_loaded_point(TuvexProblem& problem, Ledger& layer, std::uint32_t r) {
  const NodeIndex node = problem.residual_nodes[r];
  const NodeIndex targets[] = {node};
  if (auto computed = problem.engine.compute(targets, layer); !computed) {
    return std::unexpected(computed.error().display_text());
  }
  if (const NodeResult* entry = layer.find(node)) {
    if (const Series* series = as_series(*entry)) return *series;
  }
  return std::unexpected("Failed to compute residual for node " + std::to_string(node));
}

// The first failure of one residual in entry order.
struct FirstFailure {
  std::size_t column;
  std::string message;
};

// The first column whose variable `read` (ascending positions) does not hold.
std::optional<std::size_t> first_unread_column(const std::vector<std::uint32_t>& read,
                                               std::size_t variable_count, std::size_t periods) {
  std::size_t i = 0;
  for (const std::uint32_t position : read) {
    if (position != i) break;
    ++i;
  }
  if (i >= variable_count) return std::nullopt;
  return i * periods;
}

// Working state of one Jacobian: the unperturbed variable series and
// residuals, the two perturbed sides of the current column, and the first
// failure met so far for each residual.
class ColumnByColumn {
 public:
  ColumnByColumn(TuvexProblem& problem, std::span<const double> x)
      : problem_(problem),
        x_(x),
        periods_(problem.periods),
        residual_count_(problem.residual_nodes.size()),
        column_count_(problem.solver_vars.size() * problem.periods),
        reach_(variable_reach(problem)),
        plus_(residual_count_),
        minus_(residual_count_),
        first_failure_(residual_count_) {
    for (std::size_t i = 0; i < problem.solver_vars.size(); ++i) {
      series_.push_back(variable_series_at(problem, x, i));
    }
  }

  // Residuals that do not read a column's variable see this point there.
  void evaluate_unperturbed() {
    Ledger& layer = load_trial_series(problem_, series_);
    unperturbed_.reserve(residual_count_);
    for (std::uint32_t r = 0; r < residual_count_; ++r) {
      unperturbed_.push_back(residual_at_loaded_point(problem_, layer, r));
      if (unperturbed_.back()) continue;
      const auto column = first_unread_column(reach_.variables_of_residual[r],
                                              problem_.solver_vars.size(), periods_);
      if (column) first_failure_[r] = FirstFailure{*column, unperturbed_.back().error()};
    }
  }

  void write_column(std::size_t column, std::span<double> values) {
    const std::size_t variable = column / periods_;
    const std::vector<std::uint32_t>& readers = reach_.readers_of_variable[variable];
    if (!readers.empty()) {
      // x0 + (−h) literally, as the definition writes it.
      evaluate_side(column, x_[column] + kJacobianStep, readers, plus_);
      evaluate_side(column, x_[column] + (-kJacobianStep), readers, minus_);
    }
    fill_column(column, readers, values);
  }

  // The message of the first failing entry in row-major order, if any: the
  // lowest failing residual's first row is the first failing row.
  const std::string* first_failure_message() const {
    for (const auto& failure : first_failure_) {
      if (failure) return &failure->message;
    }
    return nullptr;
  }

 private:
  // Evaluates every reader at the point with x[column] replaced by `value`.
  void evaluate_side(std::size_t column, double value, const std::vector<std::uint32_t>& readers,
                     std::vector<ResidualOutcome>& side) {
    const std::size_t variable = column / periods_;
    const std::size_t period = column % periods_;
    const Series unperturbed = series_[variable];
    series_[variable] = Series::build(periods_, [&](double* out) {
      for (std::size_t t = 0; t < periods_; ++t) out[t] = unperturbed[t];
      out[period] = value;
    });
    Ledger& layer = load_trial_series(problem_, series_);
    series_[variable] = unperturbed;  // restored exactly: the same stored values
    for (const std::uint32_t r : readers) {
      side[r] = residual_at_loaded_point(problem_, layer, r);
      // The + side is evaluated first, so on a tie its message stands.
      if (!side[r] && (!first_failure_[r] || first_failure_[r]->column > column)) {
        first_failure_[r] = FirstFailure{column, side[r].error()};
      }
    }
  }

  void fill_column(std::size_t column, const std::vector<std::uint32_t>& readers,
                   std::span<double> values) {
    auto next_reader = readers.begin();
    for (std::uint32_t r = 0; r < residual_count_; ++r) {
      const bool reads = next_reader != readers.end() && *next_reader == r;
      if (reads) ++next_reader;
      const ResidualOutcome& high = reads ? plus_[r] : unperturbed_[r];
      const ResidualOutcome& low = reads ? minus_[r] : unperturbed_[r];
      if (!high || !low) continue;
      for (std::size_t t = 0; t < periods_; ++t) {
        const double difference =
            residual_value_in_period(*high, t) - residual_value_in_period(*low, t);
        values[(r * periods_ + t) * column_count_ + column] = difference / kJacobianDivisor;
      }
    }
  }

  TuvexProblem& problem_;
  std::span<const double> x_;
  std::size_t periods_;
  std::size_t residual_count_;
  std::size_t column_count_;
  const VariableReach& reach_;
  std::vector<Series> series_;  // every variable at the unperturbed point
  std::vector<ResidualOutcome> unperturbed_;
  std::vector<ResidualOutcome> plus_;   // by residual; meaningful for the column's readers
  std::vector<ResidualOutcome> minus_;
  std::vector<std::optional<FirstFailure>> first_failure_;
};

}  // namespace

void write_jacobian_structure(std::size_t m, std::size_t n, std::int32_t* rows,
                              std::int32_t* columns) {
  std::size_t k = 0;
  for (std::size_t row = 0; row < m; ++row) {
    for (std::size_t column = 0; column < n; ++column, ++k) {
      rows[k] = static_cast<std::int32_t>(row);
      columns[k] = static_cast<std::int32_t>(column);
    }
  }
}

std::expected<void, std::string> write_jacobian_values(TuvexProblem& problem,
                                                       std::span<const double> x,
                                                       std::span<double> values) {
  const std::size_t n = problem.solver_vars.size() * problem.periods;
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  if (n == 0 || m == 0) return {};

  ColumnByColumn jacobian(problem, x);
  jacobian.evaluate_unperturbed();
  for (std::size_t column = 0; column < n; ++column) jacobian.write_column(column, values);
  if (const std::string* message = jacobian.first_failure_message()) {
    return std::unexpected(*message);
  }
  return {};
}

}  // namespace tuvex
