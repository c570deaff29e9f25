/*
 * Pins down how the migration parser turns embedded file text into ordered migrations.
 * SplitUpStatements is fed small files, whose exact statement texts are compared, and broken ones,
 * whose exact error texts are compared. ParseSet then runs over a mixed set of files to check
 * filtering, ordering and the duplicate rule, and VersionOfName is checked by itself on good and
 * bad names. Nothing here needs a database, because the parser works on strings alone.
 */
#include "platform/schema/runner/migration_file.h"

#include <gtest/gtest.h>

namespace platform::schema::runner {
namespace {

// Statements come back byte for byte, with their line ends, inner comments and a comment trailing
// the semicolon, so a parser that trims or normalises text fails here. Annotation lines such as
// StatementBegin are not part of the result.
TEST(SplitUpStatementsTest, Cases) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"two statements, Down ignored",
       "-- +goose Up\nCREATE TABLE a (x int);\nCREATE TABLE b (y int);\n-- +goose Down\nDROP TABLE "
       "a;\n",
       {"CREATE TABLE a (x int);\n", "CREATE TABLE b (y int);\n"}},
      {"statement over several lines",
       "-- +goose Up\nCREATE TABLE a (\n  x int\n);\n",
       {"CREATE TABLE a (\n  x int\n);\n"}},
      {"semicolon inside a string literal",
       "-- +goose Up\nINSERT INTO t VALUES ('a;\nb;');\n",
       {"INSERT INTO t VALUES ('a;\nb;');\n"}},
      {"doubled quote stays inside the literal",
       "-- +goose Up\nINSERT INTO t VALUES ('it''s;\nfine');\n",
       {"INSERT INTO t VALUES ('it''s;\nfine');\n"}},
      {"dollar-quoted body without StatementBegin",
       "-- +goose Up\nCREATE FUNCTION f() RETURNS int AS $fn$\nBEGIN\n  RETURN 1;\nEND;\n$fn$ "
       "LANGUAGE plpgsql;\n",
       {"CREATE FUNCTION f() RETURNS int AS $fn$\nBEGIN\n  RETURN 1;\nEND;\n$fn$ LANGUAGE "
        "plpgsql;\n"}},
      {"StatementBegin block",
       "-- +goose Up\n-- +goose StatementBegin\nCREATE FUNCTION f() RETURNS trigger AS $$\nBEGIN\n "
       " RAISE EXCEPTION 'no';\nEND;\n$$ LANGUAGE plpgsql;\n-- +goose StatementEnd\nSELECT 1;\n",
       {"CREATE FUNCTION f() RETURNS trigger AS $$\nBEGIN\n  RAISE EXCEPTION 'no';\nEND;\n$$ "
        "LANGUAGE plpgsql;\n",
        "SELECT 1;\n"}},
      {"semicolon in a line comment does not end",
       "-- +goose Up\nCREATE TABLE a ( -- note;\n x int);\n",
       {"CREATE TABLE a ( -- note;\n x int);\n"}},
      {"trailing line comment after the semicolon",
       "-- +goose Up\nSELECT 1; -- done\nSELECT 2;\n",
       {"SELECT 1; -- done\n", "SELECT 2;\n"}},
      {"block comment spanning lines",
       "-- +goose Up\nSELECT 1; /* a;\nb; */ SELECT 2;\n",
       {"SELECT 1; /* a;\nb; */ SELECT 2;\n"}},
      {"quoted name with a semicolon",
       "-- +goose Up\nCREATE TABLE \"odd;\n\" (x int);\n",
       {"CREATE TABLE \"odd;\n\" (x int);\n"}},
      {"positional-looking dollar is not a quote",
       "-- +goose Up\nSELECT a$1;\nSELECT 2;\n",
       {"SELECT a$1;\n", "SELECT 2;\n"}},
      {"only comments", "-- +goose Up\n-- nothing to do\n", {}},
      {"CRLF line ends",
       "-- +goose Up\r\nSELECT 1;\r\nSELECT 2;\r\n",
       {"SELECT 1;\r\n", "SELECT 2;\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitUpStatements(c.file);
    // The result is dereferenced below, so an error has to end the test here, with its message
    // shown.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitUpStatementsTest, Refusals) {
  struct Case {
    const char* file;
    const char* error;
  };
  const Case cases[] = {
      {"SELECT 1;\n", "no Up section"},
      {"-- +goose Up\n-- +goose StatementBegin\nSELECT 1;\n",
       "StatementBegin without StatementEnd"},
      {"-- +goose Up\n-- +goose StatementEnd\n", "line 2: StatementEnd without StatementBegin"},
      {"-- +goose Up\nSELECT 1\n", "last statement does not end with a semicolon"},
      {"-- +goose Up\nSELECT 'open;\n", "last statement does not end with a semicolon"},
      {"-- +goose Up\n-- +goose NO TRANSACTION\n",
       "line 2: migrations always run in a transaction"},
      {"-- +goose Up\n-- +goose Sideways\n", "line 2: unknown annotation Sideways"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = SplitUpStatements(c.file);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// The input lists version 10 before version 2, so the expected order can come only from sorting.
// README.md is skipped for its suffix and sub/00003_c.sql for its directory, which leaves two of
// the four files.
TEST(ParseSetTest, OrdersByVersionAndRefusesDuplicates) {
  const EmbeddedFile files[] = {
      {"00010_b.sql", "-- +goose Up\nSELECT 10;\n"},
      {"00002_a.sql", "-- +goose Up\nSELECT 2;\n"},
      {"README.md", "not a migration"},
      {"sub/00003_c.sql", "-- +goose Up\nSELECT 3;\n"},
  };
  auto set = ParseSet(files);
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ((*set)[0].version, 2);
  EXPECT_EQ((*set)[1].name, "00010_b.sql");

  // Duplicates are found by the parsed number and not by its spelling: "00002" and "2" are both
  // version 2. The message names the files in input order.
  const EmbeddedFile dup[] = {{"00002_a.sql", "-- +goose Up\n"}, {"2_b.sql", "-- +goose Up\n"}};
  auto bad = ParseSet(dup);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "duplicate migration version 2: 00002_a.sql, 2_b.sql");
}

// Leading zeros are optional and do not change the value, so "00095" gives 95 and "7" gives 7.
TEST(VersionOfNameTest, Names) {
  EXPECT_EQ(*VersionOfName("00095_pcces_diagnostics.sql"), 95);
  EXPECT_EQ(*VersionOfName("7_x.sql"), 7);
  struct Case {
    const char* name;
    const char* error;
  };
  // The version must be present, all digits and within 64 signed bits. Twenty nines exceed the
  // largest value, 9223372036854775807, and are refused instead of wrapping. The last name shows
  // the quoting used in messages: a quote becomes \" and a newline becomes \x0a, so the message
  // stays on one line.
  const Case cases[] = {
      {"nounderscore.sql", "invalid migration filename \"nounderscore.sql\""},
      {"_x.sql", "invalid migration filename \"_x.sql\""},
      {"v1_x.sql", "invalid migration filename \"v1_x.sql\""},
      {"99999999999999999999_x.sql", "invalid migration filename \"99999999999999999999_x.sql\""},
      {"a\"b\n.sql", "invalid migration filename \"a\\\"b\\x0a.sql\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = VersionOfName(c.name);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

}  // namespace
}  // namespace platform::schema::runner
