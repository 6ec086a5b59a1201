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
// in a function marked TUVEX_CATCHES_THREAD_EXIT. Plain C++; usable by the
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

// A forced unwind carries no C++ exception object, so the reference its
// handler binds is null. No handler reads it, but the undefined-behaviour
// sanitizer's null check reports the binding, so functions with such a
// handler opt out of it: of that one check where the compiler can say so
// (clang), of the sanitizer's checks for that function otherwise (GCC, whose
// null-check opt-out does not reach catch clauses). Keep such functions small.
#if defined(__clang__)
#define TUVEX_CATCHES_THREAD_EXIT __attribute__((no_sanitize("null")))
#elif defined(__GNUC__)
#define TUVEX_CATCHES_THREAD_EXIT __attribute__((no_sanitize_undefined))
#else
#define TUVEX_CATCHES_THREAD_EXIT
#endif
