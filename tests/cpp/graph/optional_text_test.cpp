// Tests of the optional text a node's unit is held in: it behaves as the
// std::optional<std::string> it stands in for.
#include "graph/optional_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tuvex {
namespace {

class OptionalTextTest : public ::testing::TestWithParam<std::optional<std::string>> {};

TEST_P(OptionalTextTest, ReadsComparesAndCopiesAsTheOptional) {
  const std::optional<std::string>& expected = GetParam();
  const OptionalText text(expected);
  EXPECT_EQ(text.has_value(), expected.has_value());
  EXPECT_EQ(static_cast<bool>(text), expected.has_value());
  EXPECT_EQ(static_cast<std::optional<std::string>>(text), expected);
  EXPECT_TRUE(text == expected);
  EXPECT_EQ(text == std::nullopt, !expected.has_value());
  if (expected) {
    EXPECT_EQ(*text, *expected);
    EXPECT_EQ(text->size(), expected->size());
    EXPECT_TRUE(text == *expected);
  }

  OptionalText copy = text;
  EXPECT_TRUE(copy == text);
  OptionalText moved = std::move(copy);
  EXPECT_TRUE(moved == text);
  OptionalText assigned("other");
  assigned = text;
  EXPECT_TRUE(assigned == text);
  assigned = std::nullopt;
  EXPECT_FALSE(assigned.has_value());
}

INSTANTIATE_TEST_SUITE_P(Values, OptionalTextTest,
                         ::testing::Values(std::nullopt, std::string(), std::string("USD"),
                                           std::string("a unit longer than the inline room")));

TEST(OptionalTextSize, IsOnePointer) { EXPECT_EQ(sizeof(OptionalText), sizeof(void*)); }

TEST(OptionalTextEquality, TellsAbsentFromEmpty) {
  EXPECT_FALSE(OptionalText() == OptionalText(""));
  EXPECT_FALSE(OptionalText("m") == OptionalText("s"));
  EXPECT_TRUE(OptionalText("m") == OptionalText(std::string("m")));
}

}  // namespace
}  // namespace tuvex
