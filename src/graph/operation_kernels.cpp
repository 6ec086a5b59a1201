// The operations' kernels, each over a range of periods under the length rule.
#include "graph/operation_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

#include "graph/series.hpp"

namespace tuvex::kernels {

namespace {

// The length rule, written so that the common case of operands at least as
// long as the range is one branch-free loop; only the tail past the shorter
// operand reads a held value.
template <class Op>
void pointwise(std::span<const double> a, std::span<const double> b, Op op, double* out,
               std::size_t begin, std::size_t end) {
  const std::size_t common = std::clamp(std::min(a.size(), b.size()), begin, end);
  const double* pa = a.data();
  const double* pb = b.data();
  for (std::size_t t = begin; t < common; ++t) out[t] = op(pa[t], pb[t]);
  if (common == end) return;
  const double held_a = held_value(a);
  const double held_b = held_value(b);
  for (std::size_t t = common; t < end; ++t) {
    out[t] = op(t < a.size() ? pa[t] : held_a, t < b.size() ? pb[t] : held_b);
  }
}

template <class Op>
KernelStatus binary(KernelInputs in, double* out, std::size_t begin, std::size_t end) {
  pointwise(in[0], in[1], Op{}, out, begin, end);
  return KernelStatus::Ok;
}

// +0.0 or -0.0 anywhere (NaN is no zero). No early exit: zero divisors are
// the rare case. Written with the compiler's vector types, two pairs at a
// time, because it does not vectorise the plain loop (the comparison's NaN
// rule defeats it), and the check would otherwise cost about as much as the
// division itself.
bool any_zero(const double* v, std::size_t count) {
  using Pair = double __attribute__((vector_size(16)));
  using PairMask = std::int64_t __attribute__((vector_size(16)));
  PairMask first{}, second{};
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    Pair low, high;
    std::memcpy(&low, v + i, sizeof low);
    std::memcpy(&high, v + i + 2, sizeof high);
    first |= (low == Pair{});
    second |= (high == Pair{});
  }
  first |= second;
  bool found = (first[0] | first[1]) != 0;
  for (; i < count; ++i) found |= (v[i] == 0.0);
  return found;
}

// 1.0 or 0.0: the comparisons' results. IEEE comparisons are false on NaN,
// except !=, which is what the operations promise.
constexpr double truth(bool value) { return value ? 1.0 : 0.0; }

struct Maximum {
  double operator()(double a, double b) const { return a != a ? a : (a > b ? a : b); }
};
struct Minimum {
  double operator()(double a, double b) const { return a != a ? a : (a < b ? a : b); }
};
struct Greater {
  double operator()(double a, double b) const { return truth(a > b); }
};
struct GreaterEqual {
  double operator()(double a, double b) const { return truth(a >= b); }
};
struct Less {
  double operator()(double a, double b) const { return truth(a < b); }
};
struct LessEqual {
  double operator()(double a, double b) const { return truth(a <= b); }
};
struct Equal {
  double operator()(double a, double b) const { return truth(a == b); }
};
struct NotEqual {
  double operator()(double a, double b) const { return truth(a != b); }
};

// A condition chooses the first branch when it is neither zero nor NaN.
inline bool chooses_true(double condition) { return condition == condition && condition != 0.0; }

}  // namespace

KernelStatus add(KernelInputs in, std::uint32_t, double* out, std::size_t begin, std::size_t end) {
  return binary<std::plus<>>(in, out, begin, end);
}

KernelStatus subtract(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                      std::size_t end) {
  return binary<std::minus<>>(in, out, begin, end);
}

KernelStatus multiply(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                      std::size_t end) {
  return binary<std::multiplies<>>(in, out, begin, end);
}

KernelStatus divide(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                    std::size_t end) {
  if (begin >= end) return KernelStatus::Ok;
  // Every divisor value in the range is used, and past its end the divisor
  // supplies its held value, so checking up front leaves nothing half written.
  const std::span<const double> divisor = in[1];
  const std::size_t own_end = std::min(end, divisor.size());
  if (own_end < end && held_value(divisor) == 0.0) return KernelStatus::DivisionByZero;
  if (begin < own_end && any_zero(divisor.data() + begin, own_end - begin)) {
    return KernelStatus::DivisionByZero;
  }
  return binary<std::divides<>>(in, out, begin, end);
}

KernelStatus previous_value(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                            std::size_t end) {
  const std::span<const double> main = in[0];
  const std::span<const double> fallback = in[1];
  const std::size_t head_end = std::clamp<std::size_t>(lag, begin, end);
  for (std::size_t t = begin; t < head_end; ++t) out[t] = value_in_period(fallback, t);
  // The result is as long as `main`, so t − lag lies inside it up to main's
  // end plus lag; a range beyond that holds main's last value.
  for (std::size_t t = head_end; t < end; ++t) out[t] = value_in_period(main, t - lag);
  return KernelStatus::Ok;
}

KernelStatus maximum(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                     std::size_t end) {
  return binary<Maximum>(in, out, begin, end);
}

KernelStatus minimum(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                     std::size_t end) {
  return binary<Minimum>(in, out, begin, end);
}

KernelStatus greater(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                     std::size_t end) {
  return binary<Greater>(in, out, begin, end);
}

KernelStatus greater_equal(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                           std::size_t end) {
  return binary<GreaterEqual>(in, out, begin, end);
}

KernelStatus less(KernelInputs in, std::uint32_t, double* out, std::size_t begin, std::size_t end) {
  return binary<Less>(in, out, begin, end);
}

KernelStatus less_equal(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                        std::size_t end) {
  return binary<LessEqual>(in, out, begin, end);
}

KernelStatus equal(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                   std::size_t end) {
  return binary<Equal>(in, out, begin, end);
}

KernelStatus not_equal(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                       std::size_t end) {
  return binary<NotEqual>(in, out, begin, end);
}

KernelStatus select(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                    std::size_t end) {
  const std::span<const double> c = in[0], a = in[1], b = in[2];
  const std::size_t common = std::clamp(std::min({c.size(), a.size(), b.size()}), begin, end);
  const double* pc = c.data();
  const double* pa = a.data();
  const double* pb = b.data();
  for (std::size_t t = begin; t < common; ++t) out[t] = chooses_true(pc[t]) ? pa[t] : pb[t];
  for (std::size_t t = common; t < end; ++t) {
    out[t] = chooses_true(value_in_period(c, t)) ? value_in_period(a, t) : value_in_period(b, t);
  }
  return KernelStatus::Ok;
}

KernelStatus abs(KernelInputs in, std::uint32_t, double* out, std::size_t begin, std::size_t end) {
  const std::span<const double> a = in[0];
  const std::size_t own_end = std::clamp(a.size(), begin, end);
  const double* pa = a.data();
  for (std::size_t t = begin; t < own_end; ++t) out[t] = std::fabs(pa[t]);
  if (own_end < end) std::fill(out + own_end, out + end, std::fabs(held_value(a)));
  return KernelStatus::Ok;
}

KernelStatus power(KernelInputs in, std::uint32_t, double* out, std::size_t begin,
                   std::size_t end) {
  // One pass that also notes, without a branch, whether any period gave a
  // non-finite power of finite operands.
  bool domain_error = false;
  pointwise(
      in[0], in[1],
      [&](double base, double exponent) {
        const double result = std::pow(base, exponent);
        domain_error |= !std::isfinite(result) & std::isfinite(base) & std::isfinite(exponent);
        return result;
      },
      out, begin, end);
  return domain_error ? KernelStatus::PowerDomain : KernelStatus::Ok;
}

KernelStatus next_value(KernelInputs in, std::uint32_t lag, double* out, std::size_t begin,
                        std::size_t end) {
  const std::span<const double> main = in[0];
  const std::span<const double> fallback = in[1];
  // Periods whose t + lag still lies inside main read it; the rest the default.
  const std::size_t reads_main = main.size() > lag ? main.size() - lag : 0;
  const std::size_t split = std::clamp(reads_main, begin, end);
  if (begin < split) std::copy_n(main.data() + begin + lag, split - begin, out + begin);
  for (std::size_t t = split; t < end; ++t) out[t] = value_in_period(fallback, t);
  return KernelStatus::Ok;
}

std::size_t first_period_choosing(std::span<const double> condition, bool want_true,
                                  std::size_t begin, std::size_t end) {
  for (std::size_t t = begin; t < end; ++t) {
    if (chooses_true(value_in_period(condition, t)) == want_true) return t;
  }
  return end;
}

}  // namespace tuvex::kernels
