/*
 * Table-driven tests for the UTF-8 functions, the transforms, the code point classifiers, display
 * width and trimming. Most tests loop over a local list of cases and use SCOPED_TRACE to name the
 * failing row, since the expectations sit in a shared loop body. Non-ASCII text is often spelled
 * as hex escapes, which keeps the exact bytes visible and allows invalid sequences. The rows
 * favour boundaries: the edges of encoded lengths, of allowed second bytes and of category ranges.
 */
#include "base/unicode/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace base::unicode {
namespace {

TEST(Utf8Test, DecodeRune) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // The NUL row gives its length explicitly, because a string built from the bare literal would
  // stop at the NUL and be empty. Several invalid rows sit just past a limit: F4 8F BF BF is the
  // highest valid sequence, and F4 90 80 80 is the next one up.
  const Case kCases[] = {
      {"", kReplacementChar, 0, false},
      {"a", U'a', 1, true},
      {std::string("\0", 1), 0, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xE5\xA0\xB1", 0x5831, 3, true},  // 報
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xC0\x80", kReplacementChar, 1, false},          // overlong NUL
      {"\xC1\xBF", kReplacementChar, 1, false},          // overlong
      {"\xE0\x80\xAF", kReplacementChar, 1, false},      // overlong '/'
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1, false},  // overlong U+FFFF
      {"\xED\xA0\x80", kReplacementChar, 1, false},      // surrogate U+D800
      {"\xED\xBF\xBF", kReplacementChar, 1, false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", kReplacementChar, 1, false},  // U+110000
      {"\xF5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xF8\x88\x80\x80\x80", kReplacementChar, 1, false},
      {"\x80", kReplacementChar, 1, false},      // lone continuation
      {"\xE5\xA0", kReplacementChar, 1, false},  // truncated
      {"\xE5\x41\xB1", kReplacementChar, 1, false},
      {"\xFF", kReplacementChar, 1, false},
  };
  for (const auto& c : kCases) {
    // PrintToString escapes the bytes, so a row with invalid UTF-8 stays readable in the failure
    // message.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    Rune r = DecodeRune(c.bytes);
    EXPECT_EQ(r.code_point, c.code_point);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.valid, c.valid);
    // Valid rows hold exactly one code point, so the whole string is valid when that code point
    // covers it. Empty input is the exception: DecodeRune reports valid as false there, yet an
    // empty string is well-formed.
    EXPECT_EQ(ValidUtf8(c.bytes), c.bytes.empty() || (c.valid && c.length == c.bytes.size()));
  }
}

TEST(Utf8Test, ValidUtf8LooksAtEveryByte) {
  EXPECT_TRUE(ValidUtf8("報價單 Quote 1"));
  // Only the first code point counts towards length: three bytes for 報, with the x left out.
  EXPECT_EQ(DecodeRune("報x").length, 3u);
  // The bad bytes follow a valid prefix, so a check that stopped after the first code point would
  // wrongly pass.
  EXPECT_FALSE(ValidUtf8("報價單\xED\xA0\x80"));
  EXPECT_FALSE(ValidUtf8("ok\xE5\xA0"));
}

TEST(Utf8Test, RuneCount) {
  struct Case {
    std::string bytes;
    std::size_t count;
  };
  // The literal with FF is split because a hex escape takes in as many hex digits as follow, and b
  // is one. The truncated pair E5 A0 counts as 2: E5 fails for want of a third byte and is stepped
  // over alone, then A0 fails as a lone continuation byte.
  const Case kCases[] = {
      {"", 0},
      {"abc", 3},
      {"台北市", 3},
      {"a\xFF"
       "b",
       3},
      {"\xE5\xA0", 2},
      {"\xF0\x9F\x98\x80!", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(RuneCount(c.bytes), c.count);
  }
}

TEST(Utf8Test, AppendRuneRoundTrips) {
  // 0x7FF and 0x800 straddle the change from two to three bytes, 0xFFFF and 0x10000 the one from
  // three to four. Comparing the decoded length with the string size shows that no extra bytes
  // were written.
  for (char32_t cp : {U'\0', U'a', char32_t{0x7FF}, char32_t{0x800}, char32_t{0x5831},
                      char32_t{0xFFFF}, char32_t{0x10000}, kMaxRune}) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    std::string s;
    AppendRune(s, cp);
    Rune r = DecodeRune(s);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.code_point, cp);
    EXPECT_EQ(r.length, s.size());
  }
  // Both ends of the surrogate range and the first value past kMaxRune come out as U+FFFD.
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(s, cp);
    EXPECT_EQ(s, "\xEF\xBF\xBD");
  }
}

TEST(NormalizeTest, Forms) {
  struct Case {
    std::string input;
    std::string nfc;
    std::string nfkc;
  };
  // Canonical equivalents, such as the angstrom sign, change in both columns. Compatibility forms,
  // such as full-width digits, stay as they are under NFC and change only under NFKC.
  const Case kCases[] = {
      {"", "", ""},
      {"e\xCC\x81", "\xC3\xA9", "\xC3\xA9"},             // e + combining acute -> é
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},              // already composed
      {"A\xCC\x8A", "\xC3\x85", "\xC3\x85"},             // A + ring -> Å
      {"\xE2\x84\xAB", "\xC3\x85", "\xC3\x85"},          // ANGSTROM SIGN -> Å
      {"\xEF\xA4\x80", "\xE8\xB1\x88", "\xE8\xB1\x88"},  // CJK compatibility 豈 U+F900 -> U+8C48
      {"\xE5\xB7\xA5\xE7\xA8\x8B", "\xE5\xB7\xA5\xE7\xA8\x8B", "\xE5\xB7\xA5\xE7\xA8\x8B"},  // 工程
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93",
       "123"},                                                         // full-width digits
      {"\xEF\xBC\xA1\xEF\xBD\x82", "\xEF\xBC\xA1\xEF\xBD\x82", "Ab"},  // full-width letters
      {"\xE3\x80\x80", "\xE3\x80\x80", " "},                           // ideographic space
      {"\xE3\x88\xB1", "\xE3\x88\xB1", "(\xE6\xA0\xAA)"},              // ㈱ -> (株)
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "fi"},                          // ligature
      {"\xE2\x91\xA0", "\xE2\x91\xA0", "1"},                           // circled one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    // The fallback text matches none of the expected values, so a failed transform shows up as an
    // ordinary mismatch.
    EXPECT_EQ(Nfc(c.input).value_or("<error>"), c.nfc);
    EXPECT_EQ(Nfkc(c.input).value_or("<error>"), c.nfkc);
  }
}

TEST(NormalizeTest, CaseFold) {
  struct Case {
    std::string input;
    std::string folded;
  };
  // Folding can change the number of code points, as ß becoming ss shows. It also ignores
  // position: the last sigma of ΣΑΣ becomes σ, not the word-final ς.
  const Case kCases[] = {
      {"ABC xyz", "abc xyz"},
      {"Stra\xC3\x9F"
       "e",
       "strasse"},                                               // ß folds to ss
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ
      {"\xE5\xA0\xB1\xE5\x83\xB9", "\xE5\xA0\xB1\xE5\x83\xB9"},  // 報價 unchanged
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // full-width A -> full-width a
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(CaseFold(c.input).value_or("<error>"), c.folded);
  }
}

TEST(NormalizeTest, ToLowerIsSimpleLowerCase) {
  struct Case {
    std::string input;
    std::string lowered;
  };
  // Unlike CaseFold, ToLower maps one code point to one, so ß survives. C3 89 is split from COLE
  // because C would be read as another hex digit. In the FF row the letters on both sides are
  // still lowered, which shows that decoding resumes after a bad byte.
  const Case kCases[] = {
      {"Ann.Lee@Example.COM", "ann.lee@example.com"},
      {"Stra\xC3\x9F"
       "E",
       "stra\xC3\x9F"
       "e"},  // ß stays: no simple lower form
      {"\xC3\x89"
       "COLE",
       "\xC3\xA9"
       "cole"},                                  // ÉCOLE -> école
      {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ -> σα
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},  // invalid byte kept
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ToLower(c.input), c.lowered);
  }
}

TEST(NormalizeTest, InvalidInputIsRefused) {
  // The cases cover a byte that cannot start a sequence, an overlong form after valid text, a
  // surrogate and a truncated sequence.
  for (std::string bad : {"\xFF", "ok\xC0\x80", "\xED\xA0\x80", "\xE5\xA0"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    // The three transforms share one signature, so their addresses fit in a single list.
    for (auto* fn : {&Nfc, &Nfkc, &CaseFold}) {
      auto got = fn(bad);
      // ASSERT rather than EXPECT: it leaves the test before error() is called on a result that
      // holds a value.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), kInvalidUtf8));
    }
  }
}

TEST(SpaceTest, WhiteSpaceAndEcmaScript) {
  struct Case {
    char32_t code_point;
    bool white_space;
    bool ecma;
  };
  // U+0085 and U+FEFF are the two rows where the columns differ. U+200A and U+200B mark the upper
  // edge of the range that IsSpace tests by comparison.
  const Case kCases[] = {
      {U' ', true, true},   {U'\t', true, true},   {U'\n', true, true},    {0x0B, true, true},
      {0x0C, true, true},   {U'\r', true, true},   {0x85, true, false},    {0xA0, true, true},
      {0x1680, true, true}, {0x2000, true, true},  {0x200A, true, true},   {0x200B, false, false},
      {0x2028, true, true}, {0x2029, true, true},  {0x202F, true, true},   {0x205F, true, true},
      {0x3000, true, true}, {0xFEFF, false, true}, {0x180E, false, false}, {U'a', false, false},
      {0x1F, false, false}, {0, false, false},     {0x5831, false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    EXPECT_EQ(IsSpace(c.code_point), c.white_space);
    EXPECT_EQ(IsEcmaSpace(c.code_point), c.ecma);
  }
}

TEST(IsPunctTest, OnlyPunctuationCategories) {
  struct Case {
    char32_t code_point;
    bool punct;
  };
  // The dollar, plus, caret and full-width yen signs are symbols in Unicode, not punctuation.
  // 0x110000 exercises the guard above kMaxRune.
  const Case kCases[] = {
      {U',', true},    {U'_', true},   {U'-', true},    {U'(', true},      {0x3001, true},
      {0xFF1A, true},  {0x201C, true}, {U'$', false},   {U'+', false},     {U'^', false},
      {0xFFE5, false}, {U'a', false},  {0x6C34, false}, {0x110000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    EXPECT_EQ(IsPunct(c.code_point), c.punct);
  }
}

TEST(CategoryTest, LettersAndDecimalDigits) {
  struct Case {
    char32_t c;
    bool letter, digit;
  };
  // ー is a modifier letter and so counts as a letter. The Arabic-Indic ٣ is a decimal digit, while
  // the Roman numeral Ⅻ is a letter number (Nl) and belongs to neither group.
  const Case kCases[] = {
      {U'a', true, false},  {U'Z', true, false},   {U'管', true, false},     {U'ー', true, false},
      {U'5', false, true},  {U'٣', false, true},   {U'Ⅻ', false, false},     {U'_', false, false},
      {U' ', false, false}, {U'（', false, false}, {0x110000, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
    EXPECT_EQ(IsLetter(c.c), c.letter);
    EXPECT_EQ(IsDecimalDigit(c.c), c.digit);
  }
}

TEST(DisplayWidthTest, WideCharactersTakeTwoColumns) {
  struct Case {
    char32_t code_point;
    int want;
  };
  // The two zeros in the last row have different origins: the newline's width comes from utf8proc,
  // while 0x110000 is answered by the guard in DisplayWidth.
  const Case kCases[] = {
      {U'A', 1},    {U'0', 1},     {0xE9, 1},  // é
      {0x5831, 2},                             // 報
      {0xFF0C, 2},                             // full-width comma
      {0x3001, 2},                             // ideographic comma
      {0x3000, 2},                             // ideographic space
      {0x33A1, 2},                             // ㎡
      {0x20BB7, 2},                            // 𠮷, outside the BMP
      {0x0301, 0},                             // combining acute accent
      {U'\n', 0},   {0x110000, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    EXPECT_EQ(DisplayWidth(c.code_point), c.want);
  }
}

TEST(SpaceTest, TrimSpace) {
  struct Case {
    std::string input;
    std::string want;
  };
  // In the FF row only the outer spaces go; the one before the second FF stays, since trimming
  // from the end stops at that byte. For "\x80 " the leading pass stops at once on the bad byte,
  // and the trailing pass still removes the space.
  const Case kCases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"  hi there \n", "hi there"},
      {"\xE3\x80\x80\xE5\xA0\xB1\xE5\x83\xB9\xE3\x80\x80", "\xE5\xA0\xB1\xE5\x83\xB9"},
      {"\xC2\xA0x\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is not white space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},  // nor is the BOM
      {" \xFF"
       "a \xFF ",
       "\xFF"
       "a \xFF"},
      {"a\xE3\x80", "a\xE3\x80"},  // truncated sequence at the end stays
      {"\x80 ", "\x80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    EXPECT_EQ(TrimSpace(c.input), c.want);
  }
}

}  // namespace
}  // namespace base::unicode
