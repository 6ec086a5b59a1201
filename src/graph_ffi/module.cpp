// The module entry: creates tuvex_finance._core with, in this order, the
// function rust_core_version and the classes _ComputationGraph and _Ledger.
#include "graph_ffi/converters.hpp"
#include "graph_ffi/graph_object.hpp"
#include "graph_ffi/ledger_object.hpp"
#include "graph_ffi/method.hpp"

namespace tuvex::ffi {

namespace {

constexpr const char* kCoreVersion = "0.2.1";

constexpr Signature kRustCoreVersion{"rust_core_version", {}};

PyObject* rust_core_version(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  if (!Arguments::bind(kRustCoreVersion, args, nargs, kwnames)) return nullptr;
  return PyUnicode_FromString(kCoreVersion);
}

PyMethodDef module_functions[] = {
    {"rust_core_version",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rust_core_version)),
     METH_FASTCALL | METH_KEYWORDS,
     "rust_core_version()\n--\n\n"
     "Returns the version of the compiled core; calling it confirms that the compiled core can "
     "be called from Python."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "This function defines the `tuvex_finance._core` Python module.\n"
    "The name `_core` is chosen to indicate it's an internal, compiled component.",
    -1,
    module_functions,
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
