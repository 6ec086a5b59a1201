// The fork generation, advanced in every child by an at-fork handler.
#include "graph_ffi/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace tuvex::ffi {

namespace {

std::atomic<std::uint64_t> generation{0};

// Runs in the child only, which then has one thread: nothing else can read
// the counter meanwhile.
void advance_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the module is loaded, before any worker exists.
const int registered = pthread_atfork(nullptr, nullptr, &advance_in_child);

}  // namespace

std::uint64_t fork_generation() {
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace tuvex::ffi
