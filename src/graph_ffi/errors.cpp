// The exception types and messages of every failure the module reports.
#include "graph_ffi/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <variant>

#include "thread_exit.hpp"

namespace tuvex::ffi {

namespace {

PyObject* raise(PyObject* type, std::string_view message) {
  Ref text = Ref::steal(
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

const char* type_name(PyObject* object) { return Py_TYPE(object)->tp_name; }

}  // namespace

PyObject* raise_computation_error(const ComputationError& error) {
  return raise(PyExc_ValueError, error.display_text());
}

PyObject* raise_node_not_found(std::uint64_t id) {
  return raise(PyExc_ValueError, "Node with id " + std::to_string(id) + " not found");
}

PyObject* raise_unknown_parent(std::uint64_t id) {
  return raise(PyExc_ValueError, "Parent node with id " + std::to_string(id) + " not found");
}

PyObject* raise_invalid_temporal_type(std::string_view text) {
  return raise(PyExc_ValueError, "Invalid temporal_type: '" + std::string(text) + "'");
}

PyObject* raise_unsupported_operation(std::string_view op_name) {
  return raise(PyExc_ValueError, "Unsupported operation: " + std::string(op_name));
}

PyObject* raise_update_refused(const std::string& message) {
  return raise(PyExc_ValueError, message);
}

PyObject* raise_cycle(const CycleError& cycle) {
  return raise(PyExc_ValueError, "Graph contains a cycle: a node (id: " +
                                     std::to_string(cycle.node) + ") depends on itself.");
}

PyObject* raise_validation_failure(const ValidationFailure& failure) {
  return raise(failure.internal ? PyExc_RuntimeError : PyExc_ValueError, failure.message);
}

PyObject* raise_solve_failure(const SolveFailure& failure) {
  if (const auto* error = std::get_if<ComputationError>(&failure)) {
    return raise_computation_error(*error);
  }
  if (std::holds_alternative<SolveInterrupted>(failure)) return raise_interrupted();
  return raise(PyExc_RuntimeError, NoConstraintsDefined::kMessage);
}

PyObject* raise_interrupted() {
  if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  return nullptr;
}

PyObject* raise_expected_sequence(PyObject* object) {
  return PyErr_Format(PyExc_TypeError, "expected a sequence, got %s", type_name(object));
}

PyObject* raise_str_as_sequence() {
  // Fixed by the interface: callers match this text, which names the types
  // of the core's first implementation language, not this one's.
  return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
}

PyObject* raise_expected_one_dimensional() {
  return raise(PyExc_TypeError, "expected a one-dimensional sequence");
}

PyObject* raise_expected_text(PyObject* object) {
  return PyErr_Format(PyExc_TypeError, "expected str, got %s", type_name(object));
}

PyObject* raise_expected_optional_text(PyObject* object) {
  return PyErr_Format(PyExc_TypeError, "expected str or None, got %s", type_name(object));
}

PyObject* raise_expected_ledger(PyObject* object) {
  return PyErr_Format(PyExc_TypeError, "expected _Ledger, got %s", type_name(object));
}

PyObject* raise_lag_out_of_range() {
  return raise(PyExc_OverflowError, "out of range integral type conversion attempted");
}

PyObject* raise_already_mutably_borrowed() {
  return raise(PyExc_RuntimeError, "Already mutably borrowed");
}

PyObject* raise_already_borrowed() { return raise(PyExc_RuntimeError, "Already borrowed"); }

TUVEX_CATCHES_THREAD_EXIT PyObject* raise_current_exception() {
  try {
    throw;
  } catch (const ThreadExit&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::length_error&) {
    return PyErr_NoMemory();
  } catch (const std::exception& fault) {
    return raise(PyExc_RuntimeError, std::string("internal error: ") + fault.what());
  } catch (...) {
    return raise(PyExc_RuntimeError, "internal error");
  }
}

}  // namespace tuvex::ffi
