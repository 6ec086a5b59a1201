// Tests of unit parsing.
#include "type_system/rules/parsed_unit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "unit_test_support.hpp"

namespace tuvex {
namespace {

using testing_support::Exponents;
using testing_support::without_zeros;

struct ValidText {
  std::string text;
  Exponents map;  // as parsed, zero entries included
  std::string canonical;
};

void PrintTo(const ValidText& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ValidUnitTexts : public ::testing::TestWithParam<ValidText> {};

TEST_P(ValidUnitTexts, ParseToTheMapAndPrintCanonically) {
  const std::optional<ParsedUnit> unit = ParsedUnit::from_str(GetParam().text);
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(Exponents(unit->exponents.begin(), unit->exponents.end()), GetParam().map);
  EXPECT_EQ(unit->to_string(), GetParam().canonical);
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, ValidUnitTexts,
    ::testing::Values(
        ValidText{"", {}, ""}, ValidText{"1", {}, ""}, ValidText{"1/1", {}, ""},
        ValidText{"m", {{"m", 1}}, "m"}, ValidText{"m / s", {{"m", 1}, {"s", -1}}, "m/s"},
        ValidText{"s*m", {{"m", 1}, {"s", 1}}, "m*s"}, ValidText{"m*m", {{"m", 2}}, "m^2"},
        ValidText{"kg*m/s^2", {{"kg", 1}, {"m", 1}, {"s", -2}}, "kg*m/s^2"},
        ValidText{"m^-1", {{"m", -1}}, "1/m"}, ValidText{"1/s", {{"s", -1}}, "1/s"},
        ValidText{"/s", {{"s", -1}}, "1/s"}, ValidText{"m/", {{"m", 1}}, "m"},
        ValidText{"m/1", {{"m", 1}}, "m"}, ValidText{"m/m", {{"m", 0}}, ""},
        ValidText{"m/s^-1", {{"m", 1}, {"s", 1}}, "m*s"}, ValidText{"m^+2", {{"m", 2}}, "m^2"},
        ValidText{"m^0", {{"m", 0}}, ""}, ValidText{"m^007", {{"m", 7}}, "m^7"},
        ValidText{"m^2^3", {{"m", 2}}, "m^2"}, ValidText{"m^2^x", {{"m", 2}}, "m^2"},
        ValidText{"m*USD", {{"m", 1}, {"USD", 1}}, "USD*m"},
        ValidText{"1*m", {{"1", 1}, {"m", 1}}, "1*m"}, ValidText{"m ^2", {{"m", 2}}, "m^2"},
        ValidText{"a b/c", {{"a b", 1}, {"c", -1}}, "a b/c"},
        // Blank sides and blank texts are dimensionless.
        ValidText{"   ", {}, ""}, ValidText{" / ", {}, ""}, ValidText{"/", {}, ""},
        ValidText{"\xC2\xA0", {}, ""},
        // A 1 with whitespace is a base unit named 1, which
        // prints as "1" and so vanishes from the text.
        ValidText{" 1", {{"1", 1}}, ""}, ValidText{"m/1 ", {{"1", -1}, {"m", 1}}, "m"},
        ValidText{"1*1", {{"1", 2}}, "1^2"}, ValidText{"m^-0", {{"m", 0}}, ""},
        ValidText{"m^-2/s^-3", {{"m", -2}, {"s", 3}}, "s^3/m^2"},
        ValidText{"s^-1*m^-1", {{"m", -1}, {"s", -1}}, "1/m*s"},
        ValidText{"m*m^-1", {{"m", 0}}, ""},
        ValidText{"USD*usd", {{"USD", 1}, {"usd", 1}}, "USD*usd"},
        ValidText{"m2*m", {{"m", 1}, {"m2", 1}}, "m*m2"}, ValidText{"m.s", {{"m.s", 1}}, "m.s"},
        ValidText{"m^2147483647", {{"m", 2147483647}}, "m^2147483647"},
        ValidText{"m^-2147483648", {{"m", -2147483648}}, "1/m^2147483648"},
        ValidText{"m^0002147483647", {{"m", 2147483647}}, "m^2147483647"}));

// Trimming removes every Unicode White_Space code point at both ends of a
// name, and only there.
INSTANTIATE_TEST_SUITE_P(
    Whitespace, ValidUnitTexts,
    ::testing::Values(ValidText{"\tm\n/\r s \x0B\x0C", {{"m", 1}, {"s", -1}}, "m/s"},
                      ValidText{"\xC2\xA0m\xC2\xA0", {{"m", 1}}, "m"},          // U+00A0
                      ValidText{"\xE3\x80\x80m\xE3\x80\x80", {{"m", 1}}, "m"},  // U+3000
                      ValidText{"\xC2\x85m\xE1\x9A\x80", {{"m", 1}}, "m"},      // U+0085, U+1680
                      ValidText{"\xE2\x80\x80m\xE2\x80\x8A", {{"m", 1}}, "m"},  // U+2000, U+200A
                      ValidText{"\xE2\x80\xA8m\xE2\x80\xA9", {{"m", 1}}, "m"},  // U+2028, U+2029
                      ValidText{"\xE2\x80\xAFm\xE2\x81\x9F", {{"m", 1}}, "m"},  // U+202F, U+205F
                      ValidText{"\xE3\x80\x80m\xE3\x80\x80^2", {{"m", 2}}, "m^2"},
                      ValidText{"kg\xC2\xA0*\xE3\x80\x80m", {{"kg", 1}, {"m", 1}}, "kg*m"},
                      // Inner whitespace is part of the name.
                      ValidText{"a\xC2\xA0"
                                "b",
                                {{"a\xC2\xA0"
                                  "b",
                                  1}},
                                "a\xC2\xA0"
                                "b"},
                      // Not White_Space: U+200B (zero width space), U+180E.
                      ValidText{"\xE2\x80\x8Bm", {{"\xE2\x80\x8Bm", 1}}, "\xE2\x80\x8Bm"},
                      ValidText{"\xE1\xA0\x8Em", {{"\xE1\xA0\x8Em", 1}}, "\xE1\xA0\x8Em"}));

// Names are sorted by unsigned byte value, so non-ASCII names come after
// every ASCII one, and a prefix comes first.
INSTANTIATE_TEST_SUITE_P(NonAsciiNames, ValidUnitTexts,
                         ::testing::Values(ValidText{"\xC3\xA9t\xC3\xA9*z",
                                                     {{"z", 1}, {"\xC3\xA9t\xC3\xA9", 1}},
                                                     "z*\xC3\xA9t\xC3\xA9"},
                                           ValidText{"\xE2\x82\xAC/\xC2\xB5s",
                                                     {{"\xE2\x82\xAC", 1}, {"\xC2\xB5s", -1}},
                                                     "\xE2\x82\xAC/\xC2\xB5s"},
                                           ValidText{"\xE6\x97\xA5^3*\xCE\xA9",
                                                     {{"\xE6\x97\xA5", 3}, {"\xCE\xA9", 1}},
                                                     "\xCE\xA9*\xE6\x97\xA5^3"},
                                           ValidText{"ab*a", {{"a", 1}, {"ab", 1}}, "a*ab"},
                                           ValidText{"\xE3\x80\x80\xC3\x9F\xE3\x80\x80",
                                                     {{"\xC3\x9F", 1}},
                                                     "\xC3\x9F"}));

class InvalidUnitTexts : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidUnitTexts, GiveNothing) {
  EXPECT_FALSE(ParsedUnit::from_str(GetParam()).has_value()) << '"' << GetParam() << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Grammar, InvalidUnitTexts,
    ::testing::Values("m^ 2", "m^2 / s", "m^", "m^+", "m^-", "m^2.5", "m^x", "m**s", "*m", "m*",
                      "m/s/s", "m^2147483648", "m^-2147483649", "m^99999999999999999999999",
                      "m^+-2", "m^--2", "m^2 ",
                      "m^\xC2\xA0"
                      "2",
                      "m^2\xE3\x80\x80", "m^^2", "^2", " ^2", "m*\xC2\xA0*s", "//", "m/s/", "1/1/1",
                      "m^0x10",
                      "m^\xEF\xBC\x92",  // a full-width digit is not an ASCII digit
                      "1 */s"));

// Exponent sums that leave the signed 32-bit range make the unit one that
// cannot be worked out, the same as a text that does not parse.
INSTANTIATE_TEST_SUITE_P(ExponentOverflow, InvalidUnitTexts,
                         ::testing::Values("m^2147483647*m", "m*m^2147483647", "m^-2147483648*m^-1",
                                           "m^-2147483648/m", "/m^-2147483648",
                                           "m/m^-2147483647*m^-1", "1/m^2147483647*m*m"));

TEST(ParsedUnitExponentRange, SumsBackIntoRangeAreFine) {
  // The running sum never leaves the range here, so every factor is taken.
  const auto unit = ParsedUnit::from_str("m^2147483647*m^-1*m");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->to_string(), "m^2147483647");
  EXPECT_EQ(ParsedUnit::from_str("m^-2147483648/m^-1")->to_string(), "1/m^2147483647");
  EXPECT_EQ(ParsedUnit::from_str("/m^2147483647")->to_string(), "1/m^2147483647");
}

TEST(ParsedUnitCombine, RefusesSumsOutsideTheRange) {
  ParsedUnit big = *ParsedUnit::from_str("m^2147483647");
  EXPECT_FALSE(big.combine(*ParsedUnit::from_str("m"), +1));

  ParsedUnit lowest = *ParsedUnit::from_str("m^-2147483648");
  EXPECT_FALSE(lowest.combine(*ParsedUnit::from_str("m"), -1));
  EXPECT_TRUE(lowest.combine(*ParsedUnit::from_str("m^-2147483648"), -1));
  EXPECT_EQ(lowest.to_string(), "");

  ParsedUnit unit = *ParsedUnit::from_str("m");
  EXPECT_FALSE(unit.combine(*ParsedUnit::from_str("s^-2147483648"), -1));
}

TEST(ParsedUnitParseProduct, AddsSignedExponentsIntoTheGivenMap) {
  ParsedUnit::ExponentMap map{{"m", 3}};
  EXPECT_TRUE(ParsedUnit::parse_product("m^2*s", -1, map));
  EXPECT_EQ(without_zeros(map), (Exponents{{"m", 1}, {"s", -1}}));
  EXPECT_TRUE(ParsedUnit::parse_product("1", -1, map));
  EXPECT_TRUE(ParsedUnit::parse_product(" \t", +1, map));
  EXPECT_EQ(without_zeros(map), (Exponents{{"m", 1}, {"s", -1}}));
  EXPECT_FALSE(ParsedUnit::parse_product("m*^2", +1, map));
}

TEST(ParsedUnitParseProduct, NegatingTheLowestExponentDoesNotOverflow) {
  ParsedUnit::ExponentMap map;
  EXPECT_FALSE(ParsedUnit::parse_product("m^-2147483648", -1, map));
  EXPECT_TRUE(ParsedUnit::parse_product("m^-2147483647", -1, map));
  EXPECT_EQ(map.at("m"), 2147483647);
}

TEST(ParsedUnitPrinting, ZeroEntriesAreDroppedAndMagnitudesPrinted) {
  ParsedUnit unit;
  unit.exponents = {{"a", 0}, {"b", -1}, {"c", 0}};
  EXPECT_EQ(unit.to_string(), "1/b");
  unit.exponents = {{"x", std::numeric_limits<std::int32_t>::min()}, {"y", 1}};
  EXPECT_EQ(unit.to_string(), "y/x^2147483648");
  unit.exponents = {{"B", 1}, {"a", 1}, {"\x7F", 1}, {"\x80", 1}};
  EXPECT_EQ(unit.to_string(), "B*a*\x7F*\x80");
}

}  // namespace
}  // namespace tuvex
