// ThreadExit: the exception by which the C library ends a thread.
//
// pthread_exit and thread cancellation unwind the thread's stack with a
// forced unwind so that destructors run. The interpreter ends a daemon thread
// that way when, during finalisation, the thread asks for the interpreter lock
// back (after Python code run by an argument conversion slept, logged or
// waited). A forced unwind must not be stopped: a handler that catches it and
// ends without rethrowing aborts the process ("FATAL: exception not
// rethrown"). So every catch-all is preceded by
//
//     catch (const ThreadExit&) { throw; }
//
// in a function marked TUVEX_PASSES_THREAD_EXIT. Plain C++; usable by the
// core and the binding alike.
#pragma once

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tuvex {

#if defined(__GLIBCXX__)
using ThreadExit = abi::__forced_unwind;
#else
// Other runtimes do not end threads with a C++-visible unwind; a type that is
// never thrown keeps the clauses valid there.
struct ThreadExit {};
#endif

}  // namespace tuvex

// A forced unwind carries no object, so the handler's reference is bound to
// null; that is how the C++ runtime delivers it, and the reference is never
// read. The undefined-behaviour sanitizer would still stop there, so the
// functions holding the clause (small wrappers whose work is done in other,
// checked functions) go without it. GCC does not honour the narrower "null".
#define TUVEX_PASSES_THREAD_EXIT [[gnu::no_sanitize("undefined")]]
