// Tests of the audit trace's number texts.
#include "display/number_format.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tuvex {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct NumberCase {
  double value;
  const char* text;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class FixedThree : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FixedThree, IsCorrectlyRoundedWithoutExponent) {
  EXPECT_EQ(format_fixed3(GetParam().value), GetParam().text);
}

// Halfway-looking decimals round by the double's exact value: 1.0005 is just
// below its decimal, 2.0005 just above.
INSTANTIATE_TEST_SUITE_P(
    Values, FixedThree,
    ::testing::Values(
        NumberCase{2.5, "2.500"}, NumberCase{0.0, "0.000"}, NumberCase{-0.0, "-0.000"},
        NumberCase{-1e-10, "-0.000"}, NumberCase{0.0005, "0.001"}, NumberCase{-0.0005, "-0.001"},
        NumberCase{0.0015, "0.002"}, NumberCase{0.0025, "0.003"}, NumberCase{1.0005, "1.000"},
        NumberCase{2.0005, "2.001"}, NumberCase{0.1, "0.100"}, NumberCase{1.0 / 3.0, "0.333"},
        NumberCase{123456789.0125, "123456789.013"}, NumberCase{1e16 + 2, "10000000000000002.000"},
        NumberCase{5e-324, "0.000"},
        NumberCase{1e300,
                   "1000000000000000052504760255204420248704468581108159154915854115511802457988"
                   "9081957863713750804478640437044438328838781769425232353604305756447921847867"
                   "0698284838720092657580373783023379478809005936895323497079994508111903896764"
                   "0880074652742780142494579258788820056842838115669472196386865459400540160.000"},
        NumberCase{-std::numeric_limits<double>::max(),
                   "-17976931348623157081452742373170435679807056752584499659891747680315726078002"
                   "8538760589558632766878171540458953514382464234321326889464182768467546703537"
                   "5169860499105765512820762454900903893289440758685084551339423045832369032229"
                   "4816580855933212334827479782620414472316873817718091929988125040402618412485"
                   "8368.000"},
        NumberCase{kNaN, "NaN"}, NumberCase{-kNaN, "NaN"}, NumberCase{kInf, "inf"},
        NumberCase{-kInf, "-inf"}));

class ScientificFour : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ScientificFour, HasPlainExponent) {
  EXPECT_EQ(format_scientific4(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Values, ScientificFour,
    ::testing::Values(NumberCase{12345.6, "1.2346e4"}, NumberCase{0.001, "1.0000e-3"},
                      NumberCase{0.0, "0.0000e0"}, NumberCase{-0.0, "-0.0000e0"},
                      NumberCase{-0.25, "-2.5000e-1"}, NumberCase{10.0, "1.0000e1"},
                      NumberCase{9.99995, "1.0000e1"}, NumberCase{99999.5, "1.0000e5"},
                      NumberCase{1.5e-7, "1.5000e-7"}, NumberCase{1e22, "1.0000e22"},
                      NumberCase{1e300, "1.0000e300"}, NumberCase{-1.23456e-300, "-1.2346e-300"},
                      NumberCase{5e-324, "4.9407e-324"}, NumberCase{kNaN, "NaN"},
                      NumberCase{-kNaN, "NaN"}, NumberCase{kInf, "inf"},
                      NumberCase{-kInf, "-inf"}));

TEST(RightAligned, PadsOnTheLeftAndNeverCuts) {
  std::string out = ">";
  append_right_aligned(out, "abc", 6);
  append_right_aligned(out, "abcdef", 6);
  append_right_aligned(out, "-1.2346e-300", 11);
  append_right_aligned(out, "", 2);
  EXPECT_EQ(out, ">   abcabcdef-1.2346e-300  ");
}

}  // namespace
}  // namespace tuvex
