// The one table from core failures to Python exceptions.
//
// Every function sets exactly one Python error and returns nullptr so that a
// method can end with `return raise(...)`.
#pragma once

#include <string>

#include "computation/error.hpp"
#include "graph_ffi/py_ref.hpp"

namespace tuvex::ffi {

// Model errors: ValueError with the message as is.
PyObject* raise_value_error(const std::string& message);

// Any ComputationError (compute, solve): ValueError with its display text.
PyObject* raise_computation_error(const ComputationError& error);

// Misuse that is not about the model's content (borrow conflicts, solving
// without constraints, internal faults): RuntimeError.
PyObject* raise_runtime_error(const std::string& message);

// For catch (...) at the boundary: std::bad_alloc and length errors become
// MemoryError, anything else a RuntimeError naming the fault. No C++
// exception ever crosses into Python; a ThreadExit is rethrown, since the
// thread is ending.
PyObject* raise_current_exception();

}  // namespace tuvex::ffi
