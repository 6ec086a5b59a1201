// How many times this process's ancestry forked since the module was loaded.
//
// A forked child holds only the thread that called fork(): state naming
// other threads (parked solve workers, detached readers still running) is
// the parent's and means nothing there. Such state records the generation
// it was made in and counts as absent once the generation moved on.
#pragma once

#include <cstdint>

namespace tuvex::ffi {

std::uint64_t fork_generation();

}  // namespace tuvex::ffi
