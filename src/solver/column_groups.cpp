#include "solver/column_groups.hpp"

#include <limits>

namespace tuvex {

ColumnGroups group_columns(const JacobianStructure& structure) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  const std::size_t n = structure.column_count;
  std::vector<std::size_t> group_of(n, kNone);
  // blocked_for[g] == j: group g holds a column that shares a row with j.
  std::vector<std::size_t> blocked_for;
  std::vector<std::size_t> group_sizes;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t slot = structure.column_start[j]; slot < structure.column_start[j + 1]; ++slot) {
      const std::size_t row = static_cast<std::size_t>(structure.row_of_entry[structure.entries_by_column[slot]]);
      // Columns ascend within a row; only those already grouped matter.
      for (std::size_t k = structure.row_start[row]; k < structure.row_start[row + 1]; ++k) {
        const auto other = static_cast<std::size_t>(structure.column_of_entry[k]);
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
