#include "base/pg/copy_text.h"

#include <gtest/gtest.h>

#include "base/pg/error.h"

namespace base::pg {
namespace {

TEST(CopyText, EncodesAndDecodesTrickyValues) {
  struct Case {
    CopyRow row;
    std::string line;
  };
  const Case kCases[] = {
      {{"plain", "台北市"}, "plain\t台北市\n"},
      {{"a\tb", "x\ny", "c:\\dir"}, "a\\tb\tx\\ny\tc:\\\\dir\n"},
      {{std::nullopt, "", "\\N"}, "\\N\t\t\\\\N\n"},
      {{"cr\r\nlf"}, "cr\\r\\nlf\n"},
      {{std::nullopt}, "\\N\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(EncodeCopyRow(c.row), c.line);
    Result<CopyRow> back = DecodeCopyRow(c.line);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(*back, c.row);
  }
}

TEST(CopyText, DecodesEscapesTheServerMaySend) {
  Result<CopyRow> row = DecodeCopyRow("\\101\\x42\\b\\f\\v\\q");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(*row, (CopyRow{std::string("AB\b\f\vq")}));
  EXPECT_FALSE(DecodeCopyRow("ends\\").has_value());
  EXPECT_FALSE(DecodeCopyRow("x\\N").has_value());
}

TEST(RedactURL, HidesEveryPasswordForm) {
  struct Case {
    std::string url;
    std::string redacted;
  };
  const Case kCases[] = {
      {"postgresql://app:s3cret@db.local:5432/varnestra?sslmode=require",
       "postgresql://app:xxxxx@db.local:5432/varnestra?sslmode=require"},
      {"postgres://app:p%40ss@h/db", "postgres://app:xxxxx@h/db"},
      {"postgresql://app@h/db?sslmode=disable&password=hunter2",
       "postgresql://app@h/db?sslmode=disable&password=xxxxx"},
      {"postgresql://app@h/db", "postgresql://app@h/db"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"host=h user=app password=hunter2 dbname=db", "host=h user=app password=xxxxx dbname=db"},
      {"host=h password = 'a b\\'c' dbname=db", "host=h password = xxxxx dbname=db"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.redacted);
  }
}

}  // namespace
}  // namespace base::pg
