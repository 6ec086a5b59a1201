// The _Ledger type: constructor, get_value, and ledger arguments of other methods.
#include "graph_ffi/ledger_object.hpp"

#include "graph_ffi/converters.hpp"
#include "graph_ffi/errors.hpp"
#include "graph_ffi/method.hpp"
#include "graph_ffi/series_object.hpp"
#include "graph_ffi/series_table_object.hpp"

namespace tuvex::ffi {

namespace {

PyObject* series_to_list(const Series& series) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(series.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < series.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(series[i]);
    if (!value) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value);  // steals `value`
  }
  return list.release();
}

PyObject* get_value(PyLedger& self, const Arguments& arguments) {
  auto node_id = arguments.convert(0, to_node_id);
  if (!node_id) return nullptr;

  const NodeResult* entry = self.state.ledger.find(node_id->index());
  if (!entry) Py_RETURN_NONE;
  if (const ComputationError* error = as_error(*entry)) return raise_computation_error(*error);
  return series_to_list(*as_series(*entry));
}

// The same entry as get_value, as a _Series buffer instead of a list.
PyObject* get_series(PyLedger& self, const Arguments& arguments) {
  auto node_id = arguments.convert(0, to_node_id);
  if (!node_id) return nullptr;

  const NodeResult* entry = self.state.ledger.find(node_id->index());
  if (!entry) Py_RETURN_NONE;
  if (const ComputationError* error = as_error(*entry)) return raise_computation_error(*error);
  return new_series_object(module_state_of_instance(reinterpret_cast<PyObject*>(&self)),
                           *as_series(*entry));
}

// get_series of many nodes in one call: a list with a _Series per node, None
// where the node failed or has no entry (get_failure tells which).
PyObject* get_series_list(PyLedger& self, const Arguments& arguments) {
  auto node_ids = arguments.convert(0, to_node_id_sequence);
  if (!node_ids) return nullptr;

  const ModuleState& module = module_state_of_instance(reinterpret_cast<PyObject*>(&self));
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(node_ids->size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < node_ids->size(); ++i) {
    const NodeResult* entry = self.state.ledger.find((*node_ids)[i].index());
    const Series* series = entry ? as_series(*entry) : nullptr;
    PyObject* item = series ? new_series_object(module, *series) : Py_NewRef(Py_None);
    if (!item) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals `item`
  }
  return list.release();
}

// get_series_list as one _SeriesTable: no Python object per node until one
// is read.
PyObject* get_series_table(PyLedger& self, const Arguments& arguments) {
  auto node_ids = arguments.convert(0, to_node_id_sequence);
  if (!node_ids) return nullptr;

  const ModuleState& module = module_state_of_instance(reinterpret_cast<PyObject*>(&self));
  Ref table = Ref::steal(new_series_table(module, node_ids->size()));
  if (!table) return nullptr;
  PySeriesTable& slots = *as_series_table(module, table.get());
  for (std::size_t i = 0; i < node_ids->size(); ++i) {
    const NodeResult* entry = self.state.ledger.find((*node_ids)[i].index());
    slots.set(i, entry ? as_series(*entry) : nullptr);
  }
  return table.release();
}

// A failed node's error as structure: its text and, when the node failed
// because a parent did (an input, or the branch a choice took), that parent's id (the next link of
// the chain back to the first failure). None for a node with values or without an entry.
PyObject* get_failure(PyLedger& self, const Arguments& arguments) {
  auto node_id = arguments.convert(0, to_node_id);
  if (!node_id) return nullptr;

  const NodeResult* entry = self.state.ledger.find(node_id->index());
  const ComputationError* error = entry ? as_error(*entry) : nullptr;
  if (!error) Py_RETURN_NONE;
  const std::string message = error->display_text();
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return nullptr;
  Ref source;
  if (const auto* upstream = error->get_if<UpstreamError>()) {
    source = Ref::steal(PyLong_FromUnsignedLong(upstream->dependency_id));
  } else if (const auto* branch = error->get_if<SelectedBranchFailed>()) {
    source = Ref::steal(PyLong_FromUnsignedLong(branch->branch_id));
  } else {
    source = Ref::borrow(Py_None);
  }
  if (!source) return nullptr;
  return PyTuple_Pack(2, text.get(), source.get());
}

constexpr Signature kConstructor{PyLedger::kPythonName, {}};

constexpr MethodRow<PyLedger> kLedgerMethods[] = {
    {"get_value", {"node_id"}, BorrowMode::Shared, get_value},
    {"get_series", {"node_id"}, BorrowMode::Shared, get_series},
    {"get_series_list", {"node_ids"}, BorrowMode::Shared, get_series_list},
    {"get_series_table", {"node_ids"}, BorrowMode::Shared, get_series_table},
    {"get_failure", {"node_id"}, BorrowMode::Shared, get_failure},
};

auto ledger_methods = method_table<kLedgerMethods>();

PyObject* ledger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!Arguments::check(kConstructor, args, kwargs)) return nullptr;
  return new_instance<PyLedger>(type);
}

PyType_Slot ledger_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(ledger_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<PyLedger>)},
    {Py_tp_methods, ledger_methods.data()},
    {Py_tp_doc, const_cast<char*>("_Ledger()\n--\n\n")},
    {0, nullptr},
};

}  // namespace

PyType_Spec ledger_type_spec = {
    "tuvex_finance._core._Ledger",
    sizeof(PyLedger),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    ledger_slots,
};

namespace {

std::optional<LedgerAccess> to_ledger(const ModuleState& module, PyObject* object, bool writable) {
  if (!PyObject_TypeCheck(object, module.ledger_type)) {
    raise_expected_ledger(object);
    return std::nullopt;
  }
  auto* ledger = reinterpret_cast<PyLedger*>(object);
  auto borrow =
      writable ? Borrow::exclusive(ledger->state.borrow) : Borrow::shared(ledger->state.borrow);
  if (!borrow) return std::nullopt;
  return LedgerAccess{ledger, std::move(*borrow)};
}

}  // namespace

std::optional<LedgerAccess> to_writable_ledger(const ModuleState& module, PyObject* object) {
  return to_ledger(module, object, true);
}

std::optional<LedgerAccess> to_readable_ledger(const ModuleState& module, PyObject* object) {
  return to_ledger(module, object, false);
}

PyObject* new_ledger_object(const ModuleState& module, Ledger&& ledger) {
  return new_instance<PyLedger>(module.ledger_type, std::move(ledger));
}

}  // namespace tuvex::ffi
