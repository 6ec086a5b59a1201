// The state of one tuvex_finance._core module object.
//
// Each import of the module (a re-import after removal from sys.modules, or
// one per subinterpreter) gets its own state, so no object of one module is
// ever taken for, or compared against, an object of another. Methods reach
// the state of the module that defined their type.
#pragma once

#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct ModuleState {
  PyTypeObject* ledger_type = nullptr;        // strong reference: _Ledger
  PyTypeObject* series_type = nullptr;        // strong reference: _Series
  PyTypeObject* series_table_type = nullptr;  // strong reference: _SeriesTable
  PyObject* sequence_abc = nullptr;           // strong reference: collections.abc.Sequence
};

// The state of the module whose type `object` has; for a module-level
// function, `object` is the module itself.
inline ModuleState& module_state_of_instance(PyObject* object) {
  return *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(object)));
}
inline ModuleState& module_state_of_module(PyObject* module) {
  return *static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace tuvex::ffi
