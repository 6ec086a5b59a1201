// Which blocks each period solves, and in what order.
//
// The block triangular form (solver/decomposition.hpp) of a system whose
// rows read only their own and earlier periods has every block inside one
// period. A period's blocks form levels: a block reads only blocks of lower
// levels of its period (and anything of earlier periods), so the blocks of
// one level can be solved in any order, or together. Most models repeat
// the same blocks in every period; the schedule keeps one shape for each
// run of periods with the same blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "solver/decomposition.hpp"
#include "solver/jacobian_layout.hpp"
#include "solver/jacobian_structure.hpp"

namespace tuvex {

// The blocks of one period, in solve order.
struct PeriodShape {
  // Block b pairs residuals[k] with variables[k] (indices into the problem's
  // residuals and solver variables) for k in [start[b], start[b + 1]).
  std::vector<std::uint32_t> residuals;
  std::vector<std::uint32_t> variables;
  std::vector<std::size_t> start{0};
  // Per block: 0 when it reads no other block of its period, otherwise one
  // more than the deepest it reads.
  std::vector<std::int32_t> level;
  std::int32_t deepest = 0;

  std::size_t block_count() const { return level.size(); }
  bool operator==(const PeriodShape&) const = default;
};

struct PeriodSchedule {
  std::vector<PeriodShape> shapes;
  std::vector<std::uint32_t> shape_of_period;  // one entry per period
  std::size_t block_count = 0;                 // over every period
  std::size_t largest_block = 0;
};

// The schedule of a whole structure (rows r·T + t, columns i·T + t) with a
// perfect matching and its block order; fails with "a block spans periods"
// when a block (or a matched pair) leaves its period. Equal shapes of
// consecutive periods are stored once. Throws std::bad_alloc when memory runs out.
std::expected<PeriodSchedule, std::string> schedule_of_structure(const JacobianStructure& structure,
                                                                 const Matching& matching,
                                                                 const BlockOrder& order,
                                                                 std::uint64_t periods);

// The schedule from the same-period patterns (jacobian_structure.hpp): each
// pattern decomposed once and repeated over its periods. Fails with
// "structurally singular" when a pattern has no perfect matching, as the
// whole structure then has none either (its rows of the last period can
// only take that period's columns, and so on backwards). Blocks and levels
// equal those of schedule_of_structure on the whole structure.
std::expected<PeriodSchedule, std::string> schedule_of_patterns(
    std::span<const SamePeriodPattern> patterns, std::uint64_t periods);

}  // namespace tuvex
