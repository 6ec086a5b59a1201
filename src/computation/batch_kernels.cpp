// The batch engine's kernels: the table's kernels, a block at a time.
#include "computation/batch_kernels.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>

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

// Operands that read the same period in every scenario, one row of `width`
// repeats each, refilled only when the value read changes period.
class RepeatedRows {
 public:
  RepeatedRows(std::span<const BlockOperand> operands, std::size_t width,
               std::vector<double>& scratch)
      : operands_(operands), width_(width), scratch_(scratch) {
    scratch_.resize(operands.size() * width);
    filled_.fill(kNoRow - 1);
  }

  // Every operand's row of period t, as spans of `width` scenarios.
  Spans rows(std::size_t t) {
    Spans spans{};
    for (std::size_t i = 0; i < operands_.size(); ++i) {
      const BlockOperand& operand = operands_[i];
      const std::size_t at = row_read(operand, t);
      if (operand.varies && at != kNoRow) {
        spans[i] = {operand.values + at * width_, width_};
        continue;
      }
      double* row = scratch_.data() + i * width_;
      if (filled_[i] != at) {
        std::fill_n(row, width_, at == kNoRow ? 0.0 : operand.values[at]);
        filled_[i] = at;
      }
      spans[i] = {row, width_};
    }
    return spans;
  }

 private:
  std::span<const BlockOperand> operands_;
  std::size_t width_;
  std::vector<double>& scratch_;
  std::array<std::size_t, kMaxArity> filled_{};
};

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

void same_period(const OperationInfo& info, std::span<const BlockOperand> operands,
                 std::size_t length, std::size_t width, double* out, std::uint8_t* failed,
                 std::vector<double>& scratch) {
  const std::size_t arity = operands.size();
  // The common case, blocks of the result's length: the block is then one
  // series of length × width values to the kernel, one flat loop.
  const bool flat = std::all_of(operands.begin(), operands.end(), [&](const BlockOperand& o) {
    return o.varies && o.length == length;
  });
  if (flat) {
    Spans spans{};
    for (std::size_t i = 0; i < arity; ++i) spans[i] = {operands[i].values, length * width};
    if (info.evaluate(std::span(spans.data(), arity), 0, out, 0, length * width) ==
        KernelStatus::Ok) {
      return;
    }
    // Some scenario failed somewhere: period by period finds which.
  }
  RepeatedRows rows(operands, width, scratch);
  for (std::size_t t = 0; t < length; ++t) {
    const Spans spans = rows.rows(t);
    evaluate_row(info, std::span(spans.data(), arity), out + t * width, width, failed);
  }
}

// PreviousValue and NextValue: with both operands as blocks of the result's
// length, period t of the block is the kernel's flat index t × width, so the
// kernel's lag in periods is lag × width in flat values. An operand that is
// not such a block is written out as one, in the periods the kernel reads.
void shifted(const OperationInfo& info, std::span<const BlockOperand> operands, std::uint32_t lag,
             std::size_t length, std::size_t width, double* out, std::vector<double>& scratch) {
  const std::size_t shift = std::min<std::size_t>(lag, length);
  if (shift * width > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("a period shift across a chunk of scenarios is too long");
  }
  const bool later = info.period_access == PeriodAccess::Later;
  // main: every period; the default: those before `shift` (PreviousValue)
  // or from length − shift (NextValue).
  const std::size_t default_begin = later ? length - shift : 0;
  const std::size_t default_end = later ? length : shift;
  scratch.resize(2 * length * width);
  Spans spans{};
  for (std::size_t i = 0; i < 2; ++i) {
    const BlockOperand& operand = operands[i];
    if (operand.varies && operand.length >= length) {
      spans[i] = {operand.values, length * width};
      continue;
    }
    double* block = scratch.data() + i * length * width;
    const std::size_t begin = i == 0 ? 0 : default_begin;
    const std::size_t end = i == 0 ? length : default_end;
    for (std::size_t t = begin; t < end; ++t) {
      double* row = block + t * width;
      const std::size_t at = row_read(operand, t);
      if (at == kNoRow) {
        std::fill_n(row, width, 0.0);
      } else if (operand.varies) {
        std::copy_n(operand.values + at * width, width, row);
      } else {
        std::fill_n(row, width, operand.values[at]);
      }
    }
    spans[i] = {block, length * width};
  }
  info.evaluate(std::span(spans.data(), 2), static_cast<std::uint32_t>(shift * width), out, 0,
                length * width);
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

void evaluate_block(const OperationInfo& info, std::span<const BlockOperand> operands,
                    std::uint32_t lag, std::size_t length, std::size_t width, double* out,
                    std::uint8_t* failed, std::vector<double>& scratch) {
  if (length == 0 || width == 0) return;
  if (info.period_access == PeriodAccess::SamePeriod) {
    same_period(info, operands, length, width, out, failed, scratch);
  } else {
    shifted(info, operands, lag, length, width, out, scratch);
  }
}

double numpy_sum(const double* values, std::size_t count) {
  return 0.0 + pairwise_sum(values, count);
}

}  // namespace tuvex
