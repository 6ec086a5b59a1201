// The block triangular form of the declared Jacobian structure.
//
// A maximum matching pairs rows (residual periods) with columns (variable
// periods) that they read; when it is perfect, the strongly connected
// components of "row reads the column matched to that row" are the blocks
// of rows and columns that must be solved together, and listing them with
// every block after the blocks it reads turns one large system into a
// sequence of small ones. When the matching is not perfect, the rows and
// columns it leaves over name what no constraint determines and what is
// determined twice.
//
// The matching is Hopcroft–Karp (O(E·√V)) after a greedy pass that prefers
// a column of the row's own period; the components are Tarjan's. Both run
// on explicit stacks: a recursion of a million periods is a normal model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "solver/jacobian_layout.hpp"

namespace tuvex {

struct Matching {
  std::vector<std::int32_t> column_of_row;  // -1 where the row is unmatched
  std::vector<std::int32_t> row_of_column;  // -1 where the column is unmatched

  bool perfect() const;
};

// A maximum matching of `structure`'s rows to columns. `periods` (T) only
// guides the greedy start towards a column of the row's own period.
Matching maximum_matching(const JacobianStructure& structure, std::size_t periods);

// Blocks in solve order: block b holds rows rows[start[b] .. start[b+1]),
// each with its matched column. Needs a perfect matching.
struct BlockOrder {
  std::vector<std::size_t> start;
  std::vector<std::int32_t> rows;

  std::size_t block_count() const { return start.empty() ? 0 : start.size() - 1; }
};

BlockOrder block_order(const JacobianStructure& structure, const Matching& matching);

// What a matching that is not perfect leaves open (the Dulmage–Mendelsohn
// parts): the columns reachable from an unmatched column by alternating
// paths (no constraint, or too few, determine them) and the rows reachable
// from an unmatched row (more constraints than unknowns), both ascending.
struct StructuralDeficit {
  std::vector<std::int32_t> undetermined_columns;
  std::vector<std::int32_t> undetermined_rows;  // the rows among those columns
  std::vector<std::int32_t> surplus_rows;
  std::vector<std::int32_t> surplus_columns;  // the columns those rows read
};

StructuralDeficit structural_deficit(const JacobianStructure& structure, const Matching& matching);

}  // namespace tuvex
