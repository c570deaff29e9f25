/*
 * Runs the case lifecycle calls (outcome changes, post-win status, reopening, voiding, deleting
 * and restoring) against a database that each test builds for itself and abandons early if it did
 * not come up. A test seeds users, reasons, cases and versions, makes the call through db.cases(),
 * and turns the returned error into a short word with Outcome. It then reads the stored rows back,
 * since much of what is checked shows only there: events, audit entries, idempotency records and
 * the case's own columns. Some tables give each row fresh cases, while others walk one shared case
 * through successive states, so their row order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/caseflow_testing.h"

namespace caseflow {
namespace {

using base::uuid::Uuid;
using testing::CaseDatabase;
using testing::Keyed;

using testing::kCtx;

// Each call gives a new random key, so two calls stand for two unrelated requests. A test that
// needs a repeated request has to keep the key in a variable.
std::string Key() { return base::uuid::NewV4().ToString(); }

// What a call returned, by the package's sentinel: "ok", "not found", "state", …
std::string Outcome(const base::Error& err) {
  struct Name {
    const base::Error& sentinel;
    std::string_view name;
  };
  // Searched from the top, and the first sentinel that matches gives the word. The entries hold
  // references, so the sentinels are compared in place and not copied.
  const Name kNames[] = {
      {ErrNotFound, "not found"},       {ErrInvalidState, "state"},
      {ErrInvalidReason, "reason"},     {ErrInvalidFollowUp, "follow-up"},
      {ErrIdempotencyReused, "reused"}, {ErrForbidden, "forbidden"},
  };
  // An error tests false when the call succeeded, which is why set-up calls throughout the tests
  // are wrapped in ASSERT_FALSE.
  if (!err) return "ok";
  for (const Name& n : kNames) {
    if (base::Is(err, n.sentinel)) return std::string(n.name);
  }
  // An error outside the table keeps its message, so a failed expectation prints the cause and
  // cannot be mistaken for one of the known words.
  return "error: " + err.Message();
}

TEST(ChangeOutcome, FollowsTheStateMachine) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddAdmin();
  const Uuid lost = db.AddReason("LOST", "Price");
  const Uuid cancelled = db.AddReason("CANCELLED", "Scope dropped");
  const Uuid inactive = db.AddReason("LOST", "Old reason", false);
  // The version belongs to another case of the same owner and is not voided, so its refusal below
  // has to come from the case not matching.
  const Uuid elsewhere = db.AddVersionRow(db.AddCaseRow({.owner = owner}), {});
  // The table names versions and reasons symbolically because the version ids exist only once the
  // loop has created each row's case.
  enum class Winner { kNone, kUsable, kVoided, kOtherCase };
  enum class Reason { kNone, kLost, kCancelled, kInactive };
  struct Case {
    std::string name, outcome;
    Winner winner;
    Reason reason;
    bool deleted;
    std::string want;
  };
  // A winner that is missing, unusable or out of place answers "state", while a reason that does
  // not fit the outcome answers "reason". LOST is tried both with and without a reason in this
  // file, and both are accepted.
  const Case kCases[] = {
      {"won with a usable version", "WON", Winner::kUsable, Reason::kNone, false, "ok"},
      {"won with a voided version", "WON", Winner::kVoided, Reason::kNone, false, "state"},
      {"won with another case's version", "WON", Winner::kOtherCase, Reason::kNone, false, "state"},
      {"won without a version", "WON", Winner::kNone, Reason::kNone, false, "state"},
      {"won with a reason", "WON", Winner::kUsable, Reason::kLost, false, "reason"},
      {"lost with a winner", "LOST", Winner::kUsable, Reason::kNone, false, "state"},
      {"lost with a cancel reason", "LOST", Winner::kNone, Reason::kCancelled, false, "reason"},
      {"lost with an inactive reason", "LOST", Winner::kNone, Reason::kInactive, false, "reason"},
      {"lost with its reason", "LOST", Winner::kNone, Reason::kLost, false, "ok"},
      {"cancelled with its reason", "CANCELLED", Winner::kNone, Reason::kCancelled, false, "ok"},
      {"no response", "NO_RESPONSE", Winner::kNone, Reason::kNone, false, "ok"},
      {"lower-case outcome", "won", Winner::kUsable, Reason::kNone, false, "state"},
      {"back to in progress", "IN_PROGRESS", Winner::kNone, Reason::kNone, false, "state"},
      {"deleted case", "LOST", Winner::kNone, Reason::kNone, true, "not found"},
  };
  // Each row gets its own case and versions, so an accepted outcome cannot affect the next row.
  // Owner, reasons and the foreign version are shared.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Uuid case_id = db.AddCaseRow({.owner = owner, .deleted = c.deleted});
    const Uuid usable = db.AddVersionRow(case_id, {.version_no = 1});
    const Uuid voided = db.AddVersionRow(case_id, {.version_no = 2, .voided = true});
    // The padding is deliberate: the event read back below must hold "lost to a rival" without the
    // outer spaces.
    OutcomeInput input{.outcome = c.outcome, .detail = "  lost to a rival  "};
    if (c.winner == Winner::kUsable) input.winning_version_id = usable;
    if (c.winner == Winner::kVoided) input.winning_version_id = voided;
    if (c.winner == Winner::kOtherCase) input.winning_version_id = elsewhere;
    if (c.reason == Reason::kLost) input.reason_option_id = lost;
    if (c.reason == Reason::kCancelled) input.reason_option_id = cancelled;
    if (c.reason == Reason::kInactive) input.reason_option_id = inactive;
    // The owner is shared by all rows, so the record count grows with each accepted one. Comparing
    // with the count just before the call keeps the check independent of row order.
    const std::int64_t records = db.Records(owner);
    const base::Error err = db.cases().ChangeOutcome(kCtx, Keyed(owner), case_id, input);
    EXPECT_EQ(Outcome(err), c.want);
    if (err) {
      // Nothing of a refused request stays, its idempotency record included.
      EXPECT_EQ(db.CaseState(case_id), "IN_PROGRESS - -");
      EXPECT_EQ(db.Events(case_id), 0);
      EXPECT_EQ(db.Records(owner), records);
      continue;
    }
    const bool won = c.outcome == "WON";
    // CaseState gives outcome, winning version and post-win status, with a dash for an absent one.
    // A loss reads "LOST - -", while a win reads "WON", the version id and "EXECUTING", the status
    // a win starts with.
    EXPECT_EQ(db.CaseState(case_id),
              c.outcome + (won ? " " + usable.ToString() + " EXECUTING" : " - -"));
    EXPECT_EQ(db.Records(owner), records + 1);
    const std::string label = c.reason == Reason::kLost        ? "Price"
                              : c.reason == Reason::kCancelled ? "Scope dropped"
                                                               : "<null>";
    // The previous value names the outcome alone, but the new value carries all three keys even
    // for a loss, with empty strings for status and version. The comparison is on text, so key
    // order and spacing count too. A missing reason label is shown as <null>, because joining a
    // NULL would make the whole line NULL.
    EXPECT_EQ(db.Text("SELECT event_type || ' ' || previous_value::text || ' ' || "
                      "new_value::text || ' ' || COALESCE(reason_label_snapshot, '<null>') || "
                      "' ' || detail FROM quote_case_events WHERE quote_case_id = $1",
                      case_id),
              "OUTCOME_CHANGED {\"outcome\": \"IN_PROGRESS\"} {\"outcome\": \"" + c.outcome +
                  "\", \"postWinStatus\": \"" + (won ? "EXECUTING" : "") +
                  "\", \"winningVersionId\": \"" + (won ? usable.ToString() : "") + "\"} " + label +
                  " lost to a rival");
  }
}

TEST(ChangePostWinStatus, MovesOnlyAWonCase) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddAdmin();
  const Uuid open = db.AddCaseRow({.owner = owner});
  const Uuid won = db.AddCaseRow({.owner = owner});
  const Uuid version = db.AddVersionRow(won, {});
  // Winning writes the first event and sets EXECUTING, so the event counts in the table start at
  // 1.
  ASSERT_FALSE(db.cases().ChangeOutcome(kCtx, Keyed(owner), won,
                                        {.outcome = "WON", .winning_version_id = version}));
  struct Case {
    std::string name;
    Uuid case_id;
    std::string status, want;
    std::int64_t events;  // the won case's after the call
  };
  // The rows act in turn on one won case, so their order is part of the test. Asking for EXECUTING
  // while it is current succeeds but leaves the count at 1; PAUSED makes it 2, EXECUTING again 3,
  // and the refused "completed" leaves it at 3.
  const Case kCases[] = {
      // Refused before the database: an unknown case is no not-found here.
      {"a status outside the four", base::uuid::NewV4(), "DONE", "state", 1},
      {"a case not won", open, "PAUSED", "state", 1},
      {"the current status again", won, "EXECUTING", "ok", 1},
      {"paused", won, "PAUSED", "ok", 2},
      {"back to executing", won, "EXECUTING", "ok", 3},
      {"lower case", won, "completed", "state", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The won case's activity time is read before every call, even when the row targets another
    // case. It must change exactly when an event was added, so neither a refusal nor a repeated
    // status may touch it.
    const std::string activity =
        db.Text("SELECT latest_activity_at::text FROM quote_cases WHERE id = $1", won);
    const std::int64_t events_before = db.Events(won);
    EXPECT_EQ(
        Outcome(db.cases().ChangePostWinStatus(kCtx, Keyed(owner), c.case_id, c.status, " why ")),
        c.want);
    EXPECT_EQ(db.Events(won), c.events);
    const bool moved = db.Events(won) != events_before;
    EXPECT_EQ(
        db.Text("SELECT latest_activity_at::text FROM quote_cases WHERE id = $1", won) != activity,
        moved);
  }
  // Only the two real moves appear, in order of creation, and " why " is stored trimmed. The
  // accepted repeat of EXECUTING would show up here if it had written an event.
  EXPECT_EQ(db.Text("SELECT string_agg(previous_value::text || '>' || new_value::text || ' ' || "
                    "detail, '; ' ORDER BY created_at) FROM quote_case_events WHERE "
                    "quote_case_id = $1 AND event_type = 'POST_WIN_STATUS_CHANGED'",
                    won),
            "{\"postWinStatus\": \"EXECUTING\"}>{\"postWinStatus\": \"PAUSED\"} why; "
            "{\"postWinStatus\": \"PAUSED\"}>{\"postWinStatus\": \"EXECUTING\"} why");
}

TEST(Reopen, ClearsTheWinnerAndItsReminders) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddAdmin();
  const Uuid reopen = db.AddReason("REOPEN", "Customer came back");
  const std::string installment = base::uuid::NewV4().ToString();
  const Uuid case_id = db.AddCaseRow({.owner = owner});
  const Uuid version = db.AddVersionRow(case_id, {.installments = {{installment, 1050}}});
  // A case still in progress has nothing to reopen and is refused.
  EXPECT_EQ(Outcome(db.cases().Reopen(kCtx, Keyed(owner), std::nullopt, case_id, "")), "state");
  ASSERT_FALSE(db.cases().ChangeOutcome(kCtx, Keyed(owner), case_id,
                                        {.outcome = "WON", .winning_version_id = version}));
  ASSERT_FALSE(db.cases().ChangePostWinStatus(kCtx, Keyed(owner), case_id, "PAUSED", ""));
  ASSERT_FALSE(db.cases().ChangePostWinStatus(kCtx, Keyed(owner), case_id, "EXECUTING", ""));
  // The reminder points at the installment by the same id that was seeded in the version, parsed
  // back from its text form.
  const ReminderInput reminder{.winning_version_id = version,
                               .installment_row_id = *base::uuid::Parse(installment),
                               .expected_on = {2027, 3, 1}};
  ASSERT_FALSE(db.cases().SaveReminder(kCtx, owner, case_id, reminder));
  // Moving on to COMPLETED means the reopen starts from a status other than the one a win sets,
  // and the event's previous value must show it.
  ASSERT_FALSE(db.cases().ChangePostWinStatus(kCtx, Keyed(owner), case_id, "COMPLETED", ""));

  EXPECT_EQ(Outcome(db.cases().Reopen(kCtx, Keyed(owner), reopen, case_id, " again ")), "ok");
  EXPECT_EQ(db.CaseState(case_id), "IN_PROGRESS - -");
  EXPECT_EQ(db.Text("SELECT previous_value::text || ' ' || new_value::text || ' ' || "
                    "reason_label_snapshot || ' ' || detail FROM quote_case_events WHERE "
                    "quote_case_id = $1 AND event_type = 'REOPENED'",
                    case_id),
            "{\"outcome\": \"WON\", \"postWinStatus\": \"COMPLETED\", \"winningVersionId\": \"" +
                version.ToString() + "\"} {\"outcome\": \"IN_PROGRESS\"} Customer came back again");
  // Reopening marks the reminder deleted and keeps the row, which is what lets a later save revive
  // it.
  EXPECT_EQ(db.Text("SELECT (deleted_at IS NOT NULL)::text FROM payment_reminders "
                    "WHERE quote_case_id = $1",
                    case_id),
            "true");
  // Winning again with the same version and saving the same installment revives the row.
  ASSERT_FALSE(db.cases().ChangeOutcome(kCtx, Keyed(owner), case_id,
                                        {.outcome = "WON", .winning_version_id = version}));
  ASSERT_FALSE(db.cases().SaveReminder(kCtx, owner, case_id, reminder));
  // The count of 1 shows that the second save inserted no new row, and bool_and shows that the
  // deletion mark was cleared on the existing one.
  EXPECT_EQ(db.Text("SELECT count(*) || ' ' || bool_and(deleted_at IS NULL) FROM "
                    "payment_reminders WHERE quote_case_id = $1",
                    case_id),
            "1 true");
}

TEST(VoidVersion, BuildsTheReasonAndMovesTheLatestVersion) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid member = db.AddUser({});
  const Uuid label_a = db.AddReason("VOID", "A");
  // It carries the same label text as the VOID reason, so only the category can cause the refusal.
  const Uuid lost = db.AddReason("LOST", "A");
  struct Case {
    std::string name;
    std::optional<Uuid> reason;
    std::string detail;
    std::string want, stored;
  };
  // Label and detail are joined by a separator, and a side that is blank after trimming drops out
  // together with it. With both absent the column stays NULL, not an empty string. The literal is
  // split before B because a hex escape takes in every hex digit that follows, and B is one.
  const Case kCases[] = {
      {"label and detail", label_a, "  B  ", "ok",
       "A\xEF\xBC\x9A"
       "B"},
      {"detail alone", std::nullopt, "  B  ", "ok", "B"},
      {"label alone", label_a, "   ", "ok", "A"},
      {"neither", std::nullopt, "", "ok", "<null>"},
      {"a reason of another category", lost, "", "reason", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Uuid case_id = db.AddCaseRow({.owner = member});
    const Uuid first = db.AddVersionRow(case_id, {.version_no = 1});
    const Uuid second = db.AddVersionRow(case_id, {.version_no = 2});
    EXPECT_EQ(Outcome(db.cases().VoidVersion(kCtx, Keyed(admin), c.reason, second, c.detail)),
              c.want);
    if (c.want != "ok") continue;
    EXPECT_EQ(db.Text("SELECT COALESCE(void_reason, '<null>') FROM quote_version_states "
                      "WHERE quote_version_id = $1 AND voided_by IS NOT NULL",
                      second),
              c.stored);
    // Voiding version 2 hands the latest place back to version 1.
    EXPECT_EQ(db.Text("SELECT latest_version_id::text FROM quote_cases WHERE id = $1", case_id),
              first.ToString());
    EXPECT_EQ(db.Text("SELECT action || ' ' || resource_type FROM audit_events "
                      "WHERE resource_id = $1",
                      second),
              "QUOTE_VERSION_VOIDED QUOTE_VERSION");
  }

  // The refusals, on one case whose first version won and whose second is voided.
  const Uuid case_id = db.AddCaseRow({.owner = member});
  const Uuid winner = db.AddVersionRow(case_id, {.version_no = 1});
  const Uuid voided = db.AddVersionRow(case_id, {.version_no = 2, .voided = true});
  const Uuid last = db.AddVersionRow(case_id, {.version_no = 3});
  ASSERT_FALSE(db.cases().ChangeOutcome(kCtx, Keyed(admin), case_id,
                                        {.outcome = "WON", .winning_version_id = winner}));
  const Uuid deleted_case = db.AddCaseRow({.owner = member, .deleted = true});
  const Uuid of_deleted = db.AddVersionRow(deleted_case, {});
  struct Refusal {
    std::string name;
    Uuid actor, version;
    std::string want;
  };
  // The member owns this case and the version is still open to voiding, as the admin's call after
  // the loop proves, so "forbidden" rests on who is asking.
  const Refusal kRefusals[] = {
      {"the winning version", admin, winner, "state"},
      {"a version voided before", admin, voided, "state"},
      {"by a member", member, last, "forbidden"},
      {"of a deleted case", admin, of_deleted, "not found"},
      {"no such version", admin, base::uuid::NewV4(), "not found"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Outcome(db.cases().VoidVersion(kCtx, Keyed(r.actor), std::nullopt, r.version, "")),
              r.want);
  }
  // Every version voided but the winner: the winner stays the latest.
  ASSERT_FALSE(db.cases().VoidVersion(kCtx, Keyed(admin), std::nullopt, last, ""));
  // Version 3 is now voided and version 2 was before, so the search for the latest has to pass
  // over both and land on version 1.
  EXPECT_EQ(db.Text("SELECT latest_version_id::text FROM quote_cases WHERE id = $1", case_id),
            winner.ToString());
}

TEST(SetCaseDeleted, TakesOnlyANumberedCaseOneWay) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid member = db.AddUser({});
  const Uuid live = db.AddCaseRow({.owner = member});
  const Uuid deleted = db.AddCaseRow({.owner = member, .deleted = true});
  const Uuid draft_only = db.AddCaseRow({.owner = member, .quote_number = "-"});
  struct Case {
    std::string name;
    bool remove;
    Uuid actor, case_id;
    std::string want;
  };
  // The live case is carried from row to row: two refusals, a delete, a refused second delete,
  // then a restore. Moving a row changes what the later ones should answer.
  const Case kCases[] = {
      {"member deletes own case", true, member, live, "forbidden"},
      {"restore a live case", false, admin, live, "not found"},
      {"delete a draft-only case", true, admin, draft_only, "not found"},
      {"delete a deleted case", true, admin, deleted, "not found"},
      {"delete", true, admin, live, "ok"},
      {"delete again", true, admin, live, "not found"},
      {"restore", false, admin, live, "ok"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every row sends a new key, so "delete again" is judged against the case's state and is not
    // answered as a replay.
    const Mutation m = Keyed(c.actor);
    const base::Error err = c.remove ? db.cases().DeleteCase(kCtx, m, c.case_id)
                                     : db.cases().RestoreCase(kCtx, m, c.case_id);
    EXPECT_EQ(Outcome(err), c.want);
  }
  // The refused attempts on this case leave no audit entry, so just the one delete and the one
  // restore are listed.
  EXPECT_EQ(db.Text("SELECT string_agg(action, ' ' ORDER BY occurred_at) FROM audit_events "
                    "WHERE resource_id = $1",
                    live),
            "QUOTE_CASE_DELETED QUOTE_CASE_RESTORED");
  EXPECT_EQ(db.Text("SELECT (deleted_at IS NULL AND deleted_by IS NULL)::text FROM quote_cases "
                    "WHERE id = $1",
                    live),
            "true");
}

TEST(Idempotency, ReplaysOnTheSameCaseAndRefusesTheKeyElsewhere) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid first = db.AddCaseRow({.owner = admin});
  const Uuid second = db.AddCaseRow({.owner = admin});
  const std::string key = Key();
  // The fingerprint holds the body alone and says nothing of the case. Telling the first case from
  // the second therefore cannot rest on key and fingerprint.
  const Mutation m{.key = key, .fingerprint = R"({"outcome":"LOST"})", .actor = admin};
  const OutcomeInput lose{.outcome = "LOST"};
  EXPECT_EQ(Outcome(db.cases().ChangeOutcome(kCtx, m, first, lose)), "ok");
  // The same request again changes nothing and succeeds like the first, though the case is
  // no longer in progress.
  EXPECT_EQ(Outcome(db.cases().ChangeOutcome(kCtx, m, first, lose)), "ok");
  EXPECT_EQ(db.Events(first), 1);
  EXPECT_EQ(Outcome(db.cases().ChangeOutcome(
                kCtx, {.key = key, .fingerprint = R"({"outcome":"CANCELLED"})", .actor = admin},
                first, {.outcome = "CANCELLED"})),
            "reused");
  // The same key and body on another case is no replay of the first.
  EXPECT_EQ(Outcome(db.cases().ChangeOutcome(kCtx, m, second, lose)), "reused");
  EXPECT_EQ(db.CaseState(second), "IN_PROGRESS - -");
  // Four calls used this key, and the replay and both refusals added no record to the first one's.
  EXPECT_EQ(db.Records(admin), 1);

  // A void repeated after it voided the version still answers success.
  const Uuid version = db.AddVersionRow(second, {});
  // Kept in a variable so both calls carry one key. With a new key the second call would be
  // refused as "state", since the version is voided by then.
  const Mutation void_request = Keyed(admin);
  EXPECT_EQ(Outcome(db.cases().VoidVersion(kCtx, void_request, std::nullopt, version, "")), "ok");
  EXPECT_EQ(Outcome(db.cases().VoidVersion(kCtx, void_request, std::nullopt, version, "")), "ok");
  EXPECT_EQ(
      db.Text("SELECT resource_type || ' ' || resource_id || ' ' || "
              "response_document::text FROM idempotency_records WHERE idempotency_key = $1",
              void_request.key),
      "QUOTE_VERSION " + version.ToString() + " {\"caseId\": \"" + version.ToString() + "\"}");
}

TEST(Concurrency, OneCaseTakesOneOutcome) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  const Uuid case_id = db.AddCaseRow({.owner = admin});
  const Uuid version = db.AddVersionRow(case_id, {});
  const std::string shared_key = Key();
  struct Call {
    std::string key;
    OutcomeInput input;
  };
  // Two different changes, then the same change twice with one key.
  const std::vector<std::vector<Call>> kRounds = {
      {{Key(), {.outcome = "LOST"}}, {Key(), {.outcome = "WON", .winning_version_id = version}}},
      {{shared_key, {.outcome = "NO_RESPONSE"}}, {shared_key, {.outcome = "NO_RESPONSE"}}},
  };
  // The threads may finish in either order, so the answers are sorted before comparing. Two
  // different changes give one "ok" and one "state"; the same request sent twice gives "ok" for
  // both.
  const std::vector<std::vector<std::string>> kWant = {{"ok", "state"}, {"ok", "ok"}};
  for (std::size_t round = 0; round < kRounds.size(); ++round) {
    SCOPED_TRACE(round);
    // The first round leaves the case LOST or WON, depending on which thread got in first.
    // Reopening brings either back to in progress for the next round.
    if (round > 0) {
      ASSERT_FALSE(db.cases().Reopen(kCtx, Keyed(admin), std::nullopt, case_id, ""));
    }
    // Counted after the reopen, which writes an event of its own.
    const std::int64_t events = db.Events(case_id);
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> outcomes(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while threads run. The rest is
      // captured by reference and outlives them, as they are joined within the same round.
      threads.emplace_back([&, i] {
        const Call& call = kRounds[round][i];
        outcomes[i] = Outcome(db.cases().ChangeOutcome(
            kCtx, {.key = call.key, .fingerprint = call.input.outcome, .actor = admin}, case_id,
            call.input));
      });
    }
    for (std::thread& t : threads) t.join();
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, kWant[round]);
    // One event per round, whether the other call was refused or answered as a replay.
    EXPECT_EQ(db.Events(case_id), events + 1);
  }
}

}  // namespace
}  // namespace caseflow
