// Blocks per period, from the whole structure or from the repeated pattern.
#include "solver/period_schedule.hpp"

#include <algorithm>

namespace tuvex {

std::expected<PeriodSchedule, std::string> schedule_of_structure(const JacobianStructure& structure,
                                                                 const Matching& matching,
                                                                 const BlockOrder& order,
                                                                 std::uint64_t periods) {
  const std::size_t block_count = order.block_count();
  // Blocks bucketed by period, each period's in block order: a block reads
  // only its own and earlier periods, so this keeps it after what it reads.
  std::vector<std::uint64_t> period_of_block(block_count);
  std::vector<std::size_t> first_of_period(periods + 1, 0);
  std::vector<std::int32_t> block_of_row(structure.row_count, -1);
  std::size_t largest = 0;
  for (std::size_t b = 0; b < block_count; ++b) {
    const std::size_t first = order.start[b], last = order.start[b + 1];
    const std::uint64_t period = static_cast<std::uint64_t>(order.rows[first]) % periods;
    for (std::size_t k = first; k < last; ++k) {
      const auto row = static_cast<std::uint64_t>(order.rows[k]);
      const auto column =
          static_cast<std::uint64_t>(matching.column_of_row[static_cast<std::size_t>(row)]);
      if (row % periods != period || column % periods != period) {
        return std::unexpected(std::string("a block spans periods"));
      }
      block_of_row[static_cast<std::size_t>(row)] = static_cast<std::int32_t>(b);
    }
    largest = std::max(largest, last - first);
    period_of_block[b] = period;
    ++first_of_period[period + 1];
  }
  for (std::uint64_t t = 0; t < periods; ++t) first_of_period[t + 1] += first_of_period[t];
  std::vector<std::size_t> by_period(block_count);
  {
    std::vector<std::size_t> next(first_of_period.begin(), first_of_period.end() - 1);
    for (std::size_t b = 0; b < block_count; ++b) by_period[next[period_of_block[b]]++] = b;
  }
  // Position of a block within its period.
  std::vector<std::int32_t> position(block_count, -1);
  PeriodSchedule schedule;
  schedule.block_count = block_count;
  schedule.largest_block = largest;
  schedule.shape_of_period.resize(periods);
  PeriodShape shape;
  for (std::uint64_t t = 0; t < periods; ++t) {
    shape.residuals.clear(), shape.variables.clear(), shape.level.clear();
    shape.start.assign(1, 0);
    shape.deepest = 0;
    for (std::size_t p = first_of_period[t]; p < first_of_period[t + 1]; ++p) {
      const std::size_t b = by_period[p];
      position[b] = static_cast<std::int32_t>(p - first_of_period[t]);
      std::int32_t own = 0;
      for (std::size_t k = order.start[b]; k < order.start[b + 1]; ++k) {
        const auto row = static_cast<std::size_t>(order.rows[k]);
        const auto column = static_cast<std::size_t>(matching.column_of_row[row]);
        shape.residuals.push_back(static_cast<std::uint32_t>(row / periods));
        shape.variables.push_back(static_cast<std::uint32_t>(column / periods));
        for (std::size_t e = structure.row_start[row]; e < structure.row_start[row + 1]; ++e) {
          const std::int32_t read = block_of_row[static_cast<std::size_t>(
              matching.row_of_column[static_cast<std::size_t>(structure.column_of_entry[e])])];
          if (read < 0 || static_cast<std::size_t>(read) == b ||
              period_of_block[static_cast<std::size_t>(read)] != t) {
            continue;
          }
          own = std::max(
              own,
              shape.level[static_cast<std::size_t>(position[static_cast<std::size_t>(read)])] + 1);
        }
      }
      shape.start.push_back(shape.residuals.size());
      shape.level.push_back(own);
      shape.deepest = std::max(shape.deepest, own);
    }
    if (schedule.shapes.empty() || !(schedule.shapes.back() == shape)) {
      schedule.shapes.push_back(shape);
    }
    schedule.shape_of_period[t] = static_cast<std::uint32_t>(schedule.shapes.size() - 1);
  }
  return schedule;
}

std::expected<PeriodSchedule, std::string> schedule_of_patterns(
    std::span<const SamePeriodPattern> patterns, std::uint64_t periods) {
  PeriodSchedule schedule;
  schedule.shape_of_period.resize(periods);
  for (const SamePeriodPattern& pattern : patterns) {
    const Matching matching = maximum_matching(pattern.structure, 1);
    if (!matching.perfect()) return std::unexpected(std::string("structurally singular"));
    const BlockOrder order = block_order(pattern.structure, matching);
    auto one = schedule_of_structure(pattern.structure, matching, order, 1);
    if (!one) return std::unexpected(std::move(one.error()));
    const std::uint64_t span = pattern.last - pattern.first + 1;
    schedule.block_count += one->block_count * span;
    schedule.largest_block = std::max(schedule.largest_block, one->largest_block);
    if (schedule.shapes.empty() || !(schedule.shapes.back() == one->shapes[0])) {
      schedule.shapes.push_back(std::move(one->shapes[0]));
    }
    std::fill(schedule.shape_of_period.begin() + static_cast<std::ptrdiff_t>(pattern.first),
              schedule.shape_of_period.begin() + static_cast<std::ptrdiff_t>(pattern.last + 1),
              static_cast<std::uint32_t>(schedule.shapes.size() - 1));
  }
  return schedule;
}

}  // namespace tuvex
