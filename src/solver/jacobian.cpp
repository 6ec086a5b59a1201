// The constraint Jacobian's values by grouped central differences, and its layout.
#include "solver/jacobian.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "solver/column_groups.hpp"
#include "solver/jacobian_structure.hpp"
#include "solver/magnitudes.hpp"
#include "solver/trial_point.hpp"

namespace tuvex {

namespace {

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

// One column at a time, each perturbed point evaluated for the residuals
// with an entry in that column: no column's step can disturb another's, so
// the first failing entry is found in entry order, at the cost of two
// evaluations per column. Used only after a grouped evaluation failed.
class ColumnByColumn {
 public:
  ColumnByColumn(TuvexProblem& problem, const JacobianStructure& structure,
                 std::span<const double> x, std::span<const PerturbedColumn> steps)
      : problem_(problem),
        structure_(structure),
        x_(x),
        steps_(steps),
        periods_(problem.periods),
        residual_count_(problem.residual_nodes.size()),
        series_(variable_series_at_point(problem, x)),
        plus_(residual_count_),
        minus_(residual_count_) {}

  // The message of the first failing entry in entry order. Every failure of
  // a residual carries the same message and residual r's rows all come
  // before residual r + 1's, so the lowest failing residual decides, and its
  // cheapest failure to find is the one at the unperturbed point, which
  // counts wherever it has an undeclared (unread) column.
  std::optional<std::string> first_failure() {
    for (std::uint32_t r = 0; r < residual_count_; ++r) {
      const std::vector<std::int32_t> columns = columns_read_by(r);
      Ledger& layer = load_trial_series(problem_, series_);
      ResidualOutcome here = residual_at_loaded_point(problem_, layer, r);
      if (!here && columns.size() < structure_.column_count) return here.error();
      for (const std::int32_t column : columns) {
        readers_.assign(1, r);
        for (const double value : {steps_[column].high, steps_[column].low}) {
          if (problem_.stop_requested()) return std::nullopt;
          evaluate_side(static_cast<std::size_t>(column), value, plus_);
          if (!plus_[r]) return plus_[r].error();
        }
      }
    }
    return std::nullopt;
  }

  // Every declared value; only meaningful when first_failure() found none.
  void write_all(std::span<double> values) {
    for (std::size_t column = 0; column < structure_.column_count; ++column) {
      if (problem_.stop_requested()) return;
      write_column(column, values);
    }
  }

 private:
  void write_column(std::size_t column, std::span<double> values) {
    readers_.clear();
    for (std::size_t slot = structure_.column_start[column];
         slot < structure_.column_start[column + 1]; ++slot) {
      const auto r = static_cast<std::uint32_t>(
          static_cast<std::size_t>(structure_.row_of_entry[structure_.entries_by_column[slot]]) /
          periods_);
      if (readers_.empty() || readers_.back() != r) readers_.push_back(r);
    }
    if (readers_.empty()) return;
    evaluate_side(column, steps_[column].high, plus_);
    evaluate_side(column, steps_[column].low, minus_);
    for (std::size_t slot = structure_.column_start[column];
         slot < structure_.column_start[column + 1]; ++slot) {
      const std::size_t k = structure_.entries_by_column[slot];
      const auto row = static_cast<std::size_t>(structure_.row_of_entry[k]);
      const std::size_t r = row / periods_, t = row % periods_;
      if (!plus_[r] || !minus_[r]) continue;
      const double difference =
          residual_value_in_period(*plus_[r], t) - residual_value_in_period(*minus_[r], t);
      values[k] = difference / steps_[column].divisor;
    }
  }

  // Evaluates the current readers at the point with x[column] = `value`.
  void evaluate_side(std::size_t column, double value, std::vector<ResidualOutcome>& side) {
    const std::size_t variable = column / periods_;
    const std::size_t period = column % periods_;
    const Series unperturbed = series_[variable];
    series_[variable] = Series::build(periods_, [&](double* out) {
      for (std::size_t t = 0; t < periods_; ++t) out[t] = unperturbed[t];
      out[period] = value;
    });
    Ledger& layer = load_trial_series(problem_, series_);
    series_[variable] = unperturbed;  // restored exactly: the same stored values
    for (const std::uint32_t r : readers_) side[r] = residual_at_loaded_point(problem_, layer, r);
  }

  // The distinct columns of residual r's rows, ascending.
  std::vector<std::int32_t> columns_read_by(std::uint32_t r) const {
    std::vector<std::int32_t> columns(
        structure_.column_of_entry.begin() +
            static_cast<std::ptrdiff_t>(structure_.row_start[r * periods_]),
        structure_.column_of_entry.begin() +
            static_cast<std::ptrdiff_t>(structure_.row_start[(r + 1) * periods_]));
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
  }

  TuvexProblem& problem_;
  const JacobianStructure& structure_;
  std::span<const double> x_;
  std::span<const PerturbedColumn> steps_;  // by column
  std::size_t periods_;
  std::size_t residual_count_;
  std::vector<Series> series_;          // every variable at the unperturbed point
  std::vector<std::uint32_t> readers_;  // residuals evaluated at the current point, ascending
  std::vector<ResidualOutcome> plus_;   // by residual; meaningful for the readers
  std::vector<ResidualOutcome> minus_;
};

// A group of columns at a time (solver/column_groups.hpp): one point per
// side perturbs every column of the group, and every residual is evaluated
// there once. Each declared entry reads the one column of the group its row
// reads, so the values are those of ColumnByColumn at the cost of two
// evaluations per group. Any failing evaluation gives up: which entry fails
// first is the one-column-at-a-time definition's question. (A group's point
// differs from a one-column point in periods that no row of a residual
// reads; a division by zero in such a period alone would fail only one of
// the two, which no model of sound amounts meets.)
class GroupedDifferences {
 public:
  GroupedDifferences(TuvexProblem& problem, const JacobianLayout& layout, std::span<const double> x,
                     std::span<const Series> unperturbed, std::span<const PerturbedColumn> steps)
      : problem_(problem),
        layout_(layout),
        x_(x),
        steps_(steps),
        periods_(problem.periods),
        unperturbed_(unperturbed),
        perturbed_(unperturbed.begin(), unperturbed.end()),
        plus_(problem.residual_nodes.size()),
        minus_(problem.residual_nodes.size()) {}

  // False when an evaluation failed or an interrupt stopped the work;
  // `values` is then incomplete.
  bool write(std::span<double> values) {
    const ColumnGroups& groups = layout_.groups;
    for (std::size_t g = 0; g < groups.group_count(); ++g) {
      const std::span<const std::int32_t> columns(
          groups.columns.data() + groups.group_start[g],
          groups.group_start[g + 1] - groups.group_start[g]);
      if (problem_.stop_requested()) return false;
      if (!evaluate_side(columns, &PerturbedColumn::high, plus_)) return false;
      if (!evaluate_side(columns, &PerturbedColumn::low, minus_)) return false;
      fill(columns, values);
    }
    return true;
  }

 private:
  // Evaluates every residual at x with the group's columns at their
  // perturbed `side` value.
  bool evaluate_side(std::span<const std::int32_t> columns, double PerturbedColumn::*side,
                     std::vector<std::optional<Series>>& outcome) {
    touched_.clear();
    for (const std::int32_t column : columns) {
      const std::size_t variable = static_cast<std::size_t>(column) / periods_;
      if (touched_.empty() || touched_.back() != variable) touched_.push_back(variable);
    }
    std::size_t next = 0;
    for (const std::size_t variable : touched_) {
      const std::size_t first = variable * periods_;
      perturbed_[variable] = Series::build(periods_, [&](double* out) {
        for (std::size_t t = 0; t < periods_; ++t) out[t] = x_[first + t];
        for (; next < columns.size() && static_cast<std::size_t>(columns[next]) < first + periods_;
             ++next) {
          const auto column = static_cast<std::size_t>(columns[next]);
          out[column - first] = steps_[column].*side;
        }
      });
    }
    const bool evaluated = evaluate_at(perturbed_, outcome);
    for (const std::size_t variable : touched_) perturbed_[variable] = unperturbed_[variable];
    return evaluated;
  }

  bool evaluate_at(std::span<const Series> series, std::vector<std::optional<Series>>& outcome) {
    Ledger& layer = load_trial_series(problem_, series);
    if (!problem_.engine.compute(problem_.residual_nodes, layer)) return false;
    for (std::size_t r = 0; r < problem_.residual_nodes.size(); ++r) {
      const NodeResult* entry = layer.find(problem_.residual_nodes[r]);
      const Series* value = entry ? as_series(*entry) : nullptr;
      if (!value) return false;
      outcome[r] = *value;
    }
    return true;
  }

  void fill(std::span<const std::int32_t> columns, std::span<double> values) const {
    const JacobianStructure& structure = layout_.structure;
    for (const std::int32_t column : columns) {
      const double divisor = steps_[column].divisor;
      for (std::size_t slot = structure.column_start[column];
           slot < structure.column_start[column + 1]; ++slot) {
        const std::size_t k = structure.entries_by_column[slot];
        const auto row = static_cast<std::size_t>(structure.row_of_entry[k]);
        const std::size_t r = row / periods_, t = row % periods_;
        const double difference =
            residual_value_in_period(*plus_[r], t) - residual_value_in_period(*minus_[r], t);
        values[k] = difference / divisor;
      }
    }
  }

  TuvexProblem& problem_;
  const JacobianLayout& layout_;
  std::span<const double> x_;
  std::span<const PerturbedColumn> steps_;  // by column
  std::size_t periods_;
  std::span<const Series> unperturbed_;      // every variable at x
  std::vector<Series> perturbed_;            // the same, with the current group's variables moved
  std::vector<std::size_t> touched_;         // variables of the current group, ascending
  std::vector<std::optional<Series>> plus_;  // by residual
  std::vector<std::optional<Series>> minus_;
};

// Evaluates every residual at x; true when each has a series. The layer
// keeps what was computed until the next evaluation.
bool evaluate_residuals(TuvexProblem& problem, std::span<const Series> series,
                        const Ledger*& layer) {
  Ledger& loaded = load_trial_series(problem, series);
  layer = &loaded;
  if (!problem.engine.compute(problem.residual_nodes, loaded)) return false;
  return std::all_of(problem.residual_nodes.begin(), problem.residual_nodes.end(),
                     [&](NodeIndex node) {
                       const NodeResult* entry = loaded.find(node);
                       return entry && as_series(*entry);
                     });
}

}  // namespace

std::expected<const JacobianLayout*, std::string> jacobian_layout(TuvexProblem& problem) {
  if (!problem.jacobian) {
    auto structure = compute_jacobian_structure(problem);
    if (!structure) return std::unexpected(std::move(structure.error()));
    ColumnGroups groups = group_columns(*structure);
    problem.jacobian = JacobianLayout{std::move(*structure), std::move(groups)};
  }
  return &*problem.jacobian;
}

void write_jacobian_structure(const JacobianStructure& structure, std::int32_t* rows,
                              std::int32_t* columns) {
  for (std::size_t k = 0; k < structure.entry_count(); ++k) {
    rows[k] = structure.row_of_entry[k];
    columns[k] = structure.column_of_entry[k];
  }
}

std::expected<void, std::string> write_jacobian_values(TuvexProblem& problem,
                                                       std::span<const double> x,
                                                       std::span<double> values) {
  const std::size_t n = problem.solver_vars.size() * problem.periods;
  const std::size_t m = problem.residual_nodes.size() * problem.periods;
  if (n == 0 || m == 0) return {};
  auto layout = jacobian_layout(problem);
  if (!layout) return std::unexpected(std::move(layout.error()));
  const JacobianStructure& structure = (*layout)->structure;

  // The point itself: the amounts in each row, hence each column's step.
  const std::vector<Series> unperturbed = variable_series_at_point(problem, x);
  const Ledger* layer = nullptr;
  const bool evaluated = evaluate_residuals(problem, unperturbed, layer);
  const std::vector<double> magnitudes =
      column_magnitudes(structure, row_magnitudes(problem, *layer));
  std::vector<PerturbedColumn> steps;
  steps.reserve(n);
  for (std::size_t j = 0; j < n; ++j) steps.push_back(perturbed_column(x[j], magnitudes[j]));

  if (evaluated && GroupedDifferences(problem, **layout, x, unperturbed, steps).write(values)) {
    return {};
  }
  if (problem.interrupted()) return std::unexpected(std::string());
  // A failure somewhere: find the one the entry order meets first. Should
  // none of the one-column points fail after all, their values stand: each
  // entry is then the quotient of its own column's two points.
  ColumnByColumn definition(problem, structure, x, steps);
  if (auto message = definition.first_failure()) return std::unexpected(std::move(*message));
  definition.write_all(values);
  if (problem.interrupted()) return std::unexpected(std::string());
  return {};
}

}  // namespace tuvex
