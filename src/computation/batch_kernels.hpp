// Per-operation arithmetic on blocks of scenarios: the batch engine's
// counterpart of series_arithmetic.hpp, value for value the same.
//
// A block holds one node's values for a chunk of `width` scenarios, period
// by period: period t of scenario c is at [t * width + c], so the inner loop
// of every kernel runs over scenarios, contiguously. An operand that is the
// same in every scenario (a node no changed input reaches) is one series,
// read as if repeated across the chunk. Lengths follow the length rule of
// series_arithmetic.hpp: past its end an operand supplies its last period,
// and an empty operand 0.0. Each result value is the same IEEE operation on
// the same two doubles as the single compute's, so the bits agree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "graph/node.hpp"

namespace tuvex {

// One operand of a kernel: a block (`varies`) or one series shared by the
// whole chunk; `length` periods, possibly none.
struct BlockOperand {
  const double* values = nullptr;
  std::size_t length = 0;
  bool varies = false;
};

// Writes `length` periods of `left op right` (Add, Subtract, Multiply or
// Divide) into `out`, a block of `width` scenarios. Division by zero is not
// checked here: see scenarios_dividing_by_zero.
void combine_blocks(OperationKind kind, BlockOperand left, BlockOperand right, std::size_t length,
                    std::size_t width, double* out);

// `main` delayed by `lag` periods, the first ones from `fallback`; the
// result has `main.length` periods.
void previous_value_blocks(BlockOperand main, BlockOperand fallback, std::uint32_t lag,
                           std::size_t width, double* out);

// Sets zero_found[c] to 1 for every scenario whose divisor has +0.0 or -0.0
// in some period (NaN is no zero); leaves the others as they are.
void scenarios_dividing_by_zero(BlockOperand divisor, std::size_t width, std::uint8_t* zero_found);

// The sum of `count` values as numpy's sum of a float64 array computes it:
// 0.0 plus the pairwise sum of eight running partial sums over blocks of at
// most 128 values.
double numpy_sum(const double* values, std::size_t count);

// The number of periods the operation's result has, from its operands'.
std::size_t result_length(OperationKind kind, std::size_t left, std::size_t right);

// Evaluates one formula's operation for a chunk: the one entry point the
// batch engine calls, so that the operations' table can take its place.
// `operands` holds the formula's first two parents. `zero_found` receives
// the scenarios that fail (division by zero) as above.
void evaluate_block(const Operation& op, const BlockOperand* operands, std::size_t length,
                    std::size_t width, double* out, std::uint8_t* zero_found);

}  // namespace tuvex
