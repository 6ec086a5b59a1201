// The _NodeHandle type: graph, id, operation, name and whether it is named.
#include "graph_ffi/node_handle_object.hpp"

#include <structmember.h>

#include <cstddef>

#include "graph_ffi/node_records_object.hpp"

namespace tuvex::ffi {

namespace {

PyNodeHandle& handle_of(PyObject* object) { return *reinterpret_cast<PyNodeHandle*>(object); }

// _NodeHandle(graph, node_id, operation, name), positional only.
PyObject* node_handle_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 4) {
    PyErr_SetString(PyExc_TypeError,
                    "_NodeHandle() takes 4 positional arguments: graph, node_id, operation, name");
    return nullptr;
  }
  PyObject* graph = PyTuple_GET_ITEM(args, 0);
  PyObject* id_object = PyTuple_GET_ITEM(args, 1);
  PyObject* operation = PyTuple_GET_ITEM(args, 2);
  PyObject* name = PyTuple_GET_ITEM(args, 3);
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
  return new_node_handle(type, graph, static_cast<std::uint32_t>(id), operation, name);
}

int node_handle_traverse(PyObject* object, visitproc visit, void* arg) {
  // The operation and name are str (only the front end's graph writes
  // them, always a str), which refer to nothing; visiting them would only
  // cost the collector a cache miss each.
  Py_VISIT(handle_of(object).graph);
  Py_VISIT(Py_TYPE(object));
  return 0;
}

int node_handle_clear(PyObject* object) {
  Py_CLEAR(handle_of(object).graph);
  return 0;
}

void node_handle_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  PyNodeHandle& self = handle_of(object);
  Py_CLEAR(self.graph);
  Py_CLEAR(self.operation);
  Py_CLEAR(self.name);
  type->tp_free(object);
  Py_DECREF(type);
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
  Ref records = Ref::steal(PyObject_GetAttrString(handle_of(handle).graph, "_records"));
  if (!records) return nullptr;
  return arithmetic_of(records.get(), kOp, left, right);
}

PyMemberDef node_handle_members[] = {
    {"_graph", T_OBJECT_EX, offsetof(PyNodeHandle, graph), READONLY, nullptr},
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
    {Py_nb_add, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Add>)},
    {Py_nb_subtract, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Subtract>)},
    {Py_nb_multiply, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Multiply>)},
    {Py_nb_true_divide, reinterpret_cast<void*>(node_handle_arithmetic<Arithmetic::Divide>)},
    {Py_tp_doc, const_cast<char*>("The compiled base of a node handle.")},
    {0, nullptr},
};

}  // namespace

PyObject* new_node_handle(PyTypeObject* type, PyObject* graph, std::uint32_t id,
                          PyObject* operation, PyObject* name) {
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return nullptr;
  PyNodeHandle& self = handle_of(object);
  self.graph = Py_NewRef(graph);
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
