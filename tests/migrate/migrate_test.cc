// varnestra-migrate as its users run it: a child process with an environment, against a real
// database.
#include <gtest/gtest.h>

#include <thread>

#include "base/pg/error.h"
#include "tests/database/test_database.h"
#include "tests/process/process.h"

namespace {

const base::Context kCtx = base::Context::Background();

vtest::ProgramResult Migrate(std::map<std::string, std::string> env,
                             std::vector<std::string> args = {}) {
  return vtest::RunProgram(vtest::ProgramPath("varnestra-migrate"), args, env);
}

// Gives -1 when the query fails or the column cannot be read. count(*) is never negative, so -1
// cannot pass for an expected count. The error text is evaluated only when the expectation fails,
// so error() is not called on a good row.
std::int64_t Count(base::pg::Pool& pool, const std::string& sql) {
  auto row = pool.QueryRow(kCtx, sql);
  EXPECT_TRUE(row.has_value()) << row.error().Message();
  return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
}

TEST(MigrateProgramTest, PrintsReleaseEnvironmentWithoutTouchingTheDatabase) {
  // A connection to this address would be expected to fail, so exit code 0 with an empty standard
  // error shows that the option is answered before the database is opened.
  auto r = Migrate({{"DATABASE_URL", "postgresql://nobody@127.0.0.1:1/none"}},
                   {"--print-release-environment"});
  EXPECT_EQ(r.exit_code, 0) << r.Describe();
  EXPECT_EQ(r.stdout_data, "{\"approvedTestOrigin\":\"\"}\n");
  EXPECT_EQ(r.stderr_data, "");
}

TEST(MigrateProgramTest, ConfigurationErrors) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    const char* error;
  };
  // In turn: an extra argument stops the print option from being honoured, so the run goes on to
  // demand a URL; a URL of blanks counts as missing; and the mode is recognised despite the spaces
  // around it.
  const Case cases[] = {
      {{}, {"--print-release-environment", "x"}, "DATABASE_URL is required"},
      {{{"DATABASE_URL", "   "}}, {}, "DATABASE_URL is required"},
      {{{"VARNESTRA_RUNTIME_MODE", " installed "}, {"DATABASE_URL", "postgresql://a@b/c"}},
       {},
       "DATABASE_URL is not allowed in installed runtime mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = Migrate(c.env, c.args);
    EXPECT_EQ(r.exit_code, 1) << r.Describe();
    EXPECT_NE(r.stderr_data.find(c.error), std::string::npos) << r.stderr_data;
    EXPECT_EQ(r.stdout_data, "");
  }
}

TEST(MigrateProgramTest, EmptyDatabaseReachesTheNewestVersionOnce) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_NE(db, nullptr);
  auto first = Migrate({{"DATABASE_URL", db->url()}});
  ASSERT_EQ(first.exit_code, 0) << first.Describe();
  EXPECT_NE(first.stderr_data.find("varnestra database is at migration version 97\n"),
            std::string::npos);
  // The reported version is not the number of rows: 97 stands against 94 here. A new migration
  // changes these figures, and those in the tests below with them.
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM goose_db_version"), 94);
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM platform_goose_db_version"), 7);

  auto second = Migrate({{"DATABASE_URL", db->url()}});
  ASSERT_EQ(second.exit_code, 0) << second.Describe();
  EXPECT_NE(second.stderr_data.find("varnestra database is at migration version 97\n"),
            std::string::npos);
  // Still 94 after the second run, so nothing was recorded twice.
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM goose_db_version"), 94);
}

TEST(MigrateProgramTest, MissingOlderVersionFailsAndChangesNothing) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(Migrate({{"DATABASE_URL", db->url()}}).exit_code, 0);
  // Removes only the record of version 89; its schema changes and the newer records stay. The
  // program then sees a gap below the newest version and must refuse it, naming the file, instead
  // of applying it out of order.
  ASSERT_TRUE(db->pool().Exec(kCtx, "DELETE FROM goose_db_version WHERE version_id = 89"));
  auto r = Migrate({{"DATABASE_URL", db->url()}});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  EXPECT_NE(r.stderr_data.find("apply migrations: "), std::string::npos) << r.stderr_data;
  EXPECT_NE(r.stderr_data.find("00089_tuvo_report_inbox.sql"), std::string::npos);
  // 94 less the deleted row: the refused run recorded nothing.
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM goose_db_version"), 93);
}

// Two processes race on one empty database. Both must succeed, and the counts must equal those of
// a single run, so the loser has to wait and then find the work done.
TEST(MigrateProgramTest, ConcurrentRunsApplyEachFileOnce) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_NE(db, nullptr);
  vtest::ProgramResult a, b;
  std::thread other([&] { b = Migrate({{"DATABASE_URL", db->url()}}); });
  a = Migrate({{"DATABASE_URL", db->url()}});
  // b is written by the other thread, so it may be read only after this join.
  other.join();
  EXPECT_EQ(a.exit_code, 0) << a.Describe();
  EXPECT_EQ(b.exit_code, 0) << b.Describe();
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM goose_db_version"), 94);
  EXPECT_EQ(Count(db->pool(), "SELECT count(*) FROM platform_goose_db_version"), 7);
}

TEST(MigrateProgramTest, ConnectionErrorNeverShowsThePassword) {
  auto db = vtest::TestDatabase::CreateEmpty();
  ASSERT_NE(db, nullptr);
  std::string url = db->url();
  // Same server, a password that is certainly wrong.
  size_t colon = url.find(':', url.find("://") + 3);
  size_t at = url.find('@');
  ASSERT_NE(colon, std::string::npos);
  url = url.substr(0, colon + 1) + "Wr0ngSecretValue" + url.substr(at);
  auto r = Migrate({{"DATABASE_URL", url}});
  EXPECT_EQ(r.exit_code, 1) << r.Describe();
  // Proves that the run got as far as connecting with the wrong password; without this, its
  // absence from the output would mean little.
  EXPECT_NE(r.stderr_data.find("ping database: "), std::string::npos) << r.stderr_data;
  EXPECT_EQ(r.stderr_data.find("Wr0ngSecretValue"), std::string::npos) << r.stderr_data;
}

}  // namespace
