#include "internal/idempotency/idempotency.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/json/writer.h"
#include "tests/database/test_database.h"

namespace idempotency {
namespace {

using base::json::Value;
using base::pg::Param;
using base::uuid::Uuid;

const Endpoint kEndpoint{.method = "POST", .endpoint = "/api/v1/things", .resource_type = "THING"};
const base::Time kNow = base::Time::FromUnixSeconds(1767225600);

class Records {
 public:
  Records() : db_(vtest::TestDatabase::Create()) {
    if (!db_) return;
    actor_ = AddUser();
  }
  bool ok() const { return db_ != nullptr; }
  base::pg::Pool& pool() { return db_->pool(); }
  const base::Context& ctx() const { return ctx_; }
  const Uuid& actor() const { return actor_; }

  Uuid AddUser() {
    const Uuid id = base::uuid::NewV4();
    EXPECT_TRUE(db_->pool().Exec(ctx_,
                                 "INSERT INTO local_users (id, external_subject, display_name, "
                                 "local_role, created_at, updated_at) VALUES ($1, $2, 'Ann', "
                                 "'ADMIN', now(), now())",
                                 Param::Uuid(id.ToString()), "test:" + id.ToString()));
    return id;
  }

  // Runs a request in its own transaction, committed unless it failed or was replayed; the
  // mutation answers 201 with {"thingId": …, "echo": request} and counts its runs.
  base::Result<Outcome> Send(const Uuid& actor, std::string_view key, std::string_view request,
                             const Endpoint& endpoint = kEndpoint, bool fail = false) {
    base::Result<base::pg::Tx> tx = db_->pool().Begin(ctx_);
    if (!tx) return base::Fail(tx.error());
    base::Result<Outcome> outcome = idempotency::Run(
        ctx_, *tx, endpoint, actor, key, request, kNow,
        [&](base::pg::Tx&) -> base::Result<Response> {
          ++runs;
          if (fail) return base::Fail(base::Error("mutation failed"));
          const Uuid id = base::uuid::NewV4();
          return Response{.status = 201,
                          .document = Value::Object()
                                          .Set("thingId", Value::String(id.ToString()))
                                          .Set("echo", Value::String(std::string(request))),
                          .resource_id = id};
        });
    if (!outcome || outcome->replayed) {
      (void)tx->Rollback(ctx_);
    } else if (base::Error err = tx->Commit(ctx_)) {
      return base::Fail(err);
    }
    return outcome;
  }

  std::string Scalar(std::string_view sql) {
    base::Result<base::pg::Row> row = db_->pool().QueryRow(ctx_, sql);
    if (!row) return row.error().Message();
    return row->Get<std::string>(0).value_or("NULL");
  }

  std::atomic<int> runs{0};

 private:
  std::unique_ptr<vtest::TestDatabase> db_;
  base::Context ctx_ = base::Context::Background();
  Uuid actor_;
};

TEST(Idempotency, RunsOnceAndReplaysTheStoredAnswer) {
  Records r;
  ASSERT_TRUE(r.ok());
  const base::Result<Outcome> first = r.Send(r.actor(), "k1", "{\"a\":1}");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(
      r.Scalar("SELECT status || ' ' || response_status || ' ' || resource_type || ' ' || "
               "(request_hash = encode(sha256('{\"a\":1}'), 'hex')) FROM idempotency_records"),
      "COMPLETED 201 THING true");

  const base::Result<Outcome> replay = r.Send(r.actor(), "k1", "{\"a\":1}");
  ASSERT_TRUE(replay) << replay.error().Message();
  EXPECT_TRUE(replay->replayed);
  EXPECT_EQ(replay->response.status, 201);
  // The record keeps the document as jsonb, which orders members its own way: the replay is the
  // same JSON value, not the same bytes.
  EXPECT_EQ(base::json::Canonical(replay->response.document),
            base::json::Canonical(first->response.document));
  EXPECT_EQ(replay->response.resource_id, first->response.resource_id);
  EXPECT_EQ(r.runs.load(), 1);

  const base::Result<Outcome> other = r.Send(r.actor(), "k1", "{\"a\":2}");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), kKeyReused));

  // The key belongs to one user and one endpoint.
  const Endpoint elsewhere{.method = "POST", .endpoint = "/api/v1/others", .resource_type = "X"};
  struct Case {
    std::string name;
    Uuid actor;
    Endpoint endpoint;
  };
  const Case kCases[] = {{"another user", r.AddUser(), kEndpoint},
                         {"another endpoint", r.actor(), elsewhere}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Result<Outcome> fresh = r.Send(c.actor, "k1", "{\"a\":2}", c.endpoint);
    ASSERT_TRUE(fresh) << fresh.error().Message();
    EXPECT_FALSE(fresh->replayed);
  }
  EXPECT_EQ(r.runs.load(), 3);
}

TEST(Idempotency, AFailedRequestLeavesTheKeyFree) {
  Records r;
  ASSERT_TRUE(r.ok());
  const base::Result<Outcome> failed = r.Send(r.actor(), "k1", "{}", kEndpoint, true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "mutation failed");
  EXPECT_EQ(r.Scalar("SELECT count(*)::text FROM idempotency_records"), "0");
  const base::Result<Outcome> again = r.Send(r.actor(), "k1", "{\"other\":true}");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->replayed);
}

TEST(Idempotency, APendingRecordIsNoAnswer) {
  Records r;
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.pool().Exec(
      r.ctx(),
      "INSERT INTO idempotency_records (id, actor_id, http_method, endpoint, idempotency_key, "
      "request_hash, status, created_at) VALUES (gen_random_uuid(), $1, 'POST', "
      "'/api/v1/things', 'k1', $2, 'PENDING', now())",
      Param::Uuid(r.actor().ToString()), RequestHash("{}")));
  const base::Result<Outcome> outcome = r.Send(r.actor(), "k1", "{}");
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(base::Is(outcome.error(), kIncomplete));
  EXPECT_EQ(r.runs.load(), 0);
}

TEST(Idempotency, ASecondRequestWaitsForTheFirstAndReplaysIt) {
  Records r;
  ASSERT_TRUE(r.ok());
  // The first request has claimed the key but not committed yet.
  base::Result<base::pg::Tx> first = r.pool().Begin(r.ctx());
  ASSERT_TRUE(first);
  base::Result<Outcome> claimed = idempotency::Run(
      r.ctx(), *first, kEndpoint, r.actor(), "k1", "{}", kNow,
      [](base::pg::Tx&) -> base::Result<Response> {
        return Response{
            .status = 201, .document = Value::Object(), .resource_id = base::uuid::NewV4()};
      });
  ASSERT_TRUE(claimed) << claimed.error().Message();
  std::atomic<bool> done{false};
  base::Result<Outcome> second = base::Fail(base::Error("not run"));
  std::thread t([&] {
    second = r.Send(r.actor(), "k1", "{}");
    done = true;
  });
  bool waited = false;
  while (!waited && !done) {
    waited = r.Scalar(
                 "SELECT count(*)::text FROM pg_stat_activity WHERE datname = "
                 "current_database() AND wait_event_type = 'Lock'") == "1";
    std::this_thread::yield();
  }
  EXPECT_TRUE(waited) << "the second request did not wait for the first";
  ASSERT_FALSE(first->Commit(r.ctx()));
  t.join();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(second->replayed);
  EXPECT_EQ(second->response.resource_id, claimed->response.resource_id);
  EXPECT_EQ(r.runs.load(), 0);
}

}  // namespace
}  // namespace idempotency
