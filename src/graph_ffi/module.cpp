// The module entry: tuvex_finance._core, initialised in two phases, with, in
// this order, the function rust_core_version and the classes
// _ComputationGraph, _Ledger, _Series, _NodeHandle, _NodeRecords and _SeriesTable, and its
// state (module_state.hpp).
#include "graph_ffi/converters.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/method.hpp"
#include "graph_ffi/module_state.hpp"
#include "graph_ffi/node_handle_object.hpp"
#include "graph_ffi/node_records_object.hpp"
#include "graph_ffi/series_object.hpp"
#include "graph_ffi/series_table_object.hpp"

namespace tuvex::ffi {

namespace {

constexpr const char* kCoreVersion = "0.2.1";

// The function's name is fixed by the interface (callers check the compiled
// core with it), though it names the language of the core's first version.
PyObject* rust_core_version(PyObject&, const Arguments&) {
  return PyUnicode_FromString(kCoreVersion);
}

constexpr MethodRow<PyObject> kModuleFunctions[] = {
    {"rust_core_version",
     {},
     BorrowMode::None,
     rust_core_version,
     "Returns the version of the compiled core; calling it confirms that the compiled core can "
     "be called from Python."},
};

auto module_functions = method_table<kModuleFunctions>();

// Creates the type from its spec and adds it to the module under its short
// name. Returns a new reference to the type.
Ref add_type(PyObject* module, PyType_Spec& spec) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return {};
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) return {};
  return type;
}

// Runs once per module object, after the functions are added: the classes
// follow them in the module's namespace.
int module_exec(PyObject* module) {
  ModuleState& state = module_state_of_module(module);
  Ref abc = Ref::steal(PyImport_ImportModule("collections.abc"));
  if (!abc) return -1;
  state.sequence_abc = PyObject_GetAttrString(abc.get(), "Sequence");
  if (!state.sequence_abc) return -1;
  if (!add_type(module, graph_type_spec)) return -1;
  Ref ledger_type = add_type(module, ledger_type_spec);
  if (!ledger_type) return -1;
  state.ledger_type = reinterpret_cast<PyTypeObject*>(ledger_type.release());
  Ref series_type = add_type(module, series_type_spec);
  if (!series_type) return -1;
  state.series_type = reinterpret_cast<PyTypeObject*>(series_type.release());
  if (!add_type(module, node_handle_type_spec)) return -1;
  if (!add_type(module, node_records_type_spec)) return -1;
  Ref series_table_type = add_type(module, series_table_type_spec);
  if (!series_table_type) return -1;
  state.series_table_type = reinterpret_cast<PyTypeObject*>(series_table_type.release());
  return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
  ModuleState& state = module_state_of_module(module);
  Py_VISIT(state.ledger_type);
  Py_VISIT(state.series_type);
  Py_VISIT(state.series_table_type);
  Py_VISIT(state.sequence_abc);
  return 0;
}

int module_clear(PyObject* module) {
  ModuleState& state = module_state_of_module(module);
  Py_CLEAR(state.ledger_type);
  Py_CLEAR(state.series_type);
  Py_CLEAR(state.series_table_type);
  Py_CLEAR(state.sequence_abc);
  return 0;
}

void module_free(void* module) { module_clear(static_cast<PyObject*>(module)); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "This function defines the `tuvex_finance._core` Python module.\n"
    "The name `_core` is chosen to indicate it's an internal, compiled component.",
    sizeof(ModuleState),
    module_functions.data(),
    module_slots,
    module_traverse,
    module_clear,
    module_free,
};

}  // namespace

}  // namespace tuvex::ffi

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&tuvex::ffi::module_definition); }
