// What the inference rules read about a formula's inputs.
#pragma once

#include <span>

#include "graph/node.hpp"

namespace tuvex {

// The metadata the checker settled for each entry of a formula's parent list,
// in list order, repeated parents repeated. The entries are borrowed: the
// rules only read them during the call, so nothing is copied per parent.
using ParentMetadata = std::span<const NodeMetadata* const>;

}  // namespace tuvex
