// The four arithmetic operations and PreviousValue on series, by the length rule.
#include "computation/series_arithmetic.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

namespace tuvex {

namespace {

// The length rule, written so that the common case of equal lengths is one
// branch-free loop; only the tail past the shorter operand uses a held value.
template <class Op>
Series combine_with(std::span<const double> left, std::span<const double> right, Op op,
                    ResultBlock& storage) {
  const std::size_t length = std::max(left.size(), right.size());
  const std::size_t common = std::min(left.size(), right.size());
  return storage.build(length, [&](double* out) {
    const double* a = left.data();
    const double* b = right.data();
    for (std::size_t i = 0; i < common; ++i) out[i] = op(a[i], b[i]);
    if (left.size() > common) {
      const double held = held_value(right);
      for (std::size_t i = common; i < length; ++i) out[i] = op(a[i], held);
    } else if (right.size() > common) {
      const double held = held_value(left);
      for (std::size_t i = common; i < length; ++i) out[i] = op(held, b[i]);
    }
  });
}

// +0.0 or -0.0 anywhere (NaN is no zero). No early exit: zero divisors are
// the rare case. Written with the compiler's vector types, two pairs at a
// time, because it does not vectorise the plain loop (the comparison's NaN
// rule defeats it), and the check would otherwise cost about as much as the
// division itself.
bool any_zero(std::span<const double> values) {
  using Pair = double __attribute__((vector_size(16)));
  using PairMask = std::int64_t __attribute__((vector_size(16)));
  PairMask first{}, second{};
  const double* v = values.data();
  std::size_t i = 0;
  for (; i + 4 <= values.size(); i += 4) {
    Pair low, high;
    std::memcpy(&low, v + i, sizeof low);
    std::memcpy(&high, v + i + 2, sizeof high);
    first |= (low == Pair{});
    second |= (high == Pair{});
  }
  first |= second;
  bool found = (first[0] | first[1]) != 0;
  for (; i < values.size(); ++i) found |= (v[i] == 0.0);
  return found;
}

}  // namespace

Series combine(OperationKind kind, const Series& left, const Series& right, ResultBlock& storage) {
  const auto a = left.values();
  const auto b = right.values();
  switch (kind) {
    case OperationKind::Add: return combine_with(a, b, std::plus<>{}, storage);
    case OperationKind::Subtract: return combine_with(a, b, std::minus<>{}, storage);
    case OperationKind::Multiply: return combine_with(a, b, std::multiplies<>{}, storage);
    case OperationKind::Divide:  // needs the zero check: use divide()
    case OperationKind::PreviousValue: break;
  }
  return Series{};  // not reached by the engine, which dispatches first
}

std::optional<Series> divide(const Series& dividend, const Series& divisor, ResultBlock& storage) {
  if (dividend.empty() && divisor.empty()) return Series{};
  // Every divisor value is used in some period, and an empty divisor
  // supplies 0.0, so checking up front leaves no partial result behind.
  if (divisor.empty() || any_zero(divisor.values())) return std::nullopt;
  return combine_with(dividend.values(), divisor.values(), std::divides<>{}, storage);
}

Series previous_value(const Series& main, const Series& fallback, std::uint32_t lag,
                      ResultBlock& storage) {
  const auto m = main.values();
  const auto d = fallback.values();
  return storage.build(m.size(), [&](double* out) {
    const std::size_t head = std::min<std::size_t>(lag, m.size());
    const std::size_t from_fallback = std::min(head, d.size());
    std::copy_n(d.data(), from_fallback, out);
    std::fill(out + from_fallback, out + head, held_value(d));
    std::copy_n(m.data(), m.size() - head, out + head);
  });
}

}  // namespace tuvex
