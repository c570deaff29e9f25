// The rules the case tables keep themselves, whoever writes them.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/pg/error.h"
#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/caseflow_testing.h"

namespace caseflow {
namespace {

using base::uuid::Uuid;
using testing::CaseDatabase;

// Writes straight to the case tables, past the store, and checks that the database itself turns
// down states a case may not take. The setup builds an open case with a plain and a voided version
// and a follow-up, and a won case with its winner and an event. Each entry of the table then pairs
// one forbidden statement with the SQLSTATE and message text it must fail with, and the loop runs
// the entries in order against the same database. They can share it because a refused statement
// changes nothing.
TEST(CaseTables, RefuseWhatACaseMayNotBecome) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddAdmin();
  const Uuid other_user = db.AddUser({});
  const Uuid acme = db.AddCustomer("12345678", "Acme");
  const Uuid other_customer = db.AddCustomer("87654321", "Other");
  const Uuid foreign_project = db.AddProject(other_customer, "Elsewhere");
  const Uuid case_id = db.AddCaseRow({.owner = owner, .quote_number = "Q-TABLES-1"});
  // Despite its name this version is not made the winner of its case; the entries that pass it
  // only need a value for $2.
  const Uuid winner = db.AddVersionRow(case_id, {.version_no = 1});
  const Uuid voided = db.AddVersionRow(case_id, {.version_no = 2, .voided = true});
  const Uuid won_case = db.AddCaseRow({.owner = owner});
  const Uuid won_version = db.AddVersionRow(won_case, {});
  // Outcome, winning version and post-win status are set in one statement because
  // quote_cases_outcome_winner_check judges them together: WON without a winner is refused below.
  db.Exec(
      "UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2, "
      "post_win_status = 'EXECUTING' WHERE id = $1",
      won_case, won_version);
  // The UPDATE and DELETE entries further down need a stored row to hit, since a row trigger does
  // not fire for a statement that matches nothing.
  db.Exec(
      "INSERT INTO quote_case_events (id, quote_case_id, event_type, previous_value, new_value, "
      "created_at, created_by) VALUES (gen_random_uuid(), $1, 'OUTCOME_CHANGED', '{}', '{}', "
      "now(), $2)",
      won_case, owner);
  db.Exec(
      "INSERT INTO quote_follow_ups (id, quote_case_id, note, created_at, created_by) "
      "VALUES (gen_random_uuid(), $1, 'call', now(), $2)",
      case_id, owner);
  const base::Context ctx = base::Context::Background();
  // Binds exactly two ids, so a statement that needs only one names $2 in a condition that is true
  // anyway, which also gives the parameter a type. Success comes back as an empty error.
  const auto run = [&](std::string_view sql, const Uuid& a, const Uuid& b) {
    base::Result<std::int64_t> done = db.pool().Exec(ctx, sql, a, b);
    return done ? base::Error() : done.error();
  };
  // message is looked up as a substring, so it can be a constraint name inside the server's longer
  // text.
  struct Case {
    std::string name;
    std::function<base::Error()> write;
    std::string sqlstate, message;
  };
  const Case kCases[] = {
      {"a new owner",
       [&] {
         return run("UPDATE quote_cases SET created_by = $2 WHERE id = $1", case_id, other_user);
       },
       "55000", "quote case owner is immutable"},
      {"a voided version as the winner",
       [&] {
         // The voided version belongs to this very case, so its being voided is the only thing
         // wrong.
         return run(
             "UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2, "
             "post_win_status = 'EXECUTING' WHERE id = $1",
             case_id, voided);
       },
       "23514", "voided or deleted quote version cannot become winning"},
      {"voiding the winner",
       [&] {
         return run(
             "INSERT INTO quote_version_states (quote_version_id, voided_at, voided_by) "
             "VALUES ($1, now(), $2)",
             won_version, owner);
       },
       "23514", "winning quote version cannot be voided or deleted"},
      {"deleting the winner",
       [&] {
         // Deletion is a mark in quote_version_states, not a DELETE, and meets the same rule as
         // voiding.
         return run(
             "INSERT INTO quote_version_states (quote_version_id, deleted_at, deleted_by) "
             "VALUES ($1, now(), $2)",
             won_version, owner);
       },
       "23514", "winning quote version cannot be voided or deleted"},
      {"won without a winner",
       [&] {
         return run(
             "UPDATE quote_cases SET outcome = 'WON' WHERE id = $1 AND $2::uuid "
             "IS NOT NULL",
             case_id, winner);
       },
       "23514", "quote_cases_outcome_winner_check"},
      {"lost keeping a post-win status",
       [&] {
         // The winner is cleared but post_win_status stays EXECUTING from the setup; that leftover
         // alone breaks the check.
         return run(
             "UPDATE quote_cases SET outcome = 'LOST', winning_version_id = NULL "
             "WHERE id = $1 AND $2::uuid IS NOT NULL",
             won_case, winner);
       },
       "23514", "quote_cases_outcome_winner_check"},
      {"a second case with the quote number",
       [&] {
         return run(
             "INSERT INTO quote_cases (id, quote_number, customer_type, "
             "personal_customer_snapshot, latest_activity_at, created_at, created_by, "
             "updated_at, updated_by) VALUES ($1, 'Q-TABLES-1', 'PERSONAL', '{}', now(), "
             "now(), $2, now(), $2)",
             base::uuid::NewV4(), owner);
       },
       "23505", "quote_cases_quote_number_key"},
      {"a personal case with a project",
       [&] {
         return run("UPDATE quote_cases SET enterprise_project_id = $2 WHERE id = $1", case_id,
                    foreign_project);
       },
       "23514", "quote_cases_enterprise_project_customer_type_check"},
      {"an enterprise case with another customer's project",
       [&] {
         // Customer and project both exist and only the pairing is wrong. Both parameters are
         // taken, hence the user id read from local_users.
         return run(
             "INSERT INTO quote_cases (id, customer_type, enterprise_customer_id, "
             "enterprise_project_id, latest_activity_at, created_at, created_by, "
             "updated_at, updated_by) SELECT gen_random_uuid(), 'ENTERPRISE', $1, $2, "
             "now(), now(), id, now(), id FROM local_users LIMIT 1",
             acme, foreign_project);
       },
       "23503", "quote_cases_enterprise_project_same_customer_fk"},
      {"a reminder of an installment the winner lacks",
       [&] {
         return run(
             "INSERT INTO payment_reminders (id, quote_case_id, winning_version_id, "
             "installment_row_id, expected_on, created_at, created_by, updated_at, "
             "updated_by) SELECT gen_random_uuid(), $1, $2, gen_random_uuid(), "
             "'2027-01-01', now(), created_by, now(), created_by FROM quote_cases "
             "WHERE id = $1",
             won_case, won_version);
       },
       "23514", "Payment reminder does not match winning installment"},
      {"changing a case event",
       [&] {
         return run(
             "UPDATE quote_case_events SET detail = 'x' WHERE quote_case_id = $1 "
             "AND $2::uuid IS NOT NULL",
             won_case, owner);
       },
       "55000", "immutable table quote_case_events does not allow UPDATE"},
      {"deleting a follow-up",
       [&] {
         return run(
             "DELETE FROM quote_follow_ups WHERE quote_case_id = $1 AND $2::uuid "
             "IS NOT NULL",
             case_id, owner);
       },
       "55000", "immutable table quote_follow_ups does not allow DELETE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::Error err = c.write();
    // EXPECT rather than ASSERT lets the remaining entries run after a mismatch.
    EXPECT_EQ(base::pg::SqlState(err), c.sqlstate) << err.Message();
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
}

}  // namespace
}  // namespace caseflow
