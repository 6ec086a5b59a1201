// The _NodeHandle type: records, id, operation, name and whether it is named.
#include "graph_ffi/node_handle_object.hpp"

#include <structmember.h>

#include <cstddef>

#include "graph_ffi/node_records_object.hpp"

namespace tuvex::ffi {

namespace {

PyNodeHandle& handle_of(PyObject* object) { return *reinterpret_cast<PyNodeHandle*>(object); }

// _NodeHandle(records, node_id, operation, name), positional only.
PyObject* node_handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 4) {
    PyErr_SetString(
        PyExc_TypeError,
        "_NodeHandle() takes 4 positional arguments: records, node_id, operation, name");
    return nullptr;
  }
  PyObject* records = PyTuple_GET_ITEM(args, 0);
  PyObject* id_object = PyTuple_GET_ITEM(args, 1);
  PyObject* operation = PyTuple_GET_ITEM(args, 2);
  PyObject* name = PyTuple_GET_ITEM(args, 3);
  if (!is_node_records(records)) {
    PyErr_SetString(PyExc_TypeError, "_NodeHandle(): records must be a _NodeRecords");
    return nullptr;
  }
  if (!PyUnicode_Check(operation) || !PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "_NodeHandle(): operation and name must be str");
    return nullptr;
  }
  const unsigned long id = PyLong_AsUnsignedLong(id_object);
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return nullptr;
  if (id > 0xFFFFFFFFul) {
    PyErr_SetString(PyExc_OverflowError, "_NodeHandle(): node_id must fit 32 bits");
    return nullptr;
  }
  return new_node_handle(type, records, static_cast<std::uint32_t>(id), operation, name);
}

int node_handle_traverse(PyObject* object, visitproc visit, void* arg) {
  // The operation and name are str (only the front end's graph writes
  // them, always a str), which refer to nothing; visiting them would only
  // cost the collector a cache miss each.
  Py_VISIT(handle_of(object).records);
  Py_VISIT(Py_TYPE(object));
  return 0;
}

int node_handle_clear(PyObject* object) {
  Py_CLEAR(handle_of(object).records);
  return 0;
}

void node_handle_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  PyNodeHandle& self = handle_of(object);
  Py_CLEAR(self.records);
  Py_CLEAR(self.operation);
  Py_CLEAR(self.name);
  type->tp_free(object);
  Py_DECREF(type);
}

// A handle the collector cleared while breaking a cycle of garbage: only a
// finaliser can still reach it.
PyObject* raise_cleared(PyObject* handle) {
  PyErr_Format(PyExc_RuntimeError, "the node %R belongs to a model that was freed",
               handle_of(handle).name);
  return nullptr;
}

bool is_node_handle(PyObject* object) {
  for (PyTypeObject* type = Py_TYPE(object); type; type = type->tp_base) {
    if (type->tp_new == node_handle_new) return true;
  }
  return false;
}

// The arithmetic operators: `left` and `right` are whatever Python passes
// (one of them a handle, on either side), and the graph of that handle
// builds the formula. A plain `+` between two nodes of one model is most
// of building a model; no Python runs for it.
template <Arithmetic kOp>
PyObject* node_handle_arithmetic(PyObject* left, PyObject* right) {
  PyObject* handle = is_node_handle(left) ? left : right;
  PyObject* records = handle_of(handle).records;
  if (!records) return raise_cleared(handle);
  return arithmetic_of(records, kOp, left, right);
}

// _graph: the front end's graph the node belongs to.
PyObject* node_handle_graph(PyObject* object, void*) {
  PyObject* records = handle_of(object).records;
  if (!records) return raise_cleared(object);
  return records_owner(records);
}

PyGetSetDef node_handle_getset[] = {
    {"_graph", node_handle_graph, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef node_handle_members[] = {
    {"_op", T_OBJECT_EX, offsetof(PyNodeHandle, operation), READONLY, nullptr},
    {"_id", T_UINT, offsetof(PyNodeHandle, id), READONLY, nullptr},
    {"_name", T_OBJECT_EX, offsetof(PyNodeHandle, name), 0, nullptr},
    {"_named", T_BOOL, offsetof(PyNodeHandle, named), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot node_handle_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(node_handle_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(node_handle_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(node_handle_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(node_handle_clear)},
    {Py_tp_members, node_handle_members},
    {Py_tp_getset, node_handle_getset},
    {Py_nb_add, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Add>)},
    {Py_nb_subtract, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Subtract>)},
    {Py_nb_multiply, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Multiply>)},
    {Py_nb_true_divide, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Divide>)},
    {Py_tp_doc, const_cast<char*>("The compiled base of a node handle.")},
    {0, nullptr},
};

}  // namespace

PyObject* new_node_handle(PyTypeObject* type, PyObject* records, std::uint32_t id,
                          PyObject* operation, PyObject* name) {
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return nullptr;
  PyNodeHandle& self = handle_of(object);
  self.records = Py_NewRef(records);
  self.operation = Py_NewRef(operation);
  self.name = Py_NewRef(name);
  self.id = id;
  self.named = 0;
  return object;
}

PyType_Spec node_handle_type_spec = {
    "tuvex_finance._core._NodeHandle",
    sizeof(PyNodeHandle),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    node_handle_slots,
};

}  // namespace tuvex::ffi
