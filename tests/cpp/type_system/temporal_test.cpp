// Tests of the temporal rule.
#include "type_system/rules/temporal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit_test_support.hpp"

namespace tuvex {
namespace {

using testing_support::Parents;
using Type = std::optional<TemporalType>;

constexpr const char* kTwoStocks =
    "Temporal Error: Addition or subtraction of more than one 'Stock' type is ambiguous and not "
    "permitted.";
constexpr const char* kStockProduct =
    "Temporal Error: Multiplication or division involving 'Stock' types is not supported.";

struct TemporalRuleCase {
  const char* name;
  OperationKind operation;
  std::vector<Type> parent_types;
  Type expected;
  const char* error = nullptr;  // the expected message when the rule fails
};

void PrintTo(const TemporalRuleCase& c, std::ostream* os) { *os << c.name; }

Parents parents_with_types(const std::vector<Type>& types) {
  std::vector<NodeMetadata> metadata;
  for (const Type& type : types) metadata.push_back(NodeMetadata{"p", "USD", type});
  return Parents(std::move(metadata));
}

class TemporalRule : public ::testing::TestWithParam<TemporalRuleCase> {};

TEST_P(TemporalRule, InfersOrFails) {
  const TemporalRuleCase& c = GetParam();
  const Parents parents = parents_with_types(c.parent_types);
  const auto result = temporal::infer_and_validate(Operation{c.operation}, parents.view);
  if (c.error != nullptr) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_EQ(result.error().kind, ValidationErrorKind::Temporal);
    EXPECT_EQ(result.error().node_name, "");
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.expected);
  }
}

const Type none = std::nullopt;
constexpr TemporalType Stock = TemporalType::Stock;
constexpr TemporalType Flow = TemporalType::Flow;
using enum OperationKind;

INSTANTIATE_TEST_SUITE_P(
    Table, TemporalRule,
    ::testing::Values(
        TemporalRuleCase{"add_stock_flow", Add, {Stock, Flow}, Stock},
        TemporalRuleCase{"add_flow_flow", Add, {Flow, Flow}, Flow},
        TemporalRuleCase{"subtract_stock_stock", Subtract, {Stock, Stock}, none, kTwoStocks},
        TemporalRuleCase{"add_stock_to_itself", Add, {Stock, Stock}, none, kTwoStocks},
        TemporalRuleCase{
            "add_two_stocks_among_others", Add, {Flow, Stock, none, Stock}, none, kTwoStocks},
        TemporalRuleCase{"subtract_stock_from_flow", Subtract, {Flow, Stock}, Stock},
        TemporalRuleCase{"add_stock_many_flows", Add, {Flow, Flow, Stock, Flow}, Stock},
        TemporalRuleCase{"add_stock_untyped", Add, {Stock, none}, Stock},
        TemporalRuleCase{"add_flow_untyped", Add, {none, Flow}, Flow},
        TemporalRuleCase{"add_untyped", Add, {none, none}, none},
        TemporalRuleCase{"multiply_flow_untyped", Multiply, {Flow, none}, Flow},
        TemporalRuleCase{"divide_flow_flow", Divide, {Flow, Flow}, Flow},
        TemporalRuleCase{"multiply_stock_untyped", Multiply, {Stock, none}, none, kStockProduct},
        TemporalRuleCase{"divide_stock_by_flow", Divide, {Stock, Flow}, none, kStockProduct},
        TemporalRuleCase{"divide_flow_by_stock", Divide, {Flow, Stock}, none, kStockProduct},
        TemporalRuleCase{"multiply_untyped", Multiply, {none, none}, none},
        TemporalRuleCase{"previous_stock_default_flow", PreviousValue, {Stock, Flow}, Stock},
        TemporalRuleCase{"previous_flow", PreviousValue, {Flow, Stock}, Flow},
        TemporalRuleCase{"previous_untyped_main", PreviousValue, {none, Flow}, none},
        TemporalRuleCase{"previous_no_parents", PreviousValue, {}, none},
        TemporalRuleCase{"add_no_parents", Add, {}, none},
        TemporalRuleCase{"subtract_no_parents", Subtract, {}, none},
        TemporalRuleCase{"multiply_no_parents", Multiply, {}, none},
        TemporalRuleCase{"divide_no_parents", Divide, {}, none}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tuvex
