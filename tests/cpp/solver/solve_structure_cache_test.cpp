// Tests of the solve structure kept across solves: never stale, shared safely.
#include "solver/solve_structure_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "solver/solve_model.hpp"
#include "solver_test_support.hpp"

namespace tuvex {
namespace {

using namespace solver_test;

// A debt with circular interest and a cash balance that rolls forward,
// over the periods of `repayment`; `fee_divisor` divides a fee made of
// constants alone (an error where it is zero, away from the residuals
// unless `fee_in_cash`).
struct Debt {
  Model model;
  NodeIndex closing = 0, cash = 0, repayment = 0, divisor = 0, rate = 0;
};

Debt debt_model(const std::vector<double>& repayment, bool fee_in_cash = false) {
  Debt d;
  ComputationGraph& g = d.model.graph;
  d.closing = variable(g, "Closing");
  d.cash = variable(g, "Cash");
  const NodeIndex initial = constant(g, {1000.0}, "Initial");
  const NodeIndex opening = previous(g, d.closing, 1, initial, "Opening");
  const NodeIndex average =
      formula(g, OperationKind::Multiply, formula(g, OperationKind::Add, opening, d.closing),
              constant(g, {0.5}, "Half"), "Average");
  d.rate = constant(g, {0.05}, "Rate");
  const NodeIndex interest = formula(g, OperationKind::Multiply, d.rate, average, "Interest");
  d.repayment = constant(g, repayment, "Repayment");
  const NodeIndex rolled = formula(g, OperationKind::Subtract,
                                   formula(g, OperationKind::Add, opening, interest), d.repayment);
  d.model.must_equal(d.closing, rolled, "debt_roll");
  d.divisor = constant(g, {4.0}, "Divisor");
  const NodeIndex fee = formula(g, OperationKind::Divide, d.repayment, d.divisor, "Fee");
  const NodeIndex cash_start = constant(g, {10.0}, "CashStart");
  const NodeIndex cash_opening = previous(g, d.cash, 1, cash_start, "CashOpening");
  NodeIndex inflow = formula(g, OperationKind::Add, cash_opening, d.repayment);
  if (fee_in_cash) inflow = formula(g, OperationKind::Subtract, inflow, fee);
  d.model.must_equal(d.cash, formula(g, OperationKind::Subtract, inflow, interest), "cash_roll");
  return d;
}

// Every node's entry, bit for bit (an error compares by its kind and text).
void expect_same_ledgers(const ComputationGraph& g, const Ledger& got, const Ledger& want) {
  for (NodeIndex id = 0; id < g.node_count(); ++id) {
    const NodeResult* a = got.find(id);
    const NodeResult* b = want.find(id);
    ASSERT_EQ(a == nullptr, b == nullptr) << "node " << id;
    if (!a) continue;
    const Series* sa = as_series(*a);
    const Series* sb = as_series(*b);
    ASSERT_EQ(sa == nullptr, sb == nullptr) << "node " << id;
    if (!sa) continue;
    ASSERT_EQ(sa->size(), sb->size()) << "node " << id;
    const std::span<const double> va = sa->values(), vb = sb->values();
    EXPECT_EQ(std::memcmp(va.data(), vb.data(), va.size() * sizeof(double)), 0) << "node " << id;
  }
}

void expect_same_outcomes(const ComputationGraph& g, const std::expected<Ledger, SolveFailure>& got,
                          const std::expected<Ledger, SolveFailure>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!got) {
    EXPECT_EQ(got.error().index(), want.error().index());
    return;
  }
  expect_same_ledgers(g, *got, *want);
}

struct ChangeCase {
  const char* name;
  // Changes `d` after it was solved once; `fresh` builds the changed model
  // from nothing.
  void (*change)(Debt& d);
  Debt (*fresh)();
};

const std::vector<double> kRepayment{100, 150, 200, 250, 300};

class SolveAfterAChange : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(SolveAfterAChange, EqualsASolveOfTheFreshlyBuiltGraph) {
  Debt d = debt_model(kRepayment);
  ASSERT_TRUE(solve_model(d.model.graph, d.model.constraints));
  ASSERT_NE(d.model.graph.derived_data(), nullptr);
  GetParam().change(d);
  const auto solved = solve_model(d.model.graph, d.model.constraints);
  Debt fresh = GetParam().fresh();
  const auto want = solve_model(fresh.model.graph, fresh.model.constraints);
  ASSERT_EQ(fresh.model.graph.node_count(), d.model.graph.node_count());
  expect_same_outcomes(d.model.graph, solved, want);
  // And again, now from whatever the changed solve kept.
  expect_same_outcomes(d.model.graph, solve_model(d.model.graph, d.model.constraints), want);
}

// A third balance, with its own variable and constraint.
void add_reserve(Debt& d) {
  ComputationGraph& g = d.model.graph;
  const NodeIndex reserve = variable(g, "Reserve");
  const NodeIndex opening = previous(g, reserve, 1, constant(g, {5.0}), "ReserveOpening");
  d.model.must_equal(reserve, formula(g, OperationKind::Add, opening, d.repayment), "reserve");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SolveAfterAChange,
    ::testing::Values(
        ChangeCase{"AFormulaAwayFromTheResiduals",
                   [](Debt& d) {
                     formula(d.model.graph, OperationKind::Add, d.repayment, d.cash, "Report");
                   },
                   [] {
                     Debt d = debt_model(kRepayment);
                     formula(d.model.graph, OperationKind::Add, d.repayment, d.cash, "Report");
                     return d;
                   }},
        ChangeCase{"AVariableAndItsConstraint", add_reserve,
                   [] {
                     Debt d = debt_model(kRepayment);
                     add_reserve(d);
                     return d;
                   }},
        ChangeCase{"AConstraintOverExistingNodes",
                   [](Debt& d) {
                     // Over-determines the cash: the outcome is a failure, as fresh.
                     d.model.must_equal(d.cash, d.repayment, "extra");
                   },
                   [] {
                     Debt d = debt_model(kRepayment);
                     d.model.must_equal(d.cash, d.repayment, "extra");
                     return d;
                   }},
        ChangeCase{"ALongerConstant",
                   [](Debt& d) {
                     ASSERT_TRUE(d.model.graph.update_constant(
                         d.repayment,
                         Series::copy_of(std::vector<double>{100, 150, 200, 250, 300, 50, 60})));
                   },
                   [] {
                     return debt_model({100, 150, 200, 250, 300, 50, 60});
                   }},
        ChangeCase{"AShorterConstant",
                   [](Debt& d) {
                     ASSERT_TRUE(d.model.graph.update_constant(
                         d.repayment, Series::copy_of(std::vector<double>{100, 150})));
                   },
                   [] {
                     return debt_model({100, 150});
                   }},
        ChangeCase{"AScalarRateBecomingASeries",
                   [](Debt& d) {
                     ASSERT_TRUE(d.model.graph.update_constant(
                         d.rate, Series::copy_of(std::vector<double>{0.05, 0.06, 0.07, 0.08, 0.09,
                                                                     0.1, 0.2, 0.3})));
                   },
                   [] {
                     Debt d = debt_model(kRepayment);
                     EXPECT_TRUE(d.model.graph.update_constant(
                         d.rate, Series::copy_of(std::vector<double>{0.05, 0.06, 0.07, 0.08, 0.09,
                                                                     0.1, 0.2, 0.3})));
                     return d;
                   }},
        ChangeCase{"AConstantsOnlyNodeBecomingAnError",
                   [](Debt& d) {
                     ASSERT_TRUE(d.model.graph.update_constant(
                         d.divisor, Series::copy_of(std::vector<double>{0.0})));
                   },
                   [] {
                     Debt d = debt_model(kRepayment);
                     EXPECT_TRUE(d.model.graph.update_constant(
                         d.divisor, Series::copy_of(std::vector<double>{0.0})));
                     return d;
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SolveStructureCache, AWhatIfUsesTheKeptStructureAndSolvesAsAFreshGraph) {
  Debt d = debt_model(kRepayment, true);
  ASSERT_TRUE(solve_model(d.model.graph, d.model.constraints));
  const auto kept = std::dynamic_pointer_cast<const SolveStructure>(d.model.graph.derived_data());
  ASSERT_NE(kept, nullptr);
  ASSERT_NE(kept->blocks, nullptr);
  const std::vector<double> repayment{90, 80, 70, 60, 10};
  ASSERT_TRUE(d.model.graph.update_constant(d.repayment, Series::copy_of(repayment)));
  ASSERT_TRUE(d.model.graph.update_constant(d.rate, Series::copy_of(std::vector<double>{0.08})));
  const auto solved = solve_model(d.model.graph, d.model.constraints);
  // Nothing of the structure changed: the kept schedule served the solve.
  const auto after = std::dynamic_pointer_cast<const SolveStructure>(d.model.graph.derived_data());
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->blocks, kept->blocks);
  ASSERT_NE(after->base, nullptr);
  EXPECT_EQ(after->base->values_revision, d.model.graph.values_revision());

  Debt fresh = debt_model(repayment, true);
  ASSERT_TRUE(
      fresh.model.graph.update_constant(fresh.rate, Series::copy_of(std::vector<double>{0.08})));
  expect_same_outcomes(d.model.graph, solved,
                       solve_model(fresh.model.graph, fresh.model.constraints));
}

TEST(SolveStructureCache, ARepeatedSolveOfAnUnchangedGraphKeepsEverythingAndAgrees) {
  Debt d = debt_model(kRepayment, true);
  const auto first = solve_model(d.model.graph, d.model.constraints);
  ASSERT_TRUE(first);
  const auto kept = d.model.graph.derived_data();
  const auto again = solve_model(d.model.graph, d.model.constraints);
  EXPECT_EQ(d.model.graph.derived_data(), kept);
  expect_same_outcomes(d.model.graph, again, first);
}

// Only the independent nodes an updated constant reaches are computed
// again; the others come from the kept base and must still be right.
TEST(SolveStructureCache, WhatIfsInTurnEachSolveAsAFreshGraph) {
  Debt d = debt_model(kRepayment, true);
  ASSERT_TRUE(solve_model(d.model.graph, d.model.constraints));
  const std::vector<std::vector<double>> divisors{{2.0}, {2.0, 8.0}, {2.0, 8.0, 1.0}, {4.0}};
  for (const std::vector<double>& divisor : divisors) {
    ASSERT_TRUE(d.model.graph.update_constant(d.divisor, Series::copy_of(divisor)));
    Debt fresh = debt_model(kRepayment, true);
    ASSERT_TRUE(fresh.model.graph.update_constant(fresh.divisor, Series::copy_of(divisor)));
    expect_same_outcomes(d.model.graph, solve_model(d.model.graph, d.model.constraints),
                         solve_model(fresh.model.graph, fresh.model.constraints));
  }
}

TEST(SolveStructureCache, AnErrorReachingTheResidualsAfterAWhatIfFailsAsFresh) {
  Debt d = debt_model(kRepayment, true);
  ASSERT_TRUE(solve_model(d.model.graph, d.model.constraints));
  ASSERT_TRUE(d.model.graph.update_constant(d.divisor, Series::copy_of(std::vector<double>{0.0})));
  const auto solved = solve_model(d.model.graph, d.model.constraints);
  Debt fresh = debt_model(kRepayment, true);
  ASSERT_TRUE(
      fresh.model.graph.update_constant(fresh.divisor, Series::copy_of(std::vector<double>{0.0})));
  const auto want = solve_model(fresh.model.graph, fresh.model.constraints);
  EXPECT_FALSE(want.has_value());
  expect_same_outcomes(d.model.graph, solved, want);
  // Mended again: the solve succeeds as before the error.
  ASSERT_TRUE(d.model.graph.update_constant(d.divisor, Series::copy_of(std::vector<double>{4.0})));
  expect_same_outcomes(d.model.graph, solve_model(d.model.graph, d.model.constraints),
                       solve_model(debt_model(kRepayment, true).model.graph,
                                   debt_model(kRepayment, true).model.constraints));
}

TEST(SolveStructureCache, ConcurrentSolvesOfOneGraphAgreeWithASingleSolve) {
  std::vector<double> repayment(240);
  for (std::size_t t = 0; t < repayment.size(); ++t) repayment[t] = 50.0 + std::sin(t) * 20.0;
  const Debt reference = debt_model(repayment, true);
  const auto want = solve_model(reference.model.graph, reference.model.constraints);
  ASSERT_TRUE(want);

  Debt shared = debt_model(repayment, true);
  const ComputationGraph& g = shared.model.graph;
  constexpr int kThreads = 6, kSolves = 20;
  std::vector<std::vector<std::expected<Ledger, SolveFailure>>> results(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      for (int n = 0; n < kSolves; ++n) {
        // Half the threads drop what is kept now and then, so that
        // derivations and uses overlap.
        if (k % 2 == 1 && n % 5 == 0) g.keep_derived_data(nullptr);
        results[k].push_back(solve_model(g, shared.model.constraints));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& by_thread : results) {
    for (const auto& solved : by_thread) expect_same_outcomes(g, solved, want);
  }
}

}  // namespace
}  // namespace tuvex
