/*
 * Runs the migration runner against a real PostgreSQL database and checks what it leaves behind.
 * Each fixture test builds a small set of migrations in memory, calls Up or Version on one
 * connection, and then counts rows in the version table or looks up tables in pg_tables. Between
 * them the tests cover a normal run and its repeat, the rollback of a failing file, the refusal of
 * a gap, and a version that was undone. The table name rules are checked without a database.
 */
#include "platform/schema/runner/runner.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/database/test_database.h"

namespace platform::schema::runner {
namespace {

const base::Context kCtx = base::Context::Background();

MigrationFile File(std::int64_t version, std::string name, std::vector<std::string> statements) {
  return {version, std::move(name), std::move(statements)};
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_NE(db_, nullptr);
    auto conn = db_->pool().Acquire(kCtx);
    // A failed acquire ends SetUp here, before the result is moved from.
    ASSERT_TRUE(conn.has_value()) << conn.error().Message();
    conn_ = std::move(*conn);
  }

  // A failed query yields -1, which no count(*) can return, so the caller's comparison fails as
  // well.
  std::int64_t Count(const std::string& sql) {
    auto row = conn_.QueryRow(kCtx, sql);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  // Members are destroyed in reverse order, so conn_ goes before the database whose pool it came
  // from. Keep this declaration order.
  std::unique_ptr<vtest::TestDatabase> db_;
  base::pg::Conn conn_;
};

// Versions may have gaps, here 1, 2, 5, and a file without statements is still recorded. That
// makes four rows: 0, 1, 2 and 5.
TEST_F(RunnerTest, AppliesPendingFilesOnceInOrder) {
  const std::vector<MigrationFile> set = {
      File(1, "00001_a.sql", {"CREATE TABLE rt_a (x int);\n"}),
      File(2, "00002_b.sql", {"INSERT INTO rt_a VALUES (1);\n", "INSERT INTO rt_a VALUES (2);\n"}),
      File(5, "00005_c.sql", {}),
  };
  std::vector<std::string> lines;
  // The runner keeps only a span over the migrations, and the log callback refers to lines, so
  // both vectors must outlive it.
  auto runner =
      Runner::Create("rt_versions", set, [&](std::string_view l) { lines.emplace_back(l); });
  ASSERT_TRUE(runner.has_value());
  auto v = runner->Up(kCtx, conn_);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(*v, 5);
  EXPECT_EQ(Count("SELECT count(*) FROM rt_a"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM rt_versions"), 4) << "version 0 and three files";
  EXPECT_EQ(Count("SELECT count(*) FROM rt_versions WHERE version_id = 0 AND is_applied"), 1);
  EXPECT_EQ(lines.back(), "migrated to version 5");

  // A second run finds nothing pending: it adds no row and still returns the current version.
  auto again = runner->Up(kCtx, conn_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 5);
  EXPECT_EQ(Count("SELECT count(*) FROM rt_versions"), 4);
  EXPECT_EQ(lines.back(), "no migrations to run; current version 5");
}

// The second file creates rt_b and then fails, so rt_b must vanish with its transaction. File 1
// was committed by itself and stays, and file 3 is not reached.
TEST_F(RunnerTest, FailedFileIsRolledBackWholeAndEarlierFilesStay) {
  const std::vector<MigrationFile> set = {
      File(1, "00001_a.sql", {"CREATE TABLE rt_a (x int);\n"}),
      File(2, "00002_b.sql", {"CREATE TABLE rt_b (y int);\n", "SELECT no_such_function();\n"}),
      File(3, "00003_c.sql", {"CREATE TABLE rt_c (z int);\n"}),
  };
  auto runner = Runner::Create("rt_versions", set);
  ASSERT_TRUE(runner.has_value());
  auto v = runner->Up(kCtx, conn_);
  ASSERT_FALSE(v.has_value());
  // Statements are counted from 1 in the message, so the failing second entry is "statement 2".
  EXPECT_TRUE(v.error().Message().starts_with("00002_b.sql: statement 2: ")) << v.error().Message();
  // 42883 is PostgreSQL's code for an undefined function. It must stay readable after the file
  // name and statement number are put in front of the message.
  EXPECT_EQ(base::pg::SqlState(v.error()), "42883");
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'rt_b'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename = 'rt_c'"), 0);
  EXPECT_EQ(*runner->Version(kCtx, conn_), 1);
}

TEST_F(RunnerTest, MissingOlderVersionRefusesBeforeApplyingAnything) {
  const std::vector<MigrationFile> set = {
      File(1, "00001_a.sql", {}),
      File(2, "00002_b.sql", {"CREATE TABLE rt_b (y int);\n"}),
      File(3, "00003_c.sql", {}),
      File(4, "00004_d.sql", {"CREATE TABLE rt_d (y int);\n"}),
  };
  auto runner = Runner::Create("rt_versions", set);
  ASSERT_TRUE(runner.has_value());
  // Version creates the version table with its row 0, which the INSERT below depends on.
  ASSERT_TRUE(runner->Version(kCtx, conn_).has_value());
  ASSERT_TRUE(conn_.Exec(
      kCtx, "INSERT INTO rt_versions (version_id, is_applied) VALUES (1, true), (3, true)"));
  auto v = runner->Up(kCtx, conn_);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(),
            "found migrations older than the current version 3 that were never applied: "
            "00002_b.sql");
  // Version 4 is pending and newer than 3, yet it is held back too, because the check for gaps
  // comes before the first file is applied.
  EXPECT_EQ(Count("SELECT count(*) FROM pg_tables WHERE tablename IN ('rt_b', 'rt_d')"), 0);
  // The rows are 0, 1 and 3: the refused run recorded nothing.
  EXPECT_EQ(Count("SELECT count(*) FROM rt_versions"), 3);
}

// An undone version has a later row with is_applied false. Version still answers 2 from the true
// row, while Up treats 2 as pending and applies it again.
TEST_F(RunnerTest, UndoneVersionCountsAsNotApplied) {
  const std::vector<MigrationFile> set = {File(1, "00001_a.sql", {}), File(2, "00002_b.sql", {})};
  auto runner = Runner::Create("rt_versions", set);
  ASSERT_TRUE(runner->Version(kCtx, conn_).has_value());
  ASSERT_TRUE(conn_.Exec(
      kCtx,
      "INSERT INTO rt_versions (version_id, is_applied) VALUES (1, true), (2, true), (2, false)"));
  EXPECT_EQ(*runner->Version(kCtx, conn_), 2) << "readers take the highest applied row";
  auto v = runner->Up(kCtx, conn_);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // Two rows were inserted by hand and Up added a third; the older ones are kept.
  EXPECT_EQ(Count("SELECT count(*) FROM rt_versions WHERE version_id = 2"), 3);
}

// The name is checked in Create, before a connection is involved, since it becomes part of the SQL
// text.
TEST(RunnerCreateTest, TableNameRules) {
  EXPECT_EQ(Runner::Create("", {}).error().Message(), "table name must not be empty");
  EXPECT_FALSE(Runner::Create("x; DROP TABLE y", {}).has_value());
}

}  // namespace
}  // namespace platform::schema::runner
