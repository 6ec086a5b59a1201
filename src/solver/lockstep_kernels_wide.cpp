// The AVX2 build of the lockstep loops (CMakeLists.txt gives this file
// -mavx2 and keeps multiplies and adds separate, as the baseline does).
#include "solver/lockstep_kernels.hpp"

#if defined(__x86_64__) && defined(TUVEX_WIDE_LOCKSTEP)
namespace tuvex {

namespace lockstep_wide {
#include "solver/lockstep_kernel_loops.hpp"
}  // namespace lockstep_wide

extern const LockstepKernels kWideLockstepKernels;
const LockstepKernels kWideLockstepKernels = lockstep_wide::kKernels;

}  // namespace tuvex
#endif
