// Safeguarded Newton with a finite-difference Jacobian and reused factors.
#include "solver/block_newton.hpp"

#include <algorithm>
#include <cmath>

#include "solver/block_constants.hpp"
#include "solver/dense_factors.hpp"

namespace tuvex {

namespace {

// Which differences make a Jacobian: central first; then, at a kink of a
// piecewise-linear residual (max, min, clip, abs), where a central
// difference straddles two pieces and can be singular or point nowhere
// downhill, the slope of the piece on either side, each an element of the
// residual's generalised Jacobian, so a step with it is a semismooth
// Newton step.
enum class Difference { Central, Forward, Backward };
constexpr Difference kDifferences[] = {Difference::Central, Difference::Forward,
                                       Difference::Backward};
constexpr int kDifferenceCount = 3;

// The Jacobian of the scaled residuals at x, by the given differences.
bool difference_jacobian(BlockResiduals& residuals, std::span<double> x, double largest,
                         Difference difference, DenseFactors& f, NewtonOutcome& outcome,
                         BlockWorkspace& workspace) {
  const std::size_t n = x.size();
  f.size = n;
  f.lu.assign(n * n, 0.0);
  std::vector<double>& high = workspace.high;
  std::vector<double>& low = workspace.low;
  high.assign(n, 0.0), low.assign(n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    const double x0 = x[j];
    double scale = std::max(std::abs(x0), largest);
    if (!(scale > 0.0) || !std::isfinite(scale)) scale = 1.0;
    const double h = kRelativeStep * scale;
    x[j] = difference == Difference::Backward ? x0 : x0 + h;
    const double up = x[j];
    const bool ok_high = residuals.evaluate(x, high);
    x[j] = difference == Difference::Forward ? x0 : x0 + (-h);
    const double down = x[j];
    const bool ok_low = ok_high && residuals.evaluate(x, low);
    x[j] = x0;
    outcome.evaluations += 2;
    if (!ok_low) return false;
    const double divisor = up - down;
    for (std::size_t i = 0; i < n; ++i) f.lu[i * n + j] = (high[i] - low[i]) / divisor;
  }
  ++outcome.factorisations;
  const auto scales = residuals.scales();
  f.scales.assign(scales.begin(), scales.end());
  return factorise(f);
}

}  // namespace

void DenseFactors::solve(std::span<double> b) const {
  const std::size_t n = size;
  for (std::size_t k = 0; k < n; ++k) {
    if (pivot[k] != k) std::swap(b[k], b[pivot[k]]);
    for (std::size_t i = k + 1; i < n; ++i) b[i] -= lu[i * n + k] * b[k];
  }
  for (std::size_t k = n; k-- > 0;) {
    for (std::size_t j = k + 1; j < n; ++j) b[k] -= lu[k * n + j] * b[j];
    b[k] /= lu[k * n + k];
  }
}

NewtonOutcome solve_block(BlockResiduals& residuals, std::span<double> x, DenseFactors& factors) {
  BlockWorkspace workspace;
  return solve_block(residuals, x, factors, workspace);
}

NewtonOutcome solve_block(BlockResiduals& residuals, std::span<double> x, DenseFactors& factors,
                          BlockWorkspace& workspace) {
  NewtonOutcome outcome;
  const std::size_t n = x.size();
  if (factors.size != n) factors = DenseFactors{};
  std::vector<double>& g = workspace.g;
  std::vector<double>& trial_g = workspace.trial_g;
  std::vector<double>& step = workspace.step;
  std::vector<double>& trial = workspace.trial;
  g.assign(n, 0.0), trial_g.assign(n, 0.0), step.assign(n, 0.0), trial.assign(n, 0.0);
  ++outcome.evaluations;
  if (!residuals.evaluate(x, g)) return outcome;
  double norm = largest_of(g);
  outcome.residual_by_step.push_back(norm);
  bool fresh = false;  // whether the factors belong to the current point
  int difference = 0;  // into kDifferences: the one fresh factors are made with
  // Within the tolerance, a step is still taken while it helps: a linear
  // row differenced to 1e-10 meets the tolerance after one step and is
  // exact to rounding after the next.
  const auto settle = [&] {
    ++outcome.evaluations;
    outcome.converged = residuals.evaluate(x, g) && largest_of(g) <= kBlockTolerance;
    return outcome;
  };
  for (int iteration = 0; iteration < kBlockStepLimit; ++iteration) {
    if (!std::isfinite(norm)) return outcome;
    if (norm <= kBlockTarget) {
      outcome.converged = true;
      return outcome;
    }
    const bool within = norm <= kBlockTolerance;
    if (factors.empty()) {
      while (!difference_jacobian(residuals, x, residuals.largest(), kDifferences[difference],
                                  factors, outcome, workspace)) {
        if (++difference == kDifferenceCount) {
          factors = DenseFactors{};
          return outcome;
        }
      }
      // The differences moved the block's values: put the point back.
      ++outcome.evaluations;
      if (!residuals.evaluate(x, g)) return outcome;
      fresh = true;
    }
    const auto scales = residuals.scales();
    for (std::size_t i = 0; i < n; ++i) step[i] = -g[i] * (factors.scales[i] / scales[i]);
    factors.solve(step);
    // Halve the step until the largest residual falls (a full step always
    // when the factors are old: they are judged by the result instead).
    double length = 1.0;
    bool accepted = false;
    for (int halving = 0; halving <= kHalvings; ++halving, length *= 0.5) {
      for (std::size_t i = 0; i < n; ++i) trial[i] = x[i] + length * step[i];
      ++outcome.evaluations;
      if (residuals.evaluate(trial, trial_g)) {
        const double trial_norm = largest_of(trial_g);
        const bool enough = fresh ? trial_norm < norm : trial_norm <= 0.5 * norm;
        if (enough || (!within && trial_norm <= kBlockTolerance)) {
          std::copy(trial.begin(), trial.end(), x.begin());
          std::swap(g, trial_g);
          norm = trial_norm;
          accepted = true;
          break;
        }
      }
      if (!fresh || within) break;  // old factors that do not help: difference afresh
    }
    if (!accepted) {
      if (within) return settle();
      if (!fresh) {
        factors = DenseFactors{};
        ++outcome.evaluations;
        if (!residuals.evaluate(x, g)) return outcome;
        continue;
      }
      // Fresh factors found no descent: the point evaluated last is a trial.
      ++outcome.evaluations;
      const bool evaluated = residuals.evaluate(x, g);
      if (!evaluated || ++difference == kDifferenceCount) return outcome;
      // A kink: the slopes of the pieces beside it.
      factors = DenseFactors{};
      continue;
    }
    outcome.residual_by_step.push_back(norm);
    fresh = false;
    difference = 0;
  }
  return settle();
}

}  // namespace tuvex
