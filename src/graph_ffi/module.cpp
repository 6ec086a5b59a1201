// The module entry: creates tuvex_finance._core with, in this order, the
// function rust_core_version and the classes _ComputationGraph and _Ledger.
#include "graph_ffi/converters.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/method.hpp"

namespace tuvex::ffi {

namespace {

constexpr const char* kCoreVersion = "0.2.1";

PyObject* rust_core_version(PyObject&, const Arguments&) {
  return PyUnicode_FromString(kCoreVersion);
}

constexpr MethodRow<PyObject> kModuleFunctions[] = {
    {"rust_core_version", {}, BorrowMode::None, rust_core_version,
     "Returns the version of the compiled core; calling it confirms that the compiled core can "
     "be called from Python."},
};

auto module_functions = method_table<kModuleFunctions>();

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "This function defines the `tuvex_finance._core` Python module.\n"
    "The name `_core` is chosen to indicate it's an internal, compiled component.",
    -1,
    module_functions.data(),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Creates the type from its spec and adds it to the module under its short
// name. Returns the type (a borrowed reference kept alive by the module).
PyTypeObject* add_type(PyObject* module, PyType_Spec& spec) {
  Ref type = Ref::steal(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type) return nullptr;
  if (PyModule_AddType(module, reinterpret_cast<PyTypeObject*>(type.get())) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(type.get());
}

}  // namespace

PyObject* create_module() {
  if (!load_sequence_abc()) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&module_definition));
  if (!module) return nullptr;
  if (!add_type(module.get(), graph_type_spec)) return nullptr;
  ledger_type = add_type(module.get(), ledger_type_spec);
  if (!ledger_type) return nullptr;
  return module.release();
}

}  // namespace tuvex::ffi

PyMODINIT_FUNC PyInit__core() { return tuvex::ffi::create_module(); }
