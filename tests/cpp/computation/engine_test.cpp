// Tests of the computation engine: results, errors, incremental recompute, random graphs.
#include "computation/engine.hpp"

#include <gtest/gtest.h>

#include "computation/plan_marks.hpp"
#include "graph/operations.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tuvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds small graphs by name, the way the Python layer does.
struct Model {
  ComputationGraph graph;

  NodeIndex constant(std::vector<double> values, std::string name = "c") {
    return graph.add_constant(NodeMetadata{std::move(name), {}, {}}, Series::copy_of(values));
  }
  NodeIndex formula(OperationKind kind, std::vector<NodeIndex> parents, std::string name = "f") {
    return *graph.add_formula(std::move(parents), Operation{kind},
                              NodeMetadata{std::move(name), {}, {}});
  }
  NodeIndex previous(NodeIndex main, NodeIndex fallback, std::uint32_t lag) {
    return *graph.add_formula({main, fallback}, Operation{OperationKind::PreviousValue, lag},
                              NodeMetadata{"prev", {}, {}});
  }
  NodeIndex variable(std::string name = "x") {
    return graph.add_solver_variable(NodeMetadata{std::move(name), {}, {}});
  }

  std::expected<void, ComputationError> compute(std::vector<NodeIndex> targets,
                                                Ledger& ledger) const {
    return ComputationEngine(graph).compute(targets, ledger);
  }
  std::vector<NodeIndex> plan(std::vector<NodeIndex> targets, const Ledger& ledger = {}) const {
    return ComputationEngine(graph).plan(targets, ledger).value();
  }
};

// Exact comparison, except that NaN matches NaN.
void expect_same_values(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << "period " << i;
    } else {
      EXPECT_EQ(actual[i], expected[i]) << "period " << i;
      EXPECT_EQ(std::signbit(actual[i]), std::signbit(expected[i])) << "period " << i;
    }
  }
}

std::vector<double> values_at(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  if (entry == nullptr || as_series(*entry) == nullptr) {
    ADD_FAILURE() << "no series for node " << id;
    return {};
  }
  return as_series(*entry)->to_vector();
}

const ComputationError* error_at(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  return entry ? as_error(*entry) : nullptr;
}

ErrorPtr error_ptr_at(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  const ErrorPtr* error = entry ? std::get_if<ErrorPtr>(entry) : nullptr;
  return error ? *error : nullptr;
}

// ---------------------------------------------------------------------------
// Period arithmetic and the length rule.

struct BinaryCase {
  const char* name;
  OperationKind kind;
  std::vector<double> left;
  std::vector<double> right;
  std::vector<double> expected;
};

class BinaryOperations : public ::testing::TestWithParam<BinaryCase> {};

TEST_P(BinaryOperations, CombinePeriodByPeriod) {
  const BinaryCase& c = GetParam();
  Model m;
  const NodeIndex a = m.constant(c.left);
  const NodeIndex b = m.constant(c.right);
  const NodeIndex f = m.formula(c.kind, {a, b});
  Ledger ledger;
  ASSERT_TRUE(m.compute({f}, ledger));
  expect_same_values(values_at(ledger, f), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    LengthRule, BinaryOperations,
    ::testing::Values(
        BinaryCase{"add_equal", OperationKind::Add, {1, 2, 3}, {10, 20, 30}, {11, 22, 33}},
        BinaryCase{"add_reuses_single_value", OperationKind::Add, {1, 2, 3}, {10}, {11, 12, 13}},
        BinaryCase{"add_empty_supplies_zero", OperationKind::Add, {1, 2, 3}, {}, {1, 2, 3}},
        BinaryCase{"subtract_left_shorter_holds_last",
                   OperationKind::Subtract,
                   {5, 1},
                   {1, 2, 3, 4},
                   {4, -1, -2, -3}},
        BinaryCase{"subtract_empty_left", OperationKind::Subtract, {}, {1, 2}, {-1, -2}},
        BinaryCase{"multiply_by_empty_gives_zeros", OperationKind::Multiply, {}, {2, 3}, {0, 0}},
        BinaryCase{
            "multiply_keeps_negative_zero", OperationKind::Multiply, {-1}, {0, 2}, {-0.0, -2}},
        BinaryCase{"two_empty_give_empty", OperationKind::Add, {}, {}, {}},
        BinaryCase{
            "divide_reuses_single_divisor", OperationKind::Divide, {1, 2, 3}, {2}, {0.5, 1, 1.5}},
        BinaryCase{"divide_two_empty_is_empty", OperationKind::Divide, {}, {}, {}},
        BinaryCase{"divide_empty_dividend_by_values", OperationKind::Divide, {}, {2, 4}, {0, 0}},
        BinaryCase{"divide_by_nan_is_nan", OperationKind::Divide, {1, 2}, {kNaN, 1}, {kNaN, 2}},
        BinaryCase{"divide_by_infinity", OperationKind::Divide, {1}, {kInf}, {0}},
        BinaryCase{"nan_and_infinity_pass_through",
                   OperationKind::Add,
                   {kNaN, kInf, kInf},
                   {1, 1, -kInf},
                   {kNaN, kInf, kNaN}},
        BinaryCase{"overflow_gives_infinity", OperationKind::Multiply, {1e308}, {10}, {kInf}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DivisionByZeroCase {
  const char* name;
  std::vector<double> dividend;
  std::vector<double> divisor;
};

class DivisionByZeroCases : public ::testing::TestWithParam<DivisionByZeroCase> {};

TEST_P(DivisionByZeroCases, FailTheWholeNode) {
  Model m;
  const NodeIndex a = m.constant(GetParam().dividend);
  const NodeIndex b = m.constant(GetParam().divisor);
  const NodeIndex margin = m.formula(OperationKind::Divide, {a, b}, "Margin");
  Ledger ledger;
  ASSERT_TRUE(m.compute({margin}, ledger));
  const ComputationError* error = error_at(ledger, margin);
  ASSERT_NE(error, nullptr);
  const auto* division = error->get_if<DivisionByZero>();
  ASSERT_NE(division, nullptr);
  EXPECT_EQ(division->node_id, margin);
  EXPECT_EQ(error->display_text(), "Division by zero at node 'Margin' (NodeIndex(2))");
}

INSTANTIATE_TEST_SUITE_P(
    Divisors, DivisionByZeroCases,
    ::testing::Values(DivisionByZeroCase{"zero_in_a_later_period", {4, 6}, {2, 0}},
                      DivisionByZeroCase{"negative_zero", {1}, {-0.0}},
                      DivisionByZeroCase{"zero_by_zero", {0}, {0}},
                      DivisionByZeroCase{"held_zero_divisor", {1, 2, 3}, {0}},
                      DivisionByZeroCase{"empty_divisor", {1, 2}, {}},
                      DivisionByZeroCase{"zero_past_the_dividend", {1, 2}, {1, 2, 0}},
                      DivisionByZeroCase{"zero_after_nan", {1, 1}, {kNaN, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// The zero check reads divisors several values at a time: a zero (of either
// sign) must be found at every position of every length, and a NaN never
// counts as one.
TEST(DivisionByZero, IsFoundAtEveryPositionOfEveryLength) {
  for (std::size_t length = 1; length <= 11; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      for (const double special : {0.0, -0.0, kNaN}) {
        Model m;
        std::vector<double> divisor(length, 2.0);
        divisor[position] = special;
        const NodeIndex a = m.constant(std::vector<double>(length, 1.0));
        const NodeIndex b = m.constant(divisor);
        const NodeIndex q = m.formula(OperationKind::Divide, {a, b});
        Ledger ledger;
        ASSERT_TRUE(m.compute({q}, ledger));
        const bool failed = error_at(ledger, q) != nullptr;
        EXPECT_EQ(failed, !std::isnan(special)) << "length " << length << ", position " << position;
      }
    }
  }
}

struct PreviousValueCase {
  const char* name;
  std::vector<double> main;
  std::vector<double> fallback;
  std::uint32_t lag;
  std::vector<double> expected;
};

class PreviousValueCases : public ::testing::TestWithParam<PreviousValueCase> {};

TEST_P(PreviousValueCases, DelayMainAndFillFromDefault) {
  const PreviousValueCase& c = GetParam();
  Model m;
  const NodeIndex main = m.constant(c.main);
  const NodeIndex fallback = m.constant(c.fallback);
  const NodeIndex prev = m.previous(main, fallback, c.lag);
  Ledger ledger;
  ASSERT_TRUE(m.compute({prev}, ledger));
  expect_same_values(values_at(ledger, prev), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lags, PreviousValueCases,
    ::testing::Values(PreviousValueCase{"lag_1", {1, 2, 3}, {100}, 1, {100, 1, 2}},
                      PreviousValueCase{
                          "lag_2_default_per_period", {1, 2, 3}, {7, 8, 9}, 2, {7, 8, 1}},
                      PreviousValueCase{"lag_beyond_main", {1, 2, 3}, {7}, 5, {7, 7, 7}},
                      PreviousValueCase{"lag_equal_to_length", {1, 2, 3}, {5, 6}, 3, {5, 6, 6}},
                      PreviousValueCase{"empty_default_supplies_zero", {1, 2, 3}, {}, 1, {0, 1, 2}},
                      PreviousValueCase{"lag_0_copies_main", {1, 2, 3}, {9}, 0, {1, 2, 3}},
                      PreviousValueCase{"empty_main_is_empty", {}, {1, 2}, 1, {}},
                      PreviousValueCase{"longer_default_is_cut", {1, 2}, {7, 8, 9, 10}, 1, {7, 1}},
                      PreviousValueCase{"largest_lag", {1, 2}, {4}, 0xFFFFFFFFu, {4, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PreviousValue, ReadsTheDefaultFromTheSecondParent) {
  Model m;
  const NodeIndex main = m.constant({1, 2});
  const NodeIndex fallback = m.constant({50});
  const NodeIndex prev = *m.graph.add_formula(
      {main, fallback}, Operation{OperationKind::PreviousValue, 1}, NodeMetadata{"p", {}, {}});
  Ledger ledger;
  ASSERT_TRUE(m.compute({prev}, ledger));
  expect_same_values(values_at(ledger, prev), {50, 1});
}

// ---------------------------------------------------------------------------
// Node kinds.

// Select's failure rule: a failed branch fails the Select only where a
// period chooses it; a failed condition always does.
struct SelectFailureCase {
  const char* name;
  std::vector<double> condition;
  bool true_fails, false_fails;
  std::optional<std::string> error;  // nothing: computes to `values`
  std::vector<double> values;
};

class SelectFailures : public ::testing::TestWithParam<SelectFailureCase> {};

TEST_P(SelectFailures, OnlyTheChosenSideFails) {
  const SelectFailureCase& c = GetParam();
  Model m;
  const NodeIndex zero = m.constant({0, 0, 0}, "zero");
  const NodeIndex good_true = m.constant({1, 2, 3}, "a");
  const NodeIndex good_false = m.constant({-1, -2, -3}, "b");
  const NodeIndex bad_true = m.formula(OperationKind::Divide, {good_true, zero}, "bad_a");
  const NodeIndex bad_false = m.formula(OperationKind::Divide, {good_false, zero}, "bad_b");
  const NodeIndex condition = m.constant(c.condition, "cond");
  const NodeIndex select = m.formula(
      OperationKind::Select,
      {condition, c.true_fails ? bad_true : good_true, c.false_fails ? bad_false : good_false},
      "pick");
  Ledger ledger;
  ASSERT_TRUE(m.compute({select}, ledger));
  const NodeResult& entry = *ledger.find(select);
  if (c.error) {
    ASSERT_TRUE(std::holds_alternative<ErrorPtr>(entry));
    EXPECT_EQ(std::get<ErrorPtr>(entry)->display_text(), *c.error);
  } else {
    ASSERT_TRUE(as_series(entry));
    expect_same_values(as_series(entry)->to_vector(), c.values);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelectFailures,
    ::testing::Values(
        SelectFailureCase{"unchosen_true_branch", {0, 0, kNaN}, true, false, {}, {-1, -2, -3}},
        SelectFailureCase{"unchosen_false_branch", {1, -2, 0.5}, false, true, {}, {1, 2, 3}},
        SelectFailureCase{"chosen_in_a_later_period",
                          {0, 0, 1},
                          true,
                          false,
                          "Selected branch 'bad_a' (NodeIndex(3)) of node 'pick' failed in "
                          "period 2",
                          {}},
        SelectFailureCase{"both_failed",
                          {0, 1, 1},
                          true,
                          true,
                          "Selected branch 'bad_b' (NodeIndex(4)) of node 'pick' failed in "
                          "period 0",
                          {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SelectCondition, AFailedConditionFailsTheSelect) {
  Model m;
  const NodeIndex zero = m.constant({0}, "zero");
  const NodeIndex one = m.constant({1}, "one");
  const NodeIndex bad = m.formula(OperationKind::Divide, {one, zero}, "bad");
  const NodeIndex select = m.formula(OperationKind::Select, {bad, one, zero}, "pick");
  Ledger ledger;
  ASSERT_TRUE(m.compute({select}, ledger));
  EXPECT_EQ(std::get<ErrorPtr>(*ledger.find(select))->display_text(),
            "Upstream dependency 'bad' (NodeIndex(2)) of node 'pick' failed");
}

TEST(Power, FiniteOperandsWithoutAFinitePowerFailTheNode) {
  Model m;
  const NodeIndex base = m.constant({4, 0, -8}, "base");
  const NodeIndex exponent = m.constant({0.5, -1, 2}, "exp");
  const NodeIndex nan_base = m.constant({kNaN}, "nan");
  const NodeIndex bad = m.formula(OperationKind::Power, {base, exponent}, "p");
  const NodeIndex passes_nan = m.formula(OperationKind::Power, {nan_base, exponent}, "q");
  Ledger ledger;
  ASSERT_TRUE(m.compute({bad, passes_nan}, ledger));
  EXPECT_EQ(std::get<ErrorPtr>(*ledger.find(bad))->display_text(),
            "Power without a finite result at node 'p' (NodeIndex(3))");
  expect_same_values(values_at(ledger, passes_nan), {kNaN, kNaN, kNaN});
}

TEST(NextValue, ReadsAheadAndTakesTheDefaultPastTheEnd) {
  Model m;
  const NodeIndex main = m.constant({1, 2, 3, 4}, "m");
  const NodeIndex fallback = m.constant({10, 20, 30, 40}, "d");
  const NodeIndex ahead = *m.graph.add_formula(
      {main, fallback}, Operation{OperationKind::NextValue, 2}, NodeMetadata{"next", {}, {}});
  const NodeIndex magnitude = m.formula(OperationKind::Abs, {m.constant({-2.5, 0, 3})});
  Ledger ledger;
  ASSERT_TRUE(m.compute({ahead, magnitude}, ledger));
  expect_same_values(values_at(ledger, ahead), {3, 4, 30, 40});
  expect_same_values(values_at(ledger, magnitude), {2.5, 0, 3});
}

TEST(ParentCount, AnOperationWithThreeParentsExpectsThree) {
  Model m;
  const NodeIndex c = m.constant({1});
  const NodeIndex select = m.formula(OperationKind::Select, {c, c}, "s");
  Ledger ledger;
  ASSERT_TRUE(m.compute({select}, ledger));
  EXPECT_EQ(std::get<ErrorPtr>(*ledger.find(select))->display_text(),
            "Node 's' (NodeIndex(1)) expected 3 parents for operation \"Select\", but got 2");
}

TEST(NodeKinds, SolverVariableWithoutEntryIsSingleZero) {
  Model m;
  const NodeIndex x = m.variable();
  Ledger ledger;
  ASSERT_TRUE(m.compute({x}, ledger));
  expect_same_values(values_at(ledger, x), {0.0});
}

TEST(NodeKinds, ConstantWithoutStoredSeriesIsEmpty) {
  Model m;
  const NodeIndex bare = m.graph.add_node(Constant{NodeMetadata{"bare", {}, {}}});
  Ledger ledger;
  ASSERT_TRUE(m.compute({bare}, ledger));
  EXPECT_TRUE(values_at(ledger, bare).empty());
}

TEST(NodeKinds, ConstantEntrySharesTheStoredSeries) {
  Model m;
  const NodeIndex price = m.constant({10, 12});
  Ledger ledger;
  ASSERT_TRUE(m.compute({price}, ledger));
  EXPECT_EQ(as_series(*ledger.find(price))->values().data(),
            m.graph.constant_series(price)->values().data());
}

TEST(NodeKinds, PriceTimesVolumeHoldsTheShorterVolume) {
  Model m;
  const NodeIndex price = m.constant({10, 12}, "Price");
  const NodeIndex volume = m.constant({5}, "Volume");
  const NodeIndex revenue = m.formula(OperationKind::Multiply, {price, volume}, "Revenue");
  Ledger ledger;
  ASSERT_TRUE(m.compute({revenue}, ledger));
  expect_same_values(values_at(ledger, revenue), {50, 60});
  expect_same_values(values_at(ledger, volume), {5});
}

// ---------------------------------------------------------------------------
// Formula failures: which error, in which order.

struct ParentCountCase {
  const char* name;
  OperationKind kind;
  std::size_t parent_count;
  const char* text;
};

class ParentCountCases : public ::testing::TestWithParam<ParentCountCase> {};

TEST_P(ParentCountCases, ReportExpectedTwo) {
  const ParentCountCase& c = GetParam();
  Model m;
  const NodeIndex a = m.constant({1});
  const NodeIndex f = m.formula(c.kind, std::vector<NodeIndex>(c.parent_count, a), "Margin");
  Ledger ledger;
  ASSERT_TRUE(m.compute({f}, ledger));
  const ComputationError* error = error_at(ledger, f);
  ASSERT_NE(error, nullptr);
  const auto* mismatch = error->get_if<ParentCountMismatch>();
  ASSERT_NE(mismatch, nullptr);
  EXPECT_EQ(mismatch->expected, 2u);
  EXPECT_EQ(mismatch->actual, c.parent_count);
  EXPECT_EQ(error->display_text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, ParentCountCases,
    ::testing::Values(
        ParentCountCase{"divide_with_three", OperationKind::Divide, 3,
                        "Node 'Margin' (NodeIndex(1)) expected 2 parents for operation \"Divide\", "
                        "but got 3"},
        ParentCountCase{"add_with_none", OperationKind::Add, 0,
                        "Node 'Margin' (NodeIndex(1)) expected 2 parents for operation \"Add\", "
                        "but got 0"},
        ParentCountCase{"subtract_with_one", OperationKind::Subtract, 1,
                        "Node 'Margin' (NodeIndex(1)) expected 2 parents for operation "
                        "\"Subtract\", but got 1"},
        ParentCountCase{"previous_value_with_one", OperationKind::PreviousValue, 1,
                        "Node 'Margin' (NodeIndex(1)) expected 2 parents for operation "
                        "\"PreviousValue\", but got 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// Constants ok [1] and zero [0], failed = ok / zero (id 2), a second failure.
struct TwoFailures : ::testing::Test {
  Model m;
  NodeIndex ok = m.constant({1}, "ok");
  NodeIndex zero = m.constant({0}, "zero");
  NodeIndex failed = m.formula(OperationKind::Divide, {ok, zero}, "Margin");
  NodeIndex also_failed = m.formula(OperationKind::Divide, {zero, zero}, "Other");
  Ledger ledger;
};

TEST_F(TwoFailures, FailedParentWinsOverParentCount) {
  const NodeIndex three = m.formula(OperationKind::Add, {ok, ok, failed}, "Three");
  ASSERT_TRUE(m.compute({three}, ledger));
  const auto* upstream = error_at(ledger, three)->get_if<UpstreamError>();
  ASSERT_NE(upstream, nullptr);
  EXPECT_EQ(upstream->dependency_id, failed);
}

TEST_F(TwoFailures, FirstFailedParentInListOrderIsNamed) {
  const NodeIndex both = m.formula(OperationKind::Add, {ok, also_failed, failed}, "Both");
  ASSERT_TRUE(m.compute({both}, ledger));
  const ComputationError* error = error_at(ledger, both);
  EXPECT_EQ(error->display_text(),
            "Upstream dependency 'Other' (NodeIndex(3)) of node 'Both' failed");
  EXPECT_EQ(error->get_if<UpstreamError>()->source, error_ptr_at(ledger, also_failed));
}

TEST_F(TwoFailures, DescendantsNameTheirImmediateParentAndOtherTargetsStillCompute) {
  const NodeIndex ratio = m.formula(OperationKind::Add, {failed, ok}, "Ratio");
  const NodeIndex outer = m.formula(OperationKind::Multiply, {ok, ratio}, "Outer");
  const NodeIndex fine = m.formula(OperationKind::Add, {ok, ok}, "Fine");
  ASSERT_TRUE(m.compute({outer, fine}, ledger));

  EXPECT_EQ(error_at(ledger, ratio)->display_text(),
            "Upstream dependency 'Margin' (NodeIndex(2)) of node 'Ratio' failed");
  EXPECT_EQ(error_at(ledger, outer)->display_text(),
            "Upstream dependency 'Ratio' (NodeIndex(4)) of node 'Outer' failed");
  // The chain leads back to the first failure through shared, not copied, errors.
  const auto* outer_error = error_at(ledger, outer)->get_if<UpstreamError>();
  EXPECT_EQ(outer_error->source, error_ptr_at(ledger, ratio));
  EXPECT_EQ(outer_error->source->get_if<UpstreamError>()->source, error_ptr_at(ledger, failed));
  expect_same_values(values_at(ledger, fine), {2});
}

TEST_F(TwoFailures, AFailedEntryStaysFailedInLaterCalls) {
  ASSERT_TRUE(m.compute({failed}, ledger));
  const ErrorPtr before = error_ptr_at(ledger, failed);
  const NodeIndex later = m.formula(OperationKind::Add, {failed, ok}, "Later");
  ASSERT_TRUE(m.compute({later, failed}, ledger));
  EXPECT_EQ(error_ptr_at(ledger, failed), before);
  EXPECT_NE(error_at(ledger, later)->get_if<UpstreamError>(), nullptr);
}

TEST_F(TwoFailures, RenamedNodesShowTheirCurrentNames) {
  metadata_of(*m.graph.node(failed)).name = "Renamed";
  const NodeIndex child = m.formula(OperationKind::Add, {failed, ok}, "Child");
  ASSERT_TRUE(m.compute({child}, ledger));
  EXPECT_EQ(error_at(ledger, child)->display_text(),
            "Upstream dependency 'Renamed' (NodeIndex(2)) of node 'Child' failed");
}

// ---------------------------------------------------------------------------
// Planning order and incremental reuse.

// Constants 0 and 1, formulas 2 = add(1, 0), 3 = multiply(2, 0), 4 = subtract(3, 2).
struct Chain : ::testing::Test {
  Model m;
  NodeIndex price = m.constant({10, 12}, "Price");
  NodeIndex volume = m.constant({5}, "Volume");
  NodeIndex sum = m.formula(OperationKind::Add, {volume, price}, "Sum");
  NodeIndex product = m.formula(OperationKind::Multiply, {sum, price}, "Product");
  NodeIndex spread = m.formula(OperationKind::Subtract, {product, sum}, "Spread");
};

struct PlanCase {
  const char* name;
  std::vector<NodeIndex> targets;
  std::vector<NodeIndex> prefilled;
  std::vector<NodeIndex> expected;
};

class PlanOrder : public Chain, public ::testing::WithParamInterface<PlanCase> {};

TEST_P(PlanOrder, IsDepthFirstPostOrderOverMissingNodes) {
  Ledger ledger;
  for (const NodeIndex id : GetParam().prefilled)
    ledger.insert(id, Series::copy_of(std::vector{1.0}));
  EXPECT_EQ(m.plan(GetParam().targets, ledger), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, PlanOrder,
    ::testing::Values(PlanCase{"parents_in_list_order", {4}, {}, {1, 0, 2, 3, 4}},
                      PlanCase{"duplicate_targets", {2, 2, 2}, {}, {1, 0, 2}},
                      PlanCase{"ancestor_target_first", {0, 4}, {}, {0, 1, 2, 3, 4}},
                      PlanCase{"ancestor_target_last", {3, 1}, {}, {1, 0, 2, 3}},
                      PlanCase{"unrelated_targets_in_given_order", {1, 0}, {}, {1, 0}},
                      PlanCase{"known_parent_skipped", {3}, {2}, {0, 3}},
                      PlanCase{"known_node_is_not_looked_through", {4}, {3}, {1, 0, 2, 4}},
                      PlanCase{"known_target_plans_nothing", {4}, {4}, {}},
                      PlanCase{"no_targets", {}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Chain, PrefilledTargetIsKeptAndNothingElseIsEvaluated) {
  Ledger ledger;
  ledger.insert(spread, Series::copy_of(std::vector{42.0}));
  ASSERT_TRUE(m.compute({spread}, ledger));
  expect_same_values(values_at(ledger, spread), {42});
  for (const NodeIndex id : {price, volume, sum, product}) EXPECT_EQ(ledger.find(id), nullptr);
}

TEST_F(Chain, PrefilledErrorTargetIsKept) {
  Ledger ledger;
  const ErrorPtr stored = make_error(SolverConvergence{"stored"});
  ledger.insert(sum, stored);
  ASSERT_TRUE(m.compute({sum, product}, ledger));
  EXPECT_EQ(error_ptr_at(ledger, sum), stored);
  EXPECT_EQ(error_at(ledger, product)->get_if<UpstreamError>()->source, stored);
}

TEST_F(Chain, RecomputeAfterInvalidationReusesUntouchedEntries) {
  Ledger ledger;
  ASSERT_TRUE(m.compute({spread}, ledger));
  expect_same_values(values_at(ledger, spread), {(15 * 10) - 15, (17 * 12) - 17});
  const double* volume_storage = as_series(*ledger.find(volume))->values().data();

  ASSERT_TRUE(m.graph.update_constant(price, Series::copy_of(std::vector{1.0})));
  ledger.invalidate(m.graph.downstream_from(std::vector{price}));
  ASSERT_TRUE(m.compute({spread}, ledger));
  expect_same_values(values_at(ledger, spread), {6 * 1 - 6});
  EXPECT_EQ(as_series(*ledger.find(volume))->values().data(), volume_storage);
}

TEST_F(Chain, StaleEntriesAreReusedUntilInvalidated) {
  Ledger ledger;
  ASSERT_TRUE(m.compute({sum}, ledger));
  ASSERT_TRUE(m.graph.update_constant(price, Series::copy_of(std::vector{0.0})));
  ASSERT_TRUE(m.compute({sum}, ledger));
  expect_same_values(values_at(ledger, sum), {15, 17});
}

TEST(Incremental, PrefilledSolverVariableFeedsItsDescendants) {
  Model m;
  const NodeIndex x = m.variable();
  const NodeIndex c = m.constant({1, 2});
  const NodeIndex f = m.formula(OperationKind::Multiply, {x, c});
  Ledger ledger;
  ledger.insert(x, Series::copy_of(std::vector{3.0, 4.0}));
  ASSERT_TRUE(m.compute({f}, ledger));
  expect_same_values(values_at(ledger, f), {3, 8});
  expect_same_values(values_at(ledger, x), {3, 4});
}

TEST(Incremental, LayeredLedgerComputesOverItsBaseWithoutTouchingIt) {
  Model m;
  const NodeIndex x = m.variable();
  const NodeIndex c = m.constant({2});
  const NodeIndex base_only = m.formula(OperationKind::Add, {c, c});
  const NodeIndex f = m.formula(OperationKind::Multiply, {x, base_only});
  Ledger base;
  ASSERT_TRUE(m.compute({base_only}, base));

  Ledger layer = Ledger::layered_over(base);
  for (const double trial : {1.0, 5.0}) {
    layer.clear_layer();
    layer.insert(x, Series::copy_of(std::vector{trial}));
    ASSERT_TRUE(m.compute({f}, layer));
    expect_same_values(values_at(layer, f), {4 * trial});
  }
  EXPECT_EQ(base.find(f), nullptr);
  EXPECT_EQ(base.find(x), nullptr);
}

// ---------------------------------------------------------------------------
// Cycles and ids outside the graph: refused before anything is written.

TEST(Cycles, SelfReferenceIsDetectedAndNothingIsWritten) {
  Model m;
  const NodeIndex c = m.constant({1});
  const NodeIndex fine = m.formula(OperationKind::Add, {c, c});
  const NodeIndex self = m.formula(OperationKind::Add, {c, 2});
  ASSERT_EQ(self, 2u);
  Ledger ledger;
  const auto result = m.compute({fine, self}, ledger);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().get_if<CycleDetected>(), nullptr);
  for (const NodeIndex id : {c, fine, self}) EXPECT_EQ(ledger.find(id), nullptr);
}

TEST(Cycles, LongerCycleIsDetected) {
  Model m;
  m.graph.add_node(Formula{{1}, NodeMetadata{"a", {}, {}}, Operation{}});
  m.graph.add_node(Formula{{2}, NodeMetadata{"b", {}, {}}, Operation{}});
  m.graph.add_node(Formula{{0}, NodeMetadata{"c", {}, {}}, Operation{}});
  Ledger ledger;
  const auto result = m.compute({2}, ledger);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display_text(), "Graph contains a cycle");
}

TEST(Cycles, AKnownEntryCutsTheCycle) {
  Model m;
  const NodeIndex c = m.constant({1});
  m.graph.add_node(Formula{{c, 2}, NodeMetadata{"a", {}, {}}, Operation{}});
  m.graph.add_node(Formula{{1, c}, NodeMetadata{"b", {}, {}}, Operation{}});
  Ledger ledger;
  ledger.insert(2, Series::copy_of(std::vector{3.0}));
  ASSERT_TRUE(m.compute({1}, ledger));
  expect_same_values(values_at(ledger, 1), {4});
}

TEST(Cycles, DiamondIsNotACycle) {
  Model m;
  const NodeIndex c = m.constant({2});
  const NodeIndex left = m.formula(OperationKind::Add, {c, c});
  const NodeIndex right = m.formula(OperationKind::Multiply, {c, c});
  const NodeIndex join = m.formula(OperationKind::Subtract, {left, right});
  Ledger ledger;
  ASSERT_TRUE(m.compute({join}, ledger));
  expect_same_values(values_at(ledger, join), {0});
}

TEST(UnknownIds, TargetOutsideTheGraphIsRefusedBeforeWriting) {
  Model m;
  const NodeIndex c = m.constant({1});
  Ledger ledger;
  EXPECT_THROW((void)m.compute({c, 7}, ledger), std::out_of_range);
  EXPECT_EQ(ledger.find(c), nullptr);
}

TEST(UnknownIds, ParentOutsideTheGraphIsRefusedBeforeWriting) {
  Model m;
  const NodeIndex c = m.constant({1});
  const NodeIndex bad =
      m.graph.add_node(Formula{{c, 0xFFFFFFF0u}, NodeMetadata{"bad", {}, {}}, Operation{}});
  Ledger ledger;
  try {
    (void)m.compute({c, bad}, ledger);
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& refused) {
    EXPECT_STREQ(refused.what(), "Node with id 4294967280 not found");
  }
  EXPECT_EQ(ledger.find(c), nullptr);
}

// ---------------------------------------------------------------------------
// Deep graphs: nothing may recurse once per node.

TEST(DeepGraphs, LongChainComputes) {
  constexpr std::size_t kLength = 300'000;
  Model m;
  const NodeIndex one = m.constant({1, 2});
  NodeIndex last = one;
  for (std::size_t i = 0; i < kLength; ++i) {
    last = (i % 2 == 0) ? m.formula(OperationKind::Add, {last, one}) : m.previous(last, one, 0);
  }
  Ledger ledger;
  ASSERT_TRUE(m.compute({last}, ledger));
  expect_same_values(values_at(ledger, last), {1.0 + kLength / 2, 2.0 + kLength});
}

TEST(DeepGraphs, LongCycleIsDetected) {
  constexpr NodeIndex kLength = 300'000;
  Model m;
  for (NodeIndex i = 0; i < kLength; ++i) {
    m.graph.add_node(Formula{{(i + 1) % kLength}, NodeMetadata{"n", {}, {}}, Operation{}});
  }
  Ledger ledger;
  EXPECT_FALSE(m.compute({0}, ledger));
}

// A division by zero followed by a chain of 200,000 formulas that each fail
// because their parent did.
TEST(DeepGraphs, FailedChainIsLinearAndReleasesIteratively) {
  constexpr std::size_t kLength = 200'000;
  Model m;
  const NodeIndex one = m.constant({1});
  const NodeIndex zero = m.constant({0});
  const NodeIndex root = m.formula(OperationKind::Divide, {one, zero}, "root");
  NodeIndex last = root;
  for (std::size_t i = 0; i < kLength; ++i) last = m.formula(OperationKind::Add, {last, one});

  auto ledger = std::make_unique<Ledger>();
  ASSERT_TRUE(m.compute({last}, *ledger));

  for (NodeIndex id = root + 1; id <= last; ++id) {
    const auto* upstream = error_at(*ledger, id)->get_if<UpstreamError>();
    ASSERT_NE(upstream, nullptr);
    ASSERT_EQ(upstream->dependency_id, id - 1);
    ASSERT_EQ(upstream->source, error_ptr_at(*ledger, id - 1));
  }
  std::size_t hops = 0;
  const ComputationError* link = error_at(*ledger, last);
  while (const auto* upstream = link->get_if<UpstreamError>()) {
    link = upstream->source.get();
    ++hops;
  }
  EXPECT_EQ(hops, kLength);
  ASSERT_NE(link->get_if<DivisionByZero>(), nullptr);
  EXPECT_EQ(link->get_if<DivisionByZero>()->node_id, root);

  // A copy shares the chain; releasing the original first and then the copy
  // must not recurse once per link.
  auto copy = std::make_unique<Ledger>(*ledger);
  ledger.reset();
  EXPECT_EQ(error_at(*copy, root)->get_if<DivisionByZero>()->node_id, root);
  copy.reset();
}

// ---------------------------------------------------------------------------
// Against the literal definitions, on random inputs.

// The planning walk exactly as defined, recursively (fine at these depths).
struct ReferencePlanner {
  const ComputationGraph& graph;
  const Ledger& ledger;
  std::set<NodeIndex> visiting, visited;
  std::vector<NodeIndex> plan;

  bool walk(NodeIndex node) {
    if (visited.count(node)) return true;
    if (ledger.find(node)) return true;
    if (visiting.count(node)) return false;
    visiting.insert(node);
    if (const Formula* f = as_formula(*graph.node(node))) {
      for (const NodeIndex parent : f->parents) {
        if (!walk(parent)) return false;
      }
    }
    visiting.erase(node);
    visited.insert(node);
    plan.push_back(node);
    return true;
  }
};

// Random graphs large enough that the planner's marks start sparse and turn
// dense, in some rounds with planted cycles, a random share of known nodes and
// random targets.
TEST(RandomGraphs, PlanMatchesTheRecursiveDefinition) {
  std::mt19937 random(12345);
  int cyclic_rounds = 0;
  for (int round = 0; round < 40; ++round) {
    const NodeIndex count = 3000 + (random() % 3000);
    std::vector<std::vector<NodeIndex>> parents(count);
    for (NodeIndex id = 10; id < count; ++id) {
      if (random() % 5 == 0) continue;  // a node without parents
      parents[id].resize(1 + random() % 3);
      for (NodeIndex& p : parents[id]) p = random() % id;
    }
    std::vector<NodeIndex> targets(1 + random() % 20);
    for (NodeIndex& t : targets) t = random() % count;
    if (round % 3 == 2) {
      // Close a cycle: an ancestor `a` of `b` (or b itself) also names b.
      const NodeIndex b = 10 + random() % (count - 10);
      NodeIndex a = b;
      for (unsigned steps = random() % 8; steps > 0 && !parents[a].empty(); --steps) {
        a = parents[a][random() % parents[a].size()];
      }
      parents[a].push_back(b);
      targets[random() % targets.size()] = b;
    }
    ComputationGraph graph;
    for (NodeIndex id = 0; id < count; ++id) {
      if (parents[id].empty() && random() % 2 == 0) {
        graph.add_constant(NodeMetadata{"c", {}, {}}, Series{});
      } else {
        graph.add_node(Formula{parents[id], NodeMetadata{"f", {}, {}}, Operation{}});
      }
    }
    Ledger ledger;
    const unsigned known_percent = std::vector<unsigned>{0, 1, 30, 95}[round % 4];
    for (NodeIndex id = 0; id < count; ++id) {
      if (random() % 100 < known_percent) ledger.insert(id, Series{});
    }
    ReferencePlanner reference{graph, ledger, {}, {}, {}};
    bool acyclic = true;
    for (const NodeIndex t : targets) {
      if (!(acyclic = reference.walk(t))) break;
    }
    const auto plan = ComputationEngine(graph).plan(targets, ledger);
    ASSERT_EQ(plan.has_value(), acyclic) << "round " << round;
    if (acyclic) {
      ASSERT_EQ(*plan, reference.plan) << "round " << round;
    } else {
      ++cyclic_rounds;
    }
  }
  EXPECT_GT(cyclic_rounds, 3);  // cycles really were exercised
  EXPECT_LT(cyclic_rounds, 14);
}

TEST(RandomGraphs, PlanMarksAgreeWithAMap) {
  std::mt19937 random(7);
  for (const std::size_t count : {10u, 5000u, 200000u}) {
    PlanMarks marks(count);
    std::map<NodeIndex, std::pair<PlanMark, std::uint32_t>> expected;  // mark, position
    for (int step = 0; step < 20000; ++step) {
      const NodeIndex id = random() % count;
      const auto found = expected.find(id);
      ASSERT_EQ(marks.get(id), found == expected.end() ? PlanMark::Unseen : found->second.first);
      if (found != expected.end() && found->second.first == PlanMark::Planned) {
        ASSERT_EQ(marks.position_of(id), found->second.second);
      }
      if (random() % 2) {
        marks.set_on_path(id);
        expected[id] = {PlanMark::OnPath, 0};
      } else {
        const auto position = static_cast<std::uint32_t>(random() % count);
        marks.set_planned(id, position);
        expected[id] = {PlanMark::Planned, position};
      }
    }
  }
}

// The length rule written out period by period, as defined.
double operand_at(const std::vector<double>& s, std::size_t i) {
  if (s.empty()) return 0.0;
  return i < s.size() ? s[i] : s.back();
}

std::optional<std::vector<double>> straightforward(OperationKind kind, const std::vector<double>& a,
                                                   const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const double x = operand_at(a, i), y = operand_at(b, i);
    switch (kind) {
      case OperationKind::Add: out.push_back(x + y); break;
      case OperationKind::Subtract: out.push_back(x - y); break;
      case OperationKind::Multiply: out.push_back(x * y); break;
      case OperationKind::Divide:
        if (y == 0.0) return std::nullopt;
        out.push_back(x / y);
        break;
      default: break;
    }
  }
  return out;
}

// The operation's kernel from the table over the result's full length, or
// nothing when it reports a failure.
std::optional<std::vector<double>> through_table(OperationKind kind, const std::vector<double>& a,
                                                 const std::vector<double>& b,
                                                 std::uint32_t lag = 0) {
  const std::span<const double> operands[] = {a, b};
  const std::size_t lengths[] = {a.size(), b.size()};
  std::vector<double> out(result_length(kind, lengths));
  if (operation_info(kind).evaluate(KernelInputs(operands), lag, out.data(), 0, out.size()) !=
      KernelStatus::Ok) {
    return std::nullopt;
  }
  return out;
}

std::vector<double> straightforward_previous(const std::vector<double>& m,
                                             const std::vector<double>& d, std::uint32_t lag) {
  std::vector<double> out;
  for (std::size_t i = 0; i < m.size(); ++i) out.push_back(i < lag ? operand_at(d, i) : m[i - lag]);
  return out;
}

void expect_bit_identical(const std::vector<double>& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i]) && std::isnan(actual[i])) continue;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[i]), std::bit_cast<std::uint64_t>(expected[i]))
        << "period " << i;
  }
}

TEST(RandomSeries, ArithmeticIsBitIdenticalToTheDefinition) {
  std::mt19937 random(99);
  const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, 1e308, 5e-324};
  auto random_series = [&] {
    std::vector<double> s(random() % 40);
    for (double& v : s) {
      v = random() % 8 == 0 ? specials[random() % 7]
                            : std::uniform_real_distribution<double>(-1e3, 1e3)(random);
    }
    return s;
  };
  for (int round = 0; round < 4000; ++round) {
    const auto a = random_series();
    const auto b = random_series();
    for (const OperationKind kind :
         {OperationKind::Add, OperationKind::Subtract, OperationKind::Multiply}) {
      expect_bit_identical(*through_table(kind, a, b), *straightforward(kind, a, b));
    }
    const auto quotient = through_table(OperationKind::Divide, a, b);
    const auto expected_quotient = straightforward(OperationKind::Divide, a, b);
    ASSERT_EQ(quotient.has_value(), expected_quotient.has_value());
    if (quotient) expect_bit_identical(*quotient, *expected_quotient);
    const std::uint32_t lag = random() % 50;
    expect_bit_identical(*through_table(OperationKind::PreviousValue, a, b, lag),
                         straightforward_previous(a, b, lag));
  }
}

// Whole computations on random graphs, against the definitions evaluated
// node by node: every value bit for bit, every failure of the same kind, and
// the new series of the call back to back in one block, so that the room
// reserved up front matched every result.
TEST(RandomGraphs, ComputedSeriesMatchTheDefinitionAndFillOneBlock) {
  std::mt19937 random(2024);
  const OperationKind kinds[] = {OperationKind::Add, OperationKind::Subtract,
                                 OperationKind::Multiply, OperationKind::PreviousValue};
  auto random_values = [&](std::size_t length) {
    std::vector<double> values(length);
    for (double& v : values) v = std::uniform_real_distribution<double>(-10, 10)(random);
    return values;
  };
  for (int round = 0; round < 60; ++round) {
    const NodeIndex count = 20 + random() % 300;
    ComputationGraph graph;
    Ledger ledger;
    // The definition's result per node: values, or the kind of failure.
    std::vector<std::optional<std::vector<double>>> expected(count);
    for (NodeIndex id = 0; id < count; ++id) {
      const unsigned pick = id < 5 ? 0 : random() % 10;
      if (pick == 0) {
        expected[id] = random_values(random() % 12);
        graph.add_constant(NodeMetadata{"c", {}, {}}, Series::copy_of(*expected[id]));
        continue;
      }
      if (pick == 1) {
        graph.add_solver_variable(NodeMetadata{"x", {}, {}});
        expected[id] = std::vector<double>{0.0};
        if (random() % 2) {  // set by the solver, or failed
          expected[id] = random_values(random() % 12);
          if (random() % 4 == 0) {
            expected[id].reset();
            ledger.insert(id, make_error(SolverConvergence{"no"}));
          } else {
            ledger.insert(id, Series::copy_of(*expected[id]));
          }
        }
        continue;
      }
      const OperationKind kind = kinds[random() % 4];
      std::vector<NodeIndex> parents(random() % 12 == 0 ? 1 + 2 * (random() % 2) : 2);
      for (NodeIndex& p : parents) p = random() % id;
      const std::uint32_t lag = random() % 6;
      (void)*graph.add_formula(parents, Operation{kind, lag}, NodeMetadata{"f", {}, {}});
      bool fails = parents.size() != 2;
      for (const NodeIndex p : parents) fails = fails || !expected[p];
      if (fails) continue;
      const auto& a = *expected[parents[0]];
      const auto& b = *expected[parents[1]];
      expected[id] = kind == OperationKind::PreviousValue ? straightforward_previous(a, b, lag)
                                                          : *straightforward(kind, a, b);
    }
    std::vector<NodeIndex> targets(1 + random() % 30);
    for (NodeIndex& t : targets) t = random() % count;

    const ComputationEngine engine(graph);
    const std::vector<NodeIndex> order = engine.plan(targets, ledger).value();
    ASSERT_TRUE(engine.compute(targets, ledger));
    const double* next = nullptr;  // where the next new series must start
    for (const NodeIndex id : order) {
      const NodeResult& entry = *ledger.find(id);
      ASSERT_EQ(as_series(entry) != nullptr, expected[id].has_value()) << "round " << round;
      if (!expected[id]) continue;
      const Series& series = *as_series(entry);
      expect_bit_identical(series.to_vector(), *expected[id]);
      if (is_constant(*graph.node(id)) || series.empty()) continue;
      if (next != nullptr) {
        ASSERT_EQ(series.values().data(), next) << "round " << round;
      }
      next = series.values().data() + series.size();
    }
  }
}

}  // namespace
}  // namespace tuvex
