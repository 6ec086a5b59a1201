// The layout of the sparse constraint Jacobian: which entries are declared
// to Ipopt, and the groups of columns perturbed together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tuvex {

// Row-major (compressed rows, columns ascending within a row) and its
// transpose. Entry k is row row_of_entry[k], column column_of_entry[k]; the
// values handed to Ipopt use the same order.
struct JacobianStructure {
  std::size_t row_count = 0;                   // m = R·T
  std::size_t column_count = 0;                // n = V·T
  std::vector<std::size_t> row_start;          // m + 1 offsets into the entries
  std::vector<std::int32_t> column_of_entry;   // by entry
  std::vector<std::int32_t> row_of_entry;      // by entry
  std::vector<std::size_t> column_start;       // n + 1 offsets into entries_by_column
  std::vector<std::size_t> entries_by_column;  // entry numbers, column after column

  std::size_t entry_count() const { return column_of_entry.size(); }
};

// Columns no two of which share a declared row, so that one perturbed point
// serves them all: group g holds columns[group_start[g] .. group_start[g+1]).
struct ColumnGroups {
  std::vector<std::size_t> group_start;  // group count + 1 offsets
  std::vector<std::int32_t> columns;     // ascending within a group

  std::size_t group_count() const { return group_start.empty() ? 0 : group_start.size() - 1; }
};

struct JacobianLayout {
  JacobianStructure structure;
  ColumnGroups groups;
};

}  // namespace tuvex
