// Glue from the C calling convention to method bodies.
//
// A body receives its object and the bound arguments and returns a new
// reference or nullptr with a Python error set. The wrapper binds the
// arguments and turns any C++ exception into a Python one, so bodies stay
// short and no exception ever reaches the interpreter.
#pragma once

#include "graph_ffi/args.hpp"
#include "graph_ffi/errors.hpp"
#include "thread_exit.hpp"

namespace tuvex::ffi {

template <class Self>
using MethodBody = PyObject* (*)(Self& self, const Arguments& arguments);

template <class Self, const Signature& kSignature, MethodBody<Self> kBody>
TUVEX_PASSES_THREAD_EXIT PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  try {
    auto arguments = Arguments::bind(kSignature, args, nargs, kwnames);
    if (!arguments) return nullptr;
    return kBody(*reinterpret_cast<Self*>(self), *arguments);
  } catch (const ThreadExit&) {
    throw;  // the thread is ending, possibly without the interpreter lock: touch no Python
  } catch (...) {
    return raise_current_exception();
  }
}

template <class Self, const Signature& kSignature, MethodBody<Self> kBody>
PyMethodDef method_entry(const char* name, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(
                               reinterpret_cast<void (*)()>(fastcall_method<Self, kSignature, kBody>)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

// Builds a new instance of a module type whose C++ part is `Self`:
// tp_alloc, then the C++ constructor in place. The type's dealloc runs the
// destructor.
template <class Self, class... ConstructorArgs>
PyObject* new_instance(PyTypeObject* type, ConstructorArgs&&... constructor_args) {
  Ref object = Ref::steal(type->tp_alloc(type, 0));
  if (!object) return nullptr;
  auto* self = reinterpret_cast<Self*>(object.get());
  try {
    self->construct(std::forward<ConstructorArgs>(constructor_args)...);
  } catch (...) {
    // Not constructed: free the memory without running the destructor. A
    // ThreadExit goes on from raise_current_exception, after the memory is freed.
    PyTypeObject* object_type = Py_TYPE(object.get());
    object_type->tp_free(object.release());
    Py_DECREF(object_type);
    return raise_current_exception();
  }
  return object.release();
}

template <class Self>
void dealloc_instance(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  reinterpret_cast<Self*>(object)->destroy();
  type->tp_free(object);
  Py_DECREF(type);
}

}  // namespace tuvex::ffi
