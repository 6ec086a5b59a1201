// Tests of the computation graph and equality constraints.
#include "graph/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "graph/constraint.hpp"

namespace tuvex {
namespace {

NodeIndex constant(ComputationGraph& g, std::vector<double> values = {1.0}) {
  return g.add_constant(NodeMetadata{"c", {}, {}}, Series::copy_of(values));
}

NodeIndex formula(ComputationGraph& g, OperationKind kind, std::vector<NodeIndex> parents) {
  return *g.add_formula(std::move(parents), Operation{kind}, NodeMetadata{"f", {}, {}});
}

std::set<NodeIndex> as_set(const std::vector<NodeIndex>& ids) { return {ids.begin(), ids.end()}; }

TEST(TopologicalOrder, EmptyGraphHasEmptyOrder) {
  ComputationGraph g;
  EXPECT_EQ(g.topological_order().value(), std::vector<NodeIndex>{});
  EXPECT_TRUE(g.upstream_from({}).empty());
}

struct OrderCase {
  const char* name;
  void (*build)(ComputationGraph&);
  std::vector<NodeIndex> expected;
};

class TopologicalOrderCases : public ::testing::TestWithParam<OrderCase> {};

TEST_P(TopologicalOrderCases, FollowsTheEdgeListOrder) {
  ComputationGraph g;
  GetParam().build(g);
  EXPECT_EQ(g.topological_order().value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Graphs, TopologicalOrderCases,
                         ::testing::Values(OrderCase{"three_constants",
                                                     [](ComputationGraph& g) {
                                                       constant(g), constant(g), constant(g);
                                                     },
                                                     {2, 1, 0}},
                                           OrderCase{"add",
                                                     [](ComputationGraph& g) {
                                                       constant(g), constant(g);
                                                       formula(g, OperationKind::Add, {0, 1});
                                                     },
                                                     {1, 0, 2}},
                                           OrderCase{"add_then_multiply",
                                                     [](ComputationGraph& g) {
                                                       constant(g), constant(g);
                                                       formula(g, OperationKind::Add, {0, 1});
                                                       formula(g, OperationKind::Multiply, {2, 0});
                                                     },
                                                     {1, 0, 2, 3}},
                                           OrderCase{"divide_of_sum_and_difference",
                                                     [](ComputationGraph& g) {
                                                       constant(g), constant(g);
                                                       formula(g, OperationKind::Add, {0, 1});
                                                       formula(g, OperationKind::Subtract, {0, 1});
                                                       formula(g, OperationKind::Divide, {2, 3});
                                                     },
                                                     {1, 0, 3, 2, 4}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TopologicalOrder, SelfReferenceIsACycleNamingTheFormula) {
  ComputationGraph g;
  constant(g);
  formula(g, OperationKind::Add, {0, 1});
  const auto order = g.topological_order();
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().node, 1u);
}

TEST(TopologicalOrder, VerificationCatchesALongerCycle) {
  // Only the low-level building blocks can make a cycle of two nodes.
  ComputationGraph g;
  const NodeIndex a = g.add_node(Formula{{1}, NodeMetadata{"a", {}, {}}, Operation{}});
  const NodeIndex b = g.add_node(Formula{{0}, NodeMetadata{"b", {}, {}}, Operation{}});
  g.add_edge(b, a, EdgeKind::Input);
  g.add_edge(a, b, EdgeKind::Input);
  EXPECT_FALSE(g.topological_order().has_value());
}

TEST(TopologicalOrder, DeepChainNeedsNoRecursion) {
  ComputationGraph g;
  constant(g);
  for (NodeIndex i = 1; i < 200000; ++i) formula(g, OperationKind::Add, {i - 1, i - 1});
  const auto order = g.topological_order().value();
  ASSERT_EQ(order.size(), 200000u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(Reachability, UpstreamAndDownstreamSets) {
  ComputationGraph g;
  constant(g), constant(g);
  formula(g, OperationKind::Add, {0, 1});
  formula(g, OperationKind::Multiply, {2, 2});
  const NodeIndex two[] = {2}, zero[] = {0}, three_twice[] = {3, 3};
  EXPECT_EQ(as_set(g.upstream_from(two)), (std::set<NodeIndex>{0, 1, 2}));
  EXPECT_EQ(as_set(g.downstream_from(zero)), (std::set<NodeIndex>{0, 2, 3}));
  EXPECT_EQ(g.downstream_from(three_twice), std::vector<NodeIndex>{3});
}

TEST(Edges, ParallelAndPreviousValueEdgesAreKept) {
  ComputationGraph g;
  constant(g);
  formula(g, OperationKind::Add, {0, 0});
  ASSERT_TRUE(
      g.add_formula({0, 0}, Operation{OperationKind::PreviousValue, 1}, NodeMetadata{"p", {}, {}}));
  ASSERT_EQ(g.edge_count(), 4u);
  EXPECT_EQ(g.edge_kind(0), EdgeKind::Input);
  EXPECT_EQ(g.edge_kind(1), EdgeKind::Input);
  EXPECT_EQ(g.edge_kind(2), EdgeKind::PreviousMain);
  EXPECT_EQ(g.edge_kind(3), EdgeKind::PreviousDefault);
  std::vector<NodeIndex> children;
  g.for_each_child(0, [&](NodeIndex c) { children.push_back(c); });
  EXPECT_EQ(children, (std::vector<NodeIndex>{2, 2, 1, 1}));  // most recent first
}

TEST(Edges, EmptyAndThreeParentFormulas) {
  ComputationGraph g;
  constant(g);
  formula(g, OperationKind::Add, {});
  EXPECT_EQ(g.edge_count(), 0u);
  formula(g, OperationKind::Add, {0, 1, 0});
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_EQ(as_formula(*g.node(2))->parents.size(), 3u);
}

TEST(AddFormula, UnknownParentChangesNothing) {
  ComputationGraph g;
  constant(g);
  const auto added = g.add_formula({0, 5}, Operation{}, NodeMetadata{"bad", {}, {}});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().position, 1u);
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_EQ(g.edge_count(), 0u);
}

TEST(UpdateConstant, ReplacesOnlyConstants) {
  ComputationGraph g;
  constant(g, {1, 2});
  constant(g);
  formula(g, OperationKind::Add, {0, 1});
  const auto failed = g.update_constant(2, Series{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Node with id 2 is not a constant node or does not exist.");
  ASSERT_TRUE(g.update_constant(0, Series{}).has_value());
  EXPECT_TRUE(g.constant_series(0)->empty());
  EXPECT_EQ(g.constant_series(2), nullptr);
}

TEST(EqualityConstraint, MarksTemporalRecursionOnlyForVariableAndItsOwnLag) {
  ComputationGraph g;
  std::vector<Constraint> constraints;
  const NodeIndex x = g.add_solver_variable(NodeMetadata{"x", {}, {}});
  const NodeIndex c = constant(g);
  const NodeIndex lag_x = *g.add_formula({x, c}, Operation{OperationKind::PreviousValue, 1},
                                         NodeMetadata{"prev_x", {}, {}});
  const NodeIndex lag_c = *g.add_formula({c, x}, Operation{OperationKind::PreviousValue, 1},
                                         NodeMetadata{"prev_c", {}, {}});
  auto recursion = [&] { return std::get<SolverVariable>(*g.node(x)).temporal_recursion; };

  ASSERT_TRUE(add_equality_constraint(g, constraints, lag_x, x, "reverse"));
  ASSERT_TRUE(add_equality_constraint(g, constraints, x, lag_c, "second_parent"));
  ASSERT_TRUE(add_equality_constraint(g, constraints, c, lag_x, "constant_lhs"));
  EXPECT_FALSE(recursion());
  const auto residual = add_equality_constraint(g, constraints, x, lag_x, "cash");
  ASSERT_TRUE(residual);
  EXPECT_TRUE(recursion());

  EXPECT_EQ(constraints.back().name, "cash");
  EXPECT_EQ(constraints.back().residual, *residual);
  const Formula* f = as_formula(*g.node(*residual));
  EXPECT_EQ(f->metadata.name, "residual_for_cash");
  EXPECT_EQ(f->parents, (std::vector<NodeIndex>{x, lag_x}));
  EXPECT_EQ(f->op.kind, OperationKind::Subtract);
}

TEST(EqualityConstraint, UnknownSideChangesNothing) {
  ComputationGraph g;
  std::vector<Constraint> constraints;
  constant(g);
  EXPECT_EQ(add_equality_constraint(g, constraints, 0, 7, "x").error(), ConstraintSide::Rhs);
  EXPECT_EQ(add_equality_constraint(g, constraints, 9, 0, "x").error(), ConstraintSide::Lhs);
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_TRUE(constraints.empty());
}

// Either side, or both, may be the residual's own id, as a formula's parent
// may: the residual gets an edge to itself and the sort names it.
struct OwnIdCase {
  const char* name;
  bool lhs_is_own;
  bool rhs_is_own;
};

class EqualityConstraintOwnId : public ::testing::TestWithParam<OwnIdCase> {};

TEST_P(EqualityConstraintOwnId, MakesASelfEdgeTheSortReports) {
  ComputationGraph g;
  std::vector<Constraint> constraints;
  const NodeIndex x = g.add_solver_variable(NodeMetadata{"x", {}, {}});
  const NodeIndex own = static_cast<NodeIndex>(g.node_count());
  const NodeIndex lhs = GetParam().lhs_is_own ? own : x;
  const NodeIndex rhs = GetParam().rhs_is_own ? own : x;

  const auto residual = add_equality_constraint(g, constraints, lhs, rhs, "loop");
  ASSERT_TRUE(residual.has_value());
  EXPECT_EQ(*residual, own);
  EXPECT_EQ(as_formula(*g.node(own))->parents, (std::vector<NodeIndex>{lhs, rhs}));
  EXPECT_EQ(g.edge_count(), 2u);
  ASSERT_EQ(constraints.size(), 1u);
  EXPECT_EQ(constraints[0].residual, own);
  EXPECT_FALSE(std::get<SolverVariable>(*g.node(x)).temporal_recursion);
  const auto order = g.topological_order();
  ASSERT_FALSE(order.has_value());
  EXPECT_EQ(order.error().node, own);
}

INSTANTIATE_TEST_SUITE_P(Sides, EqualityConstraintOwnId,
                         ::testing::Values(OwnIdCase{"lhs", true, false},
                                           OwnIdCase{"rhs", false, true},
                                           OwnIdCase{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EqualityConstraint, AnIdPastTheResidualsOwnIsRefused) {
  ComputationGraph g;
  std::vector<Constraint> constraints;
  constant(g);
  EXPECT_EQ(add_equality_constraint(g, constraints, 0, 2, "x").error(), ConstraintSide::Rhs);
  EXPECT_EQ(add_equality_constraint(g, constraints, 2, 1, "x").error(), ConstraintSide::Lhs);
  EXPECT_EQ(g.node_count(), 1u);
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(constraints.empty());
}

// ---- The structure revision: every change of structure moves it, new
// values of a constant's length do not.

struct RevisionCase {
  const char* name;
  // Changes the graph built by revision_fixture (a constant 0, a formula 1).
  void (*change)(ComputationGraph&);
  bool moves;
};

ComputationGraph revision_fixture() {
  ComputationGraph g;
  const NodeIndex c = constant(g, {1.0, 2.0});
  formula(g, OperationKind::Add, {c, c});
  return g;
}

class StructureRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(StructureRevision, MovesExactlyWithTheStructure) {
  ComputationGraph g = revision_fixture();
  const std::uint64_t before = g.structure_revision();
  GetParam().change(g);
  EXPECT_EQ(g.structure_revision() != before, GetParam().moves);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructureRevision,
    ::testing::Values(
        RevisionCase{"AddConstant", [](ComputationGraph& g) { constant(g); }, true},
        RevisionCase{"AddSolverVariable",
                     [](ComputationGraph& g) {
                       g.add_solver_variable(NodeMetadata{"x", {}, {}});
                     },
                     true},
        RevisionCase{"AddFormula",
                     [](ComputationGraph& g) {
                       formula(g, OperationKind::Add, {0, 1});
                     },
                     true},
        RevisionCase{"AddBareNode",
                     [](ComputationGraph& g) {
                       g.add_node(Constant{NodeMetadata{"c", {}, {}}});
                     },
                     true},
        RevisionCase{"AddEdge", [](ComputationGraph& g) { g.add_edge(0, 1, EdgeKind::Input); },
                     true},
        RevisionCase{"LongerConstant",
                     [](ComputationGraph& g) {
                       ASSERT_TRUE(g.update_constant(
                           0, Series::copy_of(std::vector<double>{1.0, 2.0, 3.0})));
                     },
                     true},
        RevisionCase{"ShorterConstant",
                     [](ComputationGraph& g) {
                       ASSERT_TRUE(g.update_constant(0, Series::copy_of(std::vector<double>{1.0})));
                     },
                     true},
        RevisionCase{"FirstValuesOfABareConstant",
                     [](ComputationGraph& g) {
                       const NodeIndex bare = g.add_node(Constant{NodeMetadata{"c", {}, {}}});
                       const std::uint64_t added = g.structure_revision();
                       ASSERT_TRUE(
                           g.update_constant(bare, Series::copy_of(std::vector<double>{4.0})));
                       EXPECT_NE(g.structure_revision(), added);
                     },
                     true},
        RevisionCase{
            "NewValuesOfTheSameLength",
            [](ComputationGraph& g) {
              ASSERT_TRUE(g.update_constant(0, Series::copy_of(std::vector<double>{7.0, 8.0})));
            },
            false},
        RevisionCase{"RefusedUpdate",
                     [](ComputationGraph& g) { EXPECT_FALSE(g.update_constant(1, Series{})); },
                     false},
        RevisionCase{"RefusedFormula",
                     [](ComputationGraph& g) {
                       EXPECT_FALSE(g.add_formula({0, 9}, Operation{OperationKind::Add},
                                                  NodeMetadata{"f", {}, {}}));
                     },
                     false},
        RevisionCase{"NewName",
                     [](ComputationGraph& g) { metadata_of(*g.node(1)).name = "renamed"; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValuesRevision, StampsEachUpdatedConstant) {
  ComputationGraph g = revision_fixture();
  const NodeIndex other = constant(g, {3.0});
  EXPECT_EQ(g.constant_updated_at(0), 0u);
  const std::uint64_t before = g.values_revision();
  ASSERT_TRUE(g.update_constant(0, Series::copy_of(std::vector<double>{5.0, 6.0})));
  EXPECT_GT(g.values_revision(), before);
  EXPECT_GT(g.constant_updated_at(0), before);
  EXPECT_EQ(g.constant_updated_at(other), 0u);
  EXPECT_FALSE(g.update_constant(1, Series{}));  // refused: nothing moves
  EXPECT_EQ(g.constant_updated_at(1), 0u);
  const std::uint64_t first = g.values_revision();
  ASSERT_TRUE(g.update_constant(other, Series::copy_of(std::vector<double>{4.0})));
  EXPECT_GT(g.constant_updated_at(other), first);
  EXPECT_LE(g.constant_updated_at(0), first);
}

struct Kept final : StructureDerivedData {
  int value = 0;
};

TEST(DerivedData, TravelsWithACopyAndNeverPassesForAnotherStructure) {
  ComputationGraph g = revision_fixture();
  auto kept = std::make_shared<Kept>();
  kept->value = 3;
  g.keep_derived_data(kept);
  const ComputationGraph copy = g;
  EXPECT_EQ(copy.derived_data(), g.derived_data());
  EXPECT_EQ(copy.structure_revision(), g.structure_revision());

  // A graph moved into another's place has a revision neither had before.
  ComputationGraph other;
  for (int i = 0; i < 5; ++i) constant(other);
  const std::uint64_t revisions[] = {g.structure_revision(), other.structure_revision()};
  other = std::move(g);
  EXPECT_NE(other.structure_revision(), revisions[0]);
  EXPECT_NE(other.structure_revision(), revisions[1]);
  EXPECT_NE(g.structure_revision(), revisions[0]);
}

}  // namespace
}  // namespace tuvex
