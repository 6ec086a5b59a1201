// Random unit texts: parsing never fails in any way other than "no unit", and
// a parsed unit's canonical text parses back to the same units.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "type_system/rules/parsed_unit.hpp"
#include "unit_test_support.hpp"

namespace tuvex {
namespace {

using testing_support::Exponents;
using testing_support::has_lowest_exponent;
using testing_support::printable_units;
using testing_support::without_zeros;

constexpr int kTextsPerGenerator = 40000;

const std::vector<std::string> kAlphabet = {"a",
                                            "b",
                                            "m",
                                            "s",
                                            "A",
                                            "Z",
                                            "0",
                                            "1",
                                            "2",
                                            "9",
                                            "*",
                                            "/",
                                            "^",
                                            "+",
                                            "-",
                                            ".",
                                            " ",
                                            "\t",
                                            "\xC2\xA0",
                                            "\xE3\x80\x80",
                                            "\xE2\x80\xA8",
                                            "\xC2\x85",  // whitespace
                                            "\xC3\xA9",
                                            "\xC3\x9F",
                                            "\xCE\xA9",
                                            "\xE6\x97\xA5",
                                            "\xC2\xB5"};  // é ß Ω 日 µ
const std::vector<std::string> kSpaces = {
    "", "", "", " ", "  ", "\t", "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\x80"};
const std::vector<std::string> kNames = {"m",
                                         "s",
                                         "kg",
                                         "USD",
                                         "usd",
                                         "1",
                                         "m2",
                                         "a b",
                                         "\xC3\xA9t\xC3\xA9",
                                         "\xCE\xA9",
                                         "\xE6\x97\xA5",
                                         "x.y",
                                         "+",
                                         "-1",
                                         "0"};
const std::vector<std::string> kExponents = {
    "1",          "2", "-1", "+3", "007", "-0", "0",  "12", "-2147483648", "2147483647",
    "2147483648", "",  "+",  "-",  "2.5", "x",  " 2", "2 ", "2^3"};

class TextGenerator {
 public:
  explicit TextGenerator(std::uint32_t seed) : random_(seed) {}

  const std::string& pick(const std::vector<std::string>& pool) {
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random_)];
  }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  // Any sequence of the grammar's characters: mostly invalid texts.
  std::string soup() {
    std::string text;
    for (int i = below(13); i > 0; --i) text += pick(kAlphabet);
    return text;
  }

  // Texts shaped like the grammar, so that many of them parse.
  std::string shaped() {
    std::string text = side();
    for (int extra_sides = below(40) == 0 ? 2 : below(3) > 0; extra_sides > 0; --extra_sides) {
      text += '/';
      text += side();
    }
    return text;
  }

 private:
  std::string side() {
    if (below(8) == 0) return below(2) ? "1" : pick(kSpaces);
    std::string text;
    for (int i = 1 + below(3); i > 0; --i) {
      if (!text.empty()) text += '*';
      text += pick(kSpaces);
      text += pick(kNames);
      text += pick(kSpaces);
      if (below(2)) {
        text += '^';
        text += small_or_listed_exponent();
      }
    }
    return text;
  }

  std::string small_or_listed_exponent() {
    if (below(2)) return std::to_string(below(9) - 4);
    return pick(kExponents);
  }

  std::mt19937 random_;
};

// Returns whether `text` parsed; fails the test when the round trip breaks.
bool check_round_trip(const std::string& text) {
  const std::optional<ParsedUnit> unit = ParsedUnit::from_str(text);
  if (!unit) return false;
  const std::string canonical = unit->to_string();
  const std::optional<ParsedUnit> again = ParsedUnit::from_str(canonical);
  if (has_lowest_exponent(*unit)) {
    // Its magnitude 2147483648 prints correctly but is above the range a
    // written exponent may have.
    EXPECT_FALSE(again) << "text: \"" << text << "\" canonical: \"" << canonical << '"';
    return true;
  }
  EXPECT_TRUE(again) << "text: \"" << text << "\" canonical: \"" << canonical << '"';
  if (!again) return true;
  EXPECT_EQ(without_zeros(again->exponents), printable_units(*unit))
      << "text: \"" << text << "\" canonical: \"" << canonical << '"';
  EXPECT_EQ(again->to_string(), canonical) << "text: \"" << text << '"';
  return true;
}

TEST(ParsedUnitProperty, RandomTextsOverTheAlphabetRoundTrip) {
  TextGenerator generator(20240611);
  int parsed = 0;
  for (int i = 0; i < kTextsPerGenerator; ++i) parsed += check_round_trip(generator.soup());
  EXPECT_GT(parsed, kTextsPerGenerator / 50);  // the property was exercised
}

TEST(ParsedUnitProperty, RandomGrammarShapedTextsRoundTrip) {
  TextGenerator generator(7);
  int parsed = 0;
  for (int i = 0; i < kTextsPerGenerator; ++i) parsed += check_round_trip(generator.shaped());
  EXPECT_GT(parsed, kTextsPerGenerator / 5);
}

}  // namespace
}  // namespace tuvex
