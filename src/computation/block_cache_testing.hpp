// The result-block cache's knob and gauges, for tests and benchmarks only.
//
// The module runs with BlockCache::kDefaultCapBytes and never includes this
// header; a test that moves the cap puts the default back when it ends.
#pragma once

#include <cstddef>

namespace tuvex::block_cache_testing {

// The cap in bytes; lowering it returns kept blocks beyond it at once.
void set_cap(std::size_t bytes) noexcept;
std::size_t cap() noexcept;

// Bytes held in kept blocks right now.
std::size_t kept_bytes() noexcept;

// Bytes of every block from the system not yet returned, in use or kept:
// memory the C heap's own counts do not see.
std::size_t mapped_bytes() noexcept;

}  // namespace tuvex::block_cache_testing
