// Long-lived worker threads for the solves, parked between runs.
//
// Starting a thread for every solve cost more than a small solve itself
// (tens of microseconds to create, start and join it). A worker that
// finished its run parks on a condition variable of its own and takes the
// next run handed to it; a run that finds no parked worker starts one, so
// solves called from several Python threads at once still run side by
// side. The workers never touch Python.
//
// A worker is back on the free list before it tells its caller that the
// run ended: a caller that solves again at once (a what-if loop) finds it
// there. Were the order the other way round, the next run could come
// before the worker had parked, and start a thread of its own although one
// was about to be free.
//
// fork(): a child holds only the thread that forked, so the parent's
// workers (parked or busy) do not exist there. The child forgets them and
// starts its own on first use (fork_generation.hpp). At process exit the
// parked workers are left parked: their state is never freed, so nothing
// they wait on is destroyed under them, and a busy one belongs to a run
// that its caller or the detached solves wait for (solve_methods.cpp).
#pragma once

#include <chrono>
#include <functional>

namespace tuvex::ffi {

// A small solve takes tens of microseconds; polling stops well before a
// solve long enough for the kernel's wake-up not to matter.
inline constexpr std::chrono::microseconds kSpinLimit{50};
inline constexpr std::chrono::microseconds kLongSpinLimit{250};

// One step of a polling loop, gentle to a sibling hyper-thread.
inline void pause_briefly() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Runs `work` on a parked worker, started when none is free, then
// `report`; returns at once. `work` publishes its results and is destroyed
// before the worker parks; `report` tells the caller that the run ended and
// runs with the worker already free (it may be handed the next run
// meanwhile, which it takes once `report` returned and was destroyed).
// Neither may throw. Called with the interpreter lock held.
void run_on_solve_thread(std::function<void()> work, std::function<void()> report);

// Polls `ready` for a short while before the caller blocks on a condition
// variable: a wake-up through the kernel costs tens of microseconds on a
// busy machine, as much as a small solve, and most hand-overs are answered
// sooner. True once `ready` held.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::microseconds limit = kSpinLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (ready()) return true;
      pause_briefly();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
  }
}

}  // namespace tuvex::ffi
