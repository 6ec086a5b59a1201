// Hopcroft–Karp matching, Tarjan's components and the deficient parts.
#include "solver/decomposition.hpp"

#include <algorithm>
#include <limits>

namespace tuvex {

namespace {

constexpr std::int32_t kUnmatched = -1;
constexpr std::int32_t kFar = std::numeric_limits<std::int32_t>::max();

void greedy_start(const JacobianStructure& s, std::size_t periods, Matching& m) {
  for (std::size_t r = 0; r < s.row_count; ++r) {
    const std::size_t period = r % periods;
    std::int32_t chosen = kUnmatched;
    for (std::size_t k = s.row_start[r]; k < s.row_start[r + 1]; ++k) {
      const std::int32_t c = s.column_of_entry[k];
      if (m.row_of_column[c] != kUnmatched) continue;
      if (static_cast<std::size_t>(c) % periods == period) {
        chosen = c;
        break;
      }
      if (chosen == kUnmatched) chosen = c;
    }
    if (chosen != kUnmatched) {
      m.column_of_row[r] = chosen;
      m.row_of_column[chosen] = static_cast<std::int32_t>(r);
    }
  }
}

// One phase: the layered distances from the free rows; false when no
// augmenting path remains.
bool layer(const JacobianStructure& s, const Matching& m, std::vector<std::int32_t>& distance,
           std::vector<std::int32_t>& queue) {
  queue.clear();
  for (std::size_t r = 0; r < s.row_count; ++r) {
    distance[r] = m.column_of_row[r] == kUnmatched ? 0 : kFar;
    if (distance[r] == 0) queue.push_back(static_cast<std::int32_t>(r));
  }
  bool found = false;
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::int32_t r = queue[head];
    for (std::size_t k = s.row_start[r]; k < s.row_start[r + 1]; ++k) {
      const std::int32_t next = m.row_of_column[s.column_of_entry[k]];
      if (next == kUnmatched) {
        found = true;
      } else if (distance[next] == kFar) {
        distance[next] = distance[r] + 1;
        queue.push_back(next);
      }
    }
  }
  return found;
}

// A depth-first search along the layers from free row `root`; augments and
// returns true when it reaches a free column.
bool augment_from(const JacobianStructure& s, Matching& m, std::int32_t root,
                  std::vector<std::int32_t>& distance, std::vector<std::size_t>& next_entry,
                  std::vector<std::int32_t>& stack) {
  stack.assign(1, root);
  while (!stack.empty()) {
    const std::int32_t r = stack.back();
    if (next_entry[r] == s.row_start[r + 1]) {
      distance[r] = kFar;  // a dead end for the rest of this phase
      stack.pop_back();
      if (!stack.empty()) ++next_entry[stack.back()];
      continue;
    }
    const std::int32_t c = s.column_of_entry[next_entry[r]];
    const std::int32_t owner = m.row_of_column[c];
    if (owner == kUnmatched) {
      for (const std::int32_t row : stack) {
        const std::int32_t column = s.column_of_entry[next_entry[row]];
        m.column_of_row[row] = column;
        m.row_of_column[column] = row;
      }
      return true;
    }
    if (distance[owner] == distance[r] + 1) {
      stack.push_back(owner);
    } else {
      ++next_entry[r];
    }
  }
  return false;
}

}  // namespace

bool Matching::perfect() const {
  return column_of_row.size() == row_of_column.size() &&
         std::find(column_of_row.begin(), column_of_row.end(), kUnmatched) == column_of_row.end();
}

Matching maximum_matching(const JacobianStructure& s, std::size_t periods) {
  Matching m{std::vector<std::int32_t>(s.row_count, kUnmatched),
             std::vector<std::int32_t>(s.column_count, kUnmatched)};
  if (s.row_count == 0 || s.column_count == 0) return m;
  greedy_start(s, std::max<std::size_t>(periods, 1), m);
  std::vector<std::int32_t> distance(s.row_count), queue, stack;
  std::vector<std::size_t> next_entry(s.row_count);
  while (layer(s, m, distance, queue)) {
    for (std::size_t r = 0; r < s.row_count; ++r) next_entry[r] = s.row_start[r];
    for (std::size_t r = 0; r < s.row_count; ++r) {
      if (m.column_of_row[r] == kUnmatched && distance[r] == 0) {
        augment_from(s, m, static_cast<std::int32_t>(r), distance, next_entry, stack);
      }
    }
  }
  return m;
}

BlockOrder block_order(const JacobianStructure& s, const Matching& m) {
  const std::size_t n = s.row_count;
  BlockOrder order;
  order.start.push_back(0);
  order.rows.reserve(n);
  std::vector<std::int32_t> index(n, -1), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<std::int32_t> components;  // Tarjan's stack
  struct Frame {
    std::int32_t row;
    std::size_t entry;
  };
  std::vector<Frame> calls;
  std::int32_t counter = 0;
  for (std::size_t root = 0; root < n; ++root) {
    if (index[root] != -1) continue;
    const auto open = [&](std::int32_t r) {
      index[r] = low[r] = counter++;
      components.push_back(r);
      on_stack[r] = true;
      calls.push_back(Frame{r, s.row_start[r]});
    };
    open(static_cast<std::int32_t>(root));
    while (!calls.empty()) {
      Frame& frame = calls.back();
      const std::int32_t r = frame.row;
      if (frame.entry < s.row_start[r + 1]) {
        const std::int32_t next = m.row_of_column[s.column_of_entry[frame.entry++]];
        if (next == kUnmatched || next == r) continue;
        if (index[next] == -1) {
          open(next);  // `frame` may dangle from here on
        } else if (on_stack[next]) {
          low[r] = std::min(low[r], index[next]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().row] = std::min(low[calls.back().row], low[r]);
      if (low[r] == index[r]) {
        std::int32_t member;
        const std::size_t first = order.rows.size();
        do {
          member = components.back();
          components.pop_back();
          on_stack[member] = false;
          order.rows.push_back(member);
        } while (member != r);
        std::sort(order.rows.begin() + static_cast<std::ptrdiff_t>(first), order.rows.end());
        order.start.push_back(order.rows.size());
      }
    }
  }
  return order;
}

StructuralDeficit structural_deficit(const JacobianStructure& s, const Matching& m) {
  StructuralDeficit deficit;
  std::vector<bool> column_seen(s.column_count, false), row_seen(s.row_count, false);
  std::vector<std::int32_t> work;
  // From every unmatched column: the rows that read it, then their columns.
  for (std::size_t c = 0; c < s.column_count; ++c) {
    if (m.row_of_column[c] == kUnmatched) {
      column_seen[c] = true;
      work.push_back(static_cast<std::int32_t>(c));
    }
  }
  while (!work.empty()) {
    const std::int32_t c = work.back();
    work.pop_back();
    for (std::size_t k = s.column_start[c]; k < s.column_start[c + 1]; ++k) {
      const std::int32_t r = s.row_of_entry[s.entries_by_column[k]];
      if (row_seen[r]) continue;
      row_seen[r] = true;
      const std::int32_t matched = m.column_of_row[r];
      if (matched != kUnmatched && !column_seen[matched]) {
        column_seen[matched] = true;
        work.push_back(matched);
      }
    }
  }
  for (std::size_t c = 0; c < s.column_count; ++c)
    if (column_seen[c]) deficit.undetermined_columns.push_back(static_cast<std::int32_t>(c));
  for (std::size_t r = 0; r < s.row_count; ++r)
    if (row_seen[r]) deficit.undetermined_rows.push_back(static_cast<std::int32_t>(r));

  std::fill(column_seen.begin(), column_seen.end(), false);
  std::fill(row_seen.begin(), row_seen.end(), false);
  for (std::size_t r = 0; r < s.row_count; ++r) {
    if (m.column_of_row[r] == kUnmatched) {
      row_seen[r] = true;
      work.push_back(static_cast<std::int32_t>(r));
    }
  }
  while (!work.empty()) {
    const std::int32_t r = work.back();
    work.pop_back();
    for (std::size_t k = s.row_start[r]; k < s.row_start[r + 1]; ++k) {
      const std::int32_t c = s.column_of_entry[k];
      if (column_seen[c]) continue;
      column_seen[c] = true;
      const std::int32_t matched = m.row_of_column[c];
      if (matched != kUnmatched && !row_seen[matched]) {
        row_seen[matched] = true;
        work.push_back(matched);
      }
    }
  }
  for (std::size_t r = 0; r < s.row_count; ++r)
    if (row_seen[r]) deficit.surplus_rows.push_back(static_cast<std::int32_t>(r));
  for (std::size_t c = 0; c < s.column_count; ++c)
    if (column_seen[c]) deficit.surplus_columns.push_back(static_cast<std::int32_t>(c));
  return deficit;
}

}  // namespace tuvex
