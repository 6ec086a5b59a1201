// The unit rule: the unit of a formula node worked out from its parents'
// units, or a unit mismatch.
//
// Texts are opaque except under multiplication, division and powers, which
// read them as unit expressions (type_system/rules/parsed_unit.hpp). Which
// rule an operation follows is its row's UnitRule (graph/operations.hpp).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "graph/node.hpp"
#include "type_system/error.hpp"
#include "type_system/rules/parent_metadata.hpp"

namespace tuvex::units {

// The inferred unit (nothing when none can be worked out; the empty text is
// the dimensionless unit, which is a unit), or a Unit error whose node_id and
// node_name the caller fills in. Reads only the parents' count and units,
// and for a Power the constant exponent. The failures: differing unit texts
// where the rule wants them identical, an exponent with a unit, and a base
// with a unit under an exponent that is no constant whole number.
std::expected<std::optional<std::string>, ValidationError> infer_and_validate(
    const Operation& operation, ParentMetadata parents, ConstantExponent exponent = std::nullopt);

}  // namespace tuvex::units
