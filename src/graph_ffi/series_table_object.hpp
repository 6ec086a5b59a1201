// _SeriesTable: the series of many nodes in one object, in a given order,
// with a gap where a node has none.
//
// Results of a large model hold one series per node. As a list of _Series
// they cost a Python object per node on top of the series itself, made when
// the results are made and freed when they go; the table holds the series
// as they are and makes a _Series only for the node a caller reads.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

#include "graph/series.hpp"
#include "graph_ffi/module_state.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct PySeriesTable {
  static constexpr const char* kPythonName = "_SeriesTable";

  PyObject_HEAD std::vector<Series> series;  // constructed in place after tp_alloc
  std::vector<bool> present;                 // as long as `series`: whether the slot holds one

  void construct(std::vector<Series> values, std::vector<bool> filled) {
    new (&series) std::vector<Series>(std::move(values));
    new (&present) std::vector<bool>(std::move(filled));
  }
  void destroy() {
    series.~vector();
    present.~vector();
  }

  std::size_t size() const { return series.size(); }
  // Asks for slot `position`, below size(), to be brought in for writing.
  void prefetch(std::size_t position) const { __builtin_prefetch(&series[position], 1); }
  // Puts `values` (nothing: a gap) into slot `position`, below size().
  void set(std::size_t position, const Series* values) {
    series[position] = values ? *values : Series{};
    present[position] = values != nullptr;
  }
};

extern PyType_Spec series_table_type_spec;

// A new _SeriesTable of `size` gaps, of the module whose state is `module`.
PyObject* new_series_table(const ModuleState& module, std::size_t size);

// `object` as a _SeriesTable of that module, or nullptr when it is not one.
PySeriesTable* as_series_table(const ModuleState& module, PyObject* object);

}  // namespace tuvex::ffi
