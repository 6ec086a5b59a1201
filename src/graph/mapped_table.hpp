// Storage for the graph's tables that grow with the model: a record per
// node, per edge.
//
// Such a table grows by doubling, and each growth frees the block before,
// half as large as the new one. Freed through the C library's allocator, a
// block of megabytes also raises the size up to which the library serves
// every later allocation from its heap (its threshold for mapping memory
// follows the largest mapped block freed), and there freed memory stays
// resident: building a model of 100,000 nodes left about 5 MB of freed heap
// behind, a tenth of what the model holds besides its values. Large tables
// are therefore mapped from the system directly and unmapped when they grow,
// which gives their memory back at once and leaves the library's threshold
// where it was.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace tuvex {

template <class T>
struct MappedTableAllocator {
  // Below this a table is a heap allocation like any other: the heap's free
  // lists reuse such blocks well, and a mapping costs whole pages.
  static constexpr std::size_t kMappedBytes = std::size_t{256} << 10;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  using value_type = T;

  MappedTableAllocator() = default;
  template <class U>
  MappedTableAllocator(const MappedTableAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
      throw std::bad_array_new_length();
    }
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMappedBytes) return static_cast<T*>(::operator new(bytes));
    void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(mapped);
  }

  void deallocate(T* table, std::size_t count) noexcept {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kMappedBytes) {
      ::operator delete(table);
    } else {
      munmap(table, bytes);
    }
  }

  friend bool operator==(const MappedTableAllocator&, const MappedTableAllocator&) { return true; }
};

template <class T>
using MappedTable = std::vector<T, MappedTableAllocator<T>>;

}  // namespace tuvex
