// Period-by-period arithmetic on series, as formulas evaluate it.
//
// Operands of different lengths combine over the longer length: a shorter
// operand supplies its last value to every later period, and an empty one
// supplies 0.0. Arithmetic is plain IEEE double precision, so NaN and
// infinities pass through. Each result is written once, at its final length,
// into `storage` (see result_block.hpp).
#pragma once

#include <cstdint>
#include <optional>

#include "computation/result_block.hpp"
#include "graph/node.hpp"
#include "graph/series.hpp"

namespace tuvex {

// Add, Subtract or Multiply of `left` and `right` (kind must be one of them).
// The result is as long as the longer operand.
Series combine(OperationKind kind, const Series& left, const Series& right, ResultBlock& storage);

// `dividend` / `divisor`, or nothing when any period divides by zero
// (+0.0 or -0.0, including 0/0 and an empty divisor against a non-empty
// dividend). Two empty series give the empty series. A failed division takes
// nothing from `storage`.
std::optional<Series> divide(const Series& dividend, const Series& divisor, ResultBlock& storage);

// `main` delayed by `lag` periods; the first `lag` periods come from
// `fallback` under the length rule above. The result is as long as `main`.
Series previous_value(const Series& main, const Series& fallback, std::uint32_t lag,
                      ResultBlock& storage);

}  // namespace tuvex
