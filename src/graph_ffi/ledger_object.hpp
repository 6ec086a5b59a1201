// _Ledger: the Python object that owns one ledger of computed results.
#pragma once

#include <new>
#include <optional>

#include "computation/ledger.hpp"
#include "graph_ffi/borrow.hpp"
#include "graph_ffi/module_state.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct LedgerState {
  BorrowFlag borrow;
  Ledger ledger;
};

struct PyLedger {
  static constexpr const char* kPythonName = "_Ledger";

  PyObject_HEAD LedgerState state;  // constructed in place after tp_alloc

  void construct() { new (&state) LedgerState(); }
  void construct(Ledger&& ledger) { new (&state) LedgerState{BorrowFlag{}, std::move(ledger)}; }
  void destroy() { state.~LedgerState(); }
};

extern PyType_Spec ledger_type_spec;

// A _Ledger argument together with the borrow that holds it for the call.
struct LedgerAccess {
  PyLedger* object;
  Borrow borrow;
  Ledger& ledger() const { return object->state.ledger; }
};

// The argument as a _Ledger (TypeError otherwise), taken for writing or for
// reading (the borrow error of a conflicting holder otherwise).
std::optional<LedgerAccess> to_writable_ledger(const ModuleState& module, PyObject* object);
std::optional<LedgerAccess> to_readable_ledger(const ModuleState& module, PyObject* object);

// A new _Ledger of the module whose state is `module`, owning `ledger`.
PyObject* new_ledger_object(const ModuleState& module, Ledger&& ledger);

}  // namespace tuvex::ffi
