// Geometric growth of tables that gain entries one call at a time.
//
// Doubling keeps a run of single additions linear in total, and making room
// before the first change of an update means a later push_back cannot throw
// half-way through it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tuvex {

// The size to grow to when `needed` entries must fit and `current` do.
inline std::size_t grown_size(std::size_t needed, std::size_t current) {
  return std::max(needed, current * 2);
}

// Makes room for `extra` more elements of `table`.
template <class Table>
void make_room(Table& table, std::size_t extra) {
  const std::size_t needed = table.size() + extra;
  if (needed > table.capacity()) table.reserve(grown_size(needed, table.capacity()));
}

}  // namespace tuvex
