// Tests of the unit rule.
#include "type_system/rules/units.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "unit_test_support.hpp"

namespace tuvex {
namespace {

using testing_support::Parents;
using Unit = std::optional<std::string>;

constexpr const char* kMismatch =
    "Unit Mismatch: Addition/subtraction requires all units to be identical.";

struct UnitRuleCase {
  const char* name;
  OperationKind operation;
  std::vector<Unit> parent_units;  // nullopt: the parent has no unit
  Unit expected;                   // ignored when `fails`
  bool fails = false;
};

void PrintTo(const UnitRuleCase& c, std::ostream* os) { *os << c.name; }

Parents parents_with_units(const std::vector<Unit>& units) {
  std::vector<NodeMetadata> metadata;
  for (const Unit& unit : units)
    metadata.push_back(NodeMetadata{"p", unit, TemporalType::Stock});  // types are not read
  return Parents(std::move(metadata));
}

class UnitRule : public ::testing::TestWithParam<UnitRuleCase> {};

TEST_P(UnitRule, InfersOrFails) {
  const UnitRuleCase& c = GetParam();
  const Parents parents = parents_with_units(c.parent_units);
  const auto result = units::infer_and_validate(Operation{c.operation}, parents.view);
  if (c.fails) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kMismatch);
    EXPECT_EQ(result.error().kind, ValidationErrorKind::Unit);
    EXPECT_EQ(result.error().node_id, 0u);
    EXPECT_EQ(result.error().node_name, "");
  } else {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, c.expected);
  }
}

const Unit none = std::nullopt;
using enum OperationKind;

INSTANTIATE_TEST_SUITE_P(
    Table, UnitRule,
    ::testing::Values(
        UnitRuleCase{"add_same", Add, {"USD", "USD"}, "USD"},
        UnitRuleCase{"add_then_missing", Add, {"USD", none}, "USD"},
        UnitRuleCase{"add_missing_first", Add, {none, "USD"}, "USD"},
        UnitRuleCase{"subtract_different", Subtract, {"USD", "EUR"}, none, true},
        UnitRuleCase{"add_compares_texts", Add, {"m/s", "m / s"}, none, true},
        UnitRuleCase{"add_keeps_text", Add, {"s*m", "s*m"}, "s*m"},
        UnitRuleCase{"add_empty_is_a_unit", Add, {"", "USD"}, none, true},
        UnitRuleCase{"add_three_with_mismatch_last", Add, {"USD", none, "USD", "usd"}, none, true},
        UnitRuleCase{"add_invalid_texts_compared", Add, {"x^y", "x^y"}, "x^y"},
        UnitRuleCase{"multiply_cancels", Multiply, {"USD/item", "item"}, "USD"},
        UnitRuleCase{"multiply_squares", Multiply, {"m", "m"}, "m^2"},
        UnitRuleCase{"multiply_canonical", Multiply, {"s*m", none}, "m*s"},
        UnitRuleCase{"multiply_unparsable", Multiply, {"m", "x^y"}, none},
        UnitRuleCase{"multiply_three", Multiply, {"kg", "m", "1/s^2"}, "kg*m/s^2"},
        UnitRuleCase{"multiply_to_dimensionless", Multiply, {"1/s", "s"}, ""},
        UnitRuleCase{"multiply_overflow", Multiply, {"m^2147483647", "m"}, none},
        UnitRuleCase{
            "multiply_running_sum_overflows", Multiply, {"m^2147483647", "m", "1/m"}, none},
        UnitRuleCase{"divide", Divide, {"m", "s"}, "m/s"},
        UnitRuleCase{"divide_quotient", Divide, {"m/s", "s"}, "m/s^2"},
        UnitRuleCase{"divide_by_missing", Divide, {"m", none}, "m"},
        UnitRuleCase{"divide_missing_by", Divide, {none, "s"}, "1/s"},
        UnitRuleCase{"divide_same", Divide, {"m", "m"}, ""},
        UnitRuleCase{"divide_three_parents", Divide, {"m", "s", "s"}, none},
        UnitRuleCase{"divide_one_parent", Divide, {"m"}, none},
        UnitRuleCase{"divide_unparsable", Divide, {"m", "m**s"}, none},
        UnitRuleCase{"divide_by_lowest_exponent", Divide, {"", "m^-2147483648"}, none},
        UnitRuleCase{"divide_lowest_exponent", Divide, {"m^-2147483648", ""}, "1/m^2147483648"},
        UnitRuleCase{"divide_underflow", Divide, {"m^-2147483648", "m"}, none},
        UnitRuleCase{"previous_main", PreviousValue, {"USD", "EUR"}, "USD"},
        UnitRuleCase{"previous_main_missing", PreviousValue, {none, "USD"}, none},
        UnitRuleCase{"previous_keeps_text", PreviousValue, {"s * m", none}, "s * m"},
        UnitRuleCase{"add_none", Add, {none, none}, none},
        UnitRuleCase{"multiply_none", Multiply, {none, none}, none},
        UnitRuleCase{"divide_none", Divide, {none, none}, none},
        UnitRuleCase{"previous_none", PreviousValue, {none, none}, none},
        UnitRuleCase{"add_no_parents", Add, {}, none},
        UnitRuleCase{"previous_no_parents", PreviousValue, {}, none}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tuvex
