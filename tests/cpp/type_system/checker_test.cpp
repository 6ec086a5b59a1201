// Tests of the type checker's validation report.
#include "type_system/checker.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tuvex {
namespace {

using Unit = std::optional<std::string>;
using Type = std::optional<TemporalType>;
constexpr TemporalType Stock = TemporalType::Stock;
constexpr TemporalType Flow = TemporalType::Flow;
using enum OperationKind;

constexpr const char* kBug =
    "BUG: Parent node metadata not found during check. This indicates a non-topological "
    "traversal.";

NodeIndex constant(ComputationGraph& g, std::string name, Unit unit = {}, Type type = {}) {
  return g.add_constant(NodeMetadata{std::move(name), std::move(unit), type},
                        Series::copy_of(std::vector<double>{1.0}));
}

NodeIndex formula(ComputationGraph& g, OperationKind kind, std::vector<NodeIndex> parents,
                  std::string name, Unit unit = {}, Type type = {}) {
  return *g.add_formula(std::move(parents), Operation{kind},
                        NodeMetadata{std::move(name), std::move(unit), type});
}

struct CheckCase {
  const char* name;
  void (*build)(ComputationGraph&);
  std::optional<std::string> expected_report;  // nothing: the graph is valid
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class ValidateGraph : public ::testing::TestWithParam<CheckCase> {};

TEST_P(ValidateGraph, ReportsEveryViolationInOrder) {
  ComputationGraph g;
  GetParam().build(g);
  const auto result = validate_graph(g);
  if (!GetParam().expected_report) {
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return;
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().internal);
  EXPECT_EQ(result.error().message, *GetParam().expected_report);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ValidateGraph,
    ::testing::Values(
        CheckCase{"empty_graph", [](ComputationGraph&) {}, std::nullopt},
        CheckCase{"no_formulas",
                  [](ComputationGraph& g) {
                    constant(g, "a", "m / s", Stock);
                    constant(g, "b", "x^y", Flow);
                    g.add_solver_variable(NodeMetadata{"v", "", Stock});
                  },
                  std::nullopt},
        CheckCase{"stock_plus_flow_declared_flow",
                  [](ComputationGraph& g) {
                    constant(g, "cash", "USD", Stock);
                    constant(g, "income", "USD", Flow);
                    formula(g, Add, {0, 1}, "name", {}, Flow);
                  },
                  "Validation failed with 1 error(s):\n"
                  "- Node 'name': Verification Error: Declared temporal type 'Flow' does not "
                  "match inferred type 'Stock'."},
        CheckCase{"stock_times_stock_declared_stock",
                  [](ComputationGraph& g) {
                    constant(g, "a", {}, Stock);
                    constant(g, "b", {}, Stock);
                    formula(g, Multiply, {0, 1}, "margin", {}, Stock);
                  },
                  "Validation failed with 2 error(s):\n"
                  "- Node 'margin': Temporal Error: Multiplication or division involving 'Stock' "
                  "types is not supported.\n"
                  "- Node 'margin': Verification Error: Declared temporal type 'Stock' does not "
                  "match inferred type 'None'."},
        CheckCase{"usd_plus_eur_declared_usd",
                  [](ComputationGraph& g) {
                    constant(g, "a", "USD");
                    constant(g, "b", "EUR");
                    formula(g, Add, {0, 1}, "total", "USD");
                  },
                  "Validation failed with 2 error(s):\n"
                  "- Node 'total': Unit Mismatch: Addition/subtraction requires all units to be "
                  "identical.\n"
                  "- Node 'total': Verification Error: Declared unit 'USD' does not match "
                  "inferred unit 'None'."},
        CheckCase{"m_over_m_declared_1",
                  [](ComputationGraph& g) {
                    constant(g, "a", "m");
                    constant(g, "b", "m");
                    formula(g, Divide, {0, 1}, "ratio", "1");
                  },
                  "Validation failed with 1 error(s):\n"
                  "- Node 'ratio': Verification Error: Declared unit '1' does not match "
                  "inferred unit ''."},
        CheckCase{"declared_unit_is_compared_as_text",
                  [](ComputationGraph& g) {
                    constant(g, "d", "m");
                    constant(g, "t", "s");
                    formula(g, Divide, {0, 1}, "speed", "m / s");
                  },
                  "Validation failed with 1 error(s):\n"
                  "- Node 'speed': Verification Error: Declared unit 'm / s' does not match "
                  "inferred unit 'm/s'."},
        CheckCase{"all_four_errors_of_one_node",
                  [](ComputationGraph& g) {
                    constant(g, "a", "USD", Stock);
                    constant(g, "b", "EUR", Stock);
                    formula(g, Add, {0, 1}, "x", "USD", Flow);
                  },
                  "Validation failed with 4 error(s):\n"
                  "- Node 'x': Temporal Error: Addition or subtraction of more than one 'Stock' "
                  "type is ambiguous and not permitted.\n"
                  "- Node 'x': Unit Mismatch: Addition/subtraction requires all units to be "
                  "identical.\n"
                  "- Node 'x': Verification Error: Declared temporal type 'Flow' does not match "
                  "inferred type 'None'.\n"
                  "- Node 'x': Verification Error: Declared unit 'USD' does not match inferred "
                  "unit 'None'."},
        CheckCase{"children_see_inferred_not_declared",
                  [](ComputationGraph& g) {
                    constant(g, "d", "m");
                    constant(g, "t", "s");
                    formula(g, Divide, {0, 1}, "speed", "km/h", Flow);
                    constant(g, "limit", "km/h", Flow);
                    formula(g, Subtract, {2, 3}, "excess");
                  },
                  "Validation failed with 3 error(s):\n"
                  "- Node 'speed': Verification Error: Declared temporal type 'Flow' does not "
                  "match inferred type 'None'.\n"
                  "- Node 'speed': Verification Error: Declared unit 'km/h' does not match "
                  "inferred unit 'm/s'.\n"
                  "- Node 'excess': Unit Mismatch: Addition/subtraction requires all units to be "
                  "identical."},
        CheckCase{"a_failed_rule_passes_no_unit_on",
                  [](ComputationGraph& g) {
                    constant(g, "a", "USD", Stock);
                    constant(g, "b", "EUR", Stock);
                    formula(g, Add, {0, 1}, "broken");
                    constant(g, "c", "GBP", Stock);
                    formula(g, Add, {2, 3}, "child", "GBP", Stock);
                  },
                  "Validation failed with 2 error(s):\n"
                  "- Node 'broken': Temporal Error: Addition or subtraction of more than one "
                  "'Stock' type is ambiguous and not permitted.\n"
                  "- Node 'broken': Unit Mismatch: Addition/subtraction requires all units to be "
                  "identical."},
        CheckCase{"undeclared_formulas_are_never_verified",
                  [](ComputationGraph& g) {
                    constant(g, "a", "USD", Flow);
                    constant(g, "b", "x^y", Flow);
                    formula(g, Multiply, {0, 1}, "p");
                    formula(g, Add, {0, 0}, "q");
                  },
                  std::nullopt},
        CheckCase{"matching_declarations_pass",
                  [](ComputationGraph& g) {
                    constant(g, "price", "USD/item", Flow);
                    constant(g, "volume", "item", Flow);
                    formula(g, Multiply, {0, 1}, "revenue", "USD", Flow);
                    constant(g, "opening", "USD", Stock);
                    formula(g, Add, {3, 2}, "closing", "USD", Stock);
                    formula(g, PreviousValue, {4, 3}, "last_closing", "USD", Stock);
                  },
                  std::nullopt},
        CheckCase{"solver_variables_carry_their_declarations",
                  [](ComputationGraph& g) {
                    g.add_solver_variable(NodeMetadata{"v", "USD", Stock});
                    constant(g, "c", "USD", Stock);
                    formula(g, Add, {0, 1}, "sum");
                  },
                  "Validation failed with 1 error(s):\n"
                  "- Node 'sum': Temporal Error: Addition or subtraction of more than one 'Stock' "
                  "type is ambiguous and not permitted."},
        // The sort visits 1 and its child 3 before 0 and its child 2.
        CheckCase{"errors_follow_topological_order",
                  [](ComputationGraph& g) {
                    constant(g, "a", {}, Stock);
                    constant(g, "b", {}, Stock);
                    formula(g, Multiply, {0}, "second");
                    formula(g, Multiply, {1}, "first");
                  },
                  "Validation failed with 2 error(s):\n"
                  "- Node 'first': Temporal Error: Multiplication or division involving 'Stock' "
                  "types is not supported.\n"
                  "- Node 'second': Temporal Error: Multiplication or division involving 'Stock' "
                  "types is not supported."},
        CheckCase{"self_cycle_is_the_only_error",
                  [](ComputationGraph& g) {
                    constant(g, "a", "USD", Stock);
                    constant(g, "b", "EUR", Stock);
                    formula(g, Add, {0, 1}, "broken", "GBP");
                    formula(g, Add, {0, 3}, "loop");
                  },
                  "Validation failed with 1 error(s):\n"
                  "- Node 'id:3': Structural Error: Graph contains a cycle. Node 3 depends on "
                  "itself."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateGraph, LongerCycleNamesTheNodeTheSortFinds) {
  ComputationGraph g;
  constant(g, "c");
  const NodeIndex a = g.add_node(Formula{{2}, NodeMetadata{"a", {}, {}}, Operation{Add}});
  const NodeIndex b = g.add_node(Formula{{1}, NodeMetadata{"b", {}, {}}, Operation{Add}});
  g.add_edge(b, a, EdgeKind::Input);
  g.add_edge(a, b, EdgeKind::Input);
  const NodeIndex named = g.topological_order().error().node;
  const std::string n = std::to_string(named);

  const auto result = validate_graph(g);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().internal);
  EXPECT_EQ(result.error().message, "Validation failed with 1 error(s):\n- Node 'id:" + n +
                                        "': Structural Error: Graph contains a cycle. Node " + n +
                                        " depends on itself.");
}

TEST(ValidateGraph, RepeatedCallsGiveTheSameReportAndChangeNothing) {
  ComputationGraph g;
  constant(g, "d", "m");
  constant(g, "t", "s");
  formula(g, Divide, {0, 1}, "speed", "km/h");
  const auto first = validate_graph(g);
  const auto second = validate_graph(g);
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error().message, second.error().message);
  EXPECT_EQ(first.error().message,
            "Validation failed with 1 error(s):\n- Node 'speed': Verification Error: Declared "
            "unit 'km/h' does not match inferred unit 'm/s'.");
  const NodeMetadata& declared = metadata_of(*g.node(2));
  EXPECT_EQ(declared.unit, Unit("km/h"));  // the inferred unit is never written back
  EXPECT_EQ(declared.temporal_type, Type{});
  EXPECT_EQ(g.node_count(), 3u);
}

TEST(TypeChecker, ErrorsCarryTheNodeAndTheirKind) {
  ComputationGraph g;
  constant(g, "a", "USD", Stock);
  constant(g, "b", "EUR", Stock);
  formula(g, Add, {0, 1}, "x", "USD", Flow);
  TypeChecker checker(g);
  const auto result = checker.check_and_infer();
  ASSERT_FALSE(result.has_value());
  const auto& errors = std::get<std::vector<ValidationError>>(result.error());
  ASSERT_EQ(errors.size(), 4u);
  const ValidationErrorKind kinds[] = {ValidationErrorKind::Temporal, ValidationErrorKind::Unit,
                                       ValidationErrorKind::Temporal, ValidationErrorKind::Unit};
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(errors[i].node_id, 2u);
    EXPECT_EQ(errors[i].node_name, "x");
    EXPECT_EQ(errors[i].kind, kinds[i]);
  }
}

TEST(TypeChecker, CycleErrorIsStructural) {
  ComputationGraph g;
  constant(g, "a");
  formula(g, Add, {0, 1}, "loop");
  TypeChecker checker(g);
  const auto result = checker.check_and_infer();
  ASSERT_FALSE(result.has_value());
  const auto& errors = std::get<std::vector<ValidationError>>(result.error());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].node_id, 1u);
  EXPECT_EQ(errors[0].node_name, "id:1");
  EXPECT_EQ(errors[0].kind, ValidationErrorKind::Structural);
}

TEST(TypeChecker, TheSameCheckerKeepsEarlierErrors) {
  ComputationGraph g;
  constant(g, "a", {}, Stock);
  formula(g, Multiply, {0}, "p");
  TypeChecker checker(g);
  ASSERT_FALSE(checker.check_and_infer().has_value());
  const auto again = checker.check_and_infer();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(std::get<std::vector<ValidationError>>(again.error()).size(), 2u);
}

// Formulas built directly, without the edges add_formula would make, so the
// sort cannot put their parents first.
struct BrokenGraphCase {
  const char* name;
  void (*build)(ComputationGraph&);
};

void PrintTo(const BrokenGraphCase& c, std::ostream* os) { *os << c.name; }

class ParentWithoutMetadata : public ::testing::TestWithParam<BrokenGraphCase> {};

TEST_P(ParentWithoutMetadata, IsReportedAsAnInternalError) {
  ComputationGraph g;
  GetParam().build(g);
  const auto result = validate_graph(g);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().internal);
  EXPECT_EQ(result.error().message, kBug);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, ParentWithoutMetadata,
    ::testing::Values(
        BrokenGraphCase{"parent_does_not_exist",
                        [](ComputationGraph& g) {
                          constant(g, "c");
                          g.add_node(Formula{{0, 7}, NodeMetadata{"f", {}, {}}, Operation{Add}});
                        }},
        // Without edges the sort puts the newer node first.
        BrokenGraphCase{"parent_sorted_after_child",
                        [](ComputationGraph& g) {
                          constant(g, "c");
                          g.add_node(Formula{{0}, NodeMetadata{"f", {}, {}}, Operation{Add}});
                        }},
        BrokenGraphCase{"own_id_without_edge",
                        [](ComputationGraph& g) {
                          g.add_node(Formula{{0}, NodeMetadata{"f", {}, {}}, Operation{Add}});
                        }},
        BrokenGraphCase{"after_other_errors",
                        [](ComputationGraph& g) {
                          constant(g, "a", {}, Stock);
                          formula(g, Multiply, {0}, "p");
                          g.add_node(Formula{{9}, NodeMetadata{"f", {}, {}}, Operation{Add}});
                        }}),
    [](const auto& info) { return std::string(info.param.name); });

// Large models: the walk must not recurse along the graph.
TEST(ValidateGraph, MillionNodeChainOfPreviousValues) {
  ComputationGraph g;
  NodeIndex last = constant(g, "start", "USD", Stock);
  const NodeIndex fallback = constant(g, "fallback", "USD", Flow);
  for (int i = 0; i < 1'000'000; ++i)
    last = formula(g, PreviousValue, {last, fallback}, "step", "USD", Stock);
  EXPECT_TRUE(validate_graph(g).has_value());
}

TEST(ValidateGraph, WideModelWithAnErrorAtTheEnd) {
  ComputationGraph g;
  std::vector<NodeIndex> layer;
  for (int i = 0; i < 1000; ++i)
    layer.push_back(constant(g, "c", i % 2 ? "USD/item" : "item", Flow));
  for (int i = 0; i < 100'000; ++i) {
    const NodeIndex a = layer[static_cast<std::size_t>(i) % layer.size()];
    const NodeIndex b = layer[static_cast<std::size_t>(i * 7 + 1) % layer.size()];
    layer[static_cast<std::size_t>(i) % layer.size()] = formula(g, Multiply, {a, b}, "m");
  }
  formula(g, Add, {layer[0]}, "end", "nonsense", Stock);
  const auto result = validate_graph(g);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.substr(0, 35), "Validation failed with 2 error(s):\n");
}

}  // namespace
}  // namespace tuvex
