/*
 * Runs tables of inputs and expected results through the string helpers, with a test each for
 * trimming, case folding, HTML escaping and splitting. Every loop puts its input in a
 * SCOPED_TRACE, so a failure shows which row it came from. The checks are EXPECTs, so one bad row
 * does not hide those after it.
 */
#include "base/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::strings {
namespace {

TEST(StringsTest, TrimCutsOnlyBytesOfTheCutSet) {
  struct Case {
    std::string_view in;
    std::string_view cutset;
    // left is what cutting on the left gives, so it keeps the trailing bytes: "axx" for "xxaxx".
    std::string_view both, left, right;
  };
  // The row with NUL bytes gives explicit lengths, because a string_view made from a plain literal
  // would stop at the first NUL.
  const Case kCases[] = {
      {"", kAsciiSpace, "", "", ""},
      {" \t\r\n\v\f", kAsciiSpace, "", "", ""},
      {"  a b  ", kAsciiSpace, "a b", "a b  ", "  a b"},
      {"\ta\r\n", " \t", "a\r\n", "a\r\n", "\ta\r\n"},
      {"xxaxx", "x", "a", "axx", "xxa"},
      {"abc", "", "abc", "abc", "abc"},
      {"\xC2\xA0x\xC2\xA0", kAsciiSpace, "\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0",
       "\xC2\xA0x\xC2\xA0"},  // U+00A0 is not ASCII space
      {std::string_view("\0a\0", 3), std::string_view("\0", 1), "a", std::string_view("a\0", 2),
       std::string_view("\0a", 2)},
  };
  for (const auto& c : kCases) {
    // PrintToString writes control bytes as escapes, which keeps the rows of tabs and NULs
    // readable in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Trim(c.in, c.cutset), c.both);
    EXPECT_EQ(TrimLeft(c.in, c.cutset), c.left);
    EXPECT_EQ(TrimRight(c.in, c.cutset), c.right);
  }
}

TEST(StringsTest, AsciiCaseFoldLeavesOtherBytesAlone) {
  // @ and [ sit just outside A to Z, so a range one too wide would turn them into ` and {.
  EXPECT_EQ(ToLowerAscii("Content-TYPE: Ä @[`{"), "content-type: Ä @[`{");
  EXPECT_EQ(ToUpperAscii('q'), 'Q');
  EXPECT_EQ(ToUpperAscii('@'), '@');
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case kCases[] = {
      {"", "", true},           {"Content-Length", "content-length", true},
      {"HTTPS", "https", true}, {"abc", "abcd", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are not letters
      {"[", "{", false},        {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.equal);
    // Swapped arguments must give the same answer; for "abc" and "abcd" this also puts the longer
    // text first.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.equal);
  }
}

TEST(StringsTest, HtmlEscapeAsGoDoes) {
  struct Case {
    std::string_view in, out;
  };
  const Case kCases[] = {
      {"", ""},
      {"plain 報價", "plain 報價"},
      {"A & B <c> 'd' \"e\"", "A &amp; B &lt;c&gt; &#39;d&#39; &#34;e&#34;"},
      {"&amp;", "&amp;amp;"},  // already escaped text is escaped again
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(HtmlEscape(c.in), c.out);
    // Starts with text in place, so a version that overwrote out instead of appending would fail.
    std::string out = "x";
    AppendHtmlEscaped(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.out));
  }
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> pieces;
  };
  // Four separators in "/a//b/" give five pieces; the empty ones come from the leading, the
  // doubled and the trailing separator.
  const Case kCases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"/", {"", ""}},
      {"a/b", {"a", "b"}},
      {"/a//b/", {"", "a", "", "b", ""}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(Split(c.in, '/'), c.pieces);
  }
}

}  // namespace
}  // namespace base::strings
