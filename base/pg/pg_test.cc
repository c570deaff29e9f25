#include "base/pg/pg.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/context/long_wait.h"
#include "base/pg/pool_url.h"
#include "base/timeutil/clock.h"
#include "tests/database/test_database.h"

namespace base::pg {
namespace {

using namespace std::chrono_literals;

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layer under test needs no schema, and its scratch tables must not meet the product's.
    db_ = vtest::TestDatabase::CreateEmpty();
    ASSERT_TRUE(db_);
  }
  Pool& pool() { return db_->pool(); }
  Pool OpenPool(PoolOptions options) {
    Result<Pool> p = Pool::Open(ctx_, db_->url(), options);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : Pool();
  }
  void MustExec(std::string_view sql) {
    Result<std::int64_t> done = pool().Exec(ctx_, sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }
  std::int64_t Count(std::string_view table) {
    Result<Row> row = pool().QueryRow(ctx_, "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<vtest::TestDatabase> db_;
};

TEST_F(PgTest, EveryTypeRoundTripsThroughATable) {
  MustExec(
      "CREATE TABLE every_type (b bool, i4 int4, i8 int8, f8 float8, t text, j jsonb, n numeric, "
      "by bytea, u uuid, ts timestamptz)");
  const std::string unicode = "台灣營造 🏗️ \"quoted\" 'single' back\\slash";
  const Bytes bytes = {0x00, 0x01, 0x00, 0xff, 0x00};
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::int64_t when = 1797364099123456;
  Result<std::int64_t> inserted =
      pool().Exec(ctx_, "INSERT INTO every_type VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                  true, std::numeric_limits<std::int32_t>::min(), big, 0.1, unicode,
                  R"({"k": [1, 2]})", "12345678901234567890.000001", Param::Bytea(bytes),
                  Param::Uuid("6f1c3c8e-4b7a-4d3e-9c1f-2a5b8e7d6c40"), Param::Timestamptz(when));
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  EXPECT_EQ(*inserted, 1);

  Result<Row> row = pool().QueryRow(ctx_, "SELECT * FROM every_type");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<bool>("b").value(), true);
  EXPECT_EQ(row->Get<std::int32_t>("i4").value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(row->Get<std::int64_t>("i8").value(), big);
  EXPECT_EQ(row->Get<double>("f8").value(), 0.1);
  EXPECT_EQ(row->Get<std::string>("t").value(), unicode);
  EXPECT_EQ(row->Get<std::string>("j").value(), R"({"k": [1, 2]})");
  EXPECT_EQ(row->Get<std::string>("n").value(), "12345678901234567890.000001");
  EXPECT_EQ(row->Get<Bytes>("by").value(), bytes);
  EXPECT_EQ(row->Get<std::string>("u").value(), "6f1c3c8e-4b7a-4d3e-9c1f-2a5b8e7d6c40");
  EXPECT_EQ(row->Get<UnixMicros>("ts").value().value, when);
}

TEST_F(PgTest, TimestampsRoundTripThroughTheServer) {
  for (std::int64_t micros : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1797364099123456},
                              std::int64_t{-62135683200000000}, std::int64_t{253402300799999999}}) {
    SCOPED_TRACE(micros);
    Result<Row> row = pool().QueryRow(ctx_, "SELECT $1::timestamptz", Param::Timestamptz(micros));
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    EXPECT_EQ(row->Get<UnixMicros>(0).value().value, micros);
  }
  Result<Row> refused = pool().QueryRow(
      ctx_, "SELECT $1::timestamptz", Param::Timestamptz(std::numeric_limits<std::int64_t>::max()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(SqlState(refused.error()), "22007") << refused.error().Message();
}

TEST_F(PgTest, NullsOfEveryTypeRoundTrip) {
  const std::optional<bool> no_bool;
  const std::optional<std::int32_t> no_i4;
  const std::optional<std::int64_t> no_i8;
  const std::optional<double> no_f8;
  const std::optional<std::string> no_text;
  Result<Row> row = pool().QueryRow(
      ctx_, "SELECT $1::bool, $2::int4, $3::int8, $4::float8, $5::text, $6::bytea, $7::timestamptz",
      no_bool, no_i4, no_i8, no_f8, no_text, std::nullopt, Param());
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  ASSERT_EQ(row->size(), 7u);
  for (std::size_t i = 0; i < row->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(row->IsNull(i));
    EXPECT_FALSE(row->Get<std::string>(i).has_value());
  }
  EXPECT_EQ(row->Get<std::optional<bool>>(0).value(), std::nullopt);
  EXPECT_EQ(row->Get<std::optional<std::int32_t>>(1).value(), std::nullopt);
  EXPECT_EQ(row->Get<std::optional<std::int64_t>>(2).value(), std::nullopt);
  EXPECT_EQ(row->Get<std::optional<double>>(3).value(), std::nullopt);
  EXPECT_EQ(row->Get<std::optional<Bytes>>(5).value(), std::nullopt);
  EXPECT_EQ(row->Get<std::optional<UnixMicros>>(6).value(), std::nullopt);

  // The same optionals holding values arrive as values.
  Result<Row> present =
      pool().QueryRow(ctx_, "SELECT $1::int8, $2::text", std::optional<std::int64_t>(-5),
                      std::optional<std::string>(""));
  ASSERT_TRUE(present.has_value()) << present.error().Message();
  EXPECT_EQ(present->Get<std::optional<std::int64_t>>(0).value(), -5);
  EXPECT_EQ(present->Get<std::optional<std::string>>(1).value(), "");
}

TEST_F(PgTest, UuidsArriveTypedAndAnEmptyOptionalAsNull) {
  const uuid::Uuid id = uuid::V5(uuid::kNamespaceUrl, "https://example.test/items/1");
  const std::optional<uuid::Uuid> present = uuid::kNamespaceDns;
  const std::optional<uuid::Uuid> absent;
  // $1 and $2 carry no cast: the server must learn their type from the parameters themselves.
  Result<Row> row = pool().QueryRow(
      ctx_, "SELECT $1, pg_typeof($1)::text, $2, pg_typeof($2)::text, $3::uuid IS NULL", id,
      present, absent);
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<std::string>(0).value(), id.ToString());
  EXPECT_EQ(row->Get<std::string>(1).value(), "uuid");
  EXPECT_EQ(row->Get<std::string>(2).value(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(row->Get<std::string>(3).value(), "uuid");
  EXPECT_EQ(row->Get<bool>(4).value(), true);
}

TEST_F(PgTest, ParametersNeverBecomeSql) {
  MustExec("CREATE TABLE notes (body text)");
  const std::string hostile = "x'); DROP TABLE notes; --";
  ASSERT_TRUE(pool().Exec(ctx_, "INSERT INTO notes VALUES ($1)", hostile).has_value());
  Result<Row> row = pool().QueryRow(ctx_, "SELECT body FROM notes");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(row->Get<std::string>(0).value(), hostile);
  // Several statements in one call are refused by the protocol itself.
  EXPECT_FALSE(pool().Exec(ctx_, "SELECT 1; DROP TABLE notes").has_value());
  EXPECT_EQ(Count("notes"), 1);
}

TEST_F(PgTest, ScriptRunsEveryStatementInsideTheTransaction) {
  MustExec("CREATE TABLE script_rows (n int PRIMARY KEY)");
  {
    Result<Tx> tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    ASSERT_FALSE(tx->ExecScript(ctx_,
                                "INSERT INTO script_rows VALUES (1);\n"
                                "INSERT INTO script_rows VALUES (2);\n"
                                "UPDATE script_rows SET n = n + 10 WHERE n = 2;"));
    ASSERT_FALSE(tx->Rollback(ctx_));
  }
  EXPECT_EQ(Count("script_rows"), 0);

  // A failing statement in the middle stops the script and spoils the transaction: nothing of
  // it stays, not even the statements before it.
  Result<Tx> tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  const Error err = tx->ExecScript(ctx_,
                                   "INSERT INTO script_rows VALUES (1);\n"
                                   "INSERT INTO script_rows VALUES (1);\n"
                                   "INSERT INTO script_rows VALUES (3);");
  EXPECT_TRUE(IsUniqueViolation(err)) << err.Message();
  EXPECT_TRUE(tx->Commit(ctx_));
  EXPECT_EQ(Count("script_rows"), 0);
}

TEST_F(PgTest, ArrayElementsArriveAsGivenInOrder) {
  const std::vector<std::optional<std::string>> elements = {
      "plain",       "",           "NULL",          std::nullopt, "a,b",
      "{x}",         "say \"hi\"", "back\\slash\\", " pad ",      "x'); DROP TABLE t; --",
      "\u00e4\u20ac"};
  Result<Rows> rows = pool().Query(ctx_,
                                   "SELECT e, e IS NULL FROM unnest($1::text[]) WITH ORDINALITY"
                                   " AS a (e, n) ORDER BY n",
                                   Param::Array(elements));
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*rows)[i].Get<bool>(1).value(), !elements[i].has_value());
    if (elements[i]) {
      EXPECT_EQ((*rows)[i].Get<std::string>(0).value(), *elements[i]);
    }
  }
  Result<Row> empty = pool().QueryRow(ctx_, "SELECT cardinality($1::uuid[])",
                                      Param::Array(std::span<const std::optional<std::string>>()));
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_EQ(empty->Get<std::int64_t>(0).value(), 0);
}

TEST_F(PgTest, QueryRowWithoutRowsIsNoRows) {
  Result<Row> row = pool().QueryRow(ctx_, "SELECT 1 WHERE false");
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(Is(row.error(), kNoRows));
  Result<Rows> rows = pool().Query(ctx_, "SELECT g AS n FROM generate_series(1, 3) g");
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->columns(), std::vector<std::string>{"n"});
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[2].Get<std::int32_t>("n").value(), 3);
}

TEST_F(PgTest, UniqueViolationKeepsServerFields) {
  MustExec("CREATE TABLE items (code text CONSTRAINT items_code_key UNIQUE)");
  ASSERT_TRUE(pool().Exec(ctx_, "INSERT INTO items VALUES ($1)", "A-1").has_value());
  Result<std::int64_t> again = pool().Exec(ctx_, "INSERT INTO items VALUES ($1)", "A-1");
  ASSERT_FALSE(again.has_value());
  const Error err = Wrap(again.error(), "save item");
  EXPECT_EQ(err.Message(),
            "save item: exec: duplicate key value violates unique constraint \"items_code_key\" "
            "(SQLSTATE 23505)");
  const PgError* pg = As<PgError>(err);
  ASSERT_NE(pg, nullptr);
  EXPECT_EQ(pg->sqlstate, "23505");
  EXPECT_EQ(pg->constraint, "items_code_key");
  EXPECT_EQ(pg->table, "items");
  EXPECT_EQ(pg->schema, "public");
  EXPECT_NE(pg->detail.find("(code)=(A-1)"), std::string::npos) << pg->detail;
  EXPECT_TRUE(IsUniqueViolation(err));
  EXPECT_EQ(ConstraintName(err), "items_code_key");
  EXPECT_EQ(SqlState(err), "23505");
  EXPECT_FALSE(IsUniqueViolation(Error("other")));
}

TEST_F(PgTest, PreparedStatementsAreKeptPerConnectionAndOutliveTheirFailures) {
  MustExec("CREATE TABLE notes (id int PRIMARY KEY, body text)");
  Result<Conn> conn = pool().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value()) << conn.error().Message();
  const std::string insert = "INSERT INTO notes VALUES ($1, $2)";
  const auto kept = [&] {
    Result<Row> row = conn->QueryRow(
        ctx_, "SELECT count(*) FROM pg_prepared_statements WHERE statement = $1", insert);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  };
  const auto exec = [&](const Param& id, std::string_view body) -> Result<std::int64_t> {
    return conn->ExecPrepared(ctx_, insert, id, body);
  };

  ASSERT_EQ(exec(1, "a").value_or(-1), 1);
  ASSERT_EQ(exec(2, "b").value_or(-1), 1);
  EXPECT_EQ(kept(), 1);
  // A failed run leaves the statement usable, with the server's error as it was.
  Result<std::int64_t> duplicate = exec(1, "again");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(SqlState(duplicate.error()), "23505");
  // Other parameter types make a statement of their own.
  ASSERT_EQ(exec(std::int64_t{3}, "c").value_or(-1), 1);
  EXPECT_EQ(kept(), 2);

  // Statements dropped under the connection, or whose result columns a table change altered,
  // are prepared again and run once, as if nothing had happened.
  ASSERT_TRUE(conn->Exec(ctx_, "DEALLOCATE ALL").has_value());
  ASSERT_EQ(exec(4, "d").value_or(-1), 1);
  const std::string select = "SELECT * FROM notes WHERE id = $1";
  ASSERT_EQ(conn->ExecPrepared(ctx_, select, 4).value_or(-1), 1);
  // A query shares the statement and returns its rows.
  Result<Rows> found = conn->QueryPrepared(ctx_, select, 4);
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Get<std::string>(1).value_or(""), "d");
  ASSERT_TRUE(conn->Exec(ctx_, "ALTER TABLE notes ADD COLUMN extra text").has_value());
  Result<std::int64_t> reshaped = conn->ExecPrepared(ctx_, select, 4);
  ASSERT_TRUE(reshaped.has_value()) << reshaped.error().Message();
  EXPECT_EQ(*reshaped, 1);
  ASSERT_TRUE(conn->Exec(ctx_, "ALTER TABLE notes DROP COLUMN extra").has_value());
  Result<Rows> narrowed = conn->QueryPrepared(ctx_, select, 4);
  ASSERT_TRUE(narrowed.has_value()) << narrowed.error().Message();
  ASSERT_EQ(narrowed->size(), 1u);
  EXPECT_EQ((*narrowed)[0].size(), 2u);

  // Inside a transaction the failure that made the statement stale aborts it, so nothing runs
  // again there; the next use outside prepares it anew.
  ASSERT_TRUE(conn->Exec(ctx_, "DEALLOCATE ALL").has_value());
  ASSERT_TRUE(conn->Exec(ctx_, "BEGIN").has_value());
  Result<std::int64_t> in_tx = exec(5, "e");
  ASSERT_FALSE(in_tx.has_value());
  EXPECT_EQ(SqlState(in_tx.error()), "26000");
  ASSERT_TRUE(conn->Exec(ctx_, "ROLLBACK").has_value());
  ASSERT_EQ(exec(5, "e").value_or(-1), 1);
  conn->Release();
  EXPECT_EQ(Count("notes"), 5);

  // Through the pool the statement runs on whichever connection the call leases.
  ASSERT_EQ(pool().ExecPrepared(ctx_, insert, 6, "f").value_or(-1), 1);
  EXPECT_EQ(Count("notes"), 6);
  Result<Rows> pooled = pool().QueryPrepared(ctx_, "SELECT body FROM notes WHERE id = $1", 6);
  ASSERT_TRUE(pooled.has_value()) << pooled.error().Message();
  ASSERT_EQ(pooled->size(), 1u);
  EXPECT_EQ((*pooled)[0].Get<std::string>(0).value_or(""), "f");
}

TEST_F(PgTest, ExhaustedPoolTimesOutThenServesAReturnedLease) {
  const AllowSeveralLeases fills_the_pool_itself;
  PoolOptions options;
  options.max_conns = 2;
  options.acquire_timeout = 100ms;
  Pool small = OpenPool(options);
  Result<Conn> a = small.Acquire(ctx_);
  Result<Conn> b = small.Acquire(ctx_);
  ASSERT_TRUE(a.has_value() && b.has_value());

  Result<Conn> third = small.Acquire(ctx_);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(Is(third.error(), kPoolTimeout));
  EXPECT_EQ(third.error().Message(), "acquire connection: pool exhausted");

  // A waiter with a long enough timeout gets the connection that comes back.
  options.acquire_timeout = 30s;
  Pool patient = OpenPool(options);
  Result<Conn> c = patient.Acquire(ctx_);
  Result<Conn> d = patient.Acquire(ctx_);
  ASSERT_TRUE(c.has_value() && d.has_value());
  const int returned_pid = c->BackendPid();
  auto waiter = std::async(std::launch::async, [&] { return patient.Acquire(ctx_); });
  c->Release();
  Result<Conn> got = waiter.get();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->BackendPid(), returned_pid);
  EXPECT_EQ(patient.stats().open, 2);
}

TEST_F(PgTest, WaitingForAConnectionEndsWithTheContext) {
  PoolOptions options;
  options.max_conns = 1;
  options.acquire_timeout = 60s;
  Pool one = OpenPool(options);
  Result<Conn> held = one.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = WithCancel(ctx_);
  auto waiter = std::async(std::launch::async, [&, c = ctx] { return one.Acquire(c); });
  cancel();
  Result<Conn> got = waiter.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();

  // A request's deadline shorter than the pool's wait ends the wait at the deadline.
  auto [short_ctx, release] = WithTimeout(ctx_, 50ms);
  const AllowSeveralLeases asks_while_holding_one;
  Result<Conn> late = one.Acquire(short_ctx);
  release();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kDeadlineExceeded)) << late.error().Message();
}

// The thread that ends contexts at their deadlines is held up in another context's callback, so
// the waiter sees its own deadline pass first and ends its context itself, which runs the pool's
// wake-up on the waiter's thread: the wait ends there rather than waiting for its own lock.
TEST_F(PgTest, AWaitThatEndsItsOwnContextAtTheDeadlineReturns) {
  PoolOptions options;
  options.max_conns = 1;
  options.acquire_timeout = 60s;
  Pool one = OpenPool(options);
  Result<Conn> held = one.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());

  std::promise<void> timer_held;
  std::promise<void> release_timer;
  std::shared_future<void> timer_released = release_timer.get_future().share();
  auto [blocker, cancel_blocker] = WithTimeout(ctx_, 20ms);
  Context::Registration hold_timer = blocker.AfterDone([&] {
    timer_held.set_value();
    timer_released.wait();
  });
  ASSERT_EQ(timer_held.get_future().wait_for(30s), std::future_status::ready);

  // Shared with the waiter, which a deadlock would leave behind when the test gives up.
  auto got = std::make_shared<std::promise<Result<Conn>>>();
  auto [short_ctx, release] = WithTimeout(ctx_, 50ms);
  std::thread([one, c = short_ctx, got]() mutable { got->set_value(one.Acquire(c)); }).detach();
  std::future<Result<Conn>> answer = got->get_future();
  const bool returned = answer.wait_for(30s) == std::future_status::ready;
  release_timer.set_value();
  ASSERT_TRUE(returned) << "the wait never ended";
  Result<Conn> late = answer.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), kDeadlineExceeded)) << late.error().Message();
  release();
  cancel_blocker();
}

// A pool wait says it is one: callers answer it as a server too busy for now, not as a fault.
TEST_F(PgTest, APoolTimeoutIsUnavailable) {
  PoolOptions options;
  options.max_conns = 1;
  options.acquire_timeout = 0ms;
  Pool one = OpenPool(options);
  Result<Conn> held = one.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  Result<Row> row = [&] {
    const AllowSeveralLeases asks_while_holding_one;
    return one.QueryRow(ctx_, "SELECT 1");
  }();
  ASSERT_FALSE(row.has_value());
  EXPECT_TRUE(Is(row.error(), kPoolTimeout)) << row.error().Message();
  EXPECT_TRUE(Is(row.error(), kUnavailable)) << row.error().Message();
  EXPECT_FALSE(Is(kPoolClosed, kUnavailable));
}

// Close wakes those waiting for a connection at once, whatever their wait had left.
TEST_F(PgTest, CloseEndsTheWaitsForAConnection) {
  PoolOptions options;
  options.max_conns = 1;
  options.acquire_timeout = 24h;  // a wait that Close did not end would outlast the test
  Pool one = OpenPool(options);
  Result<Conn> held = one.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  std::atomic<int> waiting = 0;
  std::vector<std::future<Result<Conn>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      ++waiting;
      return one.Acquire(ctx_);
    }));
  }
  while (waiting.load() < 3) std::this_thread::yield();
  one.Close();
  for (auto& w : waiters) {
    Result<Conn> got = w.get();
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), kPoolClosed)) << got.error().Message();
  }
}

// A share's leases are capped while the rest of the pool still serves, and the Acquires beyond
// the share wait their turns in order, well past the pool's own wait, each given a connection as
// soon as one of the share's comes back.
TEST_F(PgTest, AShareWaitsItsTurnsInOrderWhileTheRestOfThePoolServes) {
  const AllowSeveralLeases holds_the_share_itself;
  PoolOptions options;
  options.max_conns = 3;
  options.acquire_timeout = 50ms;
  Pool pool = OpenPool(options);
  Pool heavy = pool.Share(2);
  EXPECT_EQ(heavy.max_conns(), 3);
  Result<Conn> a = heavy.Acquire(ctx_);
  Result<Tx> b = heavy.Begin(ctx_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(heavy.stats().share_leased, 2);

  std::mutex mu;
  std::vector<int> served;
  std::vector<std::future<Error>> waiters;
  for (int i = 1; i <= 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i]() -> Error {
      Result<Conn> conn = heavy.Acquire(ctx_);
      if (!conn) return conn.error();
      std::lock_guard lock(mu);
      served.push_back(i);
      return {};
    }));
    // Each in line before the next comes.
    while (heavy.stats().share_waiting < i) std::this_thread::yield();
  }
  // The pool's third connection is anyone else's, and once it is taken too, a fourth Acquire
  // gives up after the pool's wait: the share's turns wait on.
  Result<Conn> other = pool.Acquire(ctx_);
  ASSERT_TRUE(other.has_value()) << other.error().Message();
  Result<Conn> fourth = pool.Acquire(ctx_);
  ASSERT_FALSE(fourth.has_value());
  EXPECT_TRUE(Is(fourth.error(), kPoolTimeout)) << fourth.error().Message();
  EXPECT_EQ(heavy.stats().share_waiting, 3);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(served.empty());
  }
  other->Release();

  // With b held, one turn at a time: the waiters go in the order they came.
  a->Release();
  for (auto& w : waiters) {
    Error err = w.get();
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(served, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(heavy.stats().share_leased, 1);
  // A transaction holds its turn until it ends.
  ASSERT_FALSE(b->Commit(ctx_));
  EXPECT_EQ(heavy.stats().share_leased, 0);
  EXPECT_EQ(pool.stats().share_leased, 0);  // the pool's own handle has no share
}

// Whoever runs a thread learns when its turn has to wait, and when the wait is over; a turn that
// is free at once is no long wait.
TEST_F(PgTest, AShareTurnThatWaitsTellsTheThreadsWatcher) {
  struct Watcher final : LongWaitWatcher {
    std::atomic<int> begun{0}, ended{0};
    void LongWaitBegins() override { ++begun; }
    void LongWaitEnds() override { ++ended; }
  };
  Pool heavy = pool().Share(1);
  Watcher here;
  LongWaitWatcher* before = WatchLongWaits(&here);
  Result<Conn> held = heavy.Acquire(ctx_);
  ASSERT_TRUE(held.has_value()) << held.error().Message();
  EXPECT_EQ(here.begun.load(), 0);

  Watcher there;
  auto waiter = std::async(std::launch::async, [&]() -> Error {
    WatchLongWaits(&there);
    Result<Conn> conn = heavy.Acquire(ctx_);
    return conn ? Error() : conn.error();
  });
  while (heavy.stats().share_waiting < 1) std::this_thread::yield();
  while (there.begun.load() < 1) std::this_thread::yield();
  EXPECT_EQ(there.ended.load(), 0);
  held->Release();
  Error err = waiter.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(there.begun.load(), 1);
  EXPECT_EQ(there.ended.load(), 1);
  WatchLongWaits(before);
}

// A turn that waits ends with its context, and the one behind it moves up; Close ends them all.
TEST_F(PgTest, AShareTurnEndsWithItsContextOrTheClose) {
  const AllowSeveralLeases holds_the_share_itself;
  PoolOptions options;
  options.max_conns = 2;
  Pool pool = OpenPool(options);
  Pool heavy = pool.Share(1);
  Result<Conn> held = heavy.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = WithCancel(ctx_);
  auto first = std::async(std::launch::async, [&, c = ctx] { return heavy.Acquire(c); });
  while (heavy.stats().share_waiting < 1) std::this_thread::yield();
  // Its lease stays on its own thread: the test build tells leases apart by thread.
  auto second = std::async(std::launch::async, [&]() -> Error {
    Result<Conn> conn = heavy.Acquire(ctx_);
    return conn ? Error() : conn.error();
  });
  while (heavy.stats().share_waiting < 2) std::this_thread::yield();
  cancel();
  Result<Conn> gone = first.get();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(Is(gone.error(), kCanceled)) << gone.error().Message();
  held->Release();
  Error next = second.get();
  EXPECT_FALSE(next) << next.Message();

  held = heavy.Acquire(ctx_);
  ASSERT_TRUE(held.has_value());
  auto last = std::async(std::launch::async, [&] { return heavy.Acquire(ctx_); });
  while (heavy.stats().share_waiting < 1) std::this_thread::yield();
  pool.Close();
  Result<Conn> closed = last.get();
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(Is(closed.error(), kPoolClosed)) << closed.error().Message();
}

// The turns go round the lanes that wait, one each: a read of another lane is served before the
// later turns of a lane that queued first, and each lane keeps its own order of arrival.
TEST_F(PgTest, AShareHandsItsTurnsRoundItsLanes) {
  const AllowSeveralLeases holds_the_share_itself;
  PoolOptions options;
  options.max_conns = 3;
  Pool pool = OpenPool(options);
  Pool slow = pool.Share(1);
  Pool quick = slow.Lane();
  Result<Conn> held = slow.Acquire(ctx_);
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  std::mutex mu;
  std::vector<std::string> served;
  std::vector<std::future<Error>> waiters;
  // Each waiter gives its turn back as soon as it is served, so the turns pass one at a time.
  const auto queue = [&](Pool& lane, const std::string& name) {
    const int before = slow.stats().share_waiting;
    waiters.push_back(std::async(std::launch::async, [&, name]() -> Error {
      Result<Conn> conn = lane.Acquire(ctx_);
      if (!conn) return conn.error();
      std::lock_guard lock(mu);
      served.push_back(name);
      return {};
    }));
    while (slow.stats().share_waiting <= before) std::this_thread::yield();
  };
  queue(slow, "slow 1");
  queue(slow, "slow 2");
  queue(slow, "slow 3");
  queue(quick, "quick 1");
  queue(quick, "quick 2");
  EXPECT_EQ(slow.stats().lane_waiting, 3);
  EXPECT_EQ(quick.stats().lane_waiting, 2);
  EXPECT_EQ(quick.stats().share_waiting, 5);

  held->Release();
  for (auto& w : waiters) {
    Error err = w.get();
    EXPECT_FALSE(err) << err.Message();
  }
  // The held turn was the slow lane's, so the round goes on with the quick one.
  EXPECT_EQ(served, (std::vector<std::string>{"quick 1", "slow 1", "quick 2", "slow 2", "slow 3"}));
  EXPECT_EQ(slow.stats().share_leased, 0);
}

// A lane holds at most the share's bound of waiting turns: one more is refused at once with
// kShareQueueFull, while another lane still queues, and a waiter that leaves frees its place.
TEST_F(PgTest, AFullLaneRefusesTheNextTurnAtOnceUntilAWaiterLeaves) {
  const AllowSeveralLeases holds_the_share_itself;
  PoolOptions options;
  options.max_conns = 3;
  Pool pool = OpenPool(options);
  Pool lane = pool.Share(1, 2);
  Pool other = lane.Lane();
  Result<Conn> held = lane.Acquire(ctx_);
  ASSERT_TRUE(held.has_value()) << held.error().Message();

  const auto wait_in = [](Pool& p, const Context& ctx) {
    return std::async(std::launch::async, [&p, ctx]() -> Error {
      Result<Conn> conn = p.Acquire(ctx);
      return conn ? Error() : conn.error();
    });
  };
  auto [leaving, leave] = WithCancel(ctx_);
  std::vector<std::future<Error>> waiters;
  waiters.push_back(wait_in(lane, leaving));
  while (lane.stats().lane_waiting < 1) std::this_thread::yield();
  waiters.push_back(wait_in(lane, ctx_));
  while (lane.stats().lane_waiting < 2) std::this_thread::yield();

  // A share that queued without bound would keep this one until its context ends instead.
  auto [bounded, stop] = WithTimeout(ctx_, 60s);
  Result<Conn> refused = lane.Acquire(bounded);
  stop();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), kShareQueueFull)) << refused.error().Message();
  EXPECT_TRUE(Is(refused.error(), kUnavailable));
  EXPECT_EQ(lane.stats().lane_waiting, 2);

  waiters.push_back(wait_in(other, ctx_));
  while (other.stats().lane_waiting < 1) std::this_thread::yield();
  EXPECT_EQ(lane.stats().share_waiting, 3);

  leave();
  Error gone = waiters.front().get();
  EXPECT_TRUE(Is(gone, kCanceled)) << gone.Message();
  EXPECT_EQ(lane.stats().lane_waiting, 1);
  waiters.front() = wait_in(lane, ctx_);
  while (lane.stats().lane_waiting < 2) std::this_thread::yield();

  held->Release();
  for (auto& w : waiters) {
    Error err = w.get();
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(lane.stats().share_waiting, 0);
  EXPECT_EQ(lane.stats().share_leased, 0);
}

#ifdef VARNESTRA_PG_CHECK_LEASES
// A thread that holds a connection and asks the same pool for another stops the test build at
// the call, whether it holds a transaction or a plain lease. Another thread's lease, a lease
// given back (on any thread) and another pool are no obstacle.
TEST_F(PgTest, ASecondLeaseOnOneThreadStopsTheTestBuild) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Result<Tx> tx = pool().Begin(ctx_);
        (void)pool().Exec(ctx_, "SELECT 1");
      },
      "asked it for another");
  EXPECT_DEATH(
      {
        Result<Conn> lease = pool().Acquire(ctx_);
        (void)pool().Begin(ctx_);
      },
      "asked it for another");

  Result<Tx> tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.has_value()) << tx.error().Message();
  auto elsewhere = std::async(std::launch::async, [&] { return pool().Exec(ctx_, "SELECT 1"); });
  EXPECT_TRUE(elsewhere.get().has_value());
  Pool other = OpenPool({});
  EXPECT_TRUE(other.Exec(ctx_, "SELECT 1").has_value());
  ASSERT_FALSE(tx->Commit(ctx_));
  EXPECT_TRUE(pool().Exec(ctx_, "SELECT 1").has_value());

  Result<Conn> lease = pool().Acquire(ctx_);
  ASSERT_TRUE(lease.has_value());
  std::thread([moved = std::move(*lease)]() mutable { moved.Release(); }).join();
  EXPECT_TRUE(pool().Exec(ctx_, "SELECT 1").has_value());
}
#endif

TEST_F(PgTest, ClosedPoolRefusesAndClosesReturningLeases) {
  const AllowSeveralLeases asks_while_holding_one;
  Pool p = OpenPool({});
  Result<Conn> lease = p.Acquire(ctx_);
  ASSERT_TRUE(lease.has_value());
  p.Close();
  Result<Conn> after = p.Acquire(ctx_);
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(Is(after.error(), kPoolClosed));
  EXPECT_TRUE(lease->Exec(ctx_, "SELECT 1").has_value());
  lease->Release();
  EXPECT_EQ(p.stats().open, 0);
  EXPECT_TRUE(Is(Pool().Ping(ctx_), kPoolClosed));
}

TEST_F(PgTest, TerminatedConnectionsAreReplaced) {
  PoolOptions options;
  options.max_conns = 1;
  Pool p = OpenPool(options);
  auto terminate = [&](int pid) {
    // The second argument makes the server wait until the backend has exited.
    Result<Row> row = pool().QueryRow(ctx_, "SELECT pg_terminate_backend($1, 10000)", pid);
    ASSERT_TRUE(row.has_value()) << row.error().Message();
    ASSERT_TRUE(row->Get<bool>(0).value());
  };
  auto pid_of = [&](Pool& from) {
    Result<Row> row = from.QueryRow(ctx_, "SELECT pg_backend_pid()");
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::int32_t>(0).value_or(0) : 0;
  };

  // Killed while idle in the pool: noticed before it is handed out.
  const int first = pid_of(p);
  terminate(first);
  const int second = pid_of(p);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);

  // Killed while leased: the failing statement reports it, and the lease is not reused.
  Result<Conn> lease = p.Acquire(ctx_);
  ASSERT_TRUE(lease.has_value());
  ASSERT_EQ(lease->BackendPid(), second);
  terminate(second);
  EXPECT_FALSE(lease->Exec(ctx_, "SELECT 1").has_value());
  lease->Release();
  const int third = pid_of(p);
  EXPECT_NE(third, 0);
  EXPECT_NE(third, second);
  EXPECT_EQ(p.stats().open, 1);
}

TEST_F(PgTest, ContextEndsARunningStatement) {
  Result<Conn> conn = pool().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value());
  struct Case {
    const char* name;
    bool use_deadline;
    Error want;
  };
  const Case kCases[] = {{"deadline", true, kDeadlineExceeded}, {"cancel", false, kCanceled}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.use_deadline ? WithTimeout(ctx_, 200ms) : WithCancel(ctx_);
    std::jthread canceller;
    if (!c.use_deadline) {
      // Cancels once the statement is visibly running on the server.
      const int pid = conn->BackendPid();
      canceller = std::jthread([&, pid, cancel = cancel] {
        auto [watch, stop] = WithTimeout(ctx_, 20s);
        while (!watch.Done()) {
          Result<Row> r = pool().QueryRow(
              watch,
              "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND wait_event = 'PgSleep'",
              pid);
          if (r && r->Get<std::int64_t>(0).value_or(0) == 1) break;
        }
        stop();
        cancel();
      });
    }
    Result<std::int64_t> slept = conn->Exec(ctx, "SELECT pg_sleep(30)");
    cancel();
    ASSERT_FALSE(slept.has_value());
    EXPECT_TRUE(Is(slept.error(), c.want)) << slept.error().Message();
    // The connection stays usable after the cancelled statement.
    Result<Row> after = conn->QueryRow(ctx_, "SELECT 41 + 1");
    ASSERT_TRUE(after.has_value()) << after.error().Message();
    EXPECT_EQ(after->Get<std::int32_t>(0).value(), 42);
  }
}

TEST_F(PgTest, StatementTimeoutIsAServerErrorNotAContextOne) {
  PoolOptions options;
  options.statement_timeout = 50ms;
  Pool p = OpenPool(options);
  Result<std::int64_t> slept = p.Exec(ctx_, "SELECT pg_sleep(30)");
  ASSERT_FALSE(slept.has_value());
  EXPECT_EQ(SqlState(slept.error()), "57014") << slept.error().Message();
  EXPECT_FALSE(Is(slept.error(), kCanceled));
  EXPECT_FALSE(Is(slept.error(), kDeadlineExceeded));
}

TEST_F(PgTest, ManyThreadsShareASmallPool) {
  MustExec("CREATE TABLE hits (n int)");
  PoolOptions options;
  options.max_conns = 3;
  options.acquire_timeout = 60s;
  Pool p = OpenPool(options);
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (!p.Exec(ctx_, "INSERT INTO hits VALUES ($1)", t * kEach + i)) ++failures;
          if (p.stats().open > options.max_conns) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count("hits"), kThreads * kEach);
  Result<Row> distinct = pool().QueryRow(ctx_, "SELECT count(DISTINCT n) FROM hits");
  ASSERT_TRUE(distinct.has_value());
  EXPECT_EQ(distinct->Get<std::int64_t>(0).value(), kThreads * kEach);
}

TEST_F(PgTest, TransactionsCommitRollBackAndRollBackWhenDropped) {
  MustExec("CREATE TABLE ledger (v int)");
  {
    Result<Tx> tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO ledger VALUES (1)").has_value());
    ASSERT_FALSE(tx->Commit(ctx_));
    EXPECT_TRUE(Is(tx->Commit(ctx_), kNotUsable));
    EXPECT_TRUE(Is(tx->Exec(ctx_, "SELECT 1").error(), kNotUsable));
  }
  {
    Result<Tx> tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO ledger VALUES (2)").has_value());
    ASSERT_FALSE(tx->Rollback(ctx_));
  }
  {
    Result<Tx> tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO ledger VALUES (3)").has_value());
  }
  {
    // A failed statement dooms the transaction; COMMIT must not report success.
    Result<Tx> tx = pool().Begin(ctx_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO ledger VALUES (4)").has_value());
    EXPECT_FALSE(tx->Exec(ctx_, "INSERT INTO ledger VALUES ('x')").has_value());
    EXPECT_TRUE(tx->Commit(ctx_));
  }
  Result<Rows> rows = pool().Query(ctx_, "SELECT v FROM ledger");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Get<std::int32_t>(0).value(), 1);

  TxOptions read_only;
  read_only.read_only = true;
  Error err = InTx(ctx_, pool(), read_only, [&](Tx& tx) {
    Result<std::int64_t> done = tx.Exec(ctx_, "INSERT INTO ledger VALUES (5)");
    return done ? Error() : done.error();
  });
  EXPECT_EQ(SqlState(err), "25006") << err.Message();
}

// A one-process transaction plans without parallel workers, and only it: the setting ends with
// the transaction, so the next user of the same connection plans as the server would.
TEST_F(PgTest, AOneProcessTransactionPlansWithoutWorkersAndOnlyIt) {
  PoolOptions options;
  options.max_conns = 1;
  Pool one = OpenPool(options);
  constexpr std::string_view kWorkers = "SELECT current_setting('max_parallel_workers_per_gather')";
  const auto workers = [&](Tx& tx) {
    Result<Row> row = tx.QueryRow(ctx_, kWorkers);
    return row ? row->Get<std::string>(0).value_or("?") : row.error().Message();
  };
  Result<Row> usual = one.QueryRow(ctx_, kWorkers);
  ASSERT_TRUE(usual.has_value()) << usual.error().Message();
  const std::string server_default = usual->Get<std::string>(0).value_or("?");
  ASSERT_NE(server_default, "0");
  {
    Result<Tx> tx = one.Begin(ctx_, {.read_only = true, .one_process = true});
    ASSERT_TRUE(tx.has_value()) << tx.error().Message();
    EXPECT_EQ(workers(*tx), "0");
    ASSERT_FALSE(tx->Commit(ctx_));
  }
  Result<Tx> after = one.Begin(ctx_);
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(workers(*after), server_default);
}

TEST_F(PgTest, SavepointsUndoPartOfATransaction) {
  MustExec("CREATE TABLE steps (v int)");
  Error err = InTx(ctx_, pool(), {}, [&](Tx& tx) -> Error {
    if (!tx.Exec(ctx_, "INSERT INTO steps VALUES (1)")) return Error("insert 1");
    if (Error e = tx.Savepoint(ctx_, "before_two")) return e;
    if (!tx.Exec(ctx_, "INSERT INTO steps VALUES (2)")) return Error("insert 2");
    if (tx.Exec(ctx_, "INSERT INTO steps VALUES ('bad')")) return Error("bad insert passed");
    if (Error e = tx.RollbackTo(ctx_, "before_two")) return e;
    if (!tx.Exec(ctx_, "INSERT INTO steps VALUES (3)")) return Error("insert 3");
    if (Error e = tx.Release(ctx_, "before_two")) return e;
    EXPECT_TRUE(Is(tx.Savepoint(ctx_, "x; COMMIT"), kBadIdentifier));
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  Result<Rows> rows = pool().Query(ctx_, "SELECT v FROM steps ORDER BY v");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Get<std::int32_t>(0).value(), 1);
  EXPECT_EQ((*rows)[1].Get<std::int32_t>(0).value(), 3);
}

TEST_F(PgTest, RetrySerializableRunsAgainAfterASerializationFailure) {
  MustExec("CREATE TABLE shifts (doctor text, on_call bool)");
  MustExec("INSERT INTO shifts VALUES ('a', true), ('b', true)");
  struct Case {
    const char* name;
    int conflicts;  // attempts that meet a concurrent writer
    int max_attempts;
    int want_attempts;
    bool want_ok;
  };
  const Case kCases[] = {
      {"one conflict", 1, 5, 2, true},
      {"always conflicting", 100, 3, 3, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    MustExec("UPDATE shifts SET on_call = true");
    int attempts = 0;
    // The rival is another client, run from inside the transaction it conflicts with.
    const AllowSeveralLeases rival_on_this_thread;
    // Write skew: each transaction reads both rows and takes a different one off call.
    Error err = RetrySerializable(
        ctx_, pool(),
        [&](Tx& tx) -> Error {
          ++attempts;
          Result<Row> on = tx.QueryRow(ctx_, "SELECT count(*) FROM shifts WHERE on_call");
          if (!on) return on.error();
          if (attempts <= c.conflicts) {
            TxOptions serializable;
            serializable.isolation = Isolation::kSerializable;
            Error other = InTx(ctx_, pool(), serializable, [&](Tx& rival) -> Error {
              Result<Row> seen = rival.QueryRow(ctx_, "SELECT count(*) FROM shifts WHERE on_call");
              if (!seen) return seen.error();
              Result<std::int64_t> done =
                  rival.Exec(ctx_, "UPDATE shifts SET on_call = false WHERE doctor = 'b'");
              return done ? Error() : done.error();
            });
            if (other) return Wrap(other, "rival");
          }
          Result<std::int64_t> done =
              tx.Exec(ctx_, "UPDATE shifts SET on_call = false WHERE doctor = 'a'");
          return done ? Error() : done.error();
        },
        c.max_attempts);
    EXPECT_EQ(attempts, c.want_attempts);
    if (c.want_ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(SqlState(err), "40001") << err.Message();
    }
  }
  // A failure that is not about serialization is not retried.
  int attempts = 0;
  Error err = RetrySerializable(ctx_, pool(), [&](Tx& tx) -> Error {
    ++attempts;
    Result<std::int64_t> done = tx.Exec(ctx_, "SELECT 1/0");
    return done ? Error() : done.error();
  });
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(SqlState(err), "22012");
}

TEST_F(PgTest, CopyMovesTrickyValuesBothWays) {
  MustExec("CREATE TABLE notes (id int, body text)");
  const std::vector<CopyRow> rows = {
      {"1", "tab\there"},
      {"2", "line one\nline two\r\n"},
      {"3", "back\\slash \\N \\t"},
      {"4", std::nullopt},
      {"5", ""},
      {"6", "統一編號 12345678"},
  };
  Result<std::int64_t> copied = pool().CopyIn(ctx_, "public.notes", {"id", "body"}, rows);
  ASSERT_TRUE(copied.has_value()) << copied.error().Message();
  EXPECT_EQ(*copied, 6);

  Result<Rows> stored = pool().Query(ctx_, "SELECT id::text, body FROM notes ORDER BY id");
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*stored)[i].Get<std::optional<std::string>>("body").value(), rows[i][1]);
  }

  std::vector<CopyRow> out;
  Result<std::int64_t> sent = pool().CopyOut(
      ctx_, "COPY (SELECT id, body FROM notes ORDER BY id) TO STDOUT", [&](std::string_view line) {
        Result<CopyRow> row = DecodeCopyRow(line);
        if (!row) return row.error();
        out.push_back(*row);
        return Error();
      });
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  EXPECT_EQ(*sent, 6);
  EXPECT_EQ(out, rows);

  // A sink that stops early ends the copy and leaves the connection usable.
  Result<Conn> conn = pool().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value());
  Result<std::int64_t> stopped =
      conn->CopyOut(ctx_, "COPY (SELECT g FROM generate_series(1, 1000000) g) TO STDOUT",
                    [](std::string_view) { return Error("enough"); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "copy out: enough");
  EXPECT_TRUE(conn->Exec(ctx_, "SELECT 1").has_value());
}

// QueryEach hands the rows over one at a time in the statement's order, NULLs and parameters as
// Query has them; a statement that fails part way has handed over the rows before the failure;
// a sink that stops ends the statement; the connection serves the next statement either way.
TEST_F(PgTest, QueryEachHandsOverEveryRowOrStopsWhereTold) {
  Result<Conn> conn = pool().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value());
  std::vector<std::pair<std::int64_t, std::optional<std::string>>> seen;
  const RowSink keep = [&](const Row& row) {
    if (row.columns() != std::vector<std::string>{"n", "label"}) return Error("columns");
    Result<std::int64_t> n = row.Get<std::int64_t>(0);
    Result<std::optional<std::string>> label = row.Get<std::optional<std::string>>("label");
    if (!n || !label) return Error("scan");
    seen.emplace_back(*n, *label);
    return Error();
  };
  Result<std::int64_t> all = conn->QueryEach(
      ctx_,
      "SELECT n, CASE WHEN n % 2 = 0 THEN $1 || n END AS label FROM generate_series(1, $2) n "
      "ORDER BY n DESC",
      keep, "even ", 5);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(*all, 5);
  const decltype(seen) want = {
      {5, std::nullopt}, {4, "even 4"}, {3, std::nullopt}, {2, "even 2"}, {1, std::nullopt}};
  EXPECT_EQ(seen, want);

  seen.clear();
  Result<std::int64_t> none =
      conn->QueryEach(ctx_, "SELECT 1 AS n, 'x' AS label WHERE false", keep);
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_EQ(*none, 0);
  EXPECT_TRUE(seen.empty());

  // The division fails on the third row, after two rows have gone out.
  Result<std::int64_t> failed = conn->QueryEach(
      ctx_, "SELECT 10 / (3 - n) AS n, NULL AS label FROM generate_series(1, 5) n", keep);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(SqlState(failed.error()), "22012") << failed.error().Message();
  EXPECT_EQ(seen.size(), 2u);

  // In the select list the series streams; in FROM it would first be written out whole, a
  // gigabyte of temporary file, before the first row.
  int handed = 0;
  Result<std::int64_t> stopped =
      conn->QueryEach(ctx_, "SELECT generate_series(1, 100000000) AS g",
                      [&](const Row&) { return ++handed == 3 ? Error("enough") : Error(); });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "enough");
  EXPECT_EQ(handed, 3);
  Result<Row> after = conn->QueryRow(ctx_, "SELECT 7");
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Get<std::int32_t>(0).value(), 7);
}

// A server slow to honour the stop is waited for, however long it stays silent, while the
// caller's context runs: here the statement catches the cancel and waits on for a lock, so only
// the cancel sent again after a silent grace ends its wait. The stop then comes back as the sink
// said it, and the connection serves the next statement.
TEST_F(PgTest, QueryEachWaitsForAServerSlowToHonourTheStop) {
  // A sequence, since others see its changes at once. The server signals a cancel twice, to the
  // process and to its group, and the two may be caught apart, so the requests counted are the
  // catches that follow a quiet second.
  MustExec("CREATE SEQUENCE caught_cancels");
  MustExec(R"sql(
    CREATE FUNCTION stubborn(k bigint) RETURNS int LANGUAGE plpgsql AS $$
    DECLARE
      last timestamptz;
    BEGIN
      LOOP
        BEGIN
          PERFORM pg_advisory_xact_lock_shared(k);
          RETURN 0;
        EXCEPTION WHEN query_canceled THEN
          IF last IS NULL OR clock_timestamp() - last > interval '1 second' THEN
            PERFORM nextval('caught_cancels');
          END IF;
          last := clock_timestamp();
        END;
      END LOOP;
    END $$)sql");
  const std::int64_t key = 0x73747562626f726e;
  Result<Conn> conn = pool().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value());
  const int pid = conn->BackendPid();
  std::promise<void> locked, statement_waits;
  std::shared_future<void> waits = statement_waits.get_future().share();
  std::atomic<bool> returned{false};
  // The lock's holder, on a thread of its own: it lets go once the statement has caught two
  // cancels. The watch bounds a run that goes wrong; it is no part of what is waited for.
  std::jthread holder([&] {
    auto [watch, stop] = WithTimeout(ctx_, 120s);
    Result<Conn> h = pool().Acquire(watch);
    const bool held = h && !h->AdvisoryLock(watch, key);
    EXPECT_TRUE(held);
    locked.set_value();
    const auto value = [&](std::string_view sql, const auto&... params) -> std::int64_t {
      Result<Row> r = h->QueryRow(watch, sql, params...);
      return r ? r->Get<std::int64_t>(0).value_or(-1) : -1;
    };
    while (held && !watch.Done() &&
           value("SELECT count(*) FROM pg_locks WHERE pid = $1 AND locktype = 'advisory' AND "
                 "NOT granted",
                 pid) != 1) {
    }
    statement_waits.set_value();
    while (held && !watch.Done() && !returned &&
           value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM caught_cancels") < 2) {
    }
    if (held) {
      EXPECT_FALSE(h->AdvisoryUnlock(watch, key));
    }
    stop();
  });
  locked.get_future().wait();
  // The thousandth row waits for the lock; the rows before it fill the server's output buffer
  // more than once, so the first few arrive while it waits.
  int handed = 0;
  Result<std::int64_t> stopped = conn->QueryEach(
      ctx_,
      "SELECT g, CASE WHEN g = 1000 THEN stubborn($1) END AS s FROM generate_series(1, 1200) g",
      [&](const Row&) {
        if (++handed < 3) return Error();
        waits.wait();
        return Error("enough");
      },
      key);
  returned = true;
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "enough");
  Result<Row> after = conn->QueryRow(ctx_, "SELECT 7");
  ASSERT_TRUE(after.has_value()) << after.error().Message();
  EXPECT_EQ(after->Get<std::int32_t>(0).value(), 7);
}

// Inside a transaction the rows are the transaction's own: its uncommitted write is among them,
// and the transaction goes on after the last row.
TEST_F(PgTest, QueryEachInATransactionSeesItsOwnWrites) {
  Result<Tx> tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "CREATE TEMP TABLE each_rows (n int) ON COMMIT DROP").has_value());
  ASSERT_TRUE(tx->Exec(ctx_, "INSERT INTO each_rows SELECT generate_series(1, $1)", 3));
  std::vector<std::int32_t> seen;
  Result<std::int64_t> all = tx->QueryEach(
      ctx_, "SELECT n FROM each_rows WHERE n > $1 ORDER BY n",
      [&](const Row& row) {
        seen.push_back(row.Get<std::int32_t>(0).value());
        return Error();
      },
      1);
  ASSERT_TRUE(all.has_value()) << all.error().Message();
  EXPECT_EQ(seen, (std::vector<std::int32_t>{2, 3}));
  EXPECT_FALSE(tx->Commit(ctx_));
}

TEST_F(PgTest, CopyInRefusesBadNamesAndReportsBadData) {
  MustExec("CREATE TABLE notes (id int, body text)");
  struct Case {
    std::string table;
    std::vector<std::string_view> columns;
  };
  const Case kCases[] = {
      {"notes; DROP TABLE notes", {"id"}},
      {"notes", {"id", "body\" text, \"x"}},
      {"Notes", {"id"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.table);
    Result<std::int64_t> copied = pool().CopyIn(ctx_, c.table, c.columns, {{"1"}});
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(Is(copied.error(), kBadIdentifier)) << copied.error().Message();
  }
  Result<Conn> conn = pool().Acquire(ctx_);
  ASSERT_TRUE(conn.has_value());
  Result<std::int64_t> bad = conn->CopyIn(ctx_, "notes", {"id", "body"}, {{"1", "a"}, {"x", "b"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(SqlState(bad.error()), "22P02") << bad.error().Message();
  EXPECT_TRUE(conn->Exec(ctx_, "SELECT 1").has_value());
  conn->Release();
  EXPECT_EQ(Count("notes"), 0);
}

TEST_F(PgTest, AdvisoryLocksExcludeOtherSessions) {
  const AllowSeveralLeases two_sessions_on_this_thread;
  Result<Conn> a = pool().Acquire(ctx_);
  Result<Conn> b = pool().Acquire(ctx_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  const std::int64_t key = 0x7661726e65737472;

  ASSERT_FALSE(a->AdvisoryLock(ctx_, key));
  EXPECT_FALSE(b->TryAdvisoryLock(ctx_, key).value());
  {
    // A waiting lock gives up with its context.
    auto [ctx, cancel] = WithTimeout(ctx_, 200ms);
    EXPECT_TRUE(Is(b->AdvisoryLock(ctx, key), kDeadlineExceeded));
    cancel();
  }
  EXPECT_TRUE(b->AdvisoryUnlock(ctx_, key));  // b never held it
  ASSERT_FALSE(a->AdvisoryUnlock(ctx_, key));
  EXPECT_TRUE(b->TryAdvisoryLock(ctx_, key).value());
  ASSERT_FALSE(b->AdvisoryUnlock(ctx_, key));

  // Shared holders exclude an exclusive one but not each other.
  ASSERT_FALSE(a->AdvisoryLockShared(ctx_, key));
  ASSERT_FALSE(b->AdvisoryLockShared(ctx_, key));
  ASSERT_FALSE(b->AdvisoryUnlockShared(ctx_, key));
  EXPECT_FALSE(b->TryAdvisoryLock(ctx_, key).value());
  ASSERT_FALSE(a->AdvisoryUnlockShared(ctx_, key));

  // A transaction-scoped lock lasts until the transaction ends.
  Result<Tx> tx = pool().Begin(ctx_);
  ASSERT_TRUE(tx.has_value());
  ASSERT_FALSE(tx->AdvisoryXactLock(ctx_, key));
  EXPECT_FALSE(b->TryAdvisoryLock(ctx_, key).value());
  ASSERT_FALSE(tx->Commit(ctx_));
  EXPECT_TRUE(b->TryAdvisoryLock(ctx_, key).value());

  // A lease returned while holding a session lock gives it up.
  b->Release();
  EXPECT_TRUE(a->TryAdvisoryLock(ctx_, key).value());
}

TEST_F(PgTest, ConnectErrorsNeverCarryThePassword) {
  const std::string good = db_->url();
  const std::size_t at = good.find('@');
  const std::size_t colon = good.rfind(':', at);
  ASSERT_NE(at, std::string::npos);
  const std::string host_and_db = good.substr(at);
  struct Case {
    std::string url;
    std::string secret;
    std::string want;  // part of the message
  };
  const Case kCases[] = {
      {good.substr(0, colon + 1) + "WrongPw-0815" + host_and_db, "WrongPw-0815",
       "password authentication failed"},
      // libpq quotes a malformed password in its own message.
      {good.substr(0, colon + 1) + "Pw%zz0815" + host_and_db, "Pw%zz0815", "percent"},
      {good.substr(0, colon + 1) + "Pw?%zz0815" + host_and_db, "Pw?%zz0815", "percent"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Result<Pool> p = Pool::Open(ctx_, c.url);
    ASSERT_FALSE(p.has_value());
    const std::string message = p.error().Message();
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
    EXPECT_NE(message.find(c.want), std::string::npos) << message;
    EXPECT_EQ(message.rfind("connect to database: ", 0), 0u) << message;
  }
}

TEST_F(PgTest, LazyOpenLeavesConnectingToTheFirstUse) {
  PoolOptions lazy;
  lazy.connect_at_open = false;
  Result<Pool> unreachable = Pool::Open(ctx_, "postgresql://u:Secret-1@127.0.0.1:1/none", lazy);
  ASSERT_TRUE(unreachable.has_value()) << unreachable.error().Message();
  Error ping = unreachable->Ping(ctx_);
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.Message().find("Secret-1"), std::string::npos) << ping.Message();

  Result<Pool> malformed = Pool::Open(ctx_, "postgresql://u:Pw%zz0815@127.0.0.1:1/none", lazy);
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().Message().rfind("invalid connection string: ", 0), 0u)
      << malformed.error().Message();
  EXPECT_EQ(malformed.error().Message().find("Pw%zz0815"), std::string::npos);

  Result<Pool> good = Pool::Open(ctx_, db_->url(), lazy);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->stats().open, 0);
  EXPECT_TRUE(good->Ping(ctx_).ok());
}

// url with one more query parameter.
std::string WithParam(const std::string& url, std::string_view param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + std::string(param);
}

TEST(PoolURL, TakesThePoolKeysAndKeepsTheRest) {
  struct Case {
    std::string url;
    std::string want_url;
    int max_conns = 10;
    int min_conns = 0;
    std::optional<std::chrono::nanoseconds> lifetime = std::nullopt;
    std::optional<std::chrono::nanoseconds> idle_time = std::nullopt;
    std::optional<std::chrono::nanoseconds> health_check = std::nullopt;
  };
  const Case kCases[] = {
      {"postgresql://u:p%40ss@h:5432/db?sslmode=disable&pool_max_conns=5&application_name=a%20b",
       "postgresql://u:p%40ss@h:5432/db?sslmode=disable&application_name=a%20b", 5},
      {"postgres://h/db?pool_min_conns=1&pool_max_conn_lifetime=1h30m&pool_max_conn_idle_time=45s"
       "&pool_health_check_period=500ms",
       "postgres://h/db", 10, 1, 90min, 45s, 500ms},
      // Keys are compared decoded, as libpq reads them.
      {"postgresql://h/db?pool%5Fmax%5Fconns=3&x=%41", "postgresql://h/db?x=%41", 3},
      // A '?' in the password does not start the query.
      {"postgresql://u:pa?ss@h/db?pool_max_conns=4", "postgresql://u:pa?ss@h/db", 4},
      {"postgresql://u:pa?pool_max_conns=4@h/db", "postgresql://u:pa?pool_max_conns=4@h/db"},
      // What libpq would refuse is left for libpq to refuse.
      {"postgresql://h/db?a=1&&pool_max_conns=2&b", "postgresql://h/db?a=1&&b", 2},
      {"postgresql://h/db?pool_max_conns=2&pool_max_conns=+7", "postgresql://h/db", 7},
      // The program's max_conns (10 here) caps a floor the URL sets alone.
      {"postgresql://h/db?pool_min_conns=12", "postgresql://h/db", 10, 10},
      {"postgresql://h/db?", "postgresql://h/db?"},
      {"postgresql://h/db", "postgresql://h/db"},
      {"postgresql://[::1]:5432/db?pool_max_conns=3&sslmode=disable",
       "postgresql://[::1]:5432/db?sslmode=disable", 3},
      {"host=h dbname=db pool_max_conns=3", "host=h dbname=db pool_max_conns=3"},
      {"POSTGRESQL://h/db?pool_max_conns=3", "POSTGRESQL://h/db?pool_max_conns=3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    PoolOptions options;
    Result<std::string> url = internal::TakePoolKeys(c.url, options);
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    EXPECT_EQ(*url, c.want_url);
    EXPECT_EQ(options.max_conns, c.max_conns);
    EXPECT_EQ(options.min_conns, c.min_conns);
    EXPECT_EQ(options.max_conn_lifetime, c.lifetime);
    EXPECT_EQ(options.max_conn_idle_time, c.idle_time);
    EXPECT_EQ(options.health_check_period, c.health_check);
  }
}

TEST(PoolURL, BadValuesAreRefusedByKeyWithoutThePassword) {
  const std::string kPassword = "S3cret-pw";
  const std::string kUrl = "postgresql://u:" + kPassword + "@127.0.0.1:1/db?sslmode=disable&";
  struct Case {
    std::string query;
    std::string message;
  };
  const Case kCases[] = {
      {"pool_max_conns=abc", "open pool: invalid pool_max_conns \"abc\": not an integer"},
      {"pool_max_conns=", "open pool: invalid pool_max_conns \"\": not an integer"},
      {"pool_max_conns=1.5", "open pool: invalid pool_max_conns \"1.5\": not an integer"},
      {"pool_max_conns=0", "open pool: invalid pool_max_conns \"0\": must be at least 1"},
      {"pool_max_conns=2147483648",
       "open pool: invalid pool_max_conns \"2147483648\": out of range"},
      {"pool_max_conns=%zz", "open pool: invalid pool_max_conns: malformed percent-encoding"},
      {"pool_max_conns", "open pool: invalid pool_max_conns: missing \"=\""},
      {"pool_min_conns=-1", "open pool: invalid pool_min_conns \"-1\": must be at least 0"},
      {"pool_min_conns=3&pool_max_conns=2",
       "open pool: invalid pool_min_conns \"3\": more than pool_max_conns 2"},
      {"pool_max_conn_lifetime=1d",
       "open pool: invalid pool_max_conn_lifetime: time: unknown unit \"d\" in duration \"1d\""},
      {"pool_max_conn_idle_time=10",
       "open pool: invalid pool_max_conn_idle_time: time: missing unit in duration \"10\""},
      {"pool_health_check_period=0s",
       "open pool: invalid pool_health_check_period \"0s\": must be positive"},
      {"pool_health_check_period=-1m",
       "open pool: invalid pool_health_check_period \"-1m\": must be positive"},
      // A password pasted into the wrong place still never reaches the message.
      {"pool_max_conns=" + kPassword,
       "open pool: invalid pool_max_conns \"xxxxx\": not an integer"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    PoolOptions lazy;
    lazy.connect_at_open = false;
    Result<Pool> p = Pool::Open(Context::Background(), kUrl + c.query, lazy);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST_F(PgTest, URLPoolKeysSetThePoolAndOtherKeysReachTheServer) {
  PoolOptions options;
  options.acquire_timeout = 0ms;  // a full pool answers at once
  const std::string url = WithParam(
      WithParam(WithParam(db_->url(), "pool_max_conns=2"), "application_name=varnestra-url-test"),
      "pool_min_conns=2");
  Result<Pool> p = Pool::Open(ctx_, url, options);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->stats().open, 2);
  EXPECT_EQ(p->stats().idle, 2);

  const AllowSeveralLeases fills_the_pool_itself;
  Result<Conn> a = p->Acquire(ctx_);
  Result<Conn> b = p->Acquire(ctx_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  Result<Conn> third = p->Acquire(ctx_);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(Is(third.error(), kPoolTimeout)) << third.error().Message();

  Result<Row> name = a->QueryRow(ctx_, "SELECT current_setting('application_name')");
  ASSERT_TRUE(name.has_value()) << name.error().Message();
  EXPECT_EQ(name->Get<std::string>(0).value_or(""), "varnestra-url-test");
}

// Connection ages are read from the pool's clock, so the test moves time by hand.
class PoolAgeTest : public PgTest {
 protected:
  Pool OpenWith(std::string_view params) {
    PoolOptions options;
    options.clock = clock_.AsClock();
    Result<Pool> p = Pool::Open(ctx_, WithParam(db_->url(), params), options);
    EXPECT_TRUE(p.has_value()) << p.error().Message();
    return p ? *p : Pool();
  }
  int LeasePid(Pool& p) {
    Result<Conn> conn = p.Acquire(ctx_);
    EXPECT_TRUE(conn.has_value()) << conn.error().Message();
    return conn ? conn->BackendPid() : 0;
  }
  // The last statement the server saw from backend pid, read through another pool.
  std::string LastStatement(int pid) {
    Result<Row> row =
        pool().QueryRow(ctx_, "SELECT query FROM pg_stat_activity WHERE pid = $1", pid);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("") : "";
  }

  timeutil::SteppingClock clock_{Time::FromUnixSeconds(1'800'000'000)};
};

TEST_F(PoolAgeTest, MaxConnLifetimeClosesOldConnections) {
  Pool p = OpenWith("pool_max_conn_lifetime=1h");
  const int opened = LeasePid(p);
  EXPECT_EQ(LeasePid(p), opened);

  // Past its lifetime while leased: closed when it comes back.
  Result<Conn> lease = p.Acquire(ctx_);
  ASSERT_TRUE(lease.has_value());
  clock_.Advance(61min);
  lease->Release();
  EXPECT_EQ(p.stats().open, 0);

  // Past its lifetime while idle: closed instead of handed out.
  const int second = LeasePid(p);
  EXPECT_NE(second, opened);
  clock_.Advance(59min);
  EXPECT_EQ(LeasePid(p), second);
  clock_.Advance(2min);
  const int third = LeasePid(p);
  EXPECT_NE(third, second);
  EXPECT_EQ(p.stats().open, 1);
}

TEST_F(PoolAgeTest, MaxConnIdleTimeClosesIdleConnectionsDownToMinConns) {
  struct Case {
    std::string params;
    int kept;  // of the two idle connections, after the idle time
  };
  const Case kCases[] = {
      {"pool_max_conn_idle_time=10m", 0},
      {"pool_max_conn_idle_time=10m&pool_min_conns=1", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.params);
    Pool p = OpenWith(c.params);
    std::optional<AllowSeveralLeases> two_at_once(std::in_place);
    Result<Conn> a = p.Acquire(ctx_);
    Result<Conn> b = p.Acquire(ctx_);
    two_at_once.reset();
    ASSERT_TRUE(a.has_value() && b.has_value());
    const std::set<int> pids = {a->BackendPid(), b->BackendPid()};
    a->Release();
    b->Release();
    clock_.Advance(9min);
    EXPECT_TRUE(pids.contains(LeasePid(p)));
    EXPECT_EQ(p.stats().open, 2);

    clock_.Advance(11min);
    const int next = LeasePid(p);
    EXPECT_EQ(pids.contains(next), c.kept > 0);
    EXPECT_EQ(p.stats().open, c.kept > 0 ? c.kept : 1);
    p.Close();
  }
}

TEST_F(PoolAgeTest, HealthCheckPeriodPingsLongIdleConnectionsBeforeReuse) {
  Pool p = OpenWith("pool_health_check_period=1m");
  Result<Conn> lease = p.Acquire(ctx_);
  ASSERT_TRUE(lease.has_value());
  const int pid = lease->BackendPid();
  ASSERT_TRUE(lease->Exec(ctx_, "SELECT 'before the pause'").has_value());
  lease->Release();

  clock_.Advance(30s);
  EXPECT_EQ(LeasePid(p), pid);
  EXPECT_EQ(LastStatement(pid), "SELECT 'before the pause'");

  clock_.Advance(2min);
  EXPECT_EQ(LeasePid(p), pid);
  EXPECT_EQ(LastStatement(pid), "SELECT 1");
}

// A TCP listener that never accepts: the kernel completes the handshake, then the server's
// greeting never comes.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "silent server: cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Connect, GivesUpOnASilentServer) {
  SilentServer server;
  const std::string url =
      "postgresql://u:pw@127.0.0.1:" + std::to_string(server.port()) + "/db?sslmode=disable";
  struct Case {
    const char* name;
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds ctx_timeout;
    std::optional<Error> sentinel;  // nullopt: the pool's own connect time-out
  };
  const Case kCases[] = {
      {"connect timeout", 150ms, 60s, std::nullopt},
      {"context deadline", 60s, 150ms, kDeadlineExceeded},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PoolOptions options;
    options.connect_timeout = c.connect_timeout;
    auto [ctx, cancel] = WithTimeout(Context::Background(), c.ctx_timeout);
    Result<Pool> p = Pool::Open(ctx, url, options);
    cancel();
    ASSERT_FALSE(p.has_value());
    if (c.sentinel) {
      EXPECT_TRUE(Is(p.error(), *c.sentinel)) << p.error().Message();
    } else {
      EXPECT_EQ(p.error().Message(), "connect to database: timed out after 150ms");
    }
  }
}

}  // namespace
}  // namespace base::pg
