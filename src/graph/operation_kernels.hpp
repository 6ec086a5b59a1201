// The evaluation of every operation, period by period: the kernels that the
// table of operations (graph/operations.hpp) points to.
//
// Arithmetic is plain IEEE double precision, so NaN and infinities pass
// through, except where an operation says otherwise: Maximum and Minimum give
// NaN when either operand is NaN, comparisons give 0.0 on NaN (NotEqual 1.0),
// Select takes a NaN condition as false, and Division and Power report the
// periods they cannot compute as a status.
#pragma once

#include "graph/operations.hpp"

namespace tuvex::kernels {

KernelStatus add(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                 std::size_t end);
KernelStatus subtract(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                      std::size_t end);
KernelStatus multiply(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                      std::size_t end);
// DivisionByZero when a period divides by +0.0 or -0.0 (an empty divisor
// supplies 0.0); checked before anything is written.
KernelStatus divide(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                    std::size_t end);
KernelStatus previous_value(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                            std::size_t end);
KernelStatus maximum(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                     std::size_t end);
KernelStatus minimum(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                     std::size_t end);
KernelStatus greater(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                     std::size_t end);
KernelStatus greater_equal(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                           std::size_t end);
KernelStatus less(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                  std::size_t end);
KernelStatus less_equal(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                        std::size_t end);
KernelStatus equal(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                   std::size_t end);
KernelStatus not_equal(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                       std::size_t end);
// if_true where the condition is neither 0.0 nor NaN, else if_false.
KernelStatus select(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                    std::size_t end);
KernelStatus abs(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                 std::size_t end);
// PowerDomain when finite operands give a non-finite power (0 ** -1,
// (-8) ** 0.5, an overflow).
KernelStatus power(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                   std::size_t end);
// main at t + lag; past main's end, the default at t.
KernelStatus next_value(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                        std::size_t end);

// For Select's failure rule: the first period in [begin, end) whose
// condition chooses the first branch (`want_true`) or the second, or `end`
// when none does.
std::size_t first_period_choosing(std::span<const double> condition, bool want_true,
                                  std::size_t begin, std::size_t end);

}  // namespace tuvex::kernels
