// The batch engine's kernels: the length rule and the operations, a block at a time.
#include "computation/batch_kernels.hpp"

#include <algorithm>
#include <functional>

namespace tuvex {

namespace {

constexpr double kZero = 0.0;

// The kernels are built twice, for the baseline instruction set and for
// AVX2, and the loader picks the one the processor runs: four doubles per
// instruction instead of two. Neither build contracts a multiply and an add
// (no FMA), so both give the baseline's bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TUVEX_VECTOR_CLONES __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TUVEX_VECTOR_CLONES
#endif

// The row of period `t` (its first scenario): an operand past its end holds
// its last period, an empty one reads 0.0.
const double* row_of(const BlockOperand& operand, std::size_t t, std::size_t width) {
  if (operand.length == 0) return &kZero;
  const std::size_t at = std::min(t, operand.length - 1);
  return operand.values + (operand.varies ? at * width : at);
}

// An empty operand reads 0.0 in every scenario alike.
BlockOperand held_alike(BlockOperand operand) {
  if (operand.length == 0) operand.varies = false;
  return operand;
}

template <class Op>
void combine_with(BlockOperand left, BlockOperand right, std::size_t length, std::size_t width,
                  double* out, Op op) {
  left = held_alike(left);
  right = held_alike(right);
  // The common case, two blocks of the result's length, is one flat loop.
  if (left.varies && right.varies && left.length == length && right.length == length) {
    const double* a = left.values;
    const double* b = right.values;
    const std::size_t count = length * width;
    for (std::size_t i = 0; i < count; ++i) out[i] = op(a[i], b[i]);
    return;
  }
  for (std::size_t t = 0; t < length; ++t) {
    const double* a = row_of(left, t, width);
    const double* b = row_of(right, t, width);
    double* o = out + t * width;
    if (left.varies && right.varies) {
      for (std::size_t c = 0; c < width; ++c) o[c] = op(a[c], b[c]);
    } else if (left.varies) {
      const double held = *b;
      for (std::size_t c = 0; c < width; ++c) o[c] = op(a[c], held);
    } else if (right.varies) {
      const double held = *a;
      for (std::size_t c = 0; c < width; ++c) o[c] = op(held, b[c]);
    } else {
      const double value = op(*a, *b);
      std::fill_n(o, width, value);
    }
  }
}

}  // namespace

namespace {

double pairwise_sum(const double* a, std::size_t n) {
  if (n < 8) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += a[i];
    return sum;
  }
  if (n <= 128) {
    double r[8];
    for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
    }
    double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
    for (; i < n; ++i) sum += a[i];
    return sum;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  return pairwise_sum(a, half) + pairwise_sum(a + half, n - half);
}

}  // namespace

double numpy_sum(const double* values, std::size_t count) {
  return 0.0 + pairwise_sum(values, count);
}

std::size_t result_length(OperationKind kind, std::size_t left, std::size_t right) {
  if (kind == OperationKind::PreviousValue) return left;
  return std::max(left, right);
}

TUVEX_VECTOR_CLONES void combine_blocks(OperationKind kind, BlockOperand left, BlockOperand right,
                                        std::size_t length, std::size_t width, double* out) {
  switch (kind) {
    case OperationKind::Add: return combine_with(left, right, length, width, out, std::plus<>{});
    case OperationKind::Subtract:
      return combine_with(left, right, length, width, out, std::minus<>{});
    case OperationKind::Multiply:
      return combine_with(left, right, length, width, out, std::multiplies<>{});
    case OperationKind::Divide:
      return combine_with(left, right, length, width, out, std::divides<>{});
    case OperationKind::PreviousValue: break;
  }
}

TUVEX_VECTOR_CLONES void previous_value_blocks(BlockOperand main, BlockOperand fallback,
                                               std::uint32_t lag, std::size_t width, double* out) {
  fallback = held_alike(fallback);
  const std::size_t length = main.length;
  const std::size_t head = std::min<std::size_t>(lag, length);
  for (std::size_t t = 0; t < head; ++t) {
    const double* d = row_of(fallback, t, width);
    double* o = out + t * width;
    if (fallback.varies) {
      std::copy_n(d, width, o);
    } else {
      std::fill_n(o, width, *d);
    }
  }
  if (main.varies) {
    std::copy_n(main.values, (length - head) * width, out + head * width);
    return;
  }
  for (std::size_t t = head; t < length; ++t)
    std::fill_n(out + t * width, width, main.values[t - head]);
}

TUVEX_VECTOR_CLONES void scenarios_dividing_by_zero(BlockOperand divisor, std::size_t width,
                                                    std::uint8_t* zero_found) {
  if (!divisor.varies) {
    bool any = false;
    for (std::size_t t = 0; t < divisor.length; ++t) any |= (divisor.values[t] == 0.0);
    if (any) std::fill_n(zero_found, width, std::uint8_t{1});
    return;
  }
  for (std::size_t t = 0; t < divisor.length; ++t) {
    const double* row = divisor.values + t * width;
    for (std::size_t c = 0; c < width; ++c)
      zero_found[c] |= static_cast<std::uint8_t>(row[c] == 0.0);
  }
}

void evaluate_block(const Operation& op, const BlockOperand* operands, std::size_t length,
                    std::size_t width, double* out, std::uint8_t* zero_found) {
  const BlockOperand& first = operands[0];
  const BlockOperand& second = operands[1];
  switch (op.kind) {
    case OperationKind::Add:
    case OperationKind::Subtract:
    case OperationKind::Multiply: return combine_blocks(op.kind, first, second, length, width, out);
    case OperationKind::Divide:
      if (first.length == 0 && second.length == 0) return;
      // An empty divisor supplies 0.0 to every period of the dividend.
      if (second.length == 0) {
        std::fill_n(zero_found, width, std::uint8_t{1});
        return;
      }
      scenarios_dividing_by_zero(second, width, zero_found);
      return combine_blocks(op.kind, first, second, length, width, out);
    case OperationKind::PreviousValue:
      return previous_value_blocks(first, second, op.lag, width, out);
  }
}

}  // namespace tuvex
