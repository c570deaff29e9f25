#include "base/pg/copy_text.h"

#include <gtest/gtest.h>

#include "base/pg/error.h"
#include "base/pg/session.h"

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
      // libpq reads the password up to the first '@' before any '/': '?', '#' and ':' are its own.
      {"postgresql://app:pa?ss@h/db", "postgresql://app:xxxxx@h/db"},
      {"postgresql://app:pa?ss@h/db?sslmode=disable",
       "postgresql://app:xxxxx@h/db?sslmode=disable"},
      {"postgres://app:pa#ss@h/db", "postgres://app:xxxxx@h/db"},
      {"postgresql://app:a:b?c@[::1]:5432/db", "postgresql://app:xxxxx@[::1]:5432/db"},
      {"postgresql://app:p%2Fa%3Fb%23c%25@h/db", "postgresql://app:xxxxx@h/db"},
      {"postgresql://app:pa?ss@h?password=q%3F&sslmode=require",
       "postgresql://app:xxxxx@h?password=xxxxx&sslmode=require"},
      {"postgresql://h/db?sslmode=disable&%70assword=zz",
       "postgresql://h/db?sslmode=disable&%70assword=xxxxx"},
      // Not something libpq reads as a password, but it would show in a host name.
      {"postgresql://app:p@ss@h/db", "postgresql://app:xxxxx@h/db"},
      {"postgresql://h/db?application_name=a@b&password_x=1",
       "postgresql://h/db?application_name=a@b&password_x=1"},
      {"postgresql://h:5432?application_name=a@b", "postgresql://h:xxxxx@b"},
      {"host=h password=a\\ b dbname=d", "host=h password=xxxxx dbname=d"},
      {"host=h\tpassword=tab\ndbname=d", "host=h\tpassword=xxxxx\ndbname=d"},
      {"host=h application_name='password=x' password=real",
       "host=h application_name='password=x' password=xxxxx"},
      {"host=h application_name=password passwordx=1",
       "host=h application_name=password passwordx=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(RedactURL(c.url), c.redacted);
  }
}

// Messages are scrubbed of every form in which libpq or the caller may repeat the password.
TEST(SecretsOf, NamesThePasswordAsWrittenAndAsLibpqReadsIt) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
  };
  const Case kCases[] = {
      {"postgresql://u:p%3Fq@h/db", {"p?q", "p%3Fq"}},
      {"postgresql://u:pa?ss@h/db?password=x%23", {"pa?ss", "x#", "x%23"}},
      {"postgresql://u:Pw%zz@h", {"Pw%zz"}},
      {"host=h password='a b\\'c'", {"a b'c", "a b\\'c", "'a b\\'c'"}},
      {"host=h password=a\\ b", {"a b", "a\\ b"}},
      {"postgresql://u@h/db?password=", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(internal::SecretsOf(c.url), c.secrets);
  }
}

}  // namespace
}  // namespace base::pg
