// The temporal rule for each operation.
#include "type_system/rules/temporal.hpp"

#include <cstddef>
#include <string>

#include "graph/operations.hpp"

namespace tuvex::temporal {

namespace {

using InferredType = std::optional<TemporalType>;

std::size_t count_of(ParentMetadata parents, TemporalType type) {
  std::size_t count = 0;
  for (const NodeMetadata* parent : parents)
    if (parent->temporal_type == type) ++count;
  return count;
}

std::unexpected<ValidationError> temporal_error(std::string message) {
  return std::unexpected(ValidationError{0, {}, std::move(message), ValidationErrorKind::Temporal});
}

// A stock plus or minus flows is still that stock; two stocks are ambiguous.
std::expected<InferredType, ValidationError> sum_type(ParentMetadata parents) {
  const std::size_t stocks = count_of(parents, TemporalType::Stock);
  if (stocks >= 2) {
    return temporal_error(
        "Temporal Error: Addition or subtraction of more than one 'Stock' type is ambiguous and "
        "not permitted.");
  }
  if (stocks == 1) return TemporalType::Stock;
  if (count_of(parents, TemporalType::Flow) > 0) return TemporalType::Flow;
  return InferredType{};
}

std::expected<InferredType, ValidationError> product_type(ParentMetadata parents) {
  if (count_of(parents, TemporalType::Stock) > 0) {
    return temporal_error(
        "Temporal Error: Multiplication or division involving 'Stock' types is not supported.");
  }
  if (count_of(parents, TemporalType::Flow) > 0) return TemporalType::Flow;
  return InferredType{};
}

// Like a sum, except that the larger (or chosen) of two stocks is a stock.
InferredType extremum_type(ParentMetadata parents) {
  if (count_of(parents, TemporalType::Stock) > 0) return TemporalType::Stock;
  if (count_of(parents, TemporalType::Flow) > 0) return TemporalType::Flow;
  return InferredType{};
}

}  // namespace

std::expected<InferredType, ValidationError> infer_and_validate(const Operation& operation,
                                                                ParentMetadata parents,
                                                                ConstantExponent exponent) {
  switch (operation_info(operation.kind).temporal_rule) {
    case TemporalRule::Sum: return sum_type(parents);
    case TemporalRule::Product: return product_type(parents);
    case TemporalRule::Extremum: return extremum_type(parents);
    case TemporalRule::NoType: return InferredType{};
    case TemporalRule::Branches:
      if (parents.empty()) return InferredType{};
      return extremum_type(parents.subspan(1));
    case TemporalRule::FirstInput:
      // The main input decides. A malformed node without parents gets none
      // rather than a read past the end.
      if (parents.empty()) return InferredType{};
      return parents[0]->temporal_type;
    case TemporalRule::Power:
      if (parents.empty() || exponent != 1) return InferredType{};
      return parents[0]->temporal_type;
  }
  return InferredType{};
}

}  // namespace tuvex::temporal
