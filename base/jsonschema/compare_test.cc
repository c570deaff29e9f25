/*
 * Checks the text-based number rules and JSON equality through tables of cases, one table per test
 * and no state shared between tests. The number tests hand literal texts straight to the
 * functions, while the equality test first runs both texts through json::Parse. Many rows sit
 * where a double would give another answer or where the exponent is far too large to write the
 * number out.
 */
#include "base/jsonschema/compare.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"

namespace base::jsonschema {
namespace {

// What decides is the exponent of the last nonzero digit, not the written form: 12.5e1 has digits
// 125 and exponent 1 - 1 = 0, an integer, while 15e-1 keeps 15 with exponent -1. Zero counts as an
// integer whatever its exponent.
TEST(IsIntegerNumber, DecidesOnTheText) {
  struct Case {
    const char* text;
    bool integer;
  } const kCases[] = {
      {"0", true},
      {"-0", true},
      {"1", true},
      {"1.0", true},
      {"1.000", true},
      {"1e2", true},
      {"1E+2", true},
      {"12.5e1", true},
      {"1.5", false},
      {"1e-1", false},
      {"0.1", false},
      {"-2.50", false},
      {"10e-1", true},
      {"100e-2", true},
      {"15e-1", false},
      {"0.0e-999", true},
      {"123456789012345678901234567890.000", true},
      {"1e-99999999999999999999999", false},
      {"9007199254740993.0000000001", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsIntegerNumber(c.text), c.integer);
  }
}

// 2 against 10 is settled by the position of the leading digit alone. Digits are compared one by
// one when those positions agree, as in the row with 12345678901234567890.5, where both texts have
// 20 digits before the point.
TEST(CompareNumbers, ExactOnArbitrarySize) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } const kCases[] = {
      {"1", "1.0", 0},
      {"1e2", "100", 0},
      {"-0", "0", 0},
      {"0.0", "-0e5", 0},
      {"1.5", "1.50", 0},
      {"2", "10", -1},
      {"-2", "-10", 1},
      {"-1", "0", -1},
      {"0.1", "0.09999999999999999999999", 1},
      // Adjacent values that one double cannot tell apart.
      {"9007199254740993", "9007199254740992", 1},
      {"18446744073709551616000000000000000001", "18446744073709551616000000000000000000", 1},
      {"1e308", "1e309", -1},
      {"1e400", "1e400", 0},
      {"-1e400", "1e-400", -1},
      {"12345678901234567890.5", "1.23456789012345678905e19", 0},
      {"1e-7", "0.0000001", 0},
      {"0.00000010000000000000000000001", "1e-7", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareNumbers(c.a, c.b), c.want);
    // Swapping the operands must flip the sign; a want of 0 stays 0.
    EXPECT_EQ(CompareNumbers(c.b, c.a), -c.want);
  }
}

// The division runs on whole numbers: 4.5 of 1.5 becomes 45 / 15, and 7 of 7e1 becomes 7 / 70,
// which leaves a remainder and is refused.
TEST(IsMultipleOf, ExactOnDecimals) {
  struct Case {
    const char* a;
    const char* b;
    bool multiple;
  } const kCases[] = {
      {"0.3", "0.1", true},  // false through double
      {"4.5", "1.5", true},
      {"0.0075", "0.0001", true},
      {"10", "3", false},
      {"-6", "3", true},
      {"0", "7", true},
      {"7", "7e1", false},
      {"1e308", "0.5", true},
      {"1e400", "3", false},
      {"1e400", "2.5e-3", true},
      {"1", "1e-400", true},
      {"1e-400", "1e-401", true},
      {"1e-401", "1e-400", false},
      {"0.123456789012345678901234567890", "0.000000000000000000000000000001", true},
      {"12.5", "0.2", false},
      // Exponents past base::decimal's written bound, and a shift far beyond the cap.
      {"1e2000", "0.5", true},
      {"1e2000", "3", false},
      {"1e2000", "6.4e-1999", true},  // 10^2000 / 2^6 with ten more tens to spare
      {"1e3", "1.28e-1", false},      // 0.128 is 2^7 / 10^3: six tens give only six twos
      {"1e4", "1.28e-1", true},
      {"7e-1500", "7e-1501", true},
      {"7e1152921504606846976", "1.6", true},  // saturated exponent
      {"123456789012345678901234567890123456789", "3", true},
      {"123456789012345678901234567890123456788", "3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " of " + c.b);
    EXPECT_EQ(IsMultipleOf(c.a, c.b), c.multiple);
  }
}

TEST(JsonEqual, FollowsSchemaEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } const kCases[] = {
      {"1", "1.0", true},
      {"[1, 2]", "[1.0, 2e0]", true},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": 1, "b": [true]})", R"({"b": [true], "a": 1.00})", true},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"a": null})", "{}", false},
      {"0", "false", false},
      {"1", "true", false},
      {"\"1\"", "1", false},
      {"[]", "{}", false},
      {"null", "null", true},
      {R"("é")", R"("\u00e9")", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = json::Parse(c.a);
    auto b = json::Parse(c.b);
    // ASSERT leaves the test if a text does not parse, because the lines below dereference both
    // results.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(JsonEqual(*a, *b), c.equal);
    EXPECT_EQ(JsonEqual(*b, *a), c.equal);
    // Equal values must hash alike, but unequal ones may collide, so their hashes are not
    // compared.
    if (c.equal) {
      EXPECT_EQ(JsonHash(*a), JsonHash(*b));
    }
  }
}

}  // namespace
}  // namespace base::jsonschema
