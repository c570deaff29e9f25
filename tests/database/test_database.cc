/*
 * Creates, opens and drops the databases that tests run on, and watches the server's session list
 * for tests that depend on locks or on connections ending. CreateFrom takes the template's URL
 * from the environment, has one admin pool per process run CREATE DATABASE under a random name,
 * and opens a pool on the result; the destructor closes that pool and drops the database through
 * the same admin pool. The waiting functions query pg_stat_activity, so they report what the
 * server sees. Errors are recorded as test failures and the caller gets a null pointer, a zero or
 * an early return.
 */
#include "tests/database/test_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/context/context.h"
#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/pg/error.h"
#include "base/pg/identifier.h"

namespace vtest {
namespace {

constexpr char kUrlVariable[] = "VARNESTRA_TEST_DATABASE_URL";
// CREATE DATABASE … TEMPLATE fails while another session is connected to the template; other
// test processes may be cloning it at the same moment.
constexpr int kCreateAttempts = 20;
constexpr std::chrono::milliseconds kCreateBackoff{50};
constexpr std::chrono::seconds kAdminTimeout{60};

std::string DatabaseOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::size_t slash = url.find('/', scheme + 3);
  if (slash == std::string::npos) return "";
  std::size_t end = url.find('?', slash);
  return url.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
}

// Eight random bytes make 16 hex digits, so a name has 19 characters, within PostgreSQL's limit of
// 63 bytes, and parallel processes need not agree on names.
std::string RandomName() { return "vt_" + base::encoding::HexEncode(base::crypto::RandomBytes(8)); }

// One connection to the "postgres" database per test process, shared by every TestDatabase.
base::Result<base::pg::Pool> AdminPool(const std::string& template_url) {
  static std::mutex mu;
  static std::optional<base::pg::Pool> pool;
  // Held during the open as well, so two threads that arrive together cannot both open a pool.
  std::lock_guard lock(mu);
  if (pool) return *pool;
  base::pg::PoolOptions options;
  options.max_conns = 2;
  options.application_name = "varnestra-test-admin";
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAdminTimeout);
  // The connection goes to "postgres" because a session on the template itself would make every
  // clone of it fail.
  base::Result<base::pg::Pool> opened =
      base::pg::Pool::Open(ctx, WithDatabase(template_url, "postgres"), options);
  cancel();
  // Only a successful open is kept; after a failure the next call tries again.
  if (opened) pool = *opened;
  return opened;
}

}  // namespace

std::string WithDatabase(const std::string& url, const std::string& database) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  std::size_t slash = url.find('/', scheme + 3);
  std::size_t query = url.find('?', scheme + 3);
  if (slash == std::string::npos || (query != std::string::npos && query < slash)) {
    std::size_t at = query == std::string::npos ? url.size() : query;
    return url.substr(0, at) + "/" + database + url.substr(at);
  }
  std::size_t end = url.find('?', slash);
  return url.substr(0, slash + 1) + database +
         (end == std::string::npos ? std::string() : url.substr(end));
}

std::unique_ptr<TestDatabase> TestDatabase::Create(base::pg::PoolOptions options) {
  return CreateFrom(options, /*empty=*/false);
}

std::unique_ptr<TestDatabase> TestDatabase::CreateEmpty(base::pg::PoolOptions options) {
  return CreateFrom(options, /*empty=*/true);
}

std::unique_ptr<TestDatabase> TestDatabase::CreateFrom(const base::pg::PoolOptions& options,
                                                       bool empty) {
  const char* env = std::getenv(kUrlVariable);
  if (env == nullptr || *env == '\0') {
    ADD_FAILURE() << "VARNESTRA_TEST_DATABASE_URL is not set: run scripts/test";
    return nullptr;
  }
  const std::string template_url = env;
  const std::string template_name = DatabaseOf(template_url);
  // Checked for CreateEmpty too, although that clones template0 and needs the URL only for the
  // server and its credentials.
  base::Result<std::string> quoted_template = base::pg::QuoteIdentifier(template_name);
  if (!quoted_template) {
    ADD_FAILURE() << kUrlVariable << " does not name a plain template database: "
                  << base::pg::RedactURL(template_url);
    return nullptr;
  }
  base::Result<base::pg::Pool> admin = AdminPool(template_url);
  if (!admin) {
    ADD_FAILURE() << "connect to the test cluster: " << admin.error().Message();
    return nullptr;
  }

  std::unique_ptr<TestDatabase> db(new TestDatabase());
  // Set before the database exists, so that every later early return lets the destructor drop it,
  // even when the server finished a CREATE that the client had given up on.
  db->name_ = RandomName();
  // Both names are checked identifiers: CREATE DATABASE takes no parameters.
  const std::string create = "CREATE DATABASE \"" + db->name_ + "\" TEMPLATE " +
                             (empty ? std::string("template0") : *quoted_template);
  // One deadline of 60 s covers all attempts, their pauses and the opening of the pool.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAdminTimeout);
  base::Error err;
  for (int attempt = 1; attempt <= kCreateAttempts; ++attempt) {
    base::Result<std::int64_t> done = admin->Exec(ctx, create);
    err = done ? base::Error() : done.error();
    // 55006 is PostgreSQL's object_in_use, reported while the template has other sessions. Any
    // other error ends the loop at once, since a retry would not cure it.
    if (!err || base::pg::SqlState(err) != "55006") break;
    // The pause grows with each attempt: 50 ms, 100 ms, up to 1 s after the twentieth, 10.5 s in
    // all.
    std::this_thread::sleep_for(kCreateBackoff * attempt);
  }
  if (err) {
    cancel();
    ADD_FAILURE() << "create test database: " << err.Message();
    return nullptr;
  }
  db->url_ = WithDatabase(template_url, db->name_);
  base::Result<base::pg::Pool> pool = base::pg::Pool::Open(ctx, db->url_, options);
  cancel();
  if (!pool) {
    ADD_FAILURE() << "open test database: " << pool.error().Message();
    return nullptr;  // the destructor drops the database
  }
  db->pool_ = *pool;
  return db;
}

TestDatabase::~TestDatabase() {
  pool_.Close();
  const char* env = std::getenv(kUrlVariable);
  // An empty name means that no database was ever asked for.
  if (env == nullptr || name_.empty()) return;
  base::Result<base::pg::Pool> admin = AdminPool(env);
  if (!admin) {
    ADD_FAILURE() << "drop test database: " << admin.error().Message();
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kAdminTimeout);
  // FORCE ends sessions that are still connected, such as a lease a test has not returned; IF
  // EXISTS covers a creation that failed.
  base::Result<std::int64_t> done =
      admin->Exec(ctx, "DROP DATABASE IF EXISTS \"" + name_ + "\" WITH (FORCE)");
  cancel();
  if (!done) ADD_FAILURE() << "drop test database " << name_ << ": " << done.error().Message();
}

void AwaitLockWaiter(base::pg::Pool& pool, const std::atomic<bool>& finished) {
  const base::Context ctx = base::Context::Background();
  // The caller holds the lock in a transaction of its own; the watch is another client.
  const base::pg::AllowSeveralLeases watcher;
  // There is no time limit here: the loop ends at a waiter, at a failed query or when finished is
  // set, so the caller must set finished on every way out of its operation, failures included.
  while (!finished.load()) {
    base::Result<base::pg::Row> row =
        pool.QueryRow(ctx,
                      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'");
    if (!row) {
      ADD_FAILURE() << "count lock waiters: " << row.error().Message();
      return;
    }
    if (row->Get<std::int64_t>(0).value_or(0) > 0) return;
    std::this_thread::yield();
  }
}

int EndSessionsRunning(base::pg::Pool& pool, std::string_view statement_part) {
  // Often called from inside the statement it ends, by a thread that holds its connection.
  const base::pg::AllowSeveralLeases second_client;
  // The sessions are chosen before any is ended: a plain WHERE could run the termination ahead
  // of the filters. The wait is the server's own, for each backend to exit.
  base::Result<base::pg::Row> row = pool.QueryRow(
      base::Context::Background(),
      "WITH chosen AS MATERIALIZED (SELECT pid FROM pg_stat_activity WHERE datname = "
      "current_database() AND backend_type = 'client backend' AND pid <> pg_backend_pid() AND "
      "strpos(query, $1) > 0) SELECT count(*) FILTER (WHERE pg_terminate_backend(pid, 60000)) "
      "FROM chosen",
      std::string(statement_part));
  if (!row) {
    ADD_FAILURE() << "end sessions: " << row.error().Message();
    return 0;
  }
  // Counts only the sessions for which pg_terminate_backend returned true, that is, those gone
  // within its 60000 ms.
  return static_cast<int>(row->Get<std::int64_t>(0).value_or(0));
}

void AwaitNoSessions(const TestDatabase& db) {
  const char* template_url = std::getenv(kUrlVariable);
  if (template_url == nullptr) {
    ADD_FAILURE() << kUrlVariable << " is not set";
    return;
  }
  // The admin pool's sessions are in "postgres", so the count below never includes the session
  // that asks.
  auto admin = AdminPool(template_url);
  if (!admin) {
    ADD_FAILURE() << "open admin database: " << admin.error().Message();
    return;
  }
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < 5000; ++i) {
    auto row =
        admin->QueryRow(ctx, "SELECT count(*) FROM pg_stat_activity WHERE datname = $1", db.name());
    if (!row) {
      ADD_FAILURE() << "count sessions: " << row.error().Message();
      return;
    }
    if (row->Get<std::int64_t>(0).value() == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace vtest
