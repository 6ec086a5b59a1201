// The one table from failures to Python exceptions: every exception type the
// module raises and every message it words itself is chosen here, except the
// binder's TypeErrors (args.cpp), which copy the interpreter's own wording.
//
// Every function sets exactly one Python error and returns nullptr (or an
// empty value), so that a caller can end with `return raise_...(...)`. The
// messages are part of the module's interface: tests and callers match them
// byte for byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "computation/error.hpp"
#include "graph/graph.hpp"
#include "graph_ffi/py_ref.hpp"
#include "solver/solve_model.hpp"
#include "type_system/checker.hpp"

namespace tuvex::ffi {

// --- Failures of the model's content: ValueError ---

// Any ComputationError (compute, solve, a ledger entry): its display text.
PyObject* raise_computation_error(const ComputationError& error);

// "Node with id {id} not found", with the id as Python passed it.
PyObject* raise_node_not_found(std::uint64_t id);

// "Parent node with id {id} not found", with the id as Python passed it.
PyObject* raise_unknown_parent(std::uint64_t id);

// "Invalid temporal_type: '{text}'".
PyObject* raise_invalid_temporal_type(std::string_view text);

// "Unsupported operation: {op_name}".
PyObject* raise_unsupported_operation(std::string_view op_name);

// The graph's refusal to update a constant, with the graph's own message.
PyObject* raise_update_refused(const std::string& message);

// "Graph contains a cycle: a node (id: {node}) depends on itself."
PyObject* raise_cycle(const CycleError& cycle);

// The violations found (ValueError), or the checker's internal fault
// (RuntimeError: a fault of the checker is not a fault of the model).
PyObject* raise_validation_failure(const ValidationFailure& failure);

// What solve_model refused: no constraints for the solver variables
// (RuntimeError, a misuse rather than a fault of the content), a
// ComputationError (ValueError), or an interrupt (the KeyboardInterrupt the
// signal handler left pending, or a new one).
PyObject* raise_solve_failure(const SolveFailure& failure);

// A computation or solve that an interrupt check stopped: the
// KeyboardInterrupt the signal handler left pending, or a new one.
PyObject* raise_interrupted();

// --- Arguments of the wrong kind: TypeError (the binder adds the
// "argument '{name}': " prefix) or OverflowError ---

PyObject* raise_expected_sequence(PyObject* object);       // "expected a sequence, got {type}"
PyObject* raise_str_as_sequence();                         // a str where a sequence is expected
PyObject* raise_expected_one_dimensional();                // a buffer with more than one dimension
PyObject* raise_expected_text(PyObject* object);           // "expected str, got {type}"
PyObject* raise_expected_optional_text(PyObject* object);  // "expected str or None, got {type}"
PyObject* raise_expected_ledger(PyObject* object);         // "expected _Ledger, got {type}"
PyObject* raise_lag_out_of_range();                        // OverflowError

// --- Borrow conflicts: RuntimeError ---

PyObject* raise_already_mutably_borrowed();  // a reader met a writer
PyObject* raise_already_borrowed();          // a writer met any holder

// For catch (...) at the boundary: std::bad_alloc and length errors become
// MemoryError, anything else a RuntimeError naming the fault. No C++
// exception ever crosses into Python; a ThreadExit is rethrown, since the
// thread is ending.
PyObject* raise_current_exception();

}  // namespace tuvex::ffi
