// TestDatabase gives a test its own PostgreSQL database, cloned from the template database that
// scripts/test prepares with every migration (VARNESTRA_TEST_DATABASE_URL), and drops it when
// destroyed. Without that variable the calling test fails; it never passes or skips silently.
//
//   auto db = vtest::TestDatabase::Create();
//   ASSERT_TRUE(db);
//   db->pool().Exec(ctx, "…");
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/pg/pool.h"

namespace vtest {

class TestDatabase {
 public:
  // A fresh database and a pool on it, or nullptr after recording a test failure that says why.
  static std::unique_ptr<TestDatabase> Create(base::pg::PoolOptions options = {});
  // A database without any schema (from template0), for tests of the migrations themselves.
  static std::unique_ptr<TestDatabase> CreateEmpty(base::pg::PoolOptions options = {});
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // The database's URL, with the template's credentials.
  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  base::pg::Pool& pool() { return pool_; }

 private:
  TestDatabase() = default;
  static std::unique_ptr<TestDatabase> CreateFrom(const base::pg::PoolOptions& options, bool empty);

  std::string name_;
  std::string url_;
  base::pg::Pool pool_;
};

// Waits until a session of pool's database waits for a lock (the operation that a test started
// on another thread has reached a row that the test holds), or until finished says that the
// operation ended without waiting, which the test's own checks then catch.
void AwaitLockWaiter(base::pg::Pool& pool, const std::atomic<bool>& finished);

// Waits until db has no session left, its own pool's included once the caller has closed it: a
// closed connection's backend ends a moment after the client hangs up, and the server says when.
void AwaitNoSessions(const TestDatabase& db);

// Ends every other client session of pool's database whose current or last statement contains
// statement_part, as an operator's pg_terminate_backend would, and waits until each has gone;
// the number ended. The caller's thread may hold a connection of pool meanwhile.
int EndSessionsRunning(base::pg::Pool& pool, std::string_view statement_part);

// The URL with its database name replaced (the path of a postgresql:// URL).
std::string WithDatabase(const std::string& url, const std::string& database);

}  // namespace vtest
