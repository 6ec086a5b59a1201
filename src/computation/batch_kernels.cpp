// The batch engine's kernels: the table's kernels, a block at a time.
#include "computation/batch_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tuvex {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

using Spans = std::array<std::span<const double>, kMaxArity>;

// The period of `operand` that period t reads, kNoRow for an empty operand
// (which reads 0.0).
std::size_t row_read(const BlockOperand& operand, std::size_t t) {
  if (operand.length == 0) return kNoRow;
  return std::min(t, operand.length - 1);
}

// Runs the kernel on one period's row of scenarios; when it reports a
// failure, scenario by scenario, so that only the scenarios that fail fail.
void evaluate_row(const OperationInfo& info, std::span<const std::span<const double>> spans,
                  double* out, std::size_t width, std::uint8_t* failed) {
  if (info.evaluate(spans, 0, out, 0, width) == KernelStatus::Ok) return;
  for (std::size_t c = 0; c < width; ++c) {
    if (info.evaluate(spans, 0, out, c, c + 1) != KernelStatus::Ok) {
      failed[c] = 1;
      out[c] = kNaN;
    }
  }
}

// About this many values per kernel call on the tiled path: the rows
// written out stay in the first-level cache, and the call's own cost is
// spread over many values.
constexpr std::size_t kTileValues = 1024;

// The kernel over a run of whole periods, [first, end): `spans` hold those
// periods of every operand, flat. On a failure, period by period.
bool evaluate_periods(const OperationInfo& info, std::span<const std::span<const double>> spans,
                      std::size_t first, std::size_t end, std::size_t width, double* out,
                      std::uint8_t* failed) {
  const std::size_t count = (end - first) * width;
  if (info.evaluate(spans, 0, out + first * width, 0, count) == KernelStatus::Ok) return false;
  std::array<std::span<const double>, kMaxArity> row{};
  for (std::size_t t = 0; t < end - first; ++t) {
    for (std::size_t i = 0; i < spans.size(); ++i) row[i] = spans[i].subspan(t * width, width);
    evaluate_row(info, std::span(row.data(), spans.size()), out + (first + t) * width, width,
                 failed);
  }
  return true;
}

// The four arithmetic operations, written once per loop shape for the
// machine's widest vectors: a whole block with a whole block, or with one
// series shared by the chunk (a value per period, held past its end). Each
// value is the one IEEE operation a single compute performs on the same two
// doubles, so the width of the vectors changes no bit; there is no product
// followed by a sum that a compiler could fuse.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define TUVEX_VECTOR_CLONES __attribute__((target_clones("default", "avx2", "avx512f")))
#else
#define TUVEX_VECTOR_CLONES
#endif

template <OperationKind Kind>
inline double arithmetic(double a, double b) {
  if constexpr (Kind == OperationKind::Add) return a + b;
  if constexpr (Kind == OperationKind::Subtract) return a - b;
  if constexpr (Kind == OperationKind::Multiply) return a * b;
  if constexpr (Kind == OperationKind::Divide) return a / b;
}

// Shapes: 0 block with block, 1 block with series, 2 series with block.
template <OperationKind Kind>
inline void arithmetic_rows(int shape, const double* __restrict a, const double* __restrict b,
                            std::size_t length, std::size_t width, double* __restrict out) {
  if (shape == 0) {
    for (std::size_t i = 0; i < length * width; ++i) out[i] = arithmetic<Kind>(a[i], b[i]);
    return;
  }
  for (std::size_t t = 0; t < length; ++t) {
    double* row = out + t * width;
    if (shape == 1) {
      const double* x = a + t * width;
      const double y = b[t];
      for (std::size_t c = 0; c < width; ++c) row[c] = arithmetic<Kind>(x[c], y);
    } else {
      const double x = a[t];
      const double* y = b + t * width;
      for (std::size_t c = 0; c < width; ++c) row[c] = arithmetic<Kind>(x, y[c]);
    }
  }
}

TUVEX_VECTOR_CLONES void add_rows(int shape, const double* a, const double* b, std::size_t length,
                                  std::size_t width, double* out) {
  arithmetic_rows<OperationKind::Add>(shape, a, b, length, width, out);
}
TUVEX_VECTOR_CLONES void subtract_rows(int shape, const double* a, const double* b,
                                       std::size_t length, std::size_t width, double* out) {
  arithmetic_rows<OperationKind::Subtract>(shape, a, b, length, width, out);
}
TUVEX_VECTOR_CLONES void multiply_rows(int shape, const double* a, const double* b,
                                       std::size_t length, std::size_t width, double* out) {
  arithmetic_rows<OperationKind::Multiply>(shape, a, b, length, width, out);
}
TUVEX_VECTOR_CLONES void divide_rows(int shape, const double* a, const double* b,
                                     std::size_t length, std::size_t width, double* out) {
  arithmetic_rows<OperationKind::Divide>(shape, a, b, length, width, out);
}

// +0.0 or -0.0 among `count` values, without an early exit so that it vectorises.
TUVEX_VECTOR_CLONES bool has_zero(const double* values, std::size_t count) {
  bool found = false;
  for (std::size_t i = 0; i < count; ++i) found |= values[i] == 0.0;
  return found;
}

// Arithmetic on whole blocks and shared series by the loops above; false
// when the operands have another shape, or a divisor has a zero (whose
// scenarios the general path fails one by one), and nothing was written.
bool arithmetic_block(const OperationInfo& info, std::span<const BlockOperand> operands,
                      std::size_t length, std::size_t width, double* out,
                      std::vector<double>& scratch) {
  const OperationKind kind = info.kind;
  if (operands.size() != 2 || (kind != OperationKind::Add && kind != OperationKind::Subtract &&
                               kind != OperationKind::Multiply && kind != OperationKind::Divide)) {
    return false;
  }
  const BlockOperand& a = operands[0];
  const BlockOperand& b = operands[1];
  auto whole = [&](const BlockOperand& o) { return o.varies && o.length == length; };
  // A shared series, one value per period under the length rule.
  auto periods_of = [&](const BlockOperand& o, double* room) {
    if (o.length >= length) return o.values;
    for (std::size_t t = 0; t < length; ++t)
      room[t] = o.length == 0 ? 0.0 : o.values[std::min(t, o.length - 1)];
    return static_cast<const double*>(room);
  };
  int shape;
  const double* x;
  const double* y;
  scratch.resize(length);
  if (whole(a) && whole(b)) {
    shape = 0;
    x = a.values;
    y = b.values;
  } else if (whole(a) && !b.varies) {
    shape = 1;
    x = a.values;
    y = periods_of(b, scratch.data());
  } else if (!a.varies && whole(b)) {
    shape = 2;
    x = periods_of(a, scratch.data());
    y = b.values;
  } else {
    return false;
  }
  switch (kind) {
    case OperationKind::Add: add_rows(shape, x, y, length, width, out); break;
    case OperationKind::Subtract: subtract_rows(shape, x, y, length, width, out); break;
    case OperationKind::Multiply: multiply_rows(shape, x, y, length, width, out); break;
    default:
      if (has_zero(y, shape == 1 ? length : length * width)) return false;
      divide_rows(shape, x, y, length, width, out);
      break;
  }
  return true;
}

bool same_period(const OperationInfo& info, std::span<const BlockOperand> operands,
                 std::size_t length, std::size_t width, double* out, std::uint8_t* failed,
                 std::vector<double>& scratch) {
  if (arithmetic_block(info, operands, length, width, out, scratch)) return false;
  const std::size_t arity = operands.size();
  auto whole = [&](const BlockOperand& o) { return o.varies && o.length == length; };
  Spans spans{};
  // The common case, blocks of the result's length: the block is then one
  // series of length × width values to the kernel, one flat loop.
  if (std::all_of(operands.begin(), operands.end(), whole)) {
    for (std::size_t i = 0; i < arity; ++i) spans[i] = {operands[i].values, length * width};
    return evaluate_periods(info, std::span(spans.data(), arity), 0, length, width, out, failed);
  }
  // Otherwise a few periods at a time, the operands that are not whole
  // blocks written out for those periods.
  const std::size_t tile = std::max<std::size_t>(1, kTileValues / width);
  scratch.resize(arity * tile * width);
  bool any_failed = false;
  for (std::size_t first = 0; first < length; first += tile) {
    const std::size_t end = std::min(length, first + tile);
    for (std::size_t i = 0; i < arity; ++i) {
      const BlockOperand& operand = operands[i];
      if (whole(operand)) {
        spans[i] = {operand.values + first * width, (end - first) * width};
        continue;
      }
      double* rows = scratch.data() + i * tile * width;
      for (std::size_t t = first; t < end; ++t) {
        double* row = rows + (t - first) * width;
        const std::size_t at = row_read(operand, t);
        if (at == kNoRow) {
          std::fill_n(row, width, 0.0);
        } else if (operand.varies) {
          std::copy_n(operand.values + at * width, width, row);
        } else {
          std::fill_n(row, width, operand.values[at]);
        }
      }
      spans[i] = {rows, (end - first) * width};
    }
    any_failed |=
        evaluate_periods(info, std::span(spans.data(), arity), first, end, width, out, failed);
  }
  return any_failed;
}

// PreviousValue and NextValue move whole periods of the chunk: period t is
// main's period t − lag (Earlier) or t + lag (Later), and the default's
// period t where that lies outside main (graph/operations.hpp). Values are
// copied, never computed, so rows of scenarios are copied as they stand.
void shifted(const OperationInfo& info, std::span<const BlockOperand> operands, std::uint32_t lag,
             std::size_t length, std::size_t width, double* out) {
  const BlockOperand& main = operands[0];
  const BlockOperand& fallback = operands[1];
  const std::size_t shift = std::min<std::size_t>(lag, length);
  const bool later = info.period_access == PeriodAccess::Later;
  // The result is as long as main, so main's periods read lie inside it.
  const std::size_t main_begin = later ? 0 : shift;
  const std::size_t main_end = later ? length - shift : length;
  auto copy_row = [&](const BlockOperand& from, std::size_t at, double* row) {
    if (at == kNoRow) {
      std::fill_n(row, width, 0.0);
    } else if (from.varies) {
      std::copy_n(from.values + at * width, width, row);
    } else {
      std::fill_n(row, width, from.values[at]);
    }
  };
  if (main.varies && main_begin < main_end) {
    const std::size_t source = later ? main_begin + shift : main_begin - shift;
    std::copy_n(main.values + source * width, (main_end - main_begin) * width,
                out + main_begin * width);
  } else {
    for (std::size_t t = main_begin; t < main_end; ++t) {
      copy_row(main, row_read(main, later ? t + shift : t - shift), out + t * width);
    }
  }
  const std::size_t default_begin = later ? main_end : 0;
  const std::size_t default_end = later ? length : main_begin;
  for (std::size_t t = default_begin; t < default_end; ++t) {
    copy_row(fallback, row_read(fallback, t), out + t * width);
  }
}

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

bool evaluate_block(const OperationInfo& info, std::span<const BlockOperand> operands,
                    std::uint32_t lag, std::size_t length, std::size_t width, double* out,
                    std::uint8_t* failed, std::vector<double>& scratch) {
  if (length == 0 || width == 0) return false;
  if (info.period_access == PeriodAccess::SamePeriod) {
    return same_period(info, operands, length, width, out, failed, scratch);
  }
  shifted(info, operands, lag, length, width, out);
  return false;
}

double numpy_sum(const double* values, std::size_t count) {
  return 0.0 + pairwise_sum(values, count);
}

namespace {

// Period t's row of a block under the length rule; `zeros` stands in for
// an empty one.
const double* row_of(const BlockOperand& block, std::size_t t, std::size_t width,
                     const double* zeros) {
  if (block.length == 0) return zeros;
  return block.values + std::min(t, block.length - 1) * width;
}

// pairwise_sum of periods [begin, begin + n) of every scenario at once, into
// sums; `partials` holds room for eight rows.
void pairwise_rows(const BlockOperand& block, std::size_t begin, std::size_t n, std::size_t width,
                   const double* zeros, double* sums, double* partials) {
  auto row = [&](std::size_t t) { return row_of(block, begin + t, width, zeros); };
  if (n < 8) {
    std::fill_n(sums, width, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double* x = row(i);
      for (std::size_t c = 0; c < width; ++c) sums[c] += x[c];
    }
    return;
  }
  if (n <= 128) {
    for (std::size_t j = 0; j < 8; ++j) std::copy_n(row(j), width, partials + j * width);
    std::size_t i = 8;
    for (; i < n - n % 8; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) {
        const double* x = row(i + j);
        double* r = partials + j * width;
        for (std::size_t c = 0; c < width; ++c) r[c] += x[c];
      }
    }
    const double* r = partials;
    for (std::size_t c = 0; c < width; ++c) {
      sums[c] = ((r[c] + r[width + c]) + (r[2 * width + c] + r[3 * width + c])) +
                ((r[4 * width + c] + r[5 * width + c]) + (r[6 * width + c] + r[7 * width + c]));
    }
    for (; i < n; ++i) {
      const double* x = row(i);
      for (std::size_t c = 0; c < width; ++c) sums[c] += x[c];
    }
    return;
  }
  std::size_t half = n / 2;
  half -= half % 8;
  pairwise_rows(block, begin, half, width, zeros, sums, partials);
  std::vector<double> second(width);
  pairwise_rows(block, begin + half, n - half, width, zeros, second.data(), partials);
  for (std::size_t c = 0; c < width; ++c) sums[c] += second[c];
}

}  // namespace

void block_sums(const BlockOperand& block, std::size_t periods, std::size_t width, double* out,
                std::vector<double>& scratch) {
  scratch.assign(9 * width, 0.0);
  const double* zeros = scratch.data() + 8 * width;
  pairwise_rows(block, 0, periods, width, zeros, out, scratch.data());
  for (std::size_t c = 0; c < width; ++c) out[c] = 0.0 + out[c];
}

void block_extrema(const BlockOperand& block, bool greatest, std::size_t periods, std::size_t width,
                   double* out, std::uint8_t* unsettled) {
  if (block.length == 0) {
    std::fill_n(out, width, 0.0);
    std::fill_n(unsettled, width, std::uint8_t{0});
    return;
  }
  // Periods past the block's end repeat its last, which changes no extremum.
  const std::size_t rows = std::min(periods, block.length);
  std::copy_n(block.values, width, out);
  // Whether a NaN was met, as doubles (1.0 or 0.0) beside the extrema: one
  // loop of selects on doubles per row vectorises, where flags in bytes
  // beside doubles do not.
  std::vector<double> met(width);
  double* __restrict extrema = out;
  double* __restrict nan = met.data();
  for (std::size_t c = 0; c < width; ++c) nan[c] = extrema[c] != extrema[c] ? 1.0 : 0.0;
  for (std::size_t t = 1; t < rows; ++t) {
    const double* __restrict x = block.values + t * width;
    if (greatest) {
      for (std::size_t c = 0; c < width; ++c) {
        extrema[c] = x[c] > extrema[c] ? x[c] : extrema[c];
        nan[c] = x[c] != x[c] ? 1.0 : nan[c];
      }
    } else {
      for (std::size_t c = 0; c < width; ++c) {
        extrema[c] = x[c] < extrema[c] ? x[c] : extrema[c];
        nan[c] = x[c] != x[c] ? 1.0 : nan[c];
      }
    }
  }
  for (std::size_t c = 0; c < width; ++c) unsettled[c] = nan[c] != 0.0;
  for (std::size_t c = 0; c < width; ++c) {
    if (unsettled[c] || out[c] != 0.0) continue;
    const bool negative = std::signbit(out[c]);
    for (std::size_t t = 0; t < rows; ++t) {
      const double value = block.values[t * width + c];
      if (value == 0.0 && std::signbit(value) != negative) {
        unsettled[c] = 1;
        break;
      }
    }
  }
}

}  // namespace tuvex
