#include "graph_ffi/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include "thread_exit.hpp"

namespace tuvex::ffi {

namespace {

PyObject* raise(PyObject* type, const std::string& message) {
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(),
                                                    static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  return nullptr;
}

}  // namespace

PyObject* raise_value_error(const std::string& message) {
  return raise(PyExc_ValueError, message);
}

PyObject* raise_computation_error(const ComputationError& error) {
  return raise(PyExc_ValueError, error.display_text());
}

PyObject* raise_runtime_error(const std::string& message) {
  return raise(PyExc_RuntimeError, message);
}

TUVEX_PASSES_THREAD_EXIT PyObject* raise_current_exception() {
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
