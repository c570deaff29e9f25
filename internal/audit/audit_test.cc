/*
 * Checks the audit writer and the audit table against a newly created test database in each test.
 * The first test writes events inside transactions, commits them and reads each row back as one
 * line of text, then changes the user row to show that stored events keep the old subject. The
 * second commits one event and tries to change or delete it with plain SQL. Users must be inserted
 * first, since an event without a given subject takes it from the actor's row.
 */
#include "internal/audit/audit.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "tests/database/test_database.h"

namespace audit {
namespace {

using base::json::Value;
using base::pg::Param;
using base::uuid::Uuid;

const base::Context kCtx = base::Context::Background();
// Has digits below the millisecond, so a time rounded to milliseconds on its way to the table
// would fail the comparison in Stored.
const base::Time kAt = base::Time::FromUnixMicros(1767225600123457);

// A failed insert is reported but the id is still returned; later checks then fail for want of the
// row.
Uuid AddUser(base::pg::Pool& pool, std::string_view subject, bool active) {
  const Uuid id = base::uuid::NewV4();
  EXPECT_TRUE(pool.Exec(kCtx,
                        "INSERT INTO local_users (id, external_subject, display_name, local_role, "
                        "is_active, created_at, updated_at) VALUES ($1, $2, 'Ann', 'MEMBER', $3, "
                        "now(), now())",
                        Param::Uuid(id.ToString()), subject, active));
  return id;
}

// An event's row as text, column by column, NULL as "NULL".
std::string Stored(base::pg::Pool& pool, const Uuid& resource) {
  // concat_ws skips NULL arguments, so the columns that may be NULL are turned into the text
  // "NULL" to keep their place. The last two fields are booleans: the time is equal to kAt, and
  // the four columns that Write leaves out are all NULL.
  base::Result<base::pg::Row> row = pool.QueryRow(
      kCtx,
      "SELECT concat_ws(' | ', actor_id::text, external_subject, action, resource_type, "
      "coalesce(idempotency_key, 'NULL'), coalesce(after_summary::text, 'NULL'), "
      "(occurred_at = $2)::text, (request_id IS NULL AND trace_id IS NULL AND before_summary IS "
      "NULL AND detail IS NULL)::text) FROM audit_events WHERE resource_id = $1",
      Param::Uuid(resource.ToString()), Param::Timestamptz(kAt.UnixMicros()));
  // The error text is returned as if it were the row, so the caller's comparison fails and shows
  // the cause.
  if (!row) return row.error().Message();
  return row->Get<std::string>(0).value_or("?");
}

TEST(Audit, WritesOneRowWithTheActorsSubjectOfTheTime) {
  std::unique_ptr<vtest::TestDatabase> db = vtest::TestDatabase::Create();
  // Fatal, because the pool is taken from db on the next line.
  ASSERT_TRUE(db);
  base::pg::Pool& pool = db->pool();
  const Uuid active = AddUser(pool, "sub:active", true);
  const Uuid inactive = AddUser(pool, "sub:inactive", false);
  const Uuid unknown = base::uuid::NewV4();
  const base::Error kUnavailable = base::Sentinel("actor is unavailable");

  struct Case {
    std::string name;
    Uuid actor;
    std::string key;
    bool summary;
    Subject subject;
    base::Error error;   // empty: written
    std::string stored;  // after the actor's id
  };
  // "sub:read" differs from the user's stored subject, which proves that a given subject is used
  // as it is. The summary comes back with versionNo first although it was set second, because
  // jsonb orders shorter keys first. An empty key is stored as NULL.
  const Case kCases[] = {
      {"a subject the writer read",
       active,
       "k-1",
       true,
       {.external_subject = "sub:read"},
       {},
       "sub:read | QUOTE_VERSION_SAVED | QUOTE_VERSION | k-1 | {\"versionNo\": 1, "
       "\"quoteNumber\": \"Q-1\"} | true | true"},
      {"selected from the user row",
       active,
       "",
       false,
       {},
       {},
       "sub:active | QUOTE_VERSION_SAVED | QUOTE_VERSION | NULL | NULL | true | true"},
      {"selected from an inactive user",
       inactive,
       "",
       false,
       {},
       {},
       "sub:inactive | QUOTE_VERSION_SAVED | QUOTE_VERSION | NULL | NULL | true | true"},
      {"an active user only",
       active,
       "",
       false,
       {.active_only = true},
       {},
       "sub:active | QUOTE_VERSION_SAVED | QUOTE_VERSION | NULL | NULL | true | true"},
      {"an inactive user where an active one is needed",
       inactive,
       "",
       false,
       {.active_only = true, .missing = kUnavailable},
       kUnavailable,
       ""},
      {"no user row", unknown, "", false, {}, kActorNotFound, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new resource id for each case lets Stored find exactly the row of that case.
    const Uuid resource = base::uuid::NewV4();
    base::Result<base::pg::Tx> tx = pool.Begin(kCtx);
    ASSERT_TRUE(tx) << tx.error().Message();
    Event event{.actor = c.actor,
                .action = "QUOTE_VERSION_SAVED",
                .resource_type = "QUOTE_VERSION",
                .resource_id = resource,
                .occurred_at = kAt,
                .idempotency_key = c.key};
    if (c.summary) {
      event.after_summary = Value::Object()
                                .Set("quoteNumber", Value::String("Q-1"))
                                .Set("versionNo", Value::Number(1));
    }
    const base::Error err = Write(kCtx, *tx, event, c.subject);
    if (c.error) {
      EXPECT_TRUE(base::Is(err, c.error)) << err.Message();
      continue;  // the transaction rolls back
    }
    ASSERT_FALSE(err) << err.Message();
    // The row has to be committed before Stored reads it, since that query goes through the pool
    // and not through this transaction.
    ASSERT_FALSE(tx->Commit(kCtx));
    EXPECT_EQ(Stored(pool, resource), c.actor.ToString() + " | " + c.stored);
  }
  // Four of the six cases write an event; the inactive user where an active one is needed and the
  // unknown user leave none.
  EXPECT_EQ(pool.QueryRow(kCtx, "SELECT count(*) FROM audit_events")->Get<std::int64_t>(0), 4);

  // A later change of the user row leaves the events as they were written.
  ASSERT_TRUE(pool.Exec(kCtx,
                        "UPDATE local_users SET external_subject = 'sub:renamed'"
                        " WHERE id = $1",
                        Param::Uuid(active.ToString())));
  // Two events took "sub:active" from the user row. The first case has the same actor but was
  // stored with "sub:read", so it is not counted.
  EXPECT_EQ(
      pool.QueryRow(kCtx, "SELECT count(*) FROM audit_events WHERE external_subject = 'sub:active'")
          ->Get<std::int64_t>(0),
      2);
}

TEST(Audit, EventsRefuseUpdateAndDelete) {
  std::unique_ptr<vtest::TestDatabase> db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  base::pg::Pool& pool = db->pool();
  const Uuid actor = AddUser(pool, "sub:one", true);
  // InTx hands back an empty error on success. The event has no resource id, so its column is
  // NULL, which the last query looks for.
  ASSERT_FALSE(base::pg::InTx(kCtx, pool, {}, [&](base::pg::Tx& tx) {
    return Write(kCtx, tx,
                 Event{.actor = actor,
                       .action = "QUOTE_CASE_DELETED",
                       .resource_type = "QUOTE_CASE",
                       .occurred_at = kAt});
  }));
  struct Case {
    std::string sql, message;
  };
  // The second statement sets a column that Write leaves NULL, so filling in an empty field is
  // refused as well.
  const Case kCases[] = {
      {"UPDATE audit_events SET action = 'QUOTE_CASE_RESTORED'",
       "immutable table audit_events does not allow UPDATE"},
      {"UPDATE audit_events SET detail = 'why'",
       "immutable table audit_events does not allow UPDATE"},
      {"DELETE FROM audit_events", "immutable table audit_events does not allow DELETE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sql);
    base::Result<std::int64_t> changed = pool.Exec(kCtx, c.sql);
    ASSERT_FALSE(changed);
    // The state and the message are both checked, so a statement that fails for another reason,
    // such as a wrong column name, does not pass.
    EXPECT_EQ(base::pg::SqlState(changed.error()), "55000");
    EXPECT_NE(changed.error().Message().find(c.message), std::string::npos)
        << changed.error().Message();
  }
  // The row is still there with its first action, so none of the refused statements took effect.
  EXPECT_EQ(pool.QueryRow(kCtx,
                          "SELECT count(*) FROM audit_events WHERE resource_id IS NULL AND "
                          "action = 'QUOTE_CASE_DELETED'")
                ->Get<std::int64_t>(0),
            1);
}

}  // namespace
}  // namespace audit
