// Tests of the computation errors' display texts.
#include "computation/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tuvex {
namespace {

struct TextCase {
  const char* name;
  ComputationError error;
  const char* text;
};

class DisplayText : public ::testing::TestWithParam<TextCase> {};

TEST_P(DisplayText, IsExact) { EXPECT_EQ(GetParam().error.display_text(), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Variants, DisplayText,
    ::testing::Values(
        TextCase{"division_by_zero", DivisionByZero{4, "Margin"},
                 "Division by zero at node 'Margin' (NodeIndex(4))"},
        TextCase{"upstream_names_only_the_immediate_parent",
                 UpstreamError{9, "Ratio", 4, "Margin", make_error(DivisionByZero{1, "Root"})},
                 "Upstream dependency 'Margin' (NodeIndex(4)) of node 'Ratio' failed"},
        TextCase{"solver_convergence", SolverConvergence{"Maximum iterations exceeded"},
                 "Solver failed to converge: Maximum iterations exceeded"},
        TextCase{"solver_configuration", SolverConfiguration{"no constraints"},
                 "Solver configuration error: no constraints"},
        TextCase{"cycle_without_node_name", CycleDetected{}, "Graph contains a cycle"},
        TextCase{"parent_count_quotes_the_operation",
                 ParentCountMismatch{4, "Margin", "Divide", 2, 3},
                 "Node 'Margin' (NodeIndex(4)) expected 2 parents for operation \"Divide\", but "
                 "got 3"},
        TextCase{"empty_name_and_largest_id", DivisionByZero{0xFFFFFFFEu, ""},
                 "Division by zero at node '' (NodeIndex(4294967294))"},
        TextCase{"names_are_shown_as_stored", DivisionByZero{0, "it's \"odd\""},
                 "Division by zero at node 'it's \"odd\"' (NodeIndex(0))"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NodeIndexText, UsesTheIdForm) {
  EXPECT_EQ(node_index_text(7), "NodeIndex(7)");
  EXPECT_EQ(node_index_text(0), "NodeIndex(0)");
}

TEST(ErrorCopy, SharesTheSourceAndReadsTheSame) {
  const ErrorPtr root = make_error(DivisionByZero{1, "Root"});
  const ComputationError child = UpstreamError{2, "Child", 1, "Root", root};
  const ComputationError copy = child;
  EXPECT_EQ(copy.display_text(), child.display_text());
  EXPECT_EQ(copy.get_if<UpstreamError>()->source, root);
}

// Builds root <- 1 <- 2 <- ... <- length, returning the last link.
ErrorPtr chain_of(std::size_t length) {
  ErrorPtr link = make_error(DivisionByZero{0, "root"});
  for (std::size_t i = 1; i <= length; ++i) {
    link = make_error(UpstreamError{NodeIndex(i), "n", NodeIndex(i - 1), "n", std::move(link)});
  }
  return link;
}

TEST(ErrorChain, MillionLinksReleaseWithoutRecursion) {
  ErrorPtr last = chain_of(1'000'000);
  last.reset();
  SUCCEED();
}

TEST(ErrorChain, ReleasingOneHolderKeepsASharedTail) {
  ErrorPtr last = chain_of(100'000);
  // Keep a link in the middle alive while the head goes away.
  const ComputationError* link = last.get();
  for (int i = 0; i < 50'000; ++i) link = link->get_if<UpstreamError>()->source.get();
  ErrorPtr middle = link->get_if<UpstreamError>()->source;
  last.reset();

  std::size_t hops = 0;
  for (link = middle.get(); const auto* up = link->get_if<UpstreamError>();
       link = up->source.get()) {
    ++hops;
  }
  EXPECT_EQ(hops, 49'999u);
  EXPECT_NE(link->get_if<DivisionByZero>(), nullptr);
}

}  // namespace
}  // namespace tuvex
