// The _Series type: a one-dimensional, read-only buffer of doubles.
#include "graph_ffi/series_object.hpp"

#include "graph_ffi/method.hpp"

namespace tuvex::ffi {

namespace {

// An empty series has no storage; its buffer points at this instead, since a
// buffer's pointer must not be null.
const double kNoValues[1] = {0.0};

int series_get_buffer(PyObject* object, Py_buffer* view, int flags) {
  if (flags & PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "a _Series is read-only");
    view->obj = nullptr;
    return -1;
  }
  auto* self = reinterpret_cast<PySeries*>(object);
  const double* values = self->series.empty() ? kNoValues : self->series.values().data();
  view->obj = Py_NewRef(object);
  view->buf = const_cast<double*>(values);
  view->len = self->shape * static_cast<Py_ssize_t>(sizeof(double));
  view->itemsize = sizeof(double);
  view->readonly = 1;
  view->ndim = 1;
  view->format = (flags & PyBUF_FORMAT) ? const_cast<char*>("d") : nullptr;
  view->shape = (flags & PyBUF_ND) ? &self->shape : nullptr;
  view->strides = (flags & PyBUF_STRIDES) == PyBUF_STRIDES ? &view->itemsize : nullptr;
  view->suboffsets = nullptr;
  view->internal = nullptr;
  return 0;
}

Py_ssize_t series_length(PyObject* object) { return reinterpret_cast<PySeries*>(object)->shape; }

PyObject* series_refuse_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "cannot create '_Series' instances");
  return nullptr;
}

PyType_Slot series_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(series_refuse_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PySeries>)},
    {Py_bf_getbuffer, reinterpret_cast<void*>(series_get_buffer)},
    {Py_sq_length, reinterpret_cast<void*>(series_length)},
    {Py_tp_doc, const_cast<char*>("A read-only buffer of a series' doubles.")},
    {0, nullptr},
};

}  // namespace

PyType_Spec series_type_spec = {
    "tuvex_finance._core._Series",
    sizeof(PySeries),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    series_slots,
};

PyObject* new_series_object(const ModuleState& module, const Series& series) {
  return new_instance<PySeries>(module.series_type, series);
}

}  // namespace tuvex::ffi
