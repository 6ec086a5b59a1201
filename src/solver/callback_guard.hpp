// The guard around every Ipopt callback that can fail.
//
// Ipopt is C code: nothing may unwind into it. The guard turns a failure
// message into the diagnostic block on standard error and any escaping C++
// exception (std::bad_alloc included) into the one-line fatal notice; either
// way the callback returns false and Ipopt ends the run with a failure status.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>

#include "thread_exit.hpp"

namespace tuvex {

// Writes the four "[TUVEX DEBUG]" lines to standard error, one write per line.
void report_callback_failure(std::string_view message) noexcept;

// Writes "FATAL: Panic occurred within an IPOPT callback.\n" to standard error.
void report_callback_panic() noexcept;

// Runs `body`, which returns std::expected<void, std::string>; true when it
// succeeded, false after reporting a failure message or an exception.
template <class Body>
TUVEX_PASSES_THREAD_EXIT bool run_guarded(Body&& body) noexcept {
  try {
    const std::expected<void, std::string> outcome = body();
    if (outcome) return true;
    report_callback_failure(outcome.error());
    return false;
  } catch (const ThreadExit&) {
    // The thread is being ended (pthread_exit, cancellation). Rethrowing would
    // unwind Ipopt's frames, which Ipopt does not allow (its own catch-all
    // would stop the unwind, and a stopped forced unwind aborts the process);
    // ending this handler aborts as well. So end the process here, without
    // the misleading panic line. Nothing reaches this today: the callbacks run
    // no Python code and keep the interpreter lock, so the interpreter never
    // ends the thread inside them.
    std::terminate();
  } catch (...) {
    report_callback_panic();
    return false;
  }
}

}  // namespace tuvex
