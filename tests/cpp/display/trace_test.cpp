// Tests of the audit trace report.
#include "display/trace.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "display/number_format.hpp"

namespace tuvex {
namespace {

// A graph, a ledger filled by hand and the graph's constraints: the three
// things a report reads. Values are put into the ledger directly, so these
// tests do not depend on the engine.
struct Model {
  ComputationGraph graph;
  Ledger ledger;
  std::vector<Constraint> constraints;

  static std::optional<Series> series(std::initializer_list<double> values) {
    return Series::copy_of(std::vector<double>(values));
  }

  void store(NodeIndex id, const std::optional<Series>& value) {
    if (value) ledger.insert(id, *value);
  }

  // A constant whose ledger value is its stored series.
  NodeIndex constant(std::string name, std::vector<double> values) {
    const NodeIndex id =
        graph.add_constant(NodeMetadata{std::move(name), {}, {}}, Series::copy_of(values));
    ledger.insert(id, Series::copy_of(values));
    return id;
  }

  NodeIndex formula(std::string name, OperationKind kind, std::vector<NodeIndex> parents,
                    std::optional<Series> value = std::nullopt) {
    const NodeIndex id = *graph.add_formula(std::move(parents), Operation{kind},
                                            NodeMetadata{std::move(name), {}, {}});
    store(id, value);
    return id;
  }

  NodeIndex variable(std::string name, std::optional<Series> value = std::nullopt) {
    const NodeIndex id = graph.add_solver_variable(NodeMetadata{std::move(name), {}, {}});
    store(id, value);
    return id;
  }

  void must_equal(NodeIndex lhs, NodeIndex rhs, std::string name) {
    ASSERT_TRUE(add_equality_constraint(graph, constraints, lhs, rhs, std::move(name)));
  }

  std::string trace(NodeIndex id) const { return format_trace(graph, ledger, id, constraints); }
};

// A report written as a raw string that starts with a line feed, so that
// its first line lines up with the others in the source.
std::string fixture(std::string_view text) { return std::string(text.substr(1)); }

// Price [10, 12], Volume [5], Revenue = Price * Volume, Cost [20, 20],
// Profit = Revenue - Cost, all computed.
struct PriceVolumeCost : Model {
  NodeIndex price = constant("Price", {10, 12});
  NodeIndex volume = constant("Volume", {5});
  NodeIndex revenue =
      formula("Revenue", OperationKind::Multiply, {price, volume}, series({50, 60}));
  NodeIndex cost = constant("Cost", {20, 20});
  NodeIndex profit = formula("Profit", OperationKind::Subtract, {revenue, cost}, series({30, 40}));
};

TEST(Trace, ProfitReport) {
  const PriceVolumeCost model;
  EXPECT_EQ(model.trace(model.profit), fixture(R"(
AUDIT TRACE for node 'Profit':
--------------------------------------------------
[L1] Profit[30.000, ...] = Revenue[50.000, ...] - Cost[20.000, ...]
|--[L2] Revenue[50.000, ...] = Price[10.000, ...] * Volume[5.000]
|  |--[L3] Price[10.000, ...] -> Var([10.000, ...])
|  `--[L3] Volume[5.000] -> Var([5.000])
`--[L2] Cost[20.000, ...] -> Var([20.000, ...])
)"));
}

TEST(Trace, ConstantShowsLedgerValueAndStoredSeriesSeparately) {
  PriceVolumeCost model;  // Price changed but not recomputed
  ASSERT_TRUE(model.graph.update_constant(model.price, Series::copy_of(std::vector{11.0})));
  EXPECT_EQ(model.trace(model.price), fixture(R"(
AUDIT TRACE for node 'Price':
--------------------------------------------------
[L1] Price[10.000, ...] -> Var([11.000])
)"));
}

TEST(Trace, SolverVariableReport) {
  Model model;
  const NodeIndex x = model.variable("x", Model::series({3}));
  const NodeIndex target = model.constant("target", {3});
  model.must_equal(x, target, "balance");
  model.ledger.set_iteration_history({{0, 0.0, 10.0, 0.0}, {1, 0.0, 1.2345e-10, 3.5e-12}});
  EXPECT_EQ(model.trace(x), fixture(R"(
AUDIT TRACE for node 'x':
--------------------------------------------------
[L1] x[3.000] [SOLVED VIA SIMULTANEOUS EQUATION]
|
`-- Determined by solving constraints:
   ||  `-- balance
   |    | --- IPOPT Convergence ---
   |      iter    obj_val      inf_pr      inf_du
   |         0   0.0000e0    1.0000e1    0.0000e0
   |         1   0.0000e0  1.2345e-10  3.5000e-12
)"));
}

// Two solver variables: each lists its own constraints in registration
// order, and only the first one reached carries the convergence table.
TEST(Trace, ConvergenceTableOnlyUnderTheFirstSolverVariable) {
  Model model;
  const NodeIndex k = model.constant("k", {3});
  const NodeIndex x = model.variable("x", Model::series({1}));
  const NodeIndex y = model.variable("y", Model::series({2}));
  const NodeIndex total = model.formula("Total", OperationKind::Add, {x, y}, Model::series({3}));
  model.must_equal(x, k, "pin_x");
  model.must_equal(total, k, "total");
  model.must_equal(y, k, "pin_y");
  model.ledger.set_iteration_history({{0, 0.0, 10.0, 0.0}});
  EXPECT_EQ(model.trace(total), fixture(R"(
AUDIT TRACE for node 'Total':
--------------------------------------------------
[L1] Total[3.000] = x[1.000] + y[2.000]
|--[L2] x[1.000] [SOLVED VIA SIMULTANEOUS EQUATION]
|  |
|  `-- Determined by solving constraints:
|     ||  |-- pin_x
|     ||  `-- total
|     |    | --- IPOPT Convergence ---
|     |      iter    obj_val      inf_pr      inf_du
|     |         0   0.0000e0    1.0000e1    0.0000e0
`--[L2] y[2.000] [SOLVED VIA SIMULTANEOUS EQUATION]
   |
   `-- Determined by solving constraints:
      ||  |-- total
      ||  `-- pin_y
)"));
}

// Without history, or with an empty one, there is no table; a variable that
// no constraint depends on still gets its two heading lines.
TEST(Trace, NoTableWithoutHistoryAndHeadingsWithoutConstraints) {
  for (const bool empty_history : {false, true}) {
    Model model;
    const NodeIndex x = model.variable("x");
    if (empty_history) model.ledger.set_iteration_history({});
    EXPECT_EQ(model.trace(x), fixture(R"(
AUDIT TRACE for node 'x':
--------------------------------------------------
[L1] x[Error/Not Computed] [SOLVED VIA SIMULTANEOUS EQUATION]
|
`-- Determined by solving constraints:
)"));
  }
}

// Constraints not depending on the variable are left out, and so is one
// whose residual names no node (it cannot come from the API, but must not
// break the report).
TEST(Trace, ListsOnlyConstraintsDependingOnTheVariable) {
  Model model;
  const NodeIndex a = model.constant("a", {1});
  const NodeIndex b = model.constant("b", {2});
  const NodeIndex x = model.variable("x");
  model.must_equal(a, b, "unrelated");
  model.constraints.push_back(Constraint{99, "ghost"});
  model.must_equal(b, x, "wanted");
  EXPECT_EQ(model.trace(x), fixture(R"(
AUDIT TRACE for node 'x':
--------------------------------------------------
[L1] x[Error/Not Computed] [SOLVED VIA SIMULTANEOUS EQUATION]
|
`-- Determined by solving constraints:
   ||  `-- wanted
)"));
}

TEST(Trace, TemporalRecursionMarker) {
  Model model;
  const NodeIndex x = model.variable("x", Model::series({1, 2}));
  const NodeIndex start = model.constant("start", {1});
  const NodeIndex previous =
      model.formula("prev_x", OperationKind::PreviousValue, {x, start}, Model::series({1, 1}));
  model.must_equal(x, previous, "roll");
  EXPECT_EQ(model.trace(previous), fixture(R"(
AUDIT TRACE for node 'prev_x':
--------------------------------------------------
[L1] prev_x[1.000, ...] = .prev(...)
|--[L2] x[1.000, ...] [SOLVED VIA TEMPORAL RECURSION]
|  |
|  `-- Determined by solving constraints:
|     ||  `-- roll
`--[L2] start[1.000] -> Var([1.000])
)"));
}

// S reached first at level 2, then again one level deeper.
TEST(Trace, DiamondSecondPathDeeper) {
  Model model;
  const NodeIndex s = model.constant("S", {1});
  const NodeIndex k = model.constant("K", {2});
  const NodeIndex mid = model.formula("Mid", OperationKind::Add, {s, k}, Model::series({3}));
  const NodeIndex top = model.formula("Top", OperationKind::Add, {s, mid}, Model::series({4}));
  EXPECT_EQ(model.trace(top), fixture(R"(
AUDIT TRACE for node 'Top':
--------------------------------------------------
[L1] Top[4.000] = S[1.000] + Mid[3.000]
|--[L2] S[1.000] -> Var([1.000])
`--[L2] Mid[3.000] = S[1.000] + K[2.000]
   |---> (Ref to L2)
   `--[L3] K[2.000] -> Var([2.000])
)"));
}

// S reached first at level 3, then again at level 2.
TEST(Trace, DiamondSecondPathShallower) {
  Model model;
  const NodeIndex s = model.constant("S", {1});
  const NodeIndex k = model.constant("K", {2});
  const NodeIndex mid = model.formula("Mid", OperationKind::Add, {s, k}, Model::series({3}));
  const NodeIndex top = model.formula("Top", OperationKind::Add, {mid, s}, Model::series({4}));
  EXPECT_EQ(model.trace(top), fixture(R"(
AUDIT TRACE for node 'Top':
--------------------------------------------------
[L1] Top[4.000] = Mid[3.000] + S[1.000]
|--[L2] Mid[3.000] = S[1.000] + K[2.000]
|  |--[L3] S[1.000] -> Var([1.000])
|  `--[L3] K[2.000] -> Var([2.000])
`---> (Ref to L3)
)"));
}

// Three parents give the bare symbol and three children; references below a
// tee keep the tee's bar.
TEST(Trace, ThreeParentFormulaWithReferencesBelowATee) {
  Model model;
  const NodeIndex s = model.constant("S", {1});
  const NodeIndex k = model.constant("K", {2});
  const NodeIndex w = model.formula("W", OperationKind::Add, {s, k}, Model::series({3}));
  const NodeIndex x = model.formula("X", OperationKind::Divide, {k, s}, Model::series({2}));
  const NodeIndex z = model.constant("Z", {5});
  const NodeIndex top = model.formula("Top", OperationKind::Multiply, {w, x, z});
  EXPECT_EQ(model.trace(top), fixture(R"(
AUDIT TRACE for node 'Top':
--------------------------------------------------
[L1] Top[Error/Not Computed] = *
|--[L2] W[3.000] = S[1.000] + K[2.000]
|  |--[L3] S[1.000] -> Var([1.000])
|  `--[L3] K[2.000] -> Var([2.000])
|--[L2] X[2.000] = K[2.000] / S[1.000]
|  |---> (Ref to L3)
|  `---> (Ref to L3)
`--[L2] Z[5.000] -> Var([5.000])
)"));
}

// Other parent counts than two also give the bare symbol; a formula without
// parents has no children.
TEST(Trace, OneAndZeroParentFormulas) {
  Model model;
  const NodeIndex s = model.constant("S", {1});
  const NodeIndex single = model.formula("Single", OperationKind::Subtract, {s});
  const NodeIndex none = model.formula("None", OperationKind::Add, {});
  EXPECT_EQ(model.trace(single), fixture(R"(
AUDIT TRACE for node 'Single':
--------------------------------------------------
[L1] Single[Error/Not Computed] = -
`--[L2] S[1.000] -> Var([1.000])
)"));
  EXPECT_EQ(model.trace(none), fixture(R"(
AUDIT TRACE for node 'None':
--------------------------------------------------
[L1] None[Error/Not Computed] = +
)"));
}

TEST(Trace, PreviousValueListsMainParentThenDefault) {
  Model model;
  const NodeIndex main_input = model.constant("Main", {1, 2});
  const NodeIndex fallback = model.constant("Default", {0});
  const NodeIndex previous = model.formula("P", OperationKind::PreviousValue,
                                           {main_input, fallback}, Model::series({0, 1}));
  EXPECT_EQ(model.trace(previous), fixture(R"(
AUDIT TRACE for node 'P':
--------------------------------------------------
[L1] P[0.000, ...] = .prev(...)
|--[L2] Main[1.000, ...] -> Var([1.000, ...])
`--[L2] Default[0.000] -> Var([0.000])
)"));
}

// The graph accepts a formula that is its own parent; the trace must end.
TEST(Trace, SelfParentBecomesAReference) {
  Model model;
  const NodeIndex s = model.constant("S", {1});
  const NodeIndex loop = model.formula("Loop", OperationKind::Add, {1, s});
  EXPECT_EQ(model.trace(loop), fixture(R"(
AUDIT TRACE for node 'Loop':
--------------------------------------------------
[L1] Loop[Error/Not Computed] = Loop[Error/Not Computed] + S[1.000]
|---> (Ref to L1)
`--[L2] S[1.000] -> Var([1.000])
)"));
}

TEST(Trace, MissingValuesAndSeries) {
  Model model;
  const NodeIndex empty = model.constant("Empty", {});  // computed: an empty series
  const NodeIndex never =
      model.graph.add_constant(NodeMetadata{"Never", {}, {}}, Series::copy_of(std::vector{7.0}));
  const NodeIndex unstored = model.graph.add_node(Constant{NodeMetadata{"Unstored", {}, {}}});
  const NodeIndex failed = model.formula("Failed", OperationKind::Divide, {never, empty});
  model.ledger.insert(failed, make_error(DivisionByZero{failed, "Failed"}));
  const NodeIndex top = model.formula("Top", OperationKind::Add, {failed, unstored});
  EXPECT_EQ(model.trace(top), fixture(R"(
AUDIT TRACE for node 'Top':
--------------------------------------------------
[L1] Top[Error/Not Computed] = Failed[Error/Not Computed] + Unstored[Error/Not Computed]
|--[L2] Failed[Error/Not Computed] = Never[Error/Not Computed] / Empty[N/A]
|  |--[L3] Never[Error/Not Computed] -> Var([7.000])
|  `--[L3] Empty[N/A] -> Var([N/A])
`--[L2] Unstored[Error/Not Computed] -> Var([N/A])
)"));
}

// Cannot come from the graph-building API, but must not break the report:
// the id stands in for the name, and the input is a leaf saying so. A ledger
// entry at that id is not shown, since no node owns it.
TEST(Trace, ParentNamingNoNode) {
  Model model;
  const NodeIndex s = model.constant("S", {1});
  const NodeIndex f = model.graph.add_node(
      Formula{{s, 9}, NodeMetadata{"F", {}, {}}, Operation{OperationKind::Add}});
  model.ledger.insert(9, Series::copy_of(std::vector{4.0}));
  EXPECT_EQ(model.trace(f), fixture(R"(
AUDIT TRACE for node 'F':
--------------------------------------------------
[L1] F[Error/Not Computed] = S[1.000] + NodeIndex(9)[Error/Not Computed]
|--[L2] S[1.000] -> Var([1.000])
`--[L2] NodeIndex(9)[Error/Not Computed] -> (No such node)
)"));
}

class MissingTarget : public ::testing::TestWithParam<NodeIndex> {};

TEST_P(MissingTarget, GivesTheOneLineReport) {
  const PriceVolumeCost model;
  EXPECT_EQ(model.trace(GetParam()), "Error: Could not find target node with ID NodeIndex(" +
                                         std::to_string(GetParam()) + ").\n");
}

INSTANTIATE_TEST_SUITE_P(Ids, MissingTarget, ::testing::Values(5u, 42u, 4294967295u));

TEST(Trace, EmptyGraphHasNoTarget) {
  const Model model;
  EXPECT_EQ(model.trace(0), "Error: Could not find target node with ID NodeIndex(0).\n");
}

// Runs `body` on a thread with a small stack, so that recursion whose depth
// follows the graph would crash instead of passing by luck.
template <class Body>
void run_on_small_stack(Body body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  pthread_t thread;
  auto start = [](void* argument) -> void* {
    (*static_cast<Body*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, start, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Each line of a chain is indented three characters more than the last, so
// the report grows with the square of the depth; 10,000 levels keep it at
// about 150 MB while needing far more stack than the thread has.
TEST(Trace, DeepChainUsesNoDeepRecursion) {
  constexpr std::size_t kDepth = 10'000;
  Model model;
  NodeIndex node = model.constant("c", {1});
  for (std::size_t i = 0; i < kDepth; ++i) node = model.formula("f", OperationKind::Add, {node});
  std::string report;
  run_on_small_stack([&] { report = model.trace(node); });

  const std::string last_line = std::string(3 * (kDepth - 1), ' ') + "`--[L" +
                                std::to_string(kDepth + 1) + "] c[1.000] -> Var([1.000])\n";
  ASSERT_GE(report.size(), last_line.size());
  EXPECT_EQ(report.substr(report.size() - last_line.size()), last_line);
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), static_cast<long>(kDepth + 3));
}

// ---------------------------------------------------------------------------
// The trace's walk against a literal, recursive rendering of the report's
// rules (full string replacement of the prefix at every level), over random
// small graphs. Any difference in visiting order, references or prefixes
// shows up here.

class ReferenceTracer {
 public:
  explicit ReferenceTracer(const Model& model) : model_(model) {}

  std::string run(NodeIndex target) {
    out_ = "AUDIT TRACE for node '" + metadata_of(*model_.graph.node(target)).name + "':\n" +
           std::string(50, '-') + "\n";
    trace(target, 1, "");
    return out_;
  }

 private:
  static std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  }

  static std::string values(const Series& s) {
    if (s.empty()) return "[N/A]";
    std::string text(1, '[');
    text += format_fixed3(s[0]);
    text += s.size() == 1 ? "]" : ", ...]";
    return text;
  }

  std::string value_of(NodeIndex id) const {
    const NodeResult* r = model_.ledger.find(id);
    return r && as_series(*r) ? values(*as_series(*r)) : "[Error/Not Computed]";
  }

  std::string summary(NodeIndex id) const {
    return metadata_of(*model_.graph.node(id)).name + value_of(id);
  }

  void trace(NodeIndex id, std::size_t level, const std::string& prefix) {
    if (visited_.count(id)) {
      out_ += prefix + "-> (Ref to L" + std::to_string(visited_[id]) + ")\n";
      return;
    }
    visited_[id] = level;
    const Node& node = *model_.graph.node(id);
    const std::string label =
        "[L" + std::to_string(level) + "] " + metadata_of(node).name + value_of(id);
    const std::string child = replace_all(replace_all(prefix, "`--", "   "), "|--", "|  ");
    if (is_constant(node)) {
      const Series* stored = model_.graph.constant_series(id);
      out_ += prefix + label + " -> Var(" + (stored ? values(*stored) : "[N/A]") + ")\n";
    } else if (const Formula* f = as_formula(node)) {
      static const char* const symbols[] = {"+", "-", "*", "/"};
      std::string expression = ".prev(...)";
      if (f->op.kind != OperationKind::PreviousValue) {
        const std::string symbol = symbols[static_cast<int>(f->op.kind)];
        expression = f->parents.size() == 2
                         ? summary(f->parents[0]) + " " + symbol + " " + summary(f->parents[1])
                         : symbol;
      }
      out_ += prefix + label + " = " + expression + "\n";
      for (std::size_t i = 0; i < f->parents.size(); ++i)
        trace(f->parents[i], level + 1, child + (i + 1 == f->parents.size() ? "`--" : "|--"));
    } else {
      const bool recursion = std::get<SolverVariable>(node).temporal_recursion;
      out_ += prefix + label +
              (recursion ? " [SOLVED VIA TEMPORAL RECURSION]\n"
                         : " [SOLVED VIA SIMULTANEOUS EQUATION]\n");
      out_ += child + "|\n" + child + "`-- Determined by solving constraints:\n";
      std::vector<std::string> names;
      for (const Constraint& c : model_.constraints) {
        const auto up = model_.graph.upstream_from({&c.residual, 1});
        if (std::find(up.begin(), up.end(), id) != up.end()) names.push_back(c.name);
      }
      for (std::size_t i = 0; i < names.size(); ++i)
        out_ +=
            child + "   |" + (i + 1 == names.size() ? "|  `--" : "|  |--") + " " + names[i] + "\n";
      const auto& history = model_.ledger.iteration_history();
      if (!shown_ && history && !history->empty()) {
        const std::string table = child + "   | ";
        out_ += table + "   | --- IPOPT Convergence ---\n";
        out_ += table + "     iter    obj_val      inf_pr      inf_du\n";
        for (const SolverIteration& r : *history) {
          std::string row;
          append_right_aligned(row, std::to_string(r.iter), 9);
          append_right_aligned(row, format_scientific4(r.obj_val), 11);
          row += ' ';
          append_right_aligned(row, format_scientific4(r.inf_pr), 11);
          row += ' ';
          append_right_aligned(row, format_scientific4(r.inf_du), 11);
          out_ += table + row + "\n";
        }
      }
      shown_ = true;
    }
  }

  const Model& model_;
  std::string out_;
  std::map<NodeIndex, std::size_t> visited_;
  bool shown_ = false;
};

Model random_model(std::mt19937& random) {
  Model model;
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  const std::size_t count = 2 + pick(14);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = std::string("n").append(std::to_string(i));
    const std::size_t kind = i < 2 ? 0 : pick(6);
    NodeIndex id;
    if (kind == 0) {
      id = model.graph.add_constant(NodeMetadata{name, {}, {}},
                                    Series::copy_of(std::vector<double>(pick(3), 0.5 * i)));
    } else if (kind == 1) {
      id = model.graph.add_solver_variable(NodeMetadata{name, {}, {}});
    } else {
      std::vector<NodeIndex> parents(pick(4));
      for (NodeIndex& p : parents) p = static_cast<NodeIndex>(pick(i));
      id = *model.graph.add_formula(parents, Operation{static_cast<OperationKind>(pick(5))},
                                    NodeMetadata{name, {}, {}});
    }
    const std::size_t entry = pick(4);
    if (entry == 1) model.ledger.insert(id, make_error(CycleDetected{}));
    if (entry >= 2)
      model.ledger.insert(id, Series::copy_of(std::vector<double>(entry - 1, -1.25 * i)));
  }
  for (std::size_t c = pick(4); c > 0; --c) {
    const auto lhs = static_cast<NodeIndex>(pick(count));
    const auto rhs = static_cast<NodeIndex>(pick(count));
    model.must_equal(lhs, rhs, std::string("c").append(std::to_string(c)));
  }
  if (pick(2) == 1)
    model.ledger.set_iteration_history({{0, 1.0, 2.0, 3.0}, {7, -0.0, 1e-300, 12345.678}});
  return model;
}

TEST(Trace, MatchesTheRecursiveRulesOnRandomGraphs) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 300; ++round) {
    const Model model = random_model(random);
    for (NodeIndex id = 0; id < model.graph.node_count(); ++id) {
      ASSERT_EQ(model.trace(id), ReferenceTracer(model).run(id))
          << "round " << round << ", node " << id;
    }
  }
}

}  // namespace
}  // namespace tuvex

namespace tuvex {
namespace {

TEST(TraceInterrupt, StopsALongReportWhenAskedAndLeavesAShortOneAlone) {
  Model m;
  NodeIndex last = m.constant("c", {1});
  for (int i = 0; i < 5000; ++i) last = m.formula("n", OperationKind::Add, {last, last});
  int asked = 0;
  const std::function<bool()> stop_on_second = [&] { return ++asked == 2; };
  EXPECT_FALSE(format_trace(m.graph, m.ledger, last, m.constraints, stop_on_second));
  EXPECT_EQ(asked, 2);

  const std::function<bool()> never = [] { return false; };
  EXPECT_EQ(format_trace(m.graph, m.ledger, last, m.constraints, never), m.trace(last));
}

}  // namespace
}  // namespace tuvex
