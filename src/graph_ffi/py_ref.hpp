// Ref: the owner of one strong reference to a Python object.
//
// Every reference the binding takes is held by a Ref, so no path can leak or
// release it twice. Creating one says at the call site whether the reference
// is taken over (steal: a new reference returned by the C API) or added
// (borrow: a borrowed reference we want to keep). Plain PyObject* stays for
// references we only look at. A thread that finalisation is ending keeps its
// references rather than touch them without the interpreter lock
// (interpreter_exit.hpp).
//
// Releasing a reference may run Python code (a suspended generator's
// `finally`, a `__del__`) that gives up the interpreter lock. If finalisation
// began meanwhile, the thread is ended right there, by a forced unwind out of
// the release; a noexcept frame on its way would end the whole process
// instead (std::terminate). So the destructor and the move assignment may
// throw, and a Ref must not be kept where an enclosing destructor is noexcept
// (in a standard container, say): locals and return values only.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "graph_ffi/interpreter_exit.hpp"

namespace tuvex::ffi {

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* object) { return Ref(object); }
  static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept(false) {
    if (this != &other) {
      drop();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() noexcept(false) { drop(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller (usually: returned to Python).
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  void drop() {
    if (object_ && !thread_ended_by_finalisation()) Py_DECREF(object_);
  }
  PyObject* object_ = nullptr;
};

}  // namespace tuvex::ffi
