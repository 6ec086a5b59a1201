// The _SeriesTable type: len, indexing (a _Series or None), the positions of
// the gaps, and a copy.
#include "graph_ffi/series_table_object.hpp"

#include "graph_ffi/errors.hpp"
#include "graph_ffi/method.hpp"
#include "graph_ffi/series_object.hpp"

namespace tuvex::ffi {

namespace {

PySeriesTable& table_of(PyObject* object) { return *reinterpret_cast<PySeriesTable*>(object); }

Py_ssize_t table_length(PyObject* object) {
  return static_cast<Py_ssize_t>(table_of(object).size());
}

// The interpreter has already added the length to a negative index.
PyObject* table_item(PyObject* object, Py_ssize_t position) {
  const PySeriesTable& table = table_of(object);
  if (position < 0 || static_cast<std::size_t>(position) >= table.size()) {
    PyErr_SetString(PyExc_IndexError, "_SeriesTable index out of range");
    return nullptr;
  }
  const auto slot = static_cast<std::size_t>(position);
  if (!table.present[slot]) Py_RETURN_NONE;
  return new_series_object(module_state_of_instance(object), table.series[slot]);
}

// The positions without a series, in ascending order.
PyObject* table_missing(PyObject* object, PyObject*) {
  const PySeriesTable& table = table_of(object);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (std::size_t slot = 0; slot < table.size(); ++slot) {
    if (table.present[slot]) continue;
    Ref position = Ref::steal(PyLong_FromSize_t(slot));
    if (!position || PyList_Append(list.get(), position.get()) < 0) return nullptr;
  }
  return list.release();
}

// A table of the same series (shared, not copied), to change on its own.
PyObject* table_copy(PyObject* object, PyObject*) {
  const PySeriesTable& table = table_of(object);
  try {
    return new_instance<PySeriesTable>(Py_TYPE(object), table.series, table.present);
  } catch (...) {
    return raise_current_exception();
  }
}

PyObject* table_refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create '_SeriesTable' instances");
  return nullptr;
}

PyMethodDef table_methods[] = {
    {"missing", table_missing, METH_NOARGS,
     "missing()\n--\n\nThe positions that hold no series, in ascending order."},
    {"copy", table_copy, METH_NOARGS,
     "copy()\n--\n\nA table of the same series, which later changes of either leave alone."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(table_refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PySeriesTable>)},
    {Py_sq_length, reinterpret_cast<void*>(table_length)},
    {Py_sq_item, reinterpret_cast<void*>(table_item)},
    {Py_tp_methods, table_methods},
    {Py_tp_doc, const_cast<char*>("The series of many nodes, a _Series or None at each position.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec series_table_type_spec = {
    "tuvex_finance._core._SeriesTable",
    sizeof(PySeriesTable),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    table_slots,
};

PyObject* new_series_table(const ModuleState& module, std::size_t size) {
  try {
    return new_instance<PySeriesTable>(module.series_table_type, std::vector<Series>(size),
                                       std::vector<bool>(size, false));
  } catch (...) {
    return raise_current_exception();
  }
}

PySeriesTable* as_series_table(const ModuleState& module, PyObject* object) {
  if (!PyObject_TypeCheck(object, module.series_table_type)) return nullptr;
  return reinterpret_cast<PySeriesTable*>(object);
}

}  // namespace tuvex::ffi
