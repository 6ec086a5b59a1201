// The temporal rule: whether a formula node is a Stock, a Flow or neither,
// worked out from its parents' temporal types, or a temporal error.
#pragma once

#include <expected>
#include <optional>

#include "graph/node.hpp"
#include "type_system/error.hpp"
#include "type_system/rules/parent_metadata.hpp"

namespace tuvex::temporal {

// The inferred temporal type (nothing when none), or a Temporal error whose
// node_id and node_name the caller fills in. Reads only the parents'
// temporal types. Every parent entry counts, so a stock named twice is two
// stocks.
std::expected<std::optional<TemporalType>, ValidationError> infer_and_validate(
    const Operation& operation, ParentMetadata parents, ConstantExponent exponent = std::nullopt);

}  // namespace tuvex::temporal
