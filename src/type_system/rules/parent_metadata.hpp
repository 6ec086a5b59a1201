// What the inference rules read about a formula's inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "graph/node.hpp"

namespace tuvex {

// The metadata the checker settled for each entry of a formula's parent list,
// in list order, repeated parents repeated. The entries are borrowed: the
// rules only read them during the call, so nothing is copied per parent.
using ParentMetadata = std::span<const NodeMetadata* const>;

// A Power's exponent when it is a constant holding one whole number (in the
// 32-bit range) in every period; the only value the rules ever read.
using ConstantExponent = std::optional<std::int32_t>;

}  // namespace tuvex
