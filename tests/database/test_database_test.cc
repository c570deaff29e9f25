/*
 * Exercises the test database helper against the real cluster. Two databases are created side by
 * side, and the second one serves to observe that the first is separate and later gone. The other
 * tests cover the missing URL variable, which they remove and put back, and the pure string work
 * of WithDatabase.
 */
#include "tests/database/test_database.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/context/context.h"

namespace vtest {
namespace {

TEST(TestDatabase, GivesIsolatedDatabasesAndDropsThem) {
  const base::Context ctx = base::Context::Background();
  auto a = TestDatabase::Create();
  auto b = TestDatabase::Create();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->name(), b->name());
  EXPECT_EQ(a->name().rfind("vt_", 0), 0u);

  ASSERT_TRUE(a->pool().Exec(ctx, "CREATE TABLE only_in_a (v int)").has_value());
  // to_regclass gives NULL for an unknown table instead of an error, so the same query can be
  // asked of both databases.
  auto seen = [&](TestDatabase& db) {
    auto row = db.pool().QueryRow(ctx, "SELECT to_regclass('only_in_a') IS NOT NULL");
    EXPECT_TRUE(row.has_value());
    return row && row->Get<bool>(0).value_or(false);
  };
  EXPECT_TRUE(seen(*a));
  EXPECT_FALSE(seen(*b));

  // pg_database is shared by the whole cluster, so b can still answer for a once a has been
  // dropped.
  auto exists = [&](const std::string& name) {
    auto row = b->pool().QueryRow(ctx, "SELECT count(*) FROM pg_database WHERE datname = $1", name);
    EXPECT_TRUE(row.has_value());
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  };
  // Copied because the name is needed after a.reset() has destroyed its owner.
  const std::string a_name = a->name();
  EXPECT_EQ(exists(a_name), 1);
  // Dropping works even while a lease of its own pool is still out.
  auto lease = a->pool().Acquire(ctx);
  ASSERT_TRUE(lease.has_value());
  a.reset();
  EXPECT_EQ(exists(a_name), 0);
}

TEST(TestDatabase, FailsTheTestWithoutTheUrl) {
  const char* saved = std::getenv("VARNESTRA_TEST_DATABASE_URL");
  // Copied before unsetenv, after which the pointer from getenv may no longer be valid.
  const std::string url = saved ? saved : "";
  unsetenv("VARNESTRA_TEST_DATABASE_URL");
  EXPECT_NONFATAL_FAILURE(TestDatabase::Create(),
                          "VARNESTRA_TEST_DATABASE_URL is not set: run scripts/test");
  // Later tests in this process read the same variable.
  if (saved) setenv("VARNESTRA_TEST_DATABASE_URL", url.c_str(), 1);
}

TEST(WithDatabase, ReplacesOnlyTheDatabaseName) {
  struct Case {
    std::string url;
    std::string want;
  };
  const Case kCases[] = {
      {"postgresql://u:p@h:5432/varnestra_template?sslmode=disable",
       "postgresql://u:p@h:5432/vt_1?sslmode=disable"},
      {"postgresql://u:p@h/tpl", "postgresql://u:p@h/vt_1"},
      {"postgresql://u:p@h?sslmode=disable", "postgresql://u:p@h/vt_1?sslmode=disable"},
      {"postgresql://h", "postgresql://h/vt_1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WithDatabase(c.url, "vt_1"), c.want);
  }
}

}  // namespace
}  // namespace vtest
