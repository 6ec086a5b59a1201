// Node ids.
#pragma once

#include <cstdint>

namespace tuvex {

// Dense id of a node: 0, 1, 2, ... in creation order. Nodes are never removed.
using NodeIndex = std::uint32_t;

// Marks "no node" / "no edge" at the end of an edge list.
inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

}  // namespace tuvex
