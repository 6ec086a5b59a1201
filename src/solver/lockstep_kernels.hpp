// The loops of the lockstep solve that run across a chunk's scenarios:
// rows of additions, subtractions and products, the largest magnitudes an
// evaluation notes, and the one-step solve of scalar blocks with a known
// derivative (its step, then its acceptance test and kept secant).
//
// They are built twice from one source (lockstep_kernel_loops.hpp): for the
// baseline instruction set and for AVX2, chosen at run time by what the
// processor offers. Both builds do the same IEEE operations in the same
// order on each scenario's doubles (no fused multiply-adds, no reordering),
// so a scenario's bits do not depend on the build that ran; only how many
// scenarios one instruction covers does.
//
// Every loop covers scenarios [0, count) of the rows it is given; rows do
// not overlap unless stated. Masks are bytes, 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tuvex {

enum class RowOperation : std::uint8_t { Add, Subtract, Multiply };

// An operand of a row operation: `count` values, or one value for every
// scenario (`varies` false).
struct RowOperand {
  const double* values;
  bool varies;
};

// The thresholds of the scalar one-step solve, as the block solve uses them.
struct StepLimits {
  double converged;         // a scaled residual at most this needs no step
  double tolerance;         // a scaled residual at most this accepts a step
  double largest_residual;  // a larger residual counts as a failed evaluation
  double largest_finite;    // the largest finite double
};

struct LockstepKernels {
  // out[s] = a[s] op b[s].
  void (*rows)(RowOperation op, double* out, RowOperand a, RowOperand b, std::size_t count);
  // seen[s] becomes |v[s]| where that is larger and finite.
  void (*note)(double* seen, RowOperand v, double largest_finite, std::size_t count);
  // The step of a scalar block from where each scenario starts: with g the
  // residual, start_g[s] = g; scaled = g * factors[s]; a scenario moves
  // when it was evaluated and |scaled| is above `converged`, to
  // start_x[s] - scaled * (scale[s] / factors[s]) / lu[s], written into x[s]
  // (which keeps its value otherwise); moved[s] tells which.
  void (*step)(const double* residual, const double* factors, const double* scale, const double* lu,
               const std::uint8_t* evaluated, const double* start_x, double* x, double* start_g,
               std::uint8_t* moved, StepLimits limits, std::size_t count);
  // The test of the step: accepted[s] where the scenario was evaluated after
  // its step (`stepped`), its residual g at most `largest_residual` in
  // magnitude and g * factors[s] at most `tolerance`. Where accepted and
  // moved, the secant (g - start_g[s]) / (x[s] - start_x[s]) becomes the kept
  // derivative (lu[s] = secant * factors[s], scale[s] = factors[s]) if it is
  // finite and not zero. Returns how many scenarios were not accepted.
  std::size_t (*accept)(const double* residual, const double* factors, const double* x,
                        const double* start_x, const double* start_g, const std::uint8_t* moved,
                        const std::uint8_t* stepped, double* lu, double* scale,
                        std::uint8_t* accepted, StepLimits limits, std::size_t count);
  // A residual's row magnitudes at the all-zero point, from its two sides
  // (or itself twice): row[s] = std::max(|a[s]|, |b[s]|), each 0 where not
  // finite; largest[s] becomes row[s] in the `first` period, else the
  // larger of the two.
  void (*magnitudes)(double* row, RowOperand a, RowOperand b, double* largest, bool first,
                     double largest_finite, std::size_t count);
  // A row's scaling from its magnitude and the largest of its residual's
  // rows: m = std::max(row[s], largest[s]); row[s] becomes
  // std::min(1.0 / m, limit) where m > 0, and 1.0 elsewhere.
  void (*scale_rows)(double* row, const double* largest, double limit, std::size_t count);
};

// The build for this processor: the widest it runs, or the baseline when
// `wide` is false.
const LockstepKernels& lockstep_kernels(bool wide = true);

// Whether this processor runs the AVX2 build.
bool wide_lockstep_kernels_available();

}  // namespace tuvex
