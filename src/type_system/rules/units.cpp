// The unit rule for each operation.
#include "type_system/rules/units.hpp"

#include <string_view>

#include "graph/operations.hpp"
#include "type_system/rules/parsed_unit.hpp"

namespace tuvex::units {

namespace {

using InferredUnit = std::optional<std::string>;

const std::string* first_present_unit(ParentMetadata parents) {
  for (const NodeMetadata* parent : parents)
    if (parent->unit) return &*parent->unit;
  return nullptr;
}

std::unexpected<ValidationError> unit_error(std::string message) {
  return std::unexpected(ValidationError{0, {}, std::move(message), ValidationErrorKind::Unit});
}

// Sums are compared byte for byte and passed on unchanged, never parsed.
std::expected<InferredUnit, ValidationError> identical_units(ParentMetadata parents,
                                                             std::string_view phrase) {
  const std::string* first = first_present_unit(parents);
  if (first == nullptr) return InferredUnit{};
  for (const NodeMetadata* parent : parents) {
    if (parent->unit && *parent->unit != *first) {
      return unit_error("Unit Mismatch: " + std::string(phrase) +
                        " requires all units to be identical.");
    }
  }
  return *first;
}

bool is_dimensionless(const std::string& text) {
  const std::optional<ParsedUnit> unit = ParsedUnit::from_str(text);
  return unit && unit->to_string().empty();
}

// A base without a unit (or a dimensionless one) takes any exponent; a base
// with a unit takes a constant whole number, which raises the unit to it.
// An exponent must have no unit.
std::expected<InferredUnit, ValidationError> power_unit(ParentMetadata parents,
                                                        ConstantExponent exponent) {
  if (parents.size() != 2) return InferredUnit{};
  const std::optional<std::string>& exponent_unit = parents[1]->unit;
  if (exponent_unit && !is_dimensionless(*exponent_unit)) {
    return unit_error("Unit Mismatch: Power requires an exponent without a unit.");
  }
  const std::optional<std::string>& base_unit = parents[0]->unit;
  if (!base_unit) return InferredUnit{};
  const std::optional<ParsedUnit> base = ParsedUnit::from_str(*base_unit);
  if (!base) return InferredUnit{};
  if (base->to_string().empty()) return std::string();
  if (!exponent) {
    return unit_error(
        "Unit Mismatch: Power of a base with a unit requires a constant whole-number exponent.");
  }
  ParsedUnit raised;
  if (!raised.combine(*base, *exponent)) return InferredUnit{};
  return raised.to_string();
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
                                                                ParentMetadata parents,
                                                                ConstantExponent exponent) {
  const OperationInfo& info = operation_info(operation.kind);
  switch (info.unit_rule) {
    case UnitRule::Identical: return identical_units(parents, info.rule_phrase);
    case UnitRule::Product:
      if (first_present_unit(parents) == nullptr) return InferredUnit{};
      return product_of_units(parents);
    case UnitRule::Quotient:
      if (first_present_unit(parents) == nullptr) return InferredUnit{};
      return quotient_of_units(parents);
    case UnitRule::FirstInput:
      // The main input alone decides, even when only the default has a unit.
      if (parents.empty()) return InferredUnit{};
      return parents[0]->unit;
    case UnitRule::Compared: {
      auto compared = identical_units(parents, info.rule_phrase);
      if (!compared) return compared;
      return InferredUnit{};
    }
    case UnitRule::Branches:
      if (parents.empty()) return InferredUnit{};
      return identical_units(parents.subspan(1), info.rule_phrase);
    case UnitRule::Power: return power_unit(parents, exponent);
  }
  return InferredUnit{};
}

}  // namespace tuvex::units
