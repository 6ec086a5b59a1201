// The _NodeRecords type: the containers, the two per-node building steps
// (a formula of two handles, naming a formula) and the type slots.
#include "graph_ffi/node_records_object.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph_ffi/borrow.hpp"
#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/graph_building.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/method.hpp"
#include "graph_ffi/node_handle_object.hpp"
#include "thread_exit.hpp"

namespace tuvex::ffi {

namespace {

PyNodeRecords& records_of(PyObject* object) { return *reinterpret_cast<PyNodeRecords*>(object); }
PyNodeHandle& handle_of(PyObject* object) { return *reinterpret_cast<PyNodeHandle*>(object); }

GraphState& core_of(const PyNodeRecords& self) {
  return reinterpret_cast<PyComputationGraph*>(self.core)->state;
}

bool is_handle(const PyNodeRecords& self, PyObject* object) {
  return PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(self.handle_type));
}

PyObject* as_object(const PyNodeRecords& self) {
  return reinterpret_cast<PyObject*>(const_cast<PyNodeRecords*>(&self));
}

bool of_these_records(const PyNodeRecords& self, PyObject* object) {
  return is_handle(self, object) && handle_of(object).records == as_object(self);
}

// Whether `operand` is a handle of this graph, with no deleted node in the
// graph: what the building steps take without asking the front end.
bool plainly_own(const PyNodeRecords& self, PyObject* operand) {
  return of_these_records(self, operand) && PySet_GET_SIZE(self.deleted) == 0;
}

// False, with RuntimeError, once the collector cleared the records while
// breaking a cycle of garbage (only a finaliser can still call them then).
bool alive(const PyNodeRecords& self) {
  if (self.nodes) return true;
  PyErr_SetString(PyExc_RuntimeError, "the records of a model that was freed");
  return false;
}

// The front end's own check of an operand (its messages: not a node,
// another model's, deleted), for whatever plainly_own does not take.
bool checked_by_owner(const PyNodeRecords& self, PyObject* operand) {
  Ref checked = Ref::steal(PyObject_CallMethod(self.owner, "own", "Os", operand, "operand"));
  if (!checked) return false;
  if (of_these_records(self, operand)) return true;
  PyErr_SetString(PyExc_TypeError, "an operand must be a node of this model");
  return false;
}

bool operands_checked(const PyNodeRecords& self, PyObject* first, PyObject* second) {
  if (plainly_own(self, first) && plainly_own(self, second)) return true;
  return checked_by_owner(self, first) && checked_by_owner(self, second);
}

bool appended(PyNodeRecords& self, PyObject* array, std::uint64_t value) {
  Ref number = Ref::steal(PyLong_FromUnsignedLongLong(value));
  if (!number) return false;
  return static_cast<bool>(
      Ref::steal(PyObject_CallMethodOneArg(array, self.append_name, number.get())));
}

// The formula of parents `main` and `other` (handles checked by the
// caller) added to the core and recorded; anonymous when `name` is empty.
PyObject* add_formula(PyNodeRecords& self, PyObject* operation, Operation op, PyObject* main,
                      PyObject* other, PyObject* name) {
  auto text = to_text(name);
  if (!text) return nullptr;
  auto borrow = Borrow::exclusive(core_of(self).borrow);
  if (!borrow) return nullptr;
  ComputationGraph& graph = core_of(self).graph;
  const NodeIndex first = handle_of(main).id;
  const NodeIndex second = handle_of(other).id;
  // The handle first: once the core holds the node, nothing but the
  // records' own appends can fail.
  Ref node =
      Ref::steal(new_node_handle(reinterpret_cast<PyTypeObject*>(self.node_type), as_object(self),
                                 static_cast<std::uint32_t>(graph.node_count()), operation, name));
  if (!node) return nullptr;
  auto added = graph.add_formula({first, second}, op, NodeMetadata{std::move(*text), {}, {}});
  if (!added) return raise_unknown_parent(added.error().position == 0 ? first : second);
  if (PyList_Append(self.nodes, node.get()) < 0 || !appended(self, self.first, first) ||
      !appended(self, self.second, second)) {
    return nullptr;
  }
  if (PyUnicode_GET_LENGTH(name) == 0 && PyList_Append(self.unnamed, node.get()) < 0)
    return nullptr;
  return node.release();
}

// Runs `build` with the graph's lock held (it is reentrant: the caller may
// hold it already), and releases the lock whatever `build` returns.
template <class Build>
PyObject* with_lock(PyNodeRecords& self, Build&& build) {
  Ref acquired = Ref::steal(PyObject_CallNoArgs(self.acquire));
  if (!acquired) return nullptr;
  PyObject* result = nullptr;
  try {
    result = build();
  } catch (const ThreadExit&) {
    throw;
  } catch (...) {
    result = raise_current_exception();
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* released = PyObject_CallNoArgs(self.release);
  if (!released) {
    Py_XDECREF(result);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return nullptr;
  }
  Py_DECREF(released);
  PyErr_Restore(type, value, traceback);
  return result;
}

// binary(op, left, right, name): a formula of two handles of this graph,
// by the core's name of a same-period operation.
PyObject* binary(PyNodeRecords& self, const Arguments& arguments) {
  if (!alive(self)) return nullptr;
  PyObject* operation = arguments[0];
  PyObject* left = arguments[1];
  PyObject* right = arguments[2];
  PyObject* name = arguments[3];
  if (!operands_checked(self, left, right)) return nullptr;
  if (!PyUnicode_Check(operation)) return raise_expected_text(operation);
  return with_lock(self, [&]() -> PyObject* {
    Py_ssize_t size = 0;
    const char* op_name = PyUnicode_AsUTF8AndSize(operation, &size);
    if (!op_name) return nullptr;
    auto kind = same_period_operation({op_name, static_cast<std::size_t>(size)}, 2);
    if (!kind) return nullptr;
    return add_formula(self, operation, Operation{*kind}, left, right, name);
  });
}

// previous(main, lag, default, name): main's value `lag` periods earlier,
// default's in the first `lag` periods.
PyObject* previous(PyNodeRecords& self, const Arguments& arguments) {
  if (!alive(self)) return nullptr;
  PyObject* main = arguments[0];
  auto lag = arguments.convert(1, to_lag);
  if (!lag) return nullptr;
  PyObject* fallback = arguments[2];
  PyObject* name = arguments[3];
  if (!operands_checked(self, main, fallback)) return nullptr;
  return with_lock(self, [&]() -> PyObject* {
    const Operation op{OperationKind::PreviousValue, *lag};
    return add_formula(self, self.prev_text, op, main, fallback, name);
  });
}

// Appends a newly named node to the named nodes in creation order while
// they are in that order; a node named out of it ends that order.
bool view_appended(PyNodeRecords& self, PyObject* node, std::uint32_t id) {
  if (!self.in_order) return true;
  if (self.view_shared) {
    // The last view made holds both as they were: copies from here on.
    Ref nodes = Ref::steal(PySequence_List(self.view_nodes));
    if (!nodes) return false;
    Ref ids = Ref::steal(PyObject_CallMethod(self.view_ids, "__copy__", nullptr));
    if (!ids) return false;
    Py_SETREF(self.view_nodes, nodes.release());
    Py_SETREF(self.view_ids, ids.release());
    self.view_shared = 0;
  }
  if (static_cast<std::int64_t>(id) < self.last_view_id) {
    self.in_order = 0;
    return true;
  }
  if (PyList_Append(self.view_nodes, node) < 0 || !appended(self, self.view_ids, id)) return false;
  self.last_view_id = id;
  return true;
}

// Gives an anonymous formula its name and makes it a named node; the
// caller holds the graph's lock and checked the name.
PyObject* name_node(PyNodeRecords& self, PyObject* node, PyObject* new_name) {
  if (!alive(self)) return nullptr;
  if (!is_handle(self, node)) {
    PyErr_Format(PyExc_TypeError, "expected a node, got %s", Py_TYPE(node)->tp_name);
    return nullptr;
  }
  auto text = to_text(new_name);
  if (!text) return nullptr;
  PyNodeHandle& handle = handle_of(node);
  {
    auto borrow = Borrow::exclusive(core_of(self).borrow);
    if (!borrow) return nullptr;
    Node* core_node = core_of(self).graph.node(handle.id);
    if (!core_node) return raise_node_not_found(handle.id);
    metadata_of(*core_node).name = std::move(*text);
  }
  Py_SETREF(handle.name, Py_NewRef(new_name));
  const Py_ssize_t unnamed = PyList_GET_SIZE(self.unnamed);
  if (unnamed > 0 && PyList_GET_ITEM(self.unnamed, unnamed - 1) == node) {
    // Named as soon as it was built, as formulas mostly are: no longer one
    // for the front end to name after its operands.
    if (PyList_SetSlice(self.unnamed, unnamed - 1, unnamed, nullptr) < 0) return nullptr;
  }
  handle.named = 1;
  if (PyDict_SetItem(self.by_name, new_name, node) < 0) return nullptr;
  Py_SETREF(self.named_view, Py_NewRef(Py_None));
  if (!view_appended(self, node, handle.id)) return nullptr;
  Py_RETURN_NONE;
}

// name(node, name): name_node, for a name the caller checked.
PyObject* name(PyNodeRecords& self, const Arguments& arguments) {
  return name_node(self, arguments[0], arguments[1]);
}

// Whether naming `node` `new_name` is the common case that needs no check
// the front end words: `node` is the formula this graph's operators built
// last, still anonymous, and `new_name` a new, non-empty ASCII str that is
// no residual's.
bool is_plain_naming(const PyNodeRecords& self, PyObject* node, PyObject* new_name) {
  const Py_ssize_t unnamed = PyList_GET_SIZE(self.unnamed);
  if (unnamed == 0 || PyList_GET_ITEM(self.unnamed, unnamed - 1) != node) return false;
  if (!is_handle(self, node) || PyUnicode_GET_LENGTH(handle_of(node).name) != 0) return false;
  if (!PyUnicode_CheckExact(new_name) || PyUnicode_GET_LENGTH(new_name) == 0 ||
      !PyUnicode_IS_ASCII(new_name)) {
    return false;
  }
  const Py_ssize_t prefix = PyUnicode_GET_LENGTH(self.reserved_prefix);
  if (PyUnicode_GET_LENGTH(new_name) >= prefix &&
      PyUnicode_Tailmatch(new_name, self.reserved_prefix, 0, prefix, -1) == 1) {
    return false;
  }
  return true;
}

// name_new(node, name): with the graph's lock held, names the formula the
// graph's operators built last and returns True when that is the plain
// case (see is_plain_naming); returns False, having changed nothing,
// otherwise, for the front end to check and word what is wrong.
PyObject* name_new(PyNodeRecords& self, const Arguments& arguments) {
  if (!alive(self)) return nullptr;
  PyObject* node = arguments[0];
  PyObject* new_name = arguments[1];
  return with_lock(self, [&]() -> PyObject* {
    if (!is_plain_naming(self, node, new_name)) Py_RETURN_FALSE;
    const int taken = PyDict_Contains(self.by_name, new_name);
    if (taken < 0) return nullptr;
    if (taken) Py_RETURN_FALSE;
    Ref named = Ref::steal(name_node(self, node, new_name));
    if (!named) return nullptr;
    Py_RETURN_TRUE;
  });
}

// register(node): records a node that has its name as a named node (an
// input, a constant loaded by name, a variable, a residual, an alias).
PyObject* register_named(PyNodeRecords& self, const Arguments& arguments) {
  if (!alive(self)) return nullptr;
  PyObject* node = arguments[0];
  if (!is_handle(self, node)) {
    PyErr_Format(PyExc_TypeError, "expected a node, got %s", Py_TYPE(node)->tp_name);
    return nullptr;
  }
  PyNodeHandle& handle = handle_of(node);
  handle.named = 1;
  if (PyDict_SetItem(self.by_name, handle.name, node) < 0) return nullptr;
  Py_SETREF(self.named_view, Py_NewRef(Py_None));
  // Residuals are computed with the constraints, never as named nodes.
  const int residual = PyUnicode_CompareWithASCIIString(handle.operation, "constraint") == 0;
  if (!residual && !view_appended(self, node, handle.id)) return nullptr;
  Py_RETURN_NONE;
}

using enum BorrowMode;

constexpr MethodRow<PyNodeRecords> kRecordsMethods[] = {
    {"binary",
     {"op", "left", "right", "name"},
     None,
     binary,
     "Adds the formula op(left, right) of two nodes of this graph and returns its handle; "
     "anonymous when name is empty."},
    {"previous",
     {"main", "lag", "default", "name"},
     None,
     previous,
     "Adds main's value lag periods earlier (default's in the first lag periods) and returns "
     "its handle; anonymous when name is empty."},
    {"name",
     {"node", "name"},
     None,
     name,
     "Names an anonymous formula and records it as a named node; the caller holds the graph's "
     "lock."},
    {"name_new",
     {"node", "name"},
     None,
     name_new,
     "Names the formula built last, when it is anonymous and the name plainly new, and returns "
     "True; False, with nothing changed, otherwise."},
    {"register",
     {"node"},
     None,
     register_named,
     "Records a node that has its name as a named node; the caller holds the graph's lock."},
};

auto records_methods_table = method_table<kRecordsMethods>();

Ref new_of(PyObject* module, const char* attribute, const char* argument) {
  Ref callable = Ref::steal(PyObject_GetAttrString(module, attribute));
  if (!callable) return {};
  if (!argument) return Ref::steal(PyObject_CallNoArgs(callable.get()));
  return Ref::steal(PyObject_CallFunction(callable.get(), "s", argument));
}

// _NodeRecords(owner, core, node_type, lock, reserved_prefix), positional
// only: the records of the front end's graph `owner`, over its core
// `core`, making handles of `node_type`, under the lock `lock` (a reentrant
// lock); only residuals' names start with `reserved_prefix`.
PyObject* records_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if ((kwargs && PyDict_GET_SIZE(kwargs) != 0) || PyTuple_GET_SIZE(args) != 5) {
    PyErr_SetString(PyExc_TypeError,
                    "_NodeRecords() takes 5 positional arguments: owner, core, node_type, lock, "
                    "reserved_prefix");
    return nullptr;
  }
  PyObject* owner = PyTuple_GET_ITEM(args, 0);
  PyObject* core = PyTuple_GET_ITEM(args, 1);
  PyObject* node_type = PyTuple_GET_ITEM(args, 2);
  PyObject* lock = PyTuple_GET_ITEM(args, 3);
  PyObject* reserved_prefix = PyTuple_GET_ITEM(args, 4);
  if (!PyUnicode_Check(reserved_prefix)) {
    PyErr_SetString(PyExc_TypeError, "_NodeRecords(): reserved_prefix must be a str");
    return nullptr;
  }
  PyObject* module = PyType_GetModule(type);
  if (!module) return nullptr;
  Ref graph_type = Ref::steal(PyObject_GetAttrString(module, "_ComputationGraph"));
  Ref handle_type = Ref::steal(PyObject_GetAttrString(module, "_NodeHandle"));
  if (!graph_type || !handle_type) return nullptr;
  if (!Py_IS_TYPE(core, reinterpret_cast<PyTypeObject*>(graph_type.get()))) {
    PyErr_SetString(PyExc_TypeError, "_NodeRecords(): core must be a _ComputationGraph");
    return nullptr;
  }
  if (!PyType_Check(node_type) ||
      !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(node_type),
                        reinterpret_cast<PyTypeObject*>(handle_type.get()))) {
    PyErr_SetString(PyExc_TypeError, "_NodeRecords(): node_type must be a subclass of _NodeHandle");
    return nullptr;
  }
  Ref acquire = Ref::steal(PyObject_GetAttrString(lock, "acquire"));
  Ref release = Ref::steal(PyObject_GetAttrString(lock, "release"));
  if (!acquire || !release) return nullptr;
  Ref array_module = Ref::steal(PyImport_ImportModule("array"));
  if (!array_module) return nullptr;
  Ref nodes = Ref::steal(PyList_New(0));
  Ref unnamed = Ref::steal(PyList_New(0));
  Ref by_name = Ref::steal(PyDict_New());
  Ref deleted = Ref::steal(PySet_New(nullptr));
  Ref first = new_of(array_module.get(), "array", "I");
  Ref second = new_of(array_module.get(), "array", "I");
  Ref view_nodes = Ref::steal(PyList_New(0));
  Ref view_ids = new_of(array_module.get(), "array", "I");
  Ref append_name = Ref::steal(PyUnicode_InternFromString("append"));
  Ref prev_text = Ref::steal(PyUnicode_InternFromString("prev"));
  Ref empty_text = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  Ref arithmetic_texts[] = {Ref::steal(PyUnicode_InternFromString("add")),
                            Ref::steal(PyUnicode_InternFromString("subtract")),
                            Ref::steal(PyUnicode_InternFromString("multiply")),
                            Ref::steal(PyUnicode_InternFromString("divide"))};
  for (const Ref& text : arithmetic_texts) {
    if (!text) return nullptr;
  }
  if (!nodes || !unnamed || !by_name || !deleted || !first || !second || !view_nodes || !view_ids ||
      !append_name || !prev_text) {
    return nullptr;
  }
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return nullptr;
  PyNodeRecords& self = records_of(object);
  self.owner = Py_NewRef(owner);
  self.core = Py_NewRef(core);
  self.node_type = Py_NewRef(node_type);
  self.handle_type = handle_type.release();
  self.acquire = acquire.release();
  self.release = release.release();
  self.nodes = nodes.release();
  self.unnamed = unnamed.release();
  self.by_name = by_name.release();
  self.deleted = deleted.release();
  self.first = first.release();
  self.second = second.release();
  self.view_nodes = view_nodes.release();
  self.view_ids = view_ids.release();
  self.named_view = Py_NewRef(Py_None);
  self.append_name = append_name.release();
  self.prev_text = prev_text.release();
  self.reserved_prefix = Py_NewRef(reserved_prefix);
  self.empty_text = empty_text.release();
  for (std::size_t i = 0; i < std::size(arithmetic_texts); ++i) {
    self.arithmetic_texts[i] = arithmetic_texts[i].release();
  }
  self.last_view_id = -1;
  self.in_order = 1;
  self.view_shared = 0;
  return object;
}

// Every reference the records hold, for the collector.
constexpr PyObject* PyNodeRecords::*kReferences[] = {
    &PyNodeRecords::owner,       &PyNodeRecords::core,      &PyNodeRecords::node_type,
    &PyNodeRecords::handle_type, &PyNodeRecords::acquire,   &PyNodeRecords::release,
    &PyNodeRecords::nodes,       &PyNodeRecords::unnamed,   &PyNodeRecords::by_name,
    &PyNodeRecords::deleted,     &PyNodeRecords::first,     &PyNodeRecords::second,
    &PyNodeRecords::view_nodes,  &PyNodeRecords::view_ids,  &PyNodeRecords::named_view,
    &PyNodeRecords::append_name, &PyNodeRecords::prev_text, &PyNodeRecords::reserved_prefix,
    &PyNodeRecords::empty_text,
};

int records_traverse(PyObject* object, visitproc visit, void* arg) {
  PyNodeRecords& self = records_of(object);
  for (PyObject* PyNodeRecords::*reference : kReferences) Py_VISIT(self.*reference);
  for (PyObject* text : self.arithmetic_texts) Py_VISIT(text);
  Py_VISIT(Py_TYPE(object));
  return 0;
}

int records_clear(PyObject* object) {
  PyNodeRecords& self = records_of(object);
  for (PyObject* PyNodeRecords::*reference : kReferences) Py_CLEAR(self.*reference);
  for (PyObject*& text : self.arithmetic_texts) Py_CLEAR(text);
  return 0;
}

void records_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  PyObject_GC_UnTrack(object);
  records_clear(object);
  type->tp_free(object);
  Py_DECREF(type);
}

PyMemberDef records_members[] = {
    {"nodes", T_OBJECT_EX, offsetof(PyNodeRecords, nodes), READONLY, nullptr},
    {"unnamed", T_OBJECT_EX, offsetof(PyNodeRecords, unnamed), READONLY, nullptr},
    {"by_name", T_OBJECT_EX, offsetof(PyNodeRecords, by_name), READONLY, nullptr},
    {"deleted", T_OBJECT_EX, offsetof(PyNodeRecords, deleted), READONLY, nullptr},
    {"first", T_OBJECT_EX, offsetof(PyNodeRecords, first), READONLY, nullptr},
    {"second", T_OBJECT_EX, offsetof(PyNodeRecords, second), READONLY, nullptr},
    {"view_nodes", T_OBJECT_EX, offsetof(PyNodeRecords, view_nodes), READONLY, nullptr},
    {"view_ids", T_OBJECT_EX, offsetof(PyNodeRecords, view_ids), READONLY, nullptr},
    {"named_view", T_OBJECT_EX, offsetof(PyNodeRecords, named_view), 0, nullptr},
    {"in_order", T_BOOL, offsetof(PyNodeRecords, in_order), 0, nullptr},
    {"view_shared", T_BOOL, offsetof(PyNodeRecords, view_shared), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot records_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(records_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(records_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(records_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(records_clear)},
    {Py_tp_methods, records_methods_table.data()},
    {Py_tp_members, records_members},
    {Py_tp_doc, const_cast<char*>("The front end's per-node records of one graph.")},
    {0, nullptr},
};

}  // namespace

bool is_node_records(PyObject* object) { return Py_TYPE(object)->tp_new == records_new; }

PyObject* records_owner(PyObject* records) {
  PyNodeRecords& self = records_of(records);
  if (!alive(self)) return nullptr;
  return Py_NewRef(self.owner);
}

PyObject* arithmetic_of(PyObject* records, Arithmetic op, PyObject* left, PyObject* right) {
  PyNodeRecords& self = records_of(records);
  if (!alive(self)) return nullptr;
  PyObject* operation = self.arithmetic_texts[static_cast<int>(op)];
  const bool of_this_graph = of_these_records(self, left) && of_these_records(self, right) &&
                             Py_IS_TYPE(left, Py_TYPE(right));
  if (!of_this_graph) {
    return PyObject_CallMethod(self.owner, "binary_of", "OOO", operation, left, right);
  }
  if (!operands_checked(self, left, right)) return nullptr;
  static constexpr OperationKind kKinds[] = {OperationKind::Add, OperationKind::Subtract,
                                             OperationKind::Multiply, OperationKind::Divide};
  return with_lock(self, [&]() -> PyObject* {
    return add_formula(self, operation, Operation{kKinds[static_cast<int>(op)]}, left, right,
                       self.empty_text);
  });
}

PyType_Spec node_records_type_spec = {
    "tuvex_finance._core._NodeRecords",
    sizeof(PyNodeRecords),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    records_slots,
};

}  // namespace tuvex::ffi
