// Where the engine's results live: one block per computation, freed with its
// last series, and copied out of by the ledger once mostly invalidated. The
// allocations are observed through a counting operator new.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "computation/engine.hpp"
#include "computation/result_block.hpp"

namespace {

std::int64_t g_live_bytes = 0;        // usable bytes handed out and not yet freed
std::size_t g_large_allocations = 0;  // allocations of at least g_large_size bytes
std::size_t g_large_size = SIZE_MAX;
std::size_t g_largest_request = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  g_live_bytes += static_cast<std::int64_t>(malloc_usable_size(block));
  if (size >= g_large_size) ++g_large_allocations;
  if (size > g_largest_request) g_largest_request = size;
  return block;
}
void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  g_live_bytes -= static_cast<std::int64_t>(malloc_usable_size(block));
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace tuvex {
namespace {

constexpr std::size_t kPeriods = 1000;
constexpr std::int64_t kSeriesBytes = kPeriods * sizeof(double);

// Counts the allocations of at least `size` bytes while it is in scope.
struct LargeAllocations {
  explicit LargeAllocations(std::size_t size) {
    g_large_size = size;
    g_large_allocations = 0;
    g_largest_request = 0;
  }
  ~LargeAllocations() { g_large_size = SIZE_MAX; }
  std::size_t count() const { return g_large_allocations; }
  std::size_t largest() const { return g_largest_request; }
};

std::vector<double> ramp(std::size_t length, double start) {
  std::vector<double> values(length);
  for (std::size_t i = 0; i < length; ++i) values[i] = start + static_cast<double>(i);
  return values;
}

// step: a constant of kPeriods values; f[0] = step + step, f[i] = f[i-1] + step.
struct Chain : ::testing::Test {
  static constexpr std::size_t kLength = 20;

  Chain() {
    step = graph.add_constant({"step", {}, {}}, Series::copy_of(ramp(kPeriods, 1.0)));
    NodeIndex previous = step;
    for (std::size_t i = 0; i < kLength; ++i) {
      previous = *graph.add_formula({previous, step}, {OperationKind::Add}, {"f", {}, {}});
      f.push_back(previous);
    }
  }

  const Series& series_of(const Ledger& ledger, std::size_t i) const {
    return *as_series(*ledger.find(f[i]));
  }
  double expected(std::size_t i, std::size_t t) const {
    return static_cast<double>(i + 2) * (1.0 + static_cast<double>(t));
  }
  void expect_chain_values(const Ledger& ledger) const {
    for (std::size_t i = 0; i < kLength; ++i) {
      const Series& series = series_of(ledger, i);
      ASSERT_EQ(series.size(), kPeriods);
      for (const std::size_t t : {std::size_t{0}, kPeriods - 1})
        EXPECT_EQ(series[t], expected(i, t));
    }
  }

  ComputationGraph graph;
  NodeIndex step;
  std::vector<NodeIndex> f;
};

TEST_F(Chain, AComputationStoresAllItsSeriesInOneAllocation) {
  Ledger ledger;
  LargeAllocations large(kSeriesBytes);
  ASSERT_TRUE(ComputationEngine(graph).compute(f, ledger));
  EXPECT_EQ(large.count(), 1u);
  expect_chain_values(ledger);
  // Back to back in plan order.
  for (std::size_t i = 1; i < kLength; ++i) {
    EXPECT_EQ(series_of(ledger, i).values().data(),
              series_of(ledger, i - 1).values().data() + kPeriods);
  }
}

TEST(ResultStorage, TheBlockHoldsExactlyTheLengthsTheRulesGive) {
  ComputationGraph graph;
  auto constant = [&](std::size_t length) {
    return graph.add_constant({"c", {}, {}}, Series::copy_of(ramp(length, 1.0)));
  };
  auto formula = [&](OperationKind kind, std::vector<NodeIndex> parents, std::uint32_t lag = 0) {
    return *graph.add_formula(std::move(parents), {kind, lag}, {"f", {}, {}});
  };
  const NodeIndex long_input = constant(kPeriods);
  const NodeIndex short_input = constant(kPeriods / 2);
  const NodeIndex zero = graph.add_constant({"zero", {}, {}}, Series::copy_of(std::vector{0.0}));
  const NodeIndex x = graph.add_solver_variable({"x", {}, {}});
  const std::vector<NodeIndex> targets = {
      formula(OperationKind::Subtract, {short_input, long_input}),          // kPeriods
      formula(OperationKind::PreviousValue, {short_input, long_input}, 3),  // kPeriods / 2
      formula(OperationKind::Multiply, {short_input, x}),                   // kPeriods / 2, x: 1
      formula(OperationKind::Add, {formula(OperationKind::Divide, {long_input, zero}), long_input}),
      formula(OperationKind::Add, {long_input, long_input, long_input}),  // wrong count: none
  };
  // A division may fail only on its values, so it and its dependant keep
  // their room: 2 * kPeriods.
  const std::size_t doubles = kPeriods + kPeriods / 2 + kPeriods / 2 + 1 + 2 * kPeriods;

  Ledger ledger;
  LargeAllocations large(kSeriesBytes);
  ASSERT_TRUE(ComputationEngine(graph).compute(targets, ledger));
  EXPECT_EQ(large.count(), 1u);
  EXPECT_GE(large.largest(), doubles * sizeof(double));
  EXPECT_LT(large.largest(), doubles * sizeof(double) + 64);  // and the reference count
  EXPECT_NE(as_error(*ledger.find(targets[3])), nullptr);
  EXPECT_NE(as_error(*ledger.find(targets[4])), nullptr);
}

TEST_F(Chain, TheBlockIsFreedWithItsLastSeries) {
  const std::int64_t before = g_live_bytes;
  std::optional<Ledger> ledger(std::in_place);
  ASSERT_TRUE(ComputationEngine(graph).compute(f, *ledger));
  std::optional<Series> kept = series_of(*ledger, kLength - 1);
  ledger.reset();
  EXPECT_GE(g_live_bytes - before, static_cast<std::int64_t>(kLength) * kSeriesBytes);
  EXPECT_EQ((*kept)[kPeriods - 1], expected(kLength - 1, kPeriods - 1));

  kept.reset();
  EXPECT_EQ(g_live_bytes, before);
}

TEST_F(Chain, HeldSeriesAndLedgerCopiesKeepTheirValuesWhenTheModelChanges) {
  Ledger ledger;
  const ComputationEngine engine(graph);
  ASSERT_TRUE(engine.compute(f, ledger));
  const Ledger copy = ledger;
  const Series held = series_of(ledger, 3);

  ASSERT_TRUE(graph.update_constant(step, Series::copy_of(ramp(kPeriods, 100.0))));
  ledger.invalidate(graph.downstream_from(std::vector{step}));
  ASSERT_TRUE(engine.compute(f, ledger));

  EXPECT_EQ(held[0], expected(3, 0));
  expect_chain_values(copy);
  EXPECT_EQ(series_of(ledger, 3)[0], 5 * 100.0);
}

TEST(ResultStorage, AFailedDivisionLeavesOnlyItsErrorAndItsNeighboursAreWhole) {
  ComputationGraph graph;
  const NodeIndex a = graph.add_constant({"a", {}, {}}, Series::copy_of(ramp(kPeriods, 1.0)));
  std::vector<double> late_zero = ramp(kPeriods, 1.0);
  late_zero.back() = 0.0;
  const NodeIndex divisor = graph.add_constant({"d", {}, {}}, Series::copy_of(late_zero));
  const NodeIndex before = *graph.add_formula({a, a}, {OperationKind::Add}, {"before", {}, {}});
  const NodeIndex failed = *graph.add_formula({a, divisor}, {OperationKind::Divide}, {"q", {}, {}});
  const NodeIndex after =
      *graph.add_formula({a, before}, {OperationKind::Multiply}, {"after", {}, {}});
  const NodeIndex downstream =
      *graph.add_formula({failed, after}, {OperationKind::Add}, {"g", {}, {}});

  Ledger ledger;
  ASSERT_TRUE(
      ComputationEngine(graph).compute(std::vector{before, failed, after, downstream}, ledger));
  ASSERT_EQ(as_series(*ledger.find(failed)), nullptr);
  EXPECT_NE(as_error(*ledger.find(failed))->get_if<DivisionByZero>(), nullptr);
  EXPECT_NE(as_error(*ledger.find(downstream))->get_if<UpstreamError>(), nullptr);
  const Series& first = *as_series(*ledger.find(before));
  const Series& second = *as_series(*ledger.find(after));
  for (std::size_t t = 0; t < kPeriods; ++t) {
    const double value = 1.0 + static_cast<double>(t);
    ASSERT_EQ(first[t], 2 * value);
    ASSERT_EQ(second[t], 2 * value * value);
  }
}

// ---------------------------------------------------------------------------
// The ledger's tracked block.

TEST_F(Chain, SurvivorsAreCopiedOutOnceFewerThanHalfRemain) {
  Ledger ledger;
  const ComputationEngine engine(graph);
  ASSERT_TRUE(engine.compute(f, ledger));
  ASSERT_EQ(ledger.tracked_blocks(), 1u);
  const double* last_data = series_of(ledger, kLength - 1).values().data();

  // The first half goes: the block stays, and a recompute while it is
  // tracked writes a second block, tracked beside it.
  const std::vector<NodeIndex> first_half(f.begin(), f.begin() + kLength / 2);
  ledger.invalidate(first_half);
  EXPECT_EQ(ledger.tracked_blocks(), 1u);
  EXPECT_EQ(series_of(ledger, kLength - 1).values().data(), last_data);
  {
    LargeAllocations large(kSeriesBytes);
    ASSERT_TRUE(engine.compute(first_half, ledger));
    EXPECT_EQ(large.count(), 1u);
    EXPECT_GE(large.largest(), first_half.size() * kSeriesBytes);
  }
  EXPECT_EQ(ledger.tracked_blocks(), 2u);
  expect_chain_values(ledger);

  // One more of the first block's entries goes: the other nine are copied
  // out and that block is freed; the second stays.
  const std::int64_t before = g_live_bytes;
  ledger.invalidate(std::vector{f[kLength / 2]});
  EXPECT_EQ(ledger.tracked_blocks(), 1u);
  EXPECT_NE(series_of(ledger, kLength - 1).values().data(), last_data);
  EXPECT_LT(g_live_bytes, before - 9 * kSeriesBytes);

  // Once everything is invalidated no block is left, and the next
  // computation gets one again.
  ledger.invalidate(f);
  EXPECT_EQ(ledger.tracked_blocks(), 0u);
  ASSERT_TRUE(engine.compute(f, ledger));
  EXPECT_EQ(ledger.tracked_blocks(), 1u);
  expect_chain_values(ledger);
}

// A block whose entries' ids are not one run (here every other id) keeps
// the list of them, and its survivors are copied out all the same.
TEST(ResultStorage, SurvivorsOfABlockOfScatteredIdsAreCopiedOut) {
  ComputationGraph graph;
  const NodeIndex step = graph.add_constant({"step", {}, {}}, Series::copy_of(ramp(kPeriods, 1.0)));
  std::vector<NodeIndex> computed;
  NodeIndex previous = step;
  for (int i = 0; i < 10; ++i) {
    previous = *graph.add_formula({previous, step}, {OperationKind::Add}, {"f", {}, {}});
    computed.push_back(previous);
    (void)*graph.add_formula({step, step}, {OperationKind::Multiply}, {"g", {}, {}});
  }
  Ledger ledger;
  ASSERT_TRUE(ComputationEngine(graph).compute(computed, ledger));
  ASSERT_EQ(ledger.tracked_blocks(), 1u);
  const NodeIndex last = computed.back();
  const double* last_data = as_series(*ledger.find(last))->values().data();

  ledger.invalidate(std::span(computed).first(computed.size() - 1));
  EXPECT_EQ(ledger.tracked_blocks(), 0u);
  const Series& survivor = *as_series(*ledger.find(last));
  EXPECT_NE(survivor.values().data(), last_data);
  ASSERT_EQ(survivor.size(), kPeriods);
  for (std::size_t t = 0; t < kPeriods; ++t)
    EXPECT_EQ(survivor[t], 11.0 * (1.0 + static_cast<double>(t)));
}

TEST(ResultStorage, BeyondEightTrackedBlocksSeriesGetStorageOfTheirOwn) {
  ComputationGraph graph;
  std::vector<NodeIndex> doubled;
  for (int i = 0; i < 9; ++i) {
    const NodeIndex c = graph.add_constant({"c", {}, {}}, Series::copy_of(ramp(kPeriods, i)));
    doubled.push_back(*graph.add_formula({c, c}, {OperationKind::Add}, {"d", {}, {}}));
  }
  Ledger ledger;
  const ComputationEngine engine(graph);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(engine.compute(std::vector{doubled[i]}, ledger));
  EXPECT_EQ(ledger.tracked_blocks(), 8u);
  EXPECT_FALSE(ledger.can_track_block());
  {
    LargeAllocations large(kSeriesBytes);
    ASSERT_TRUE(engine.compute(std::vector{doubled[8]}, ledger));
    EXPECT_EQ(large.count(), 1u);
    EXPECT_LT(large.largest(), kSeriesBytes + 64);  // the series alone
  }
  EXPECT_EQ(ledger.tracked_blocks(), 8u);
  EXPECT_EQ((*as_series(*ledger.find(doubled[8])))[kPeriods - 1], 2.0 * (8 + kPeriods - 1));
}

TEST_F(Chain, ClearingALayerFreesItsBlock) {
  Ledger base;
  Ledger layer = Ledger::layered_over(base);
  const std::int64_t before = g_live_bytes;
  for (int trial = 0; trial < 3; ++trial) {
    layer.clear_layer();
    ASSERT_TRUE(ComputationEngine(graph).compute(f, layer));
    EXPECT_EQ(layer.tracked_blocks(), 1u);
    expect_chain_values(layer);
  }
  layer.clear_layer();
  EXPECT_EQ(layer.tracked_blocks(), 0u);
  EXPECT_LT(g_live_bytes - before, kSeriesBytes);  // what is left is the entry table
}

TEST(ResultBlock, SeriesThatDoNotFitGetStorageOfTheirOwn) {
  ResultBlock block(5);
  const Series in_block = block.build(3, [](double* out) { out[0] = 1, out[1] = 2, out[2] = 3; });
  const Series too_long =
      block.build(4, [](double* out) { out[0] = out[1] = out[2] = out[3] = 7; });
  const Series rest = block.build(2, [](double* out) { out[0] = out[1] = 9; });
  EXPECT_EQ(block.remaining(), 0u);
  EXPECT_EQ(in_block.to_vector(), (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(too_long.to_vector(), (std::vector<double>{7, 7, 7, 7}));
  EXPECT_EQ(rest.to_vector(), (std::vector<double>{9, 9}));
  EXPECT_EQ(rest.values().data(), in_block.values().data() + 3);
  EXPECT_TRUE(block.build(0, [](double*) { FAIL() << "nothing to fill"; }).empty());
}

TEST(ResultBlock, LargeBlocksStartAnywhereAndHoldEverything) {
  constexpr std::size_t kLarge = std::size_t{3} << 20;  // 24 MiB of doubles: huge pages
  const std::int64_t before = g_live_bytes;
  {
    ResultBlock block(2 * kLarge);
    const Series first = block.build(kLarge, [](double* out) {
      for (std::size_t i = 0; i < kLarge; ++i) out[i] = static_cast<double>(i);
    });
    const Series second = block.build(kLarge, [](double* out) {
      for (std::size_t i = 0; i < kLarge; ++i) out[i] = -static_cast<double>(i);
    });
    EXPECT_EQ(block.remaining(), 0u);
    EXPECT_EQ(first[kLarge - 1], static_cast<double>(kLarge - 1));
    EXPECT_EQ(second[kLarge - 1], -static_cast<double>(kLarge - 1));
    EXPECT_EQ(second.values().data(), first.values().data() + kLarge);
  }
  EXPECT_EQ(g_live_bytes, before);
}

}  // namespace
}  // namespace tuvex
