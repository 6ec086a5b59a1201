// _Series: a read-only buffer over one computed or stored series.
//
// The object takes a share in the series' storage (series are immutable and
// shared), so numpy.frombuffer over it copies nothing and the values stay
// alive as long as any array made from them does, whatever happens to the
// ledger or graph they came from.
#pragma once

#include <new>

#include "graph/series.hpp"
#include "graph_ffi/module_state.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct PySeries {
  static constexpr const char* kPythonName = "_Series";

  PyObject_HEAD Series series;  // constructed in place after tp_alloc
  Py_ssize_t shape;             // the buffer's one dimension, kept for its view

  void construct(Series values) {
    new (&series) Series(std::move(values));
    shape = static_cast<Py_ssize_t>(series.size());
  }
  void destroy() { series.~Series(); }
};

extern PyType_Spec series_type_spec;

// A new _Series of the module whose state is `module`, sharing `series`.
PyObject* new_series_object(const ModuleState& module, const Series& series);

}  // namespace tuvex::ffi
