// The operations on blocks of scenarios: the table's kernels
// (graph/operations.hpp) applied to a chunk of scenarios at once.
//
// A block holds one node's values for a chunk of `width` scenarios, period
// by period: period t of scenario c is at [t * width + c], so the inner loop
// of every kernel runs over scenarios, contiguously. An operand that is the
// same in every scenario (a node no changed input reaches) is one series,
// read as if repeated across the chunk. Past its end an operand supplies its
// last period, and an empty operand 0.0, as the length rule says. Every value
// comes from the same kernel of the table that a single compute runs, on the
// same doubles, so the bits agree; only the order of the loops differs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/operations.hpp"

namespace tuvex {

// One operand of a kernel: a block (`varies`) or one series shared by the
// whole chunk; `length` periods, possibly none.
struct BlockOperand {
  const double* values = nullptr;
  std::size_t length = 0;
  bool varies = false;
};

// Writes the `length` periods of the operation of `info` on `operands` (one
// per parent, as many as its arity) into `out`, a block of `width` scenarios.
// A scenario whose kernel reports a status other than Ok (a division by zero,
// a power out of its domain) in some period gets failed[c] = 1 and NaN in
// those periods; the others are left as they are. True when some scenario
// failed. `scratch` is room the call may reuse between calls.
bool evaluate_block(const OperationInfo& info, std::span<const BlockOperand> operands,
                    std::uint32_t lag, std::size_t length, std::size_t width, double* out,
                    std::uint8_t* failed, std::vector<double>& scratch);

// The value of `operand` in period t for scenario c, under the length rule.
inline double block_value(const BlockOperand& operand, std::size_t t, std::size_t c,
                          std::size_t width) {
  if (operand.length == 0) return 0.0;
  const std::size_t at = t < operand.length ? t : operand.length - 1;
  return operand.varies ? operand.values[at * width + c] : operand.values[at];
}

// The sum of `count` values as numpy's sum of a float64 array computes it:
// 0.0 plus the pairwise sum of eight running partial sums over blocks of at
// most 128 values.
double numpy_sum(const double* values, std::size_t count);

// Reductions of every scenario of a block over its first `periods` periods
// (at least 1, the length rule applied), one value per scenario into
// out[0, width). A series shared by the chunk is a block of width 1. The
// loops run across scenarios, each scenario's operations in numpy's order:
// block_sums gives numpy_sum of each scenario's values, bit for bit.
void block_sums(const BlockOperand& block, std::size_t periods, std::size_t width, double* out,
                std::vector<double>& scratch);

// The least (or, with `greatest`, the largest) value of each scenario.
// unsettled[c] = 1 where the bits depend on the order of the comparisons:
// a NaN among the values, or a zero result with zeros of both signs.
void block_extrema(const BlockOperand& block, bool greatest, std::size_t periods, std::size_t width,
                   double* out, std::uint8_t* unsettled);

}  // namespace tuvex
