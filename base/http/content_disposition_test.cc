/*
 * Feeds a table of names to the header builder and compares complete strings, so escaping, quoting
 * and the choice of form are checked together.
 */
#include "base/http/content_disposition.h"

#include <gtest/gtest.h>

#include <string>

namespace base::http {
namespace {

TEST(AttachmentDisposition, WritesTokenQuotedOrExtendedName) {
  struct Case {
    std::string name, want;
  };
  // The empty name still gets quotes, and CR, LF and DEL, though ASCII, force the extended form. A
  // semicolon merely needs quotes, but turns into %3B once an accented letter has forced that
  // form.
  const Case kCases[] = {
      {"plan.pdf", "attachment; filename=plan.pdf"},
      {"my plan.pdf", "attachment; filename=\"my plan.pdf\""},
      {"a\tb", "attachment; filename=\"a\tb\""},
      {"q\"x\\y.txt", "attachment; filename=\"q\\\"x\\\\y.txt\""},
      {"a;b=c", "attachment; filename=\"a;b=c\""},
      {"", "attachment; filename=\"\""},
      // 報價單.pdf
      {"\xE5\xA0\xB1\xE5\x83\xB9\xE5\x96\xAE.pdf",
       "attachment; filename*=utf-8''%E5%A0%B1%E5%83%B9%E5%96%AE.pdf"},
      {"\xC3\xA9 1*'%;.txt", "attachment; filename*=utf-8''%C3%A9%201%2A%27%25%3B.txt"},
      {"a\r\nb", "attachment; filename*=utf-8''a%0D%0Ab"},
      {"del\x7f", "attachment; filename*=utf-8''del%7F"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AttachmentDisposition(c.name), c.want);
  }
}

}  // namespace
}  // namespace base::http
