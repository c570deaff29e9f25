#include "base/jsonschema/ecma_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace base::jsonschema {
namespace {

TEST(EcmaPattern, MatchesWithEcmaScriptMeaning) {
  constexpr const char* kTrimmed =
      "^[^\\s\\x00-\\x1F\\x7F](?:[^\\x00-\\x1F\\x7F]*[^\\s\\x00-\\x1F\\x7F])?$";
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } const kCases[] = {
      // "$" is the end of input only: no match before a final newline.
      {"^[0-9]+(\\.[0-9]+)?$", "1.5", true},
      {"^[0-9]+(\\.[0-9]+)?$", "1.5\n", false},
      {"^a$", "a\nb", false},
      {"^b", "a\nb", false},
      {"a$", "a\r", false},
      // \s is ECMAScript's set: U+FEFF and U+3000 are in it, U+0085 is not.
      {"^\\s$", "\xEF\xBB\xBF", true},
      {"^\\s$", "\xE3\x80\x80", true},
      {"^\\s$", "\xC2\xA0", true},
      {"^\\s$", "\xE2\x80\xA8", true},
      {"^\\s$", "\xC2\x85", false},
      {"^\\S$", "\xC2\x85", true},
      {"^\\S$", "\xE3\x80\x80", false},
      {"^[\\S]$", "\xEF\xBB\xBF", false},
      {"^[^\\s]$", "x", true},
      {"^[\\s\\d]+$",
       "1\xE3\x80\x80"
       "2",
       true},
      // \d and \w are ASCII only.
      {"^\\d$", "7", true},
      {"^\\d$", "\xEF\xBC\x97", false},  // full-width 7
      {"^\\d$", "\xE0\xA7\xA8", false},  // Bengali 2
      {"^\\D$", "\xEF\xBC\x97", true},
      {"^\\w+$", "abc_09", true},
      {"^\\w$", "\xC3\xA9", false},
      {"^[\\W]$", "\xC3\xA9", true},
      // "." is any code point but the line terminators.
      {"^.$", "\xF0\x9F\x90\xB2", true},
      {"^.$", "\n", false},
      {"^.$", "\r", false},
      {"^.$", "\xE2\x80\xA8", false},
      {"^.$", "\xE2\x80\xA9", false},
      // Escapes for code points, a surrogate pair being one code point.
      {"^\\u00e9$", "\xC3\xA9", true},
      {"^\\ud83d\\udc32$", "\xF0\x9F\x90\xB2", true},
      {"^[\\ud83d\\udc32]$", "\xF0\x9F\x90\xB2", true},
      {"^\\u{1F432}$", "\xF0\x9F\x90\xB2", true},
      {"^\\x41$", "A", true},
      {"^a\\/b$", "a/b", true},
      {"^[\\u4e00-\\u9fff]+$", "\xE5\xA0\xB1\xE5\x83\xB9", true},
      // Unanchored search, as JSON Schema asks.
      {"b", "abc", true},
      {"^b", "abc", false},
      // Braces that do not form a quantifier are literal.
      {"^a{2}$", "aa", true},
      {"^a{$", "a{", true},
      {"^x{1,}$", "xxx", true},
      {"^{}$", "{}", true},
      {"^[]$", "", false},
      {"^[^]$", "\n", true},
      {"^[\\b]$", "\b", true},
      {"\\bword\\b", "a word here", true},
      {"^\\p{L}+$",
       "\xE5\xA0\xB1"
       "abc",
       true},
      {"^\\cJ$", "\n", true},
      {"^(?<year>\\d{4})-\\d\\d$", "2026-12", true},
      // Trimmed text without control characters: a set escape merged with overlapping ranges.
      {kTrimmed, "A b", true},
      {kTrimmed, "\xE5\xA0\xB1", true},
      {kTrimmed, "A\xE3\x80\x80", false},
      {kTrimmed,
       "\xEF\xBB\xBF"
       "A",
       false},
      {kTrimmed, "A\tb", false},
      {kTrimmed, "A\x7F", false},
      {kTrimmed, " A", false},
      {"^[a-z-]+$", "a-b", true},
      {"^[+\\-.*]$", "-", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " on \"" + c.text + "\"");
    auto p = EcmaPattern::Compile(c.pattern);
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(p->Search(c.text), c.match) << *TranslateEcmaPattern(c.pattern);
  }
}

TEST(EcmaPattern, RefusesWhatRe2CannotDo) {
  const char* const kCases[] = {
      "a(?=b)",  "a(?!b)",  "(?<=a)b",
      "(?<!a)b", "(a)\\1",  "(?<n>a)\\k<n>",
      "(?i)a",   "\\ud800", "[z-a]",
      "[\\d-z]", "(a",      "a)",
      "\\q",     "a\\",     "\\p{NotAProperty}",
      "*a",
  };
  for (const char* pattern : kCases) {
    SCOPED_TRACE(pattern);
    auto p = EcmaPattern::Compile(pattern);
    ASSERT_FALSE(p);
    EXPECT_TRUE(Is(p.error(), kUnsupportedPattern)) << p.error().Message();
  }
}

}  // namespace
}  // namespace base::jsonschema
