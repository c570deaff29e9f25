// The LINE result outbox as the quote save calls it, against the real database.
#include <gtest/gtest.h>

#include <string>

#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/varnestras/save/save_testing.h"

namespace lineinquirysync {
namespace {

using varnestras::save::testing::IdParam;
using varnestras::save::testing::SaveDatabase;

const std::string kHash = "sha256:" + std::string(64, 'C');

TEST(ResultOutboxStore, QueuesNumberedResultsOfAcknowledgedImportsOnly) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid acked = db.AddInquiry();
  const base::uuid::Uuid unacked = db.AddInquiry();
  const base::uuid::Uuid not_line = db.AddInquiry();
  for (const base::uuid::Uuid& inquiry : {acked, unacked}) {
    const base::uuid::Uuid import = base::uuid::NewV4();
    db.Exec(
        "INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, "
        "source_hash, imported_at, updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        IdParam(import), IdParam(base::uuid::NewV4()), IdParam(inquiry), kHash);
    db.Exec(
        "INSERT INTO line_gateway_ack_attempts (id, line_gateway_import_id, source_hash, "
        "idempotency_key, created_at, acked_at) VALUES ($1, $2, $3, $4, now(), "
        "CASE WHEN $5 THEN now() END)",
        IdParam(base::uuid::NewV4()), IdParam(import), kHash, base::uuid::NewV4().ToString(),
        inquiry == acked);
  }
  struct Case {
    std::string name;
    base::uuid::Uuid inquiry;
    std::string quote_number;
    std::string intent;
    base::Error want;  // success when empty
  };
  const Case kCases[] = {
      {"first result", acked, "Q-20270101-001", "NONE", {}},
      {"second result", acked, "Q-20270101-001", "EMAIL", {}},
      {"nil inquiry", base::uuid::Nil(), "Q-20270101-001", "NONE", ErrInvalidResultIntent},
      {"no quote number", acked, "", "NONE", ErrInvalidResultIntent},
      {"unknown intent", acked, "Q-20270101-001", "none", ErrInvalidResultIntent},
      {"attempt not acknowledged", unacked, "Q-20270101-001", "MANUAL", ErrResultSourceNotAcked},
      {"no LINE import", not_line, "Q-20270101-001", "LINE_PUSH", ErrResultSourceNotAcked},
  };
  ResultOutboxStore outbox;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto tx = db.pool().Begin(db.ctx());
    ASSERT_TRUE(tx);
    base::Error err = outbox.EnqueueResult(db.ctx(), *tx, c.inquiry, c.quote_number, c.intent,
                                           base::Time::FromUnixSeconds(1'800'000'000));
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    ASSERT_FALSE(tx->Commit(db.ctx()));
  }
  EXPECT_EQ(db.Count("SELECT count(*) FROM line_gateway_result_outbox o JOIN "
                     "line_gateway_imports i ON i.id = o.line_gateway_import_id WHERE "
                     "i.local_inquiry_todo_id = '" +
                     acked.ToString() +
                     "' AND o.source_hash = i.source_hash AND o.gateway_rfq_id = i.gateway_rfq_id "
                     "AND o.status = 'PENDING' AND o.state = 'QUOTE_READY'"),
            2);
  EXPECT_EQ(db.Count("SELECT count(DISTINCT result_revision) + count(DISTINCT idempotency_key) "
                     "FROM line_gateway_result_outbox WHERE result_revision IN (1, 2)"),
            4);
}

}  // namespace
}  // namespace lineinquirysync
