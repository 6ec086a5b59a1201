// The baseline build of the lockstep loops, and the choice between builds.
#include "solver/lockstep_kernels.hpp"

namespace tuvex {

namespace lockstep_baseline {
#include "solver/lockstep_kernel_loops.hpp"
}  // namespace lockstep_baseline

#if defined(__x86_64__) && defined(TUVEX_WIDE_LOCKSTEP)
// Defined by lockstep_kernels_wide.cpp, built for AVX2: read only once
// wide_lockstep_kernels_available() says the processor runs it.
extern const LockstepKernels kWideLockstepKernels;
#else
// No wide build on this target: the baseline stands in for it.
const LockstepKernels& kWideLockstepKernels = lockstep_baseline::kKernels;
#endif

bool wide_lockstep_kernels_available() {
#if defined(__x86_64__) && defined(TUVEX_WIDE_LOCKSTEP)
  // Asks the processor, and whether the system saves its wide registers.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

const LockstepKernels& lockstep_kernels(bool wide) {
  if (wide && wide_lockstep_kernels_available()) return kWideLockstepKernels;
  return lockstep_baseline::kKernels;
}

}  // namespace tuvex
