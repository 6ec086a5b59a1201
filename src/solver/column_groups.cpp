// Grouping the Jacobian's columns so that no two in a group share a row.
#include "solver/column_groups.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <unordered_map>

namespace tuvex {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

std::span<const std::int32_t> row_columns(const JacobianStructure& structure, std::size_t row) {
  return {structure.column_of_entry.data() + structure.row_start[row],
          structure.row_start[row + 1] - structure.row_start[row]};
}

// Rows with the same columns constrain the grouping alike; every residual of
// a model usually reads the same columns in a given period. Returns, per
// row, the first row with its columns.
std::vector<std::size_t> first_row_alike(const JacobianStructure& structure) {
  std::vector<std::size_t> first(structure.row_count);
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> rows_by_hash;
  for (std::size_t row = 0; row < structure.row_count; ++row) {
    const auto columns = row_columns(structure, row);
    std::uint64_t hash = 1469598103934665603ull;
    for (const std::int32_t column : columns) {
      hash = (hash ^ static_cast<std::uint32_t>(column)) * 1099511628211ull;
    }
    std::vector<std::size_t>& candidates = rows_by_hash[hash];
    first[row] = row;
    for (const std::size_t other : candidates) {
      const auto other_columns = row_columns(structure, other);
      if (std::equal(columns.begin(), columns.end(), other_columns.begin(), other_columns.end())) {
        first[row] = other;
        break;
      }
    }
    if (first[row] == row) candidates.push_back(row);
  }
  return first;
}

}  // namespace

ColumnGroups group_columns(const JacobianStructure& structure) {
  const std::size_t n = structure.column_count;
  const std::vector<std::size_t> alike = first_row_alike(structure);
  std::vector<std::size_t> group_of(n, kNone);
  // blocked_for[g] == j: group g holds a column that shares a row with j.
  std::vector<std::size_t> blocked_for;
  std::vector<std::size_t> group_sizes;
  std::vector<std::size_t> row_seen_for(structure.row_count, kNone);
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t slot = structure.column_start[j]; slot < structure.column_start[j + 1];
         ++slot) {
      const std::size_t row = alike[static_cast<std::size_t>(
          structure.row_of_entry[structure.entries_by_column[slot]])];
      if (row_seen_for[row] == j) continue;
      row_seen_for[row] = j;
      // Columns ascend within a row; only those already grouped matter.
      for (const std::int32_t column : row_columns(structure, row)) {
        const auto other = static_cast<std::size_t>(column);
        if (other >= j) break;
        blocked_for[group_of[other]] = j;
      }
    }
    std::size_t group = 0;
    while (group < blocked_for.size() && blocked_for[group] == j) ++group;
    if (group == blocked_for.size()) {
      blocked_for.push_back(kNone);
      group_sizes.push_back(0);
    }
    group_of[j] = group;
    ++group_sizes[group];
  }

  ColumnGroups groups;
  groups.group_start.assign(group_sizes.size() + 1, 0);
  for (std::size_t g = 0; g < group_sizes.size(); ++g) {
    groups.group_start[g + 1] = groups.group_start[g] + group_sizes[g];
  }
  groups.columns.resize(n);
  std::vector<std::size_t> next(groups.group_start.begin(), groups.group_start.end() - 1);
  for (std::size_t j = 0; j < n; ++j) {
    groups.columns[next[group_of[j]]++] = static_cast<std::int32_t>(j);
  }
  return groups;
}

}  // namespace tuvex
