/*
 * Checks how result text becomes typed values, and how timestamps and identifiers become text for
 * the server. Rows are built by hand, so no database is needed. The scalar and timestamp tests
 * call ScanText directly, the Row tests go through Get and TakeText, and the last one drives
 * RowScanner across a whole row.
 */
#include "base/pg/row.h"

#include <gtest/gtest.h>

#include "base/pg/identifier.h"
#include "base/pg/param.h"
#include "base/pg/row_scanner.h"

namespace base::pg {
namespace {

TEST(TimestamptzText, ScansServerForms) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;  // nullopt: must be refused
  };
  // An offset is subtracted to reach UTC: 03:48:19 at +08 is 19:48:19 the day before, the same
  // instant as the case above it. Offsets may carry seconds: +00:09:21 puts 1900 a further 561
  // seconds back. 1 BC directly precedes year 1, so its last day is 86400 seconds before
  // 0001-01-01. The year 294276 is refused because its microseconds since 1970 do not fit in an
  // int64.
  const Case kCases[] = {
      {"1970-01-01 00:00:00+00", 0},
      {"2026-12-15 19:48:19.123456+00", 1797364099123456},
      {"2026-12-16 03:48:19.123456+08", 1797364099123456},
      {"2026-12-15 14:18:19.5-05:30", 1797364099500000},
      {"1969-12-31 23:59:59.999999+00", -1},
      {"0001-01-01 00:00:00+00", -62135596800000000},
      {"0001-12-31 00:00:00+00 BC", -62135683200000000},
      {"12026-01-01 00:00:00+00", 317336745600000000},
      {"1900-01-01 00:00:00+00:09:21", -2208989361000000},
      {"2026-12-15 19:48:19", std::nullopt},
      {"2026-12-15T19:48:19+00", std::nullopt},
      {"2026-02-30 00:00:00+00", std::nullopt},
      {"2026-12-15 19:48:19.1234567+00", std::nullopt},
      {"infinity", std::nullopt},
      {"294276-12-31 23:59:59+00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    UnixMicros out;
    Error err = ScanText(c.text, &out);
    if (c.micros) {
      // An Error tests true when it holds a failure, so success is the false case.
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(out.value, *c.micros);
    } else {
      EXPECT_TRUE(err);
    }
  }
}

TEST(TimestamptzText, FormatsWhatItScans) {
  struct Case {
    std::int64_t micros;
    std::string text;
  };
  // One microsecond before the epoch must borrow from the day: -1 is 23:59:59.999999 on the
  // previous date, not a negative fraction.
  const Case kCases[] = {
      {0, "1970-01-01 00:00:00.000000+00"},
      {-1, "1969-12-31 23:59:59.999999+00"},
      {1797364099123456, "2026-12-15 19:48:19.123456+00"},
      {-62135683200000000, "0001-12-31 00:00:00.000000+00 BC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatTimestamptz(c.micros), c.text);
    UnixMicros back;
    ASSERT_FALSE(ScanText(c.text, &back));
    EXPECT_EQ(back.value, c.micros);
  }
}

TEST(TimestamptzText, FormatsUnrepresentableTimesAsTextTheServerRefuses) {
  for (std::int64_t micros :
       {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    SCOPED_TRACE(micros);
    EXPECT_EQ(FormatTimestamptz(micros), "out-of-range timestamptz");
  }
}

TEST(ScalarText, RefusesMalformedValues) {
  std::int32_t i32;
  std::int64_t i64;
  bool b;
  double d;
  Bytes bytes;
  // 2147483648 is one past the int32 maximum. Trailing characters are refused rather than ignored,
  // as in 12x. Bytea text needs its \x prefix and whole pairs of hex digits, so \x0 fails for its
  // odd digit.
  EXPECT_TRUE(ScanText("2147483648", &i32));
  EXPECT_TRUE(ScanText("12x", &i64));
  EXPECT_TRUE(ScanText("", &i64));
  EXPECT_TRUE(ScanText("true", &b));
  EXPECT_TRUE(ScanText("1.5e", &d));
  EXPECT_TRUE(ScanText("00ff", &bytes));
  EXPECT_TRUE(ScanText("\\x0", &bytes));
  EXPECT_TRUE(ScanText("\\xzz", &bytes));
  ASSERT_FALSE(ScanText("\\x00ff10", &bytes));
  EXPECT_EQ(bytes, (Bytes{0x00, 0xff, 0x10}));
  ASSERT_FALSE(ScanText("-Infinity", &d));
  EXPECT_EQ(d, -std::numeric_limits<double>::infinity());
}

TEST(Row, ReportsColumnProblemsByName) {
  auto columns = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"id", "note", "count"});
  Row row(columns, {std::string("7"), std::nullopt, std::string("many")});

  EXPECT_EQ(row.Get<std::int64_t>("id").value(), 7);
  EXPECT_EQ(row.Get<std::optional<std::string>>("note").value(), std::nullopt);
  EXPECT_TRUE(row.IsNull("note"));
  EXPECT_FALSE(row.IsNull(0));

  struct Case {
    Result<std::int64_t> got;
    std::string message;
  };
  // An unknown name fails in IndexOf, before there is a position to describe, so its message has
  // no column prefix. Index 3 is the first one past the three values.
  const Case kCases[] = {
      {row.Get<std::int64_t>("note"), "column \"note\": unexpected null"},
      {row.Get<std::int64_t>("count"), "column \"count\": not an int8 value"},
      {row.Get<std::int64_t>("missing"), "no column \"missing\" in result"},
      {row.Get<std::int64_t>(3), "column index 3 out of range (3 columns)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    // The message can be read only from a failed result, so this check has to stop the test first.
    ASSERT_FALSE(c.got.has_value());
    EXPECT_EQ(c.got.error().Message(), c.message);
  }
}

TEST(Row, TakeTextMovesTheTextOutAndLeavesAnEmptyOne) {
  auto columns = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"document", "note"});
  const std::string document(64, 'd');
  Row row(columns, {document, std::nullopt});

  std::optional<std::string> taken = row.TakeText(0);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, document);
  // The column stays a non-null text, now empty, so a second taker gets nothing more.
  EXPECT_FALSE(row.IsNull(0));
  EXPECT_EQ(row.Get<std::string>(0).value(), "");
  // An engaged but empty optional differs from nullopt, so this also shows that the column did not
  // turn into NULL.
  EXPECT_EQ(row.TakeText(0), std::string());
  // NULL and a column the row does not have give nothing, and NULL stays NULL.
  EXPECT_EQ(row.TakeText(1), std::nullopt);
  EXPECT_TRUE(row.IsNull(1));
  EXPECT_EQ(row.TakeText(2), std::nullopt);
}

TEST(Identifier, AcceptsOnlyPlainLowerCaseNames) {
  struct Case {
    std::string name;
    bool allow_schema;
    std::optional<std::string> quoted;
  };
  // With a schema allowed, each part is quoted on its own, so the dot stays a separator; a second
  // dot is refused. The length limit lies between 63 and 64 characters, matching PostgreSQL's
  // default limit of 63 bytes for a name.
  const Case kCases[] = {
      {"customers", false, "\"customers\""},
      {"_tmp_1", false, "\"_tmp_1\""},
      {"public.items", true, "\"public\".\"items\""},
      {"public.items", false, std::nullopt},
      {"Items", false, std::nullopt},
      {"1st", false, std::nullopt},
      {"a b", false, std::nullopt},
      {"x\"; DROP TABLE y; --", false, std::nullopt},
      {"a.b.c", true, std::nullopt},
      {"", false, std::nullopt},
      {std::string(63, 'a'), false, "\"" + std::string(63, 'a') + "\""},
      {std::string(64, 'a'), false, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = QuoteIdentifier(c.name, c.allow_schema);
    if (c.quoted) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.quoted);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), kBadIdentifier));
    }
  }
}

// A scanner reads columns in turn; the first bad one is what Finish reports, and the columns
// after it still read.
TEST(RowScanner, ReadsInTurnAndKeepsTheFirstFailure) {
  auto columns = std::make_shared<const std::vector<std::string>>(
      std::vector<std::string>{"id", "maybe", "at", "never", "bad", "n"});
  const Row row(columns, {"2ed6657d-e927-568b-95e1-2665a8aea6a2", std::nullopt,
                          "2027-01-15 10:20:30.000001+00", std::nullopt, "not-a-uuid", "7"});
  // The calls below must follow the column order, since the scanner goes by position and never
  // looks at names.
  RowScanner s(row);
  EXPECT_EQ(s.Id().ToString(), "2ed6657d-e927-568b-95e1-2665a8aea6a2");
  EXPECT_FALSE(s.OptionalId());
  EXPECT_EQ(s.Time(), base::Time::FromUnixMicros(1'800'008'430'000'001));
  EXPECT_FALSE(s.OptionalTime());
  // The malformed id reads as nil, and the next read still gets column n, so a failure does not
  // hold the position back.
  EXPECT_TRUE(s.Id().IsNil());
  EXPECT_EQ(s.Get<std::int32_t>(), 7);
  const Error err = s.Finish("thing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("scan thing: ")) << err.Message();
  // Wrapping adds the stage to the message but keeps the cause recognisable to Is.
  EXPECT_TRUE(Is(err, uuid::kInvalidUuid)) << err.Message();
  // A new scanner starts again at the first column with no error kept. It stops before the
  // malformed id, and Finish reports only on columns that were read.
  RowScanner clean(row);
  clean.Id();
  EXPECT_FALSE(clean.Finish("id"));
}

}  // namespace
}  // namespace base::pg
