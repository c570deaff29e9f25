/*
 * Sends requests through Mutate against a PostgreSQL test database and checks both the returned
 * Outcome and the rows left behind. Records supplies the database, a user, ready-made requests and
 * a change that writes one audit row, so a run can be counted in memory and in the table. The
 * tests go from a plain replay through failure, policies and two competing threads to what the
 * table itself refuses. SQL computes its own SHA-256 where hashes are checked, so the C++ hashing
 * is not measured against itself. Tests build a Records of their own and stop at once if ok() is
 * false.
 */
#include "internal/idempotency/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/json/writer.h"
#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "tests/database/test_database.h"

namespace idempotency {
namespace {

using base::json::Value;
using base::pg::Param;
using base::uuid::Uuid;

constexpr std::string_view kEndpoint = "/api/v1/things";
// 2026-01-01T00:00:00Z, a fixed claim time, so what Send passes to Mutate does not depend on the
// clock of the machine.
const base::Time kNow = base::Time::FromUnixSeconds(1767225600);

// Owns the test database and hands out requests and changes that refer to it. Changes made by
// Thing keep a pointer to this object, so it must outlive every request that runs them.
class Records {
 public:
  // Without a database the constructor stops before AddUser, which would dereference the null
  // pointer; ok() then tells the test to give up.
  Records() : db_(vtest::TestDatabase::Create()) {
    if (!db_) return;
    actor_ = AddUser();
  }
  bool ok() const { return db_ != nullptr; }
  base::pg::Pool& pool() { return db_->pool(); }
  const base::Context& ctx() const { return ctx_; }
  const Uuid& actor() const { return actor_; }

  // Gives each user a fresh id and derives external_subject from it, so a test can add several
  // users without two of them sharing a subject.
  Uuid AddUser() {
    const Uuid id = base::uuid::NewV4();
    EXPECT_TRUE(db_->pool().Exec(ctx_,
                                 "INSERT INTO local_users (id, external_subject, display_name, "
                                 "local_role, created_at, updated_at) VALUES ($1, $2, 'Ann', "
                                 "'ADMIN', now(), now())",
                                 Param::Uuid(id.ToString()), "test:" + id.ToString()));
    return id;
  }

  // The record of request with the hash of its body.
  Request For(const Uuid& actor, std::string_view key, std::string_view body,
              std::string_view method = "POST", std::string_view endpoint = kEndpoint) const {
    // Only the hash of the body travels with the request, so two bodies under one key differ to
    // Mutate by nothing but this field.
    return Request{.actor = actor,
                   .method = std::string(method),
                   .endpoint = std::string(endpoint),
                   .key = std::string(key),
                   .hash = RequestHash(body)};
  }

  // The change of a thing: one audit row, answered 201 with {"thingId": …, "echo": hash}; it
  // counts its runs, and a failing one fails after its write, which the rollback must undo.
  Change Thing(const Request& request, bool fail = false) {
    // The request is captured by copy and may go out of scope before the change runs; the Records
    // object is captured by pointer and may not.
    return [this, request, fail](base::pg::Tx& tx) -> base::Result<Completion> {
      // Counted before the write, so a run that later fails and is rolled back still shows here
      // although its audit row is gone.
      ++runs;
      const Uuid id = base::uuid::NewV4();
      // Written through the transaction Mutate passes in, not through the pool, so the audit row
      // commits or vanishes together with the idempotency record.
      base::Result<std::int64_t> written =
          tx.Exec(ctx_,
                  "INSERT INTO audit_events (id, actor_id, external_subject, action, "
                  "resource_type, resource_id, occurred_at) VALUES (gen_random_uuid(), $1, "
                  "'test', 'THING_CREATED', 'THING', $2, now())",
                  Param::Uuid(request.actor.ToString()), Param::Uuid(id.ToString()));
      if (!written) return base::Fail(written.error());
      if (fail) return base::Fail(base::Error("mutation failed"));
      // The fresh random thingId makes each run's answer distinct: a replay that equals the first
      // answer must have come from the store and not from a second run.
      return Completion{.status = 201,
                        .document = Value::Object()
                                        .Set("thingId", Value::String(id.ToString()))
                                        .Set("echo", Value::String(request.hash)),
                        .resource_type = "THING",
                        .resource_id = id};
    };
  }

  // With the defaults this is the ordinary request: the default policy, the fixed time and a
  // change that succeeds.
  base::Result<Outcome> Send(const Request& request, const Policy& policy = {}, bool fail = false) {
    return Mutate(ctx_, db_->pool(), policy, request, kNow, Thing(request, fail));
  }

  // Folds every result into one string for EXPECT_EQ: a failed query gives its error message, a
  // NULL column gives "NULL". Queries must yield text, hence the ::text casts and the joins with
  // ||.
  std::string Scalar(std::string_view sql) {
    base::Result<base::pg::Row> row = db_->pool().QueryRow(ctx_, sql);
    if (!row) return row.error().Message();
    return row->Get<std::optional<std::string>>(0).value_or(std::nullopt).value_or("NULL");
  }

  // True once another connection of this database waits for a lock.
  bool SomeoneWaits() {
    // Asked from inside a change, whose transaction holds its connection: the watch is another
    // client.
    const base::pg::AllowSeveralLeases watcher;
    // The filter on datname leaves out waits in other databases of the same server, which would
    // otherwise end the wait loop of the concurrency test too early.
    return Scalar(
               "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock'") != "0";
  }

  // Atomic because the concurrency test runs changes on two threads that share one Records.
  std::atomic<int> runs{0};

 private:
  std::unique_ptr<vtest::TestDatabase> db_;
  base::Context ctx_ = base::Context::Background();
  Uuid actor_;
};

TEST(Idempotency, RunsOnceAndReplaysTheStoredAnswer) {
  Records r;
  ASSERT_TRUE(r.ok());
  const base::Result<Outcome> first = r.Send(r.For(r.actor(), "k1", "{\"a\":1}"));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->replayed);
  // One string covers the whole stored row: the state, the status, the type, the hash recomputed
  // by PostgreSQL from the body, and the id column against the thingId inside the document.
  EXPECT_EQ(
      r.Scalar("SELECT status || ' ' || response_status || ' ' || resource_type || ' ' || "
               "(request_hash = encode(sha256('{\"a\":1}'), 'hex')) || ' ' || "
               "(resource_id::text = response_document->>'thingId') FROM idempotency_records"),
      "COMPLETED 201 THING true true");

  const base::Result<Outcome> replay = r.Send(r.For(r.actor(), "k1", "{\"a\":1}"));
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->record_id, first->record_id);
  EXPECT_EQ(replay->answer.status, 201);
  // The record keeps the document as jsonb, which orders members its own way: the replay is the
  // same JSON value, not the same bytes.
  EXPECT_EQ(base::json::Canonical(replay->answer.document),
            base::json::Canonical(first->answer.document));
  EXPECT_EQ(r.runs.load(), 1);
  EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM audit_events"), "1");

  // Same user, method, endpoint and key with another body: the request is refused, and the query
  // below shows that the stored hash is still that of the first body.
  const base::Result<Outcome> other = r.Send(r.For(r.actor(), "k1", "{\"a\":2}"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), kKeyReused));
  EXPECT_EQ(r.Scalar("SELECT (request_hash = encode(sha256('{\"a\":1}'), 'hex'))::text FROM "
                     "idempotency_records"),
            "true");

  // The key belongs to one user, one method and one endpoint.
  struct Case {
    std::string name;
    Request request;
  };
  // Each case changes one part of the identity and also sends the second body. If that part were
  // left out of the lookup, the request would meet the first record and fail as a reused key.
  const Case kCases[] = {
      {"another user", r.For(r.AddUser(), "k1", "{\"a\":2}")},
      {"another method", r.For(r.actor(), "k1", "{\"a\":2}", "DELETE")},
      {"another endpoint", r.For(r.actor(), "k1", "{\"a\":2}", "POST", "/api/v1/others")},
      {"a concrete path", r.For(r.actor(), "k1", "{\"a\":2}", "POST", "/api/v1/things/1")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Result<Outcome> fresh = r.Send(c.request);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    EXPECT_FALSE(fresh->replayed);
    EXPECT_NE(fresh->record_id, first->record_id);
  }
  // One run from the first request plus one for each of the four cases; the replay and the refused
  // request add none.
  EXPECT_EQ(r.runs.load(), 5);
  EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM idempotency_records"), "5");
}

TEST(Idempotency, AFailedRequestLeavesTheKeyFree) {
  Records r;
  ASSERT_TRUE(r.ok());
  // The change fails after its audit insert, so both zero counts below depend on the rollback and
  // not on an early exit.
  const base::Result<Outcome> failed = r.Send(r.For(r.actor(), "k1", "{}"), {}, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "mutation failed");
  EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM idempotency_records"), "0");
  EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM audit_events"), "0");
  // Another body on purpose: had the failed attempt left a record behind, its hash would differ
  // and this request would be refused instead of run.
  const base::Result<Outcome> again = r.Send(r.For(r.actor(), "k1", "{\"other\":true}"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->replayed);
}

// Each user answers a reused key and a pending duplicate with errors of its own, and some
// answer a replay from the request without reading the stored answer.
TEST(Idempotency, EachPolicyAnswersWithItsOwnErrors) {
  const base::Error kCaseReused = base::Sentinel("case key reused");
  const base::Error kCasePending = base::Sentinel("incomplete case mutation");
  const Policy kCasePolicy{
      .key_reused = kCaseReused, .pending = kCasePending, .replays_answer = false};
  struct Case {
    std::string name;
    Policy policy;
    base::Error reused, pending;
  };
  const Case kCases[] = {
      {"defaults", Policy{}, kKeyReused, kIncomplete},
      {"a user's own errors, answering replays itself", kCasePolicy, kCaseReused, kCasePending},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new Records for each case, so the keys "done" and "open" are free again and the run count
    // starts at zero.
    Records r;
    ASSERT_TRUE(r.ok());
    const base::Result<Outcome> first = r.Send(r.For(r.actor(), "done", "{}"), c.policy);
    ASSERT_TRUE(first) << first.error().Message();

    const base::Result<Outcome> replay = r.Send(r.For(r.actor(), "done", "{}"), c.policy);
    ASSERT_TRUE(replay) << replay.error().Message();
    EXPECT_TRUE(replay->replayed);
    EXPECT_EQ(replay->record_id, first->record_id);
    // A policy that does not replay the answer still reports the replay and the record id, but
    // leaves the status at 0 and the document something other than an object.
    EXPECT_EQ(replay->answer.status, c.policy.replays_answer ? 201 : 0);
    EXPECT_EQ(replay->answer.document.is_object(), c.policy.replays_answer);

    const base::Result<Outcome> reused = r.Send(r.For(r.actor(), "done", "[]"), c.policy);
    ASSERT_FALSE(reused);
    EXPECT_TRUE(base::Is(reused.error(), c.reused)) << reused.error().Message();

    // A pending record that something else committed: no answer to replay, and no run.
    ASSERT_TRUE(r.pool().Exec(
        r.ctx(),
        "INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, idempotency_key, "
        "request_hash, status, created_at) VALUES (gen_random_uuid(), $1, 'POST', $2, 'open', "
        "$3, 'PENDING', now())",
        Param::Uuid(r.actor().ToString()), kEndpoint, RequestHash("{}")));
    // The body matches the stored hash, so the request passes the reuse check and it is the
    // PENDING state that refuses it.
    const base::Result<Outcome> pending = r.Send(r.For(r.actor(), "open", "{}"), c.policy);
    ASSERT_FALSE(pending);
    EXPECT_TRUE(base::Is(pending.error(), c.pending)) << pending.error().Message();
    // The one run is the first request; the replay, the reused key and the pending record must all
    // stop before the change.
    EXPECT_EQ(r.runs.load(), 1);
  }
}

// Two threads send one request. The first stays inside its change until the second is seen waiting
// for a lock, so the overlap is forced and does not depend on timing.
TEST(Idempotency, ConcurrentRequestsWithOneKeyMeetAtTheRecord) {
  struct Case {
    std::string name;
    bool first_fails;
    int runs;
  };
  const Case kCases[] = {
      {"the first commits: the second replays it", false, 1},
      {"the first rolls back: the second claims and runs", true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Records r;
    ASSERT_TRUE(r.ok());
    const Request request = r.For(r.actor(), "k1", "{}");
    // claimed lets the second thread start, waited records that a lock wait was seen, and
    // second_done frees the first thread if the second returned without waiting.
    std::atomic<bool> claimed{false}, second_done{false}, waited{false};
    // Both results start as failures, so a thread that never assigned its result cannot pass for a
    // success.
    base::Result<Outcome> first = base::Fail(base::Error("not run"));
    base::Result<Outcome> second = base::Fail(base::Error("not run"));

    // The first request holds its claim open until the second one waits for it on another
    // connection.
    const Change thing = r.Thing(request, c.first_fails);
    std::thread first_request([&] {
      first = Mutate(r.ctx(), r.pool(), {}, request, kNow,
                     [&](base::pg::Tx& tx) -> base::Result<Completion> {
                       claimed = true;
                       // Watching second_done as well keeps the test from hanging: if the second
                       // request does not block, the loop ends and the check of waited fails
                       // instead.
                       while (!waited && !second_done) {
                         waited = r.SomeoneWaits();
                         std::this_thread::yield();
                       }
                       return thing(tx);
                     });
    });
    while (!claimed) std::this_thread::yield();
    std::thread second_request([&] {
      second = r.Send(request);
      second_done = true;
    });
    // first and second are plain variables written by the threads; they may be read only after
    // both joins.
    first_request.join();
    second_request.join();

    EXPECT_TRUE(waited) << "the second request did not wait for the first";
    ASSERT_TRUE(second) << second.error().Message();
    // When the first fails, its run still counts, giving 1 + 1 = 2, but its audit row is rolled
    // back. That is why both cases expect exactly one audit row and one record below.
    EXPECT_EQ(r.runs.load(), c.runs);
    EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM audit_events"), "1");
    EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM idempotency_records"), "1");
    if (c.first_fails) {
      ASSERT_FALSE(first);
      EXPECT_FALSE(second->replayed);
    } else {
      ASSERT_TRUE(first) << first.error().Message();
      EXPECT_TRUE(second->replayed);
      EXPECT_EQ(second->record_id, first->record_id);
      EXPECT_EQ(base::json::Canonical(second->answer.document),
                base::json::Canonical(first->answer.document));
    }
  }
}

TEST(Idempotency, RecordsKeepTheMicrosecondsOfTheirClockReadings) {
  Records r;
  ASSERT_TRUE(r.ok());
  // The fractions .123457 and .999999 use all six digits, so rounding or cutting to milliseconds
  // anywhere on the way to the table and back would change the value.
  const base::Time claimed_at = base::Time::FromUnixMicros(1767225600123457);
  const base::Time changed_at = base::Time::FromUnixMicros(1767225600999999);
  struct Case {
    std::string name;
    std::optional<base::Time> completed_at;
    base::Time stored;
  };
  const Case kCases[] = {
      {"completed at the claim's time", std::nullopt, claimed_at},
      {"completed at the change's own reading", changed_at, changed_at},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The case name serves as the key, so the second case claims a record of its own instead of
    // replaying the first.
    const Request request = r.For(r.actor(), c.name, "{}");
    const Change thing = r.Thing(request);
    const base::Result<Outcome> done =
        Mutate(r.ctx(), r.pool(), {}, request, claimed_at, [&](base::pg::Tx& tx) {
          base::Result<Completion> completion = thing(tx);
          // Wraps the usual change to set only the completion time. With nullopt the record is
          // expected to take the claim's time, .123457, in both columns.
          if (completion) completion->completed_at = c.completed_at;
          return completion;
        });
    ASSERT_TRUE(done) << done.error().Message();
    base::Result<base::pg::Row> row = r.pool().QueryRow(
        r.ctx(), "SELECT created_at, completed_at FROM idempotency_records WHERE id = $1",
        Param::Uuid(done->record_id.ToString()));
    ASSERT_TRUE(row) << row.error().Message();
    base::pg::RowScanner s(*row);
    // The scanner hands out columns in the order of the SELECT: created_at first, then
    // completed_at.
    EXPECT_EQ(s.Time(), claimed_at);
    EXPECT_EQ(s.Time(), c.stored);
    ASSERT_FALSE(s.Finish("record"));
  }
}

TEST(Idempotency, RecordsRefuseEveryChangeButTheCompletion) {
  Records r;
  ASSERT_TRUE(r.ok());
  const base::Result<Outcome> done = r.Send(r.For(r.actor(), "done", "{}"));
  ASSERT_TRUE(done) << done.error().Message();
  // A PENDING row placed directly in the table, because a request that goes through Mutate ends
  // either completed or rolled back.
  ASSERT_TRUE(r.pool().Exec(
      r.ctx(),
      "INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, idempotency_key, "
      "request_hash, status, created_at) VALUES (gen_random_uuid(), $1, 'POST', $2, 'open', "
      "'h', 'PENDING', now())",
      Param::Uuid(r.actor().ToString()), kEndpoint));
  struct Case {
    std::string sql;
    std::string message;
  };
  // The rules are tried on both states: the completed row refuses any update, the pending row
  // refuses a new identity or an update that leaves it PENDING, and neither may be deleted.
  const Case kCases[] = {
      {"UPDATE idempotency_records SET response_status = 200 WHERE idempotency_key = 'done'",
       "completed idempotency record is immutable"},
      {"UPDATE idempotency_records SET idempotency_key = 'other' WHERE idempotency_key = 'done'",
       "completed idempotency record is immutable"},
      {"UPDATE idempotency_records SET request_hash = 'g' WHERE idempotency_key = 'open'",
       "idempotency identity cannot be changed"},
      {"UPDATE idempotency_records SET created_at = created_at - interval '1 second' "
       "WHERE idempotency_key = 'open'",
       "idempotency identity cannot be changed"},
      {"UPDATE idempotency_records SET status = 'PENDING' WHERE idempotency_key = 'open'",
       "idempotency record may only transition to completed"},
      {"DELETE FROM idempotency_records WHERE idempotency_key = 'done'",
       "immutable table idempotency_records does not allow DELETE"},
      {"DELETE FROM idempotency_records WHERE idempotency_key = 'open'",
       "immutable table idempotency_records does not allow DELETE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    base::Result<std::int64_t> changed = r.pool().Exec(r.ctx(), c.sql);
    ASSERT_FALSE(changed);
    // 55000 is PostgreSQL's object_not_in_prerequisite_state. Checking it with the message tells
    // these refusals from a syntax error or an ordinary constraint violation.
    EXPECT_EQ(base::pg::SqlState(changed.error()), "55000");
    EXPECT_NE(changed.error().Message().find(c.message), std::string::npos)
        << changed.error().Message();
  }
  // Completing a pending record is the one change allowed; the replay still answers the first.
  ASSERT_TRUE(r.pool().Exec(r.ctx(),
                            "UPDATE idempotency_records SET status = 'COMPLETED', "
                            "response_status = 200, response_document = '{}', resource_type = "
                            "'THING', resource_id = gen_random_uuid(), completed_at = now() "
                            "WHERE idempotency_key = 'open'"));
  const base::Result<Outcome> replay = r.Send(r.For(r.actor(), "done", "{}"));
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_EQ(base::json::Canonical(replay->answer.document),
            base::json::Canonical(done->answer.document));
}

// The joined hash inputs against PostgreSQL's own SHA-256 of the same bytes.
TEST(Idempotency, JoinedHashInputsHashTheirBytes) {
  Records r;
  ASSERT_TRUE(r.ok());
  struct Case {
    std::string name;
    std::string ours;
    std::string bytes_sql;  // a bytea expression
  };
  // Parts are joined by one zero byte and lines by one newline, with none at the end. An empty
  // part keeps its separators: CREATE, "" and x become CREATE, two zero bytes, x, so it hashes
  // differently from CREATE and x alone.
  const Case kCases[] = {
      {"parts", HashParts({"LINK", "a", "b"}),
       "'LINK'::bytea || '\\x00'::bytea || 'a'::bytea || '\\x00'::bytea || 'b'::bytea"},
      {"one part", HashParts({"SPEC_TEMPLATE"}), "'SPEC_TEMPLATE'::bytea"},
      {"an empty part", HashParts({"CREATE", "", "x"}),
       "'CREATE'::bytea || '\\x0000'::bytea || 'x'::bytea"},
      {"lines", HashLines({"POST", "/api/v1/x", "7"}),
       "convert_to(E'POST\\n/api/v1/x\\n7', 'UTF8')"},
      {"text", RequestHash("{\"a\":\"中\"}"), "convert_to('{\"a\":\"中\"}', 'UTF8')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // bytes_sql is an expression and not a value, so it is pasted into the query; it comes only
    // from the table above.
    EXPECT_EQ(r.Scalar("SELECT encode(sha256(" + c.bytes_sql + "), 'hex')"), c.ours);
  }
}

}  // namespace
}  // namespace idempotency
