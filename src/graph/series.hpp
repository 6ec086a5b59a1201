// Series: a node's value, one double per period, index 0 the first period.
//
// A Series is immutable once built and shares its storage by reference
// counting, so copying one (into a ledger, a ledger copy, or out of the
// constants table) costs a counter increment, never the doubles. Because no
// holder can change the values, the sharing cannot be observed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tuvex {

class Series {
 public:
  Series() = default;  // the empty series

  static Series copy_of(std::span<const double> values) {
    return build(values.size(), [&](double* out) {
      for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i];
    });
  }

  // Allocates `size` doubles once and lets `fill(double* out)` write all of
  // them. Throws std::bad_alloc when memory runs out.
  template <class Fill>
  static Series build(std::size_t size, Fill&& fill) {
    Series series;
    if (size == 0) return series;
    std::shared_ptr<double[]> storage = std::make_shared_for_overwrite<double[]>(size);
    fill(storage.get());
    series.data_ = std::move(storage);
    series.size_ = size;
    return series;
  }

  // A series over the `size` doubles at `values`, which `owner` keeps alive.
  // The doubles must already be written and never change afterwards. No
  // allocation: the series takes a share in `owner`.
  static Series sharing(std::shared_ptr<const void> owner, const double* values, std::size_t size) {
    Series series;
    if (size == 0) return series;
    series.data_ = std::shared_ptr<const double[]>(std::move(owner), values);
    series.size_ = size;
    return series;
  }

  std::span<const double> values() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  double operator[](std::size_t i) const { return data_[i]; }
  std::vector<double> to_vector() const { return {values().begin(), values().end()}; }

 private:
  std::shared_ptr<const double[]> data_;
  std::size_t size_ = 0;
};

// Past its end a series supplies its last value, and an empty series 0.0:
// how formulas combine operands of different lengths, and how a residual
// shorter than the solve's periods is read in its later periods.
inline double held_value(std::span<const double> values) {
  return values.empty() ? 0.0 : values.back();
}

// The value `values` supplies in period `t`: its own, or the held value.
inline double value_in_period(std::span<const double> values, std::uint64_t t) {
  return t < values.size() ? values[t] : held_value(values);
}

}  // namespace tuvex
