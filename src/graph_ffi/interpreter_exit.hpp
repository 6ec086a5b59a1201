// Whether this thread is one the interpreter is ending during finalisation.
//
// Finalisation ends a daemon thread that asks for the interpreter lock back
// (see thread_exit.hpp): the thread unwinds through the method it was in,
// without the lock, while the main thread tears the interpreter down.
// Releasing a reference there would run deallocators (a generator's, a
// __del__) at the same time as finalisation, which crashes. Such a thread
// leaves what it holds to the ending process instead. In a process that is
// not exiting, the test is two calls that each read one flag; the lock's
// holder is never looked at.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tuvex::ffi {

// Compares the lock holder's thread state with this thread's own, as
// pointers only: late in finalisation the holder's state may already be
// freed, and this thread's own is forgotten (null), which counts as not
// holding. (PyGILState_Check answers yes for every thread by then.)
inline bool holds_interpreter_lock() {
#if PY_VERSION_HEX >= 0x030D0000
  const PyThreadState* holder = PyThreadState_GetUnchecked();
#else
  const PyThreadState* holder = _PyThreadState_UncheckedGet();
#endif
  return holder != nullptr && holder == PyGILState_GetThisThreadState();
}

inline bool thread_ended_by_finalisation() {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  return (finalizing || !Py_IsInitialized()) && !holds_interpreter_lock();
}

}  // namespace tuvex::ffi
