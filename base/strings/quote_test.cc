#include "base/strings/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base::strings {
namespace {

// Expected texts are what Go's strconv.Quote gives for the same bytes.
TEST(QuoteTest, MatchesGoQuoting) {
  struct Case {
    std::string in;
    std::string quoted;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"12mm", R"("12mm")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"'", R"("'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      // Invalid UTF-8: every byte of a bad sequence on its own.
      {"\xff", R"("\xff")"},
      {"a\xe5\xa0z", R"("a\xe5\xa0z")"},      // truncated
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate U+D800
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong '/'
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},   // a real U+FFFD is printable
      // Non-printable code points.
      {"\xc2\x80", R"("\u0080")"},              // C1 control
      {"\xc2\x85", R"("\u0085")"},              // next line
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xc2\xad", R"("\u00ad")"},              // soft hyphen (format)
      {"\xcd\xb8", R"("\u0378")"},              // unassigned
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xe3\x80\x80", R"("\u3000")"},          // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xee\x80\x80", R"("\ue000")"},          // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // supplementary private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter
      // Printable text stays as it is, whatever its script.
      {"報價單 – 第 1 頁：", "\"報價單 – 第 1 頁：\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {" quote.number\t", R"(" quote.number\t")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Quote(c.in), c.quoted);
  }
}

TEST(QuoteTest, AppendKeepsWhatIsThere) {
  std::string out = "want ";
  AppendQuote(out, "a\nb");
  EXPECT_EQ(out, R"(want "a\nb")");
}

}  // namespace
}  // namespace base::strings
