// The loops of lockstep_kernels.hpp, defined (not declared) for the
// translation unit that includes this file, inside the namespace it opens
// around the include. Included by lockstep_kernels.cpp (baseline) and
// lockstep_kernels_wide.cpp (AVX2) only.
//
// No library function is called here, only operators and compiler
// built-ins: an inline function of a header, built once for AVX2, could be
// the copy the linker keeps for every caller, baseline ones included.
// Branch-free bodies (selects, not conditional stores) over plain pointers
// let the compiler vectorise every loop; `__restrict` says that the rows do
// not overlap.

constexpr LockstepKernels kKernels = {
    // rows
    [](RowOperation op, double* __restrict out, RowOperand a, RowOperand b, std::size_t count) {
      const double* __restrict av = a.values;
      const double* __restrict bv = b.values;
      const auto apply = [&](auto combine) {
        if (a.varies && b.varies) {
          for (std::size_t s = 0; s < count; ++s) out[s] = combine(av[s], bv[s]);
        } else if (a.varies) {
          const double bs = bv[0];
          for (std::size_t s = 0; s < count; ++s) out[s] = combine(av[s], bs);
        } else if (b.varies) {
          const double as = av[0];
          for (std::size_t s = 0; s < count; ++s) out[s] = combine(as, bv[s]);
        } else {
          const double v = combine(av[0], bv[0]);
          for (std::size_t s = 0; s < count; ++s) out[s] = v;
        }
      };
      switch (op) {
        case RowOperation::Add: apply([](double x, double y) { return x + y; }); break;
        case RowOperation::Subtract: apply([](double x, double y) { return x - y; }); break;
        case RowOperation::Multiply: apply([](double x, double y) { return x * y; }); break;
      }
    },
    // note
    [](double* __restrict seen, RowOperand v, double largest_finite, std::size_t count) {
      const double* __restrict values = v.values;
      if (v.varies) {
        for (std::size_t s = 0; s < count; ++s) {
          const double a = __builtin_fabs(values[s]);
          seen[s] = (a > seen[s]) & (a <= largest_finite) ? a : seen[s];
        }
      } else {
        const double a = __builtin_fabs(values[0]);
        for (std::size_t s = 0; s < count; ++s) {
          seen[s] = (a > seen[s]) & (a <= largest_finite) ? a : seen[s];
        }
      }
    },
    // step
    [](const double* __restrict residual, const double* __restrict factors,
       const double* __restrict scale, const double* __restrict lu,
       const std::uint8_t* __restrict evaluated, const double* __restrict start_x,
       double* __restrict x, double* __restrict start_g, std::uint8_t* __restrict moved,
       StepLimits limits, std::size_t count) {
      // A derivative kept with the row factor the row has now (the common
      // case: a residual's rows share their factor) has scale / factor
      // exactly 1.0, a positive finite double divided by itself, and
      // scaled * 1.0 is scaled: one division fewer, the same doubles.
      std::size_t differing = 0;  // counted, not and-ed: a count vectorises
      for (std::size_t s = 0; s < count; ++s) {
        differing += !((scale[s] == factors[s]) & (factors[s] > 0.0) &
                       (factors[s] <= limits.largest_finite));
      }
      if (differing == 0) {
        for (std::size_t s = 0; s < count; ++s) {
          const double g = residual[s];
          start_g[s] = g;
          const double scaled = g * factors[s];
          const bool moves = (evaluated[s] != 0) & !(__builtin_fabs(scaled) <= limits.converged);
          const double stepped = start_x[s] - scaled / lu[s];
          x[s] = moves ? stepped : x[s];
          moved[s] = moves;
        }
        return;
      }
      for (std::size_t s = 0; s < count; ++s) {
        const double g = residual[s];
        start_g[s] = g;
        const double scaled = g * factors[s];
        const bool moves = (evaluated[s] != 0) & !(__builtin_fabs(scaled) <= limits.converged);
        const double stepped = start_x[s] - scaled * (scale[s] / factors[s]) / lu[s];
        x[s] = moves ? stepped : x[s];
        moved[s] = moves;
      }
    },
    // accept
    [](const double* __restrict residual, const double* __restrict factors,
       const double* __restrict x, const double* __restrict start_x,
       const double* __restrict start_g, const std::uint8_t* __restrict moved,
       const std::uint8_t* __restrict stepped, double* __restrict lu, double* __restrict scale,
       std::uint8_t* __restrict accepted, StepLimits limits, std::size_t count) {
      std::size_t refused = 0;
      for (std::size_t s = 0; s < count; ++s) {
        const double g = residual[s];
        const double scaled = g * factors[s];
        const bool taken = (stepped[s] != 0) & (__builtin_fabs(g) <= limits.largest_residual) &
                           (__builtin_fabs(scaled) <= limits.tolerance);
        const double dx = x[s] - start_x[s];
        const double slope = (g - start_g[s]) / dx;
        const bool keep = taken & (moved[s] != 0) &
                          (__builtin_fabs(slope) <= limits.largest_finite) & (slope != 0.0);
        lu[s] = keep ? slope * factors[s] : lu[s];
        scale[s] = keep ? factors[s] : scale[s];
        accepted[s] = taken;
        refused += !taken;
      }
      return refused;
    },
    // magnitudes
    [](double* __restrict row, RowOperand a, RowOperand b, double* __restrict largest, bool first,
       double largest_finite, std::size_t count) {
      const double* __restrict av = a.values;
      const double* __restrict bv = b.values;
      const std::size_t a_step = a.varies ? 1 : 0, b_step = b.varies ? 1 : 0;
      const auto finite = [=](double v) {
        const double m = __builtin_fabs(v);
        return m <= largest_finite ? m : 0.0;
      };
      const auto take = [=](std::size_t s, double x, double y) {
        const double m = x < y ? y : x;  // std::max
        row[s] = m;
        largest[s] = first ? m : (largest[s] < m ? m : largest[s]);
      };
      // A side that is one value for every scenario (an unknown read as
      // zero, say) is read once: a loop that indexes it with a zero step
      // does not vectorise.
      if (a.varies && b.varies) {
        for (std::size_t s = 0; s < count; ++s) take(s, finite(av[s]), finite(bv[s]));
      } else if (a.varies) {
        const double bs = finite(bv[0]);
        for (std::size_t s = 0; s < count; ++s) take(s, finite(av[s]), bs);
      } else if (b.varies) {
        const double as = finite(av[0]);
        for (std::size_t s = 0; s < count; ++s) take(s, as, finite(bv[s]));
      } else {
        for (std::size_t s = 0; s < count; ++s) {
          take(s, finite(av[s * a_step]), finite(bv[s * b_step]));
        }
      }
    },
    // scale_rows
    [](double* __restrict row, const double* __restrict largest, double limit, std::size_t count) {
      for (std::size_t s = 0; s < count; ++s) {
        const double m = row[s] < largest[s] ? largest[s] : row[s];  // std::max
        const double inverse = 1.0 / m;
        row[s] = m > 0.0 ? (limit < inverse ? limit : inverse) : 1.0;  // std::min
      }
    },
};
