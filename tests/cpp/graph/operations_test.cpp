// Tests of the table of operations: its rows, the length rule, and every
// kernel against the operation's definition written out period by period.
#include "graph/operations.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "graph/series.hpp"

namespace tuvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(OperationTable, EveryKindHasOneRowWithAUniqueSavedName) {
  std::set<std::string_view> saved;
  for (const OperationInfo& row : all_operations()) {
    EXPECT_EQ(&operation_info(row.kind), &row);
    EXPECT_EQ(operation_by_saved_name(row.saved_name), &row);
    EXPECT_TRUE(saved.insert(row.saved_name).second) << row.saved_name;
  }
  EXPECT_EQ(operation_by_saved_name("Add"), nullptr);
  EXPECT_EQ(operation_name(OperationKind::GreaterEqual), "GreaterEqual");
}

TEST(LengthRule, PointwiseTakesTheLongestShiftedTakesTheMain) {
  const std::size_t two[] = {3, 7};
  const std::size_t three[] = {2, 9, 4};
  EXPECT_EQ(result_length(OperationKind::Maximum, two), 7u);
  EXPECT_EQ(result_length(OperationKind::Select, three), 9u);
  EXPECT_EQ(result_length(OperationKind::PreviousValue, two), 3u);
  EXPECT_EQ(result_length(OperationKind::NextValue, two), 3u);
  const std::size_t one[] = {5};
  EXPECT_EQ(result_length(OperationKind::Abs, one), 5u);
}

double at(const std::vector<double>& s, std::size_t t) {
  if (s.empty()) return 0.0;
  return t < s.size() ? s[t] : s.back();
}

bool chooses(double c) { return !std::isnan(c) && c != 0.0; }

// The value of period t by the definition, or nothing where the operation fails.
std::optional<double> defined(OperationKind kind, const std::vector<std::vector<double>>& in,
                              std::uint32_t lag, std::size_t t) {
  const double a = at(in[0], t);
  const double b = in.size() > 1 ? at(in[1], t) : 0.0;
  switch (kind) {
    case OperationKind::Add: return a + b;
    case OperationKind::Subtract: return a - b;
    case OperationKind::Multiply: return a * b;
    case OperationKind::Divide:
      if (b == 0.0) return std::nullopt;
      return a / b;
    case OperationKind::PreviousValue: return t < lag ? b : at(in[0], t - lag);
    case OperationKind::Maximum:
      if (std::isnan(a) || std::isnan(b)) return kNaN;
      return a > b ? a : b;
    case OperationKind::Minimum:
      if (std::isnan(a) || std::isnan(b)) return kNaN;
      return a < b ? a : b;
    case OperationKind::Greater: return a > b ? 1.0 : 0.0;
    case OperationKind::GreaterEqual: return a >= b ? 1.0 : 0.0;
    case OperationKind::Less: return a < b ? 1.0 : 0.0;
    case OperationKind::LessEqual: return a <= b ? 1.0 : 0.0;
    case OperationKind::Equal: return a == b ? 1.0 : 0.0;
    case OperationKind::NotEqual: return std::isnan(a) || std::isnan(b) || a != b ? 1.0 : 0.0;
    case OperationKind::Select: return chooses(a) ? b : at(in[2], t);
    case OperationKind::Abs: return std::fabs(a);
    case OperationKind::Power: {
      const double p = std::pow(a, b);
      if (!std::isfinite(p) && std::isfinite(a) && std::isfinite(b)) return std::nullopt;
      return p;
    }
    case OperationKind::NextValue: return t + lag < in[0].size() ? in[0][t + lag] : b;
  }
  return std::nullopt;
}

bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) ||
         std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

class Kernel : public ::testing::TestWithParam<OperationKind> {};

// Random operands of random lengths (specials included), over the whole
// result and over a random range of it: every value bit for bit, and a
// failure exactly when some period of the range fails by the definition.
TEST_P(Kernel, MatchesTheDefinitionOverAnyRangeOfPeriods) {
  const OperationKind kind = GetParam();
  const OperationInfo& info = operation_info(kind);
  std::mt19937 random(static_cast<unsigned>(kind) + 7);
  const double specials[] = {0.0, -0.0, kNaN, kInf, -kInf, 1e308, 2.0, -3.0, 0.5};
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::vector<double>> in(info.arity);
    for (auto& s : in) {
      s.resize(random() % 12);
      for (double& v : s) {
        v = random() % 4 == 0 ? specials[random() % std::size(specials)]
                              : std::uniform_real_distribution<double>(-4, 4)(random);
      }
    }
    const std::uint32_t lag = random() % 5;
    std::vector<std::span<const double>> spans(in.begin(), in.end());
    std::vector<std::size_t> lengths;
    for (const auto& s : in) lengths.push_back(s.size());
    const std::size_t length = result_length(kind, lengths);
    const std::size_t begin = round % 2 == 0 || length == 0 ? 0 : random() % length;
    const std::size_t end =
        round % 2 == 0 || length == 0 ? length : begin + random() % (length - begin + 1);
    std::vector<double> out(length, 12345.0);
    const KernelStatus status = info.evaluate(spans, lag, out.data(), begin, end);
    bool fails = false;
    for (std::size_t t = begin; t < end; ++t) fails |= !defined(kind, in, lag, t).has_value();
    ASSERT_EQ(status != KernelStatus::Ok, fails) << info.name << " round " << round;
    if (fails) continue;
    for (std::size_t t = 0; t < length; ++t) {
      const double expected = t >= begin && t < end ? *defined(kind, in, lag, t) : 12345.0;
      ASSERT_TRUE(same(out[t], expected)) << info.name << " round " << round << " period " << t
                                          << ": " << out[t] << " against " << expected;
    }
  }
}

std::vector<OperationKind> every_kind() {
  std::vector<OperationKind> kinds;
  for (const OperationInfo& row : all_operations()) kinds.push_back(row.kind);
  return kinds;
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, Kernel, ::testing::ValuesIn(every_kind()),
                         [](const auto& info) {
                           return std::string(operation_info(info.param).name);
                         });

}  // namespace
}  // namespace tuvex
