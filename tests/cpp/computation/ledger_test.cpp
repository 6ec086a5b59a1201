// Tests of the ledger: entries, invalidation and layers.
#include "computation/ledger.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tuvex {
namespace {

Series series(std::vector<double> values) { return Series::copy_of(values); }

std::vector<double> values_at(const Ledger& ledger, NodeIndex id) {
  const NodeResult* entry = ledger.find(id);
  if (entry == nullptr || as_series(*entry) == nullptr) {
    ADD_FAILURE() << "no series for node " << id;
    return {};
  }
  return as_series(*entry)->to_vector();
}

// Node 0 holds [1, 2], node 1 a division error, node 3 [7].
struct Filled : ::testing::Test {
  Filled() {
    ledger.insert(0, series({1, 2}));
    ledger.insert(1, make_error(DivisionByZero{1, "Margin"}));
    ledger.insert(3, series({7}));
  }
  Ledger ledger;
};

TEST(Ledger, NewLedgerHasNoEntriesAndNoHistory) {
  const Ledger ledger;
  for (const NodeIndex id : {0u, 1u, 1000u, 0xFFFFFFFEu}) EXPECT_EQ(ledger.find(id), nullptr);
  EXPECT_FALSE(ledger.iteration_history().has_value());
}

TEST(Ledger, InsertReplacesThePreviousEntry) {
  Ledger ledger;
  ledger.insert(5, make_error(CycleDetected{}));
  ledger.insert(5, series({3}));
  EXPECT_EQ(values_at(ledger, 5), std::vector<double>{3});
  EXPECT_EQ(ledger.find(4), nullptr);
}

TEST(Ledger, ReserveCreatesNoEntries) {
  Ledger ledger;
  ledger.reserve_nodes(100);
  EXPECT_EQ(ledger.find(50), nullptr);
}

struct InvalidateCase {
  const char* name;
  std::vector<NodeIndex> ids;
  std::vector<NodeIndex> remaining;
};

class Invalidate : public Filled, public ::testing::WithParamInterface<InvalidateCase> {};

TEST_P(Invalidate, RemovesExactlyTheGivenEntries) {
  ledger.set_iteration_history({SolverIteration{0, 0.0, 1.0, 2.0}});
  ledger.invalidate(GetParam().ids);
  std::vector<NodeIndex> remaining;
  for (NodeIndex id = 0; id < 5; ++id) {
    if (ledger.find(id) != nullptr) remaining.push_back(id);
  }
  EXPECT_EQ(remaining, GetParam().remaining);
  EXPECT_EQ(ledger.iteration_history()->size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Invalidate,
    ::testing::Values(InvalidateCase{"empty_set", {}, {0, 1, 3}},
                      InvalidateCase{"ids_without_entries", {2, 4, 99999}, {0, 1, 3}},
                      InvalidateCase{"error_entry", {1}, {0, 3}},
                      InvalidateCase{"series_entries_and_repeats", {0, 3, 0}, {1}},
                      InvalidateCase{"everything", {3, 2, 1, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Filled, CopyIsIndependentInBothDirections) {
  Ledger copy = ledger;
  copy.invalidate(std::vector<NodeIndex>{0});
  copy.insert(3, series({8}));
  copy.insert(4, series({9}));
  EXPECT_EQ(values_at(ledger, 0), (std::vector<double>{1, 2}));
  EXPECT_EQ(values_at(ledger, 3), std::vector<double>{7});
  EXPECT_EQ(ledger.find(4), nullptr);

  ledger.invalidate(std::vector<NodeIndex>{1});
  EXPECT_NE(copy.find(1), nullptr);
  EXPECT_EQ(as_error(*copy.find(1))->display_text(),
            "Division by zero at node 'Margin' (NodeIndex(1))");
}

TEST_F(Filled, ClearLayerOnAPlainLedgerEmptiesIt) {
  ledger.clear_layer();
  for (const NodeIndex id : {0u, 1u, 3u}) EXPECT_EQ(ledger.find(id), nullptr);
  ledger.insert(3, series({1}));
  EXPECT_EQ(values_at(ledger, 3), std::vector<double>{1});
}

TEST_F(Filled, LayerFallsThroughToItsBase) {
  Ledger layer = Ledger::layered_over(ledger);
  layer.reserve_nodes(10);
  EXPECT_EQ(values_at(layer, 0), (std::vector<double>{1, 2}));
  EXPECT_NE(as_error(*layer.find(1)), nullptr);
  EXPECT_EQ(layer.find(2), nullptr);
}

TEST_F(Filled, LayerShadowsWithoutChangingTheBase) {
  Ledger layer = Ledger::layered_over(ledger);
  layer.insert(0, series({5}));
  layer.insert(2, series({6}));
  EXPECT_EQ(values_at(layer, 0), std::vector<double>{5});
  EXPECT_EQ(values_at(ledger, 0), (std::vector<double>{1, 2}));
  EXPECT_EQ(ledger.find(2), nullptr);

  // Invalidating in a layer removes only its own entries; the base shows again.
  layer.invalidate(std::vector<NodeIndex>{0, 3});
  EXPECT_EQ(values_at(layer, 0), (std::vector<double>{1, 2}));
  EXPECT_EQ(values_at(layer, 3), std::vector<double>{7});
}

TEST_F(Filled, ClearLayerForgetsOwnEntriesOnly) {
  Ledger layer = Ledger::layered_over(ledger);
  for (int round = 0; round < 3; ++round) {
    layer.insert(2, series({double(round)}));
    layer.insert(0, series({-1}));
    EXPECT_EQ(values_at(layer, 2), std::vector<double>{double(round)});
    layer.clear_layer();
    EXPECT_EQ(layer.find(2), nullptr);
    EXPECT_EQ(values_at(layer, 0), (std::vector<double>{1, 2}));
  }
  EXPECT_EQ(values_at(ledger, 3), std::vector<double>{7});
}

TEST_F(Filled, CopyOfALayerKeepsTheBaseLinkAndOwnEntries) {
  Ledger layer = Ledger::layered_over(ledger);
  layer.insert(2, series({6}));
  Ledger copy = layer;
  layer.clear_layer();
  EXPECT_EQ(values_at(copy, 2), std::vector<double>{6});
  EXPECT_EQ(values_at(copy, 3), std::vector<double>{7});
}

}  // namespace
}  // namespace tuvex
