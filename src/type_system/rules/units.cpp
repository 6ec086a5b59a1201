// The unit rule for each operation.
#include "type_system/rules/units.hpp"

#include "type_system/rules/parsed_unit.hpp"

namespace tuvex::units {

namespace {

using InferredUnit = std::optional<std::string>;

const std::string* first_present_unit(ParentMetadata parents) {
  for (const NodeMetadata* parent : parents)
    if (parent->unit) return &*parent->unit;
  return nullptr;
}

// Sums are compared byte for byte and passed on unchanged, never parsed.
std::expected<InferredUnit, ValidationError> identical_units(ParentMetadata parents,
                                                             const std::string& first) {
  for (const NodeMetadata* parent : parents) {
    if (parent->unit && *parent->unit != first) {
      return std::unexpected(
          ValidationError{0,
                          {},
                          "Unit Mismatch: Addition/subtraction requires all units to be identical.",
                          ValidationErrorKind::Unit});
    }
  }
  return first;
}

// Parents without a unit do not take part. Any text that does not parse, or
// a product whose exponents leave the 32-bit range, gives no unit.
InferredUnit product_of_units(ParentMetadata parents) {
  ParsedUnit product;
  for (const NodeMetadata* parent : parents) {
    if (!parent->unit) continue;
    const std::optional<ParsedUnit> factor = ParsedUnit::from_str(*parent->unit);
    if (!factor || !product.combine(*factor, +1)) return std::nullopt;
  }
  return product.to_string();
}

// Only a two-parent quotient has a unit; a missing unit counts as
// dimensionless (the empty text).
InferredUnit quotient_of_units(ParentMetadata parents) {
  if (parents.size() != 2) return std::nullopt;
  static const std::string kDimensionless;
  const std::string& numerator_text = parents[0]->unit ? *parents[0]->unit : kDimensionless;
  const std::string& denominator_text = parents[1]->unit ? *parents[1]->unit : kDimensionless;
  std::optional<ParsedUnit> quotient = ParsedUnit::from_str(numerator_text);
  const std::optional<ParsedUnit> denominator = ParsedUnit::from_str(denominator_text);
  if (!quotient || !denominator || !quotient->combine(*denominator, -1)) return std::nullopt;
  return quotient->to_string();
}

}  // namespace

std::expected<InferredUnit, ValidationError> infer_and_validate(const Operation& operation,
                                                                ParentMetadata parents) {
  const std::string* first = first_present_unit(parents);
  if (first == nullptr) return InferredUnit{};
  switch (operation.kind) {
    case OperationKind::Add:
    case OperationKind::Subtract: return identical_units(parents, *first);
    case OperationKind::Multiply: return product_of_units(parents);
    case OperationKind::Divide: return quotient_of_units(parents);
    case OperationKind::PreviousValue:
      // The main input alone decides, even when only the default has a unit.
      return parents[0]->unit;
  }
  return InferredUnit{};
}

}  // namespace tuvex::units
