/*
 * Checks Decimal with tables of written numbers: a row is parsed, put through one operation and
 * compared as text, by value and often by scale. Text comparison catches a wrong digit, and the
 * scale catches a wrong exponent that equality by value would hide. Many rows sit on edges where
 * an implementation may change its path or lose a digit: the int64 limits, 2^127, exact halves,
 * exponents of ±1000 and texts of kMaxTextLength characters. The tables share no state, and
 * SCOPED_TRACE names the failing row. Most operands are built by D, so a parsing fault can also
 * show up in the arithmetic tests.
 */
#include "base/decimal/decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace base::decimal {
namespace {

// Parses text that the test expects to be valid. A refusal is recorded as a non-fatal failure and
// zero is returned, so the caller goes on with a usable value instead of reading an empty Result.
Decimal D(std::string_view text) {
  Result<Decimal> d = Parse(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(Decimal());
}

TEST(DecimalParse, TextsAndTheirForms) {
  struct Case {
    std::string_view text;
    std::string shortest;
    int scale;
    std::string fixed2;
  };
  // The scale follows from digits and exponent together: "1.5e-3" is 15 × 10^-4, so 4, while
  // "12.3e1" is 123 × 10^0, so 0. At two places -0.0015 rounds to zero and must lose its sign,
  // whereas -0.005 is an exact half and becomes -0.01. 9223372036854775808 is 2^63, the first
  // positive value that does not fit in int64.
  const Case kCases[] = {
      {"0", "0", 0, "0.00"},
      {"-0", "0", 0, "0.00"},
      {"+7", "7", 0, "7.00"},
      {"1.50", "1.5", 2, "1.50"},
      {"1.50000", "1.5", 5, "1.50"},
      {"1e2", "100", 0, "100.00"},
      {"1E+2", "100", 0, "100.00"},
      {"1.5e-3", "0.0015", 4, "0.00"},
      {"-1.5e-3", "-0.0015", 4, "0.00"},
      {"-0.005", "-0.005", 3, "-0.01"},
      {"0.125", "0.125", 3, "0.13"},
      {".5", "0.5", 1, "0.50"},
      {"5.", "5", 0, "5.00"},
      {"000123.4500", "123.45", 4, "123.45"},
      {"0.000", "0", 3, "0.00"},
      {"12.3e1", "123", 0, "123.00"},
      {"9223372036854775808", "9223372036854775808", 0, "9223372036854775808.00"},
      {"-123456789012345678901234567890.123456789", "-123456789012345678901234567890.123456789", 9,
       "-123456789012345678901234567890.12"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<Decimal> d = Parse(c.text);
    // Fatal, because the lines below dereference d; it ends the whole test, so later rows are not
    // run.
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->String(), c.shortest);
    EXPECT_EQ(d->Scale(), c.scale);
    EXPECT_EQ(d->ToFixed(2), c.fixed2);
    // The shortest text reads back as the same value.
    EXPECT_EQ(D(d->String()), *d);
  }
}

TEST(DecimalParse, Refusals) {
  // Digits only and one over the limit, so length is the sole reason for refusal. It must outlive
  // kCases, which holds a view of it.
  const std::string too_long(kMaxTextLength + 1, '1');
  // Near misses of the grammar: a missing digit, a doubled sign, stray spaces, a non-ASCII digit.
  // The exponent in "1e00000000001001" is judged by its value of 1001, so leading zeros must not
  // hide that it is out of range.
  const std::string_view kCases[] = {
      "",       "-",       "+",     ".",  "abc",   "1.2.3", "1e",   "1e+",
      "e5",     "--1",     "+-1",   " 1", "1 ",    "1,5",   "0x10", "1e1.5",
      "1e1001", "1e-1001", "1e+-1", "١",  "1_000", "Inf",   "NaN",  "1e00000000001001",
      too_long,
  };
  for (const auto& text : kCases) {
    SCOPED_TRACE(text.size() > 40 ? std::string("long text") : std::string(text));
    Result<Decimal> d = Parse(text);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(Is(d.error(), kInvalidDecimal));
  }
}

TEST(DecimalParse, AcceptsTheBounds) {
  EXPECT_EQ(D("1e1000").Exponent(), 1000);
  EXPECT_EQ(D("1e-1000").Scale(), 1000);
  // Leading zeros in an exponent do not count towards its bound: this one is just 1000.
  EXPECT_EQ(D("1e00000000001000").Exponent(), 1000);
  const std::string longest(kMaxTextLength, '9');
  Decimal d = D(longest);
  EXPECT_EQ(d.String(), longest);
  // The sum has 4097 digits, since the length bound applies to parsing and not to arithmetic. It
  // is compared as text because D would refuse a text that long.
  EXPECT_EQ((d + D("1")).String(), "1" + std::string(kMaxTextLength, '0'));
}

// Shortens a long text to its first 20 bytes and its size, so that a failure message does not
// print thousands of digits. The result is used for messages only.
std::string Label(const std::string& text) {
  return text.size() > 60 ? text.substr(0, 20) + "…(" + std::to_string(text.size()) + ")" : text;
}

// An exponent makes a short text long in plain notation; Parse accepts only values whose plain
// text at their scale stays within kMaxTextLength.
TEST(DecimalParse, RefusesValuesTooLongToPrint) {
  const std::string nines(4000, '9');
  const std::string zeros(4000, '0');
  // For refused rows plain_length only documents why the row is refused; the loop does not check
  // it.
  struct Case {
    std::string text;
    std::size_t plain_length;  // of ToFixed(Scale())
    bool accepted;
  };
  // The inputs themselves are shorter than kMaxTextLength, so only the plain length decides. 4000
  // nines with e96 make 4000 + 96 = 4096 characters, and a minus sign takes one of them, leaving
  // room for e95. "0.", 4000 zeros and "1e-93" have scale 4001 + 93 = 4094, plus two characters
  // for "0.". With ".5" the coefficient has 4001 digits and e96 leaves exponent 95, again 4096.
  // Zero prints as "0" whatever its positive exponent.
  const Case kCases[] = {
      {nines + "e96", 4096, true},
      {nines + "e97", 4097, false},
      {nines + "e1000", 5000, false},
      {"-" + nines + "e95", 4096, true},
      {"-" + nines + "e96", 4097, false},
      {"0." + zeros + "1e-93", 4096, true},
      {"0." + zeros + "1e-94", 4097, false},
      {"1." + zeros + "e-1000", 5002, false},
      {"0." + zeros + "e-92", 4094, true},
      {"0." + zeros + "e-1000", 5002, false},
      {nines + ".5e96", 4096, true},
      {nines + ".5e97", 4097, false},
      {"0e1000", 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(Label(c.text));
    Result<Decimal> d = Parse(c.text);
    if (!c.accepted) {
      ASSERT_FALSE(d.has_value());
      EXPECT_TRUE(Is(d.error(), kInvalidDecimal));
      continue;
    }
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->ToFixed(d->Scale()).size(), c.plain_length);
  }
}

// The texts of the fuzz target's seed corpus, one per line.
std::vector<std::string> FuzzSeedTexts() {
  std::vector<std::string> texts;
  // The corpus is read from the source tree at run time. A missing directory makes
  // directory_iterator throw; a directory that yields no lines is caught by the expectation below.
  const std::filesystem::path dir =
      std::filesystem::path(VARNESTRA_SOURCE_DIR) / "fuzz" / "corpus" / "decimal_parse";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the bytes as stored, so a carriage return stays part of the text.
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) texts.push_back(line);
  }
  EXPECT_FALSE(texts.empty()) << dir;
  return texts;
}

TEST(DecimalParse, WhatParsesPrintsToTextThatParsesBack) {
  // The last two texts are too long in plain form (5000 and 5002 characters) and are meant to be
  // refused. The one ending in e-94 just fits: 4000 + 94 decimals and "0." make 4096.
  std::vector<std::string> texts = {
      "0",
      "-0.000",
      "1.50",
      "-1.5e-3",
      "12.3e1",
      "1e1000",
      "-1e-1000",
      "0e-1000",
      "9223372036854775808",
      "-123456789012345678901234567890.123456789",
      std::string(kMaxTextLength, '9'),
      "-" + std::string(kMaxTextLength - 1, '9'),
      std::string(3096, '1') + "e1000",
      "0." + std::string(3000, '0') + "7e-1000",
      "." + std::string(4000, '5') + "e-94",
      std::string(4000, '9') + "e1000",
      "1." + std::string(4000, '0') + "e-1000",
  };
  for (std::string& seed : FuzzSeedTexts()) texts.push_back(std::move(seed));
  int accepted = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(Label(text));
    Result<Decimal> d = Parse(text);
    // Refusal is no failure here: the property concerns accepted texts only, and the seeds need
    // not be valid numbers.
    if (!d) continue;
    ++accepted;
    Result<Decimal> shortest = Parse(d->String());
    ASSERT_TRUE(shortest.has_value()) << Label(d->String());
    EXPECT_EQ(*shortest, *d);
    // Printing must be stable after one round trip. Scale is not compared here, because String()
    // drops trailing zeros: 1.50 comes back as 1.5, with scale 1 instead of 2.
    EXPECT_EQ(shortest->String(), d->String());
    Result<Decimal> fixed = Parse(d->ToFixed(d->Scale()));
    ASSERT_TRUE(fixed.has_value()) << Label(d->ToFixed(d->Scale()));
    EXPECT_EQ(*fixed, *d);
    // ToFixed at the value's own scale does keep the trailing zeros. The exponent may still
    // change: 1e1000 reads back with exponent 0, yet both have scale 0.
    EXPECT_EQ(fixed->Scale(), d->Scale());
  }
  // Guards against an empty pass, in which Parse refuses nearly everything and the checks above
  // never run.
  EXPECT_GT(accepted, 10);
}

TEST(DecimalArithmetic, ExactResults) {
  struct Case {
    std::string_view a;
    char op;
    std::string_view b;
    std::string want;
    int want_scale;
  };
  // The scale comes from the operands and not from the shortest text: 1.5 - 1.50 is 0 with scale
  // 2, and -2.5 * 4 is -100 × 10^-1, so it prints as -10 with scale 1. 3037000500 squared is
  // 9223372037000250000, just above the int64 maximum, so two small operands need a large result.
  // The subtraction of two 20-digit numbers goes the other way, from large operands to 1.
  const Case kCases[] = {
      {"1.5", '+', "2.25", "3.75", 2},
      {"1.5", '-', "1.50", "0", 2},
      {"0.1", '+', "0.2", "0.3", 1},
      {"-2.5", '*', "4", "-10", 1},
      {"1.5", '*', "1.5", "2.25", 2},
      {"1e-30", '+', "1", "1.000000000000000000000000000001", 30},
      {"1e30", '+', "1e-30", "1000000000000000000000000000000.000000000000000000000000000001", 30},
      {"9223372036854775807", '+', "1", "9223372036854775808", 0},
      {"-9223372036854775808", '-', "1", "-9223372036854775809", 0},
      {"99999999999999999999", '-', "99999999999999999998", "1", 0},
      {"99999999999999999999", '*', "99999999999999999999",
       "9999999999999999999800000000000000000001", 0},
      {"3037000500", '*', "3037000500", "9223372037000250000", 0},
      {"-9223372036854775808", '*', "-1", "9223372036854775808", 0},
      {"123456789012345678901234567890", '*', "0", "0", 0},
      {"1e500", '*', "1e-500", "1", 0},
      // Either side of 2^127, where 128-bit arithmetic gives way to the big integer.
      {"170141183460469231731687303715884105727", '+', "1",
       "170141183460469231731687303715884105728", 0},
      {"-170141183460469231731687303715884105727", '-', "2",
       "-170141183460469231731687303715884105729", 0},
      {"85070591730234615865843651857942052864", '+', "85070591730234615865843651857942052864",
       "170141183460469231731687303715884105728", 0},
      {"13043817825332782212", '*', "13043817825332782212",
       "170141183460469231722567801800623612944", 0},
      {"13043817825332782213", '*', "-13043817825332782213",
       "-170141183460469231748655437451289177369", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.op + " " + std::string(c.b));
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    const Decimal got = c.op == '+' ? a + b : c.op == '-' ? a - b : a * b;
    EXPECT_EQ(got.String(), c.want);
    EXPECT_EQ(got.Scale(), c.want_scale);
    // Parsing the wanted text may give another exponent than the computed one, so this also checks
    // equality across scales.
    EXPECT_EQ(got, D(c.want));
  }
}

TEST(DecimalArithmetic, NegationOfTheSmallestInt64) {
  // -2^63 has no positive counterpart in int64, so its negation must leave the 64-bit range
  // instead of overflowing; negating again must give an equal value.
  const Decimal min = Decimal::FromInt64(std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(min.String(), "-9223372036854775808");
  EXPECT_EQ((-min).String(), "9223372036854775808");
  EXPECT_EQ(-(-min), min);
  EXPECT_FALSE((-min).ToInt64().has_value());
}

TEST(DecimalDivide, RoundsHalfAwayFromZero) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int places;
    std::string want;
  };
  // 1/8 is 0.125, an exact half at two places, so it becomes 0.13. 1000/1.05 rounds to
  // 952.3809523809523810, and String() drops the final zero. 5e-17 is exactly half of the last of
  // 16 places and rounds up to 1e-16, while 4.9999e-17 falls to zero. The rows with two negative
  // or mixed signs check that rounding works on the magnitude.
  const Case kCases[] = {
      {"1", "3", 16, "0.3333333333333333"},
      {"2", "3", 16, "0.6666666666666667"},
      {"-2", "3", 16, "-0.6666666666666667"},
      {"2", "-3", 16, "-0.6666666666666667"},
      {"-2", "-3", 16, "0.6666666666666667"},
      {"1000", "1.05", 16, "952.380952380952381"},
      {"1", "1.05", 16, "0.9523809523809524"},
      {"1", "8", 2, "0.13"},
      {"-1", "8", 2, "-0.13"},
      {"5", "2", 0, "3"},
      {"-5", "2", 0, "-3"},
      {"1e-20", "3", 16, "0"},
      {"5e-17", "1", 16, "0.0000000000000001"},
      {"-5e-17", "1", 16, "-0.0000000000000001"},
      {"4.9999e-17", "1", 16, "0"},
      {"1e30", "7", 16, "142857142857142857142857142857.1428571428571429"},
      {"50000000000000000000000000", "100000000000000000000000000", 0, "1"},
      {"-50000000000000000000000000", "100000000000000000000000000", 0, "-1"},
      {"49999999999999999999999999", "100000000000000000000000000", 0, "0"},
      {"9223372036854775807", "0.0000000000000001", 16, "92233720368547758070000000000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    Result<Decimal> got = Divide(D(c.a), D(c.b), c.places);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->String(), c.want);
    // The quotient keeps the requested places even where its text is shorter, as with 1e-20 / 3,
    // which prints as "0" but has scale 16.
    EXPECT_EQ(got->Scale(), c.places);
  }
}

TEST(DecimalDivide, ByZeroIsAnError) {
  // Zero must be recognised by its coefficient, whatever sign or exponent it was written with.
  for (std::string_view zero : {"0", "0.000", "-0", "0e5"}) {
    SCOPED_TRACE(zero);
    Result<Decimal> got = Divide(D("1"), D(zero));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kDivisionByZero));
  }
}

TEST(DecimalRound, HalfAwayFromZeroBothSigns) {
  struct Case {
    std::string_view value;
    int places;
    std::string want;
  };
  // Negative places count in powers of ten: 1250 at -2 is 12.5 hundreds, which rounds to 13 and
  // gives 1300. A carry may run through all the digits, as when the nines become 10. At 999 places
  // 4e-1000 is 0.4 of a unit and vanishes, while 5e-1000 is half a unit and becomes 1. 2^127 - 1
  // at -38 is about 1.7 units of 10^38, so it rounds to 2.
  const Case kCases[] = {
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"2.4999", 0, "2"},
      {"-2.4999", 0, "-2"},
      {"0.125", 2, "0.13"},
      {"-0.125", 2, "-0.13"},
      {"0.124", 2, "0.12"},
      {"1250", -2, "1300"},
      {"-1249", -2, "-1200"},
      {"0.5", 0, "1"},
      {"-0.5", 0, "-1"},
      {"0.4", 0, "0"},
      {"123456789012345678901234.5", 0, "123456789012345678901235"},
      {"-123456789012345678901234.5", 0, "-123456789012345678901235"},
      {"9.99999999999999999999999", 20, "10"},
      {"1e-1000", 0, "0"},
      {"4e-1000", 999, "0"},
      {"5e-1000", 999, "0." + std::string(998, '0') + "1"},
      {"123456789012345678901234567890e-1000", 0, "0"},
      {"-523456789012345678901234567890e-30", 0, "-1"},
      {"5e-1000", 1000, "0." + std::string(999, '0') + "5"},
      {"-1701411834604692317316873037158841057.25", 1, "-1701411834604692317316873037158841057.3"},
      {"170141183460469231731687303715884105727", -38, "200000000000000000000000000000000000000"},
      {"170141183460469231731687303715884105727e-39", 0, "0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.places));
    EXPECT_EQ(D(c.value).Round(c.places).String(), c.want);
  }
  // Rounding to more places than written keeps the written scale.
  EXPECT_EQ(D("1.5").Round(4).Scale(), 1);
  // Dropping a digit does lower the scale, to the places asked for.
  EXPECT_EQ(D("1.55").Round(1).Scale(), 1);
}

TEST(DecimalCompare, ByValue) {
  struct Case {
    std::string_view a;
    std::string_view b;
    int want;  // sign of a - b
  };
  // Operands with different exponents must be compared without losing digits: in the last row the
  // shorter number is padded to end in 5720 against 5727, so the first is greater by 7 × 10^-38.
  const Case kCases[] = {
      {"1.50", "1.5", 0},
      {"1e2", "100.000", 0},
      {"-0", "0.00", 0},
      {"0.1", "0.11", -1},
      {"-1", "-0.5", -1},
      {"-0.5", "-1", 1},
      {"1e1000", "1e-1000", 1},
      {"1e-1000", "0", 1},
      {"-1e-1000", "0", -1},
      {"9223372036854775808", "9223372036854775807", 1},
      {"-9223372036854775809", "-9223372036854775808", -1},
      {"99999999999999999999.1", "99999999999999999999.10", 0},
      {"170141183460469231731687303715884105727", "170141183460469231731687303715884105728", -1},
      {"1.70141183460469231731687303715884105727", "1.7014118346046923173168730371588410572", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const Decimal a = D(c.a);
    const Decimal b = D(c.b);
    const auto order = a <=> b;
    // Turns the ordering into -1, 0 or 1. The three checks hold <=>, == and subtraction to the
    // same answer.
    EXPECT_EQ((order > 0) - (order < 0), c.want);
    EXPECT_EQ(a == b, c.want == 0);
    EXPECT_EQ((a - b).Sign(), c.want);
  }
}

TEST(DecimalToInt64, WholeValueAndRange) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view value;
    bool ok;
    std::int64_t want;
  };
  // Rounding comes before the range check: the int64 maximum plus 0.4 rounds back into range,
  // while plus 0.5 rounds to 2^63 and is refused. The minimum behaves alike on its side. A zero
  // coefficient fits even with exponent 1000.
  const Case kCases[] = {
      {"9223372036854775807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"9223372036854775807.4", true, kMax},
      {"9223372036854775807.5", false, 0},
      {"-9223372036854775808.4", true, kMin},
      {"-9223372036854775808.5", false, 0},
      {"9223372036854775808", false, 0},
      {"9.223372036854775807e18", true, kMax},
      {"1e18", true, 1000000000000000000},
      {"1e19", false, 0},
      {"1e1000", false, 0},
      {"0e1000", true, 0},
      {"1e-1000", true, 0},
      {"2.5", true, 3},
      {"-2.5", true, -3},
      {"0.4999", true, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    Result<std::int64_t> got = D(c.value).ToInt64();
    // Fatal on a mismatch, so that below a value is read only from a success and an error only
    // from a failure.
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(Is(got.error(), kOutOfRange));
    }
  }
}

TEST(DecimalToFixed, Places) {
  struct Case {
    std::string_view value;
    int places;
    std::string want;
  };
  // The sign is decided after rounding, so -0.001 at two places prints as "0.00". Negative places
  // act as 0 here, unlike in Round: 12.345 at -1 gives "12" and not "10".
  const Case kCases[] = {
      {"1.5", 2, "1.50"},       {"-0.001", 2, "0.00"},       {"0.005", 2, "0.01"},
      {"-0.005", 2, "-0.01"},   {"1e2", 2, "100.00"},        {"123", 0, "123"},
      {"0", 4, "0.0000"},       {"12.345", -1, "12"},        {"-12.5", 0, "-13"},
      {"0.00001", 4, "0.0000"}, {"95.238095", 4, "95.2381"}, {"-7", 3, "-7.000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.value) + " at " + std::to_string(c.places));
    EXPECT_EQ(D(c.value).ToFixed(c.places), c.want);
  }
}

TEST(DecimalFromParts, IsCoefficientTimesPowerOfTen) {
  // 5 × 10^-2 is 0.05, and the negated exponent is its scale.
  const Decimal rate = Decimal::FromParts(5, -2);
  EXPECT_EQ(rate, D("0.05"));
  EXPECT_EQ(rate.Scale(), 2);
  EXPECT_EQ(Decimal::FromInt64(-42).String(), "-42");
  EXPECT_EQ(Decimal().String(), "0");
}

}  // namespace
}  // namespace base::decimal
