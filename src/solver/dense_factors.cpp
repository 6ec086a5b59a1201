// LU with partial pivoting and the residual norm of a block's Newton steps.
#include "solver/dense_factors.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace tuvex {

double largest_of(std::span<const double> values) {
  double largest = 0.0;
  for (const double v : values) {
    if (!std::isfinite(v)) return INFINITY;
    largest = std::max(largest, std::abs(v));
  }
  return largest;
}

bool factorise(DenseFactors& f) {
  const std::size_t n = f.size;
  std::vector<double>& a = f.lu;
  f.pivot.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    double best = std::abs(a[k * n + k]);
    for (std::size_t i = k + 1; i < n; ++i) {
      if (std::abs(a[i * n + k]) > best) best = std::abs(a[i * n + k]), p = i;
    }
    if (!(best > 0.0) || !std::isfinite(best)) return false;
    f.pivot[k] = p;
    if (p != k) {
      for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[p * n + j]);
    }
    const double inverse = 1.0 / a[k * n + k];
    for (std::size_t i = k + 1; i < n; ++i) {
      const double factor = a[i * n + k] * inverse;
      a[i * n + k] = factor;
      if (factor == 0.0) continue;
      for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] -= factor * a[k * n + j];
    }
  }
  return true;
}

}  // namespace tuvex
