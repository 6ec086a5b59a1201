// ParentList: a formula's parents, up to three of them inside the list.
//
// Every formula holds its parents, nearly always one to three of them. A
// std::vector would cost each formula a heap block of its own besides the
// vector itself, about a third of what a node of a large model costs in the
// core; this list keeps up to three ids inline and puts longer lists (which
// only a formula refused later for its parent count can have) on the heap.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "graph/node_index.hpp"

namespace tuvex {

class ParentList {
 public:
  ParentList() = default;
  ParentList(std::initializer_list<NodeIndex> ids) { assign(ids.begin(), ids.size()); }
  // Implicit, as the std::vector it stands in for was built from one.
  ParentList(const std::vector<NodeIndex>& ids) { assign(ids.data(), ids.size()); }
  ParentList(const ParentList& other) { assign(other.data(), other.size()); }
  ParentList(ParentList&& other) noexcept { take(other); }
  ParentList& operator=(const ParentList& other) {
    if (this != &other) {
      ParentList copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  ParentList& operator=(ParentList&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~ParentList() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const NodeIndex* data() const { return on_heap() ? heap() : inline_; }
  const NodeIndex* begin() const { return data(); }
  const NodeIndex* end() const { return data() + size_; }
  NodeIndex operator[](std::size_t i) const { return data()[i]; }
  NodeIndex front() const { return data()[0]; }
  NodeIndex back() const { return data()[size_ - 1]; }

  friend bool operator==(const ParentList& a, const ParentList& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  static constexpr std::size_t kInline = 3;

  bool on_heap() const { return size_ > kInline; }
  // The heap pointer shares the inline room, copied in and out bytewise so
  // that the list keeps the ids' alignment and stays 16 bytes.
  NodeIndex* heap() const {
    NodeIndex* pointer = nullptr;
    std::memcpy(&pointer, inline_, sizeof pointer);
    return pointer;
  }
  void assign(const NodeIndex* ids, std::size_t count) {
    if (count > kInline) {
      auto* stored = new NodeIndex[count];  // before anything changes
      std::copy(ids, ids + count, stored);
      std::memcpy(inline_, &stored, sizeof stored);
    } else {
      std::copy(ids, ids + count, inline_);
    }
    size_ = static_cast<std::uint32_t>(count);
  }
  void take(ParentList& other) noexcept {
    size_ = other.size_;
    std::memcpy(inline_, other.inline_, sizeof inline_);
    other.size_ = 0;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap();
    size_ = 0;
  }

  std::uint32_t size_ = 0;
  NodeIndex inline_[kInline] = {};
  static_assert(sizeof(NodeIndex*) <= sizeof(NodeIndex) * kInline);
};

}  // namespace tuvex
