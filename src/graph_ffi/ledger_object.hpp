// _Ledger: the Python object that owns one ledger of computed results.
#pragma once

#include <new>
#include <optional>

#include "computation/ledger.hpp"
#include "graph_ffi/borrow.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

struct LedgerState {
  BorrowFlag borrow;
  Ledger ledger;
};

struct PyLedger {
  PyObject_HEAD
  LedgerState state;  // constructed in place after tp_alloc

  void construct() { new (&state) LedgerState(); }
  void construct(Ledger&& ledger) { new (&state) LedgerState{BorrowFlag{}, std::move(ledger)}; }
  void destroy() { state.~LedgerState(); }
};

extern PyType_Spec ledger_type_spec;

// Set by the module at import.
extern PyTypeObject* ledger_type;

// The argument as a _Ledger, or TypeError.
std::optional<PyLedger*> to_ledger(PyObject* object);

// A new _Ledger owning `ledger`.
PyObject* new_ledger_object(Ledger&& ledger);

}  // namespace tuvex::ffi
