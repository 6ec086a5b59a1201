// Tests of the unit and temporal rules of the operations beyond arithmetic:
// extrema, comparisons, selection, absolute values, powers, next values.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "type_system/checker.hpp"
#include "type_system/rules/temporal.hpp"
#include "type_system/rules/units.hpp"
#include "unit_test_support.hpp"

namespace tuvex {
namespace {

using testing_support::Parents;
using Unit = std::optional<std::string>;
using Type = std::optional<TemporalType>;
constexpr Type kStock = TemporalType::Stock;
constexpr Type kFlow = TemporalType::Flow;

struct RuleCase {
  const char* name;
  OperationKind operation;
  std::vector<Unit> units;
  std::vector<Type> types;
  ConstantExponent exponent;
  Unit unit;               // the inferred unit, unless `unit_error`
  const char* unit_error;  // the message, or nullptr
  Type type;               // the inferred type, unless `type_error`
  const char* type_error;  // the message, or nullptr
};

class OperationRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(OperationRules, InferTheUnitAndTheType) {
  const RuleCase& c = GetParam();
  std::vector<NodeMetadata> metadata;
  for (std::size_t i = 0; i < c.units.size(); ++i) {
    metadata.push_back(NodeMetadata{"p", c.units[i], c.types[i]});
  }
  const Parents parents(std::move(metadata));
  const auto unit = units::infer_and_validate(Operation{c.operation}, parents.view, c.exponent);
  if (c.unit_error) {
    ASSERT_FALSE(unit.has_value());
    EXPECT_EQ(unit.error().message, c.unit_error);
  } else {
    ASSERT_TRUE(unit.has_value()) << unit.error().message;
    EXPECT_EQ(*unit, c.unit);
  }
  const auto type = temporal::infer_and_validate(Operation{c.operation}, parents.view, c.exponent);
  if (c.type_error) {
    ASSERT_FALSE(type.has_value());
    EXPECT_EQ(type.error().message, c.type_error);
  } else {
    ASSERT_TRUE(type.has_value()) << type.error().message;
    EXPECT_EQ(*type, c.type);
  }
}

constexpr const char* kExtremaMismatch =
    "Unit Mismatch: Maximum/minimum requires all units to be identical.";
constexpr const char* kComparisonMismatch =
    "Unit Mismatch: Comparison requires all units to be identical.";

INSTANTIATE_TEST_SUITE_P(
    Cases, OperationRules,
    ::testing::Values(
        RuleCase{"max_of_two_stocks_is_a_stock",
                 OperationKind::Maximum,
                 {"USD", "USD"},
                 {kStock, kStock},
                 {},
                 "USD",
                 nullptr,
                 kStock,
                 nullptr},
        RuleCase{"min_of_flow_and_none_is_a_flow",
                 OperationKind::Minimum,
                 {"USD", {}},
                 {kFlow, {}},
                 {},
                 "USD",
                 nullptr,
                 kFlow,
                 nullptr},
        RuleCase{"max_of_differing_units",
                 OperationKind::Maximum,
                 {"USD", "EUR"},
                 {kFlow, kFlow},
                 {},
                 {},
                 kExtremaMismatch,
                 kFlow,
                 nullptr},
        RuleCase{"comparison_has_neither_unit_nor_type",
                 OperationKind::Greater,
                 {"USD", "USD"},
                 {kStock, kStock},
                 {},
                 {},
                 nullptr,
                 {},
                 nullptr},
        RuleCase{"comparison_of_differing_units",
                 OperationKind::LessEqual,
                 {"USD", "item"},
                 {kFlow, kFlow},
                 {},
                 {},
                 kComparisonMismatch,
                 {},
                 nullptr},
        RuleCase{"select_ignores_the_condition",
                 OperationKind::Select,
                 {"item", "USD", "USD"},
                 {kFlow, kStock, kStock},
                 {},
                 "USD",
                 nullptr,
                 kStock,
                 nullptr},
        RuleCase{"select_of_differing_branches",
                 OperationKind::Select,
                 {{}, "USD", "EUR"},
                 {{}, kFlow, kFlow},
                 {},
                 {},
                 "Unit Mismatch: Selection requires all units to be identical.",
                 kFlow,
                 nullptr},
        RuleCase{"abs_keeps_unit_and_type",
                 OperationKind::Abs,
                 {"USD"},
                 {kStock},
                 {},
                 "USD",
                 nullptr,
                 kStock,
                 nullptr},
        RuleCase{"next_keeps_the_main_unit_and_type",
                 OperationKind::NextValue,
                 {"USD", "EUR"},
                 {kStock, kFlow},
                 {},
                 "USD",
                 nullptr,
                 kStock,
                 nullptr},
        RuleCase{"power_of_a_unitless_base",
                 OperationKind::Power,
                 {{}, {}},
                 {kFlow, {}},
                 {},
                 {},
                 nullptr,
                 {},
                 nullptr},
        RuleCase{"power_of_a_dimensionless_base",
                 OperationKind::Power,
                 {"", ""},
                 {{}, {}},
                 {},
                 "",
                 nullptr,
                 {},
                 nullptr},
        RuleCase{"square_of_a_unit",
                 OperationKind::Power,
                 {"m/s", {}},
                 {{}, {}},
                 2,
                 "m^2/s^2",
                 nullptr,
                 {},
                 nullptr},
        RuleCase{"first_power_keeps_the_type",
                 OperationKind::Power,
                 {"USD", {}},
                 {kFlow, {}},
                 1,
                 "USD",
                 nullptr,
                 kFlow,
                 nullptr},
        RuleCase{"inverse_of_a_unit",
                 OperationKind::Power,
                 {"USD", {}},
                 {{}, {}},
                 -1,
                 "1/USD",
                 nullptr,
                 {},
                 nullptr},
        RuleCase{"unit_under_a_varying_exponent",
                 OperationKind::Power,
                 {"USD", {}},
                 {{}, {}},
                 {},
                 {},
                 "Unit Mismatch: Power of a base with a unit requires a constant whole-number "
                 "exponent.",
                 {},
                 nullptr},
        RuleCase{"exponent_with_a_unit",
                 OperationKind::Power,
                 {{}, "USD"},
                 {{}, {}},
                 {},
                 {},
                 "Unit Mismatch: Power requires an exponent without a unit.",
                 {},
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The checker hands the rules a Power's exponent only when it is a constant
// node holding one whole number in every period.
TEST(PowerExponent, OnlyAConstantWholeNumberRaisesTheUnit) {
  for (const auto& [values, valid] : std::vector<std::pair<std::vector<double>, bool>>{
           {{2, 2, 2}, true}, {{2, 3, 2}, false}, {{2.5, 2.5, 2.5}, false}, {{}, false}}) {
    ComputationGraph graph;
    const NodeIndex base =
        graph.add_constant(NodeMetadata{"b", "m", {}}, Series::copy_of(std::vector<double>{1.0}));
    const NodeIndex exponent =
        graph.add_constant(NodeMetadata{"e", {}, {}}, Series::copy_of(values));
    (void)*graph.add_formula({base, exponent}, Operation{OperationKind::Power},
                             NodeMetadata{"area", "m^2", {}});
    EXPECT_EQ(validate_graph(graph).has_value(), valid) << values.size();
  }
}

}  // namespace
}  // namespace tuvex
