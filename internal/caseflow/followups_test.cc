/*
 * Checks the store's follow-ups, payment reminders and reason options by calling it directly and
 * reading the outcome back through its list calls or through SQL on the test database. The
 * table-driven tests run their rows in order against one database, so a row may build on what an
 * earlier one left, and moving rows can change what they prove. A base::Error is true when the
 * call failed, so EXPECT_FALSE around a store call means it succeeded; a base::Result is the other
 * way round.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/caseflow_testing.h"

namespace caseflow {
namespace {

using base::uuid::Uuid;
using testing::CaseDatabase;
using testing::Keyed;

using testing::kCtx;
using testing::Repeat;

TEST(CreateFollowUp, TakesATrimmedNoteOfUpTo2000CodePoints) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid live = db.AddCaseRow({.owner = member});
  const Uuid draft_only = db.AddCaseRow({.owner = member, .quote_number = "-"});
  const Uuid deleted = db.AddCaseRow({.owner = member, .deleted = true});
  // Hides caseflow::Case inside this test. not_found is read when err is set, and picks
  // ErrNotFound over ErrInvalidFollowUp.
  struct Case {
    std::string name;
    Uuid case_id;
    std::string note;
    bool err, not_found;
    std::string stored;
  };
  // Three bytes a code point, so a byte count would refuse these.
  const std::string longest = Repeat("\xE6\xB8\xAC", 2000);
  // The first row holds 2004 code points with its blanks, so it passes if trimming comes before
  // counting; the stored 2000 take 6000 bytes. The second is over by the one "x".
  const Case kCases[] = {
      {"2000 code points", live, "  " + longest + "  ", false, false, longest},
      {"2001 code points", live, longest + "x", true, false, ""},
      {"blanks only", live, " \t\n ", true, false, ""},
      {"trimmed", live, "\tcalled back ", false, false, "called back"},
      {"a draft-only case", draft_only, "first call", false, false, "first call"},
      {"a deleted case", deleted, "late", true, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so a refusal can be shown to have left the count as it was.
    const std::int64_t records = db.Records(member);
    const base::Error err =
        db.cases().CreateFollowUp(kCtx, Keyed(member), c.case_id, {.note = c.note});
    EXPECT_EQ(static_cast<bool>(err), c.err) << err.Message();
    if (c.err) {
      EXPECT_TRUE(base::Is(err, c.not_found ? ErrNotFound : ErrInvalidFollowUp));
      EXPECT_EQ(db.Records(member), records);
      continue;
    }
    // Two accepted rows share the live case, so the newest note is the one this pass wrote.
    EXPECT_EQ(db.Text("SELECT note FROM quote_follow_ups WHERE quote_case_id = $1 "
                      "ORDER BY created_at DESC LIMIT 1",
                      c.case_id),
              c.stored);
    // One query ties the effects together: the case's latest activity is the follow-up's own
    // creation time, and an audit event names the follow-up as its resource. A missing event would
    // empty the join.
    EXPECT_EQ(db.Text("SELECT (c.latest_activity_at = f.created_at)::text || ' ' || a.action "
                      "FROM quote_follow_ups f JOIN quote_cases c ON c.id = f.quote_case_id "
                      "JOIN audit_events a ON a.resource_id = f.id WHERE f.quote_case_id = $1 "
                      "ORDER BY f.created_at DESC LIMIT 1",
                      c.case_id),
              "true QUOTE_FOLLOW_UP_CREATED");
  }
}

// The older follow-up has a day and the newer has none, so the case's next date must skip the
// newer and come from the older: 2027-05-01. Revoking the older leaves no live follow-up with a
// day, and the date becomes nullopt.
TEST(FollowUps, TheNextDateIsTheNewestLiveOneWithADay) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  const Uuid case_id = db.AddCaseRow({.owner = member});
  ASSERT_FALSE(db.cases().CreateFollowUp(kCtx, Keyed(member), case_id,
                                         {.note = "older", .next_follow_up_on = {{2027, 5, 1}}}));
  ASSERT_FALSE(db.cases().CreateFollowUp(kCtx, Keyed(member), case_id, {.note = "newer"}));
  const Uuid older =
      *base::uuid::Parse(db.Text("SELECT id::text FROM quote_follow_ups WHERE note = 'older'"));

  // Reads the list afresh at each call. It uses EXPECT because gtest's ASSERT macros need a
  // function returning void; when the case is absent, the empty Case makes the size check after
  // the call stop the test.
  const auto listed = [&] {
    base::Result<std::vector<Case>> cases = db.cases().List(kCtx);
    EXPECT_TRUE(cases) << cases.error().Message();
    for (const Case& c : cases.value_or(std::vector<Case>{})) {
      if (c.id == case_id) return c;
    }
    return Case{};
  };
  Case before = listed();
  // Asserted, since the lines below index the vector; the newest comes first.
  ASSERT_EQ(before.follow_ups.size(), 2u);
  EXPECT_EQ(before.follow_ups[0].note, "newer");
  EXPECT_EQ(before.current_next_follow_up_on, (base::timeutil::CivilDate{2027, 5, 1}));

  // Any editor may revoke; once.
  const Mutation revoke = Keyed(admin);
  EXPECT_FALSE(db.cases().RevokeFollowUp(kCtx, revoke, case_id, older));
  EXPECT_FALSE(db.cases().RevokeFollowUp(kCtx, revoke, case_id, older));  // a replay
  // Unlike the replay above, a new Keyed mutation is judged afresh: the follow-up is already
  // revoked, so it is not found.
  EXPECT_TRUE(base::Is(db.cases().RevokeFollowUp(kCtx, Keyed(admin), case_id, older), ErrNotFound));
  EXPECT_TRUE(base::Is(
      db.cases().RevokeFollowUp(kCtx, Keyed(admin), db.AddCaseRow({.owner = member}), older),
      ErrNotFound));
  Case after = listed();
  EXPECT_EQ(after.current_next_follow_up_on, std::nullopt);
  ASSERT_EQ(after.follow_ups.size(), 2u);
  // The revoked follow-up stays listed in its old place, index 1, and now names who revoked it and
  // when.
  const FollowUp& revoked = after.follow_ups[1];
  EXPECT_EQ(revoked.revoked_by, admin);
  EXPECT_TRUE(revoked.revoked_at.has_value());
  EXPECT_EQ(revoked.revoked_by_name,
            db.Text("SELECT display_name FROM local_users WHERE id = $1", admin));
  EXPECT_EQ(after.follow_ups[0].revoked_by_name, "");
  // The replay wrote no second event.
  EXPECT_EQ(db.Text("SELECT string_agg(action, ' ' ORDER BY occurred_at) FROM audit_events "
                    "WHERE resource_id = $1",
                    older),
            "QUOTE_FOLLOW_UP_CREATED QUOTE_FOLLOW_UP_REVOKED");
}

// The accepted saves name the won case, its winning version and an installment that version holds,
// with the status at EXECUTING. The refusals share ErrInvalidState, so the trace name is what
// tells them apart.
TEST(SaveReminder, OnlyForAnInstallmentOfTheWinnerWhileExecuting) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddAdmin();
  // One installment id goes into all four versions, so loser and elsewhere are not refused for
  // lacking it.
  const std::string installment = base::uuid::NewV4().ToString();
  const Uuid case_id = db.AddCaseRow({.owner = owner});
  const Uuid winner = db.AddVersionRow(case_id, {.installments = {{installment, 2100}}});
  const Uuid loser =
      db.AddVersionRow(case_id, {.version_no = 2, .installments = {{installment, 2100}}});
  const Uuid elsewhere =
      db.AddVersionRow(db.AddCaseRow({.owner = owner}), {.installments = {{installment, 2100}}});
  const Uuid open_case = db.AddCaseRow({.owner = owner});
  const Uuid open_version = db.AddVersionRow(open_case, {.installments = {{installment, 2100}}});
  ASSERT_FALSE(db.cases().ChangeOutcome(kCtx, Keyed(owner), case_id,
                                        {.outcome = "WON", .winning_version_id = winner}));
  const Uuid row = *base::uuid::Parse(installment);
  struct Case {
    std::string name;
    Uuid case_id, version, installment;
    std::string status;  // set first, when not empty
    bool ok;
  };
  // Order matters: the last row sends no status and relies on the EXECUTING set by the row before,
  // and its save meets the reminder that row created.
  const Case kCases[] = {
      {"a case not won", open_case, open_version, row, "", false},
      {"an installment the document lacks", case_id, winner, base::uuid::NewV4(), "", false},
      {"a version that did not win", case_id, loser, row, "", false},
      {"another case's version", case_id, elsewhere, row, "", false},
      {"paused", case_id, winner, row, "PAUSED", false},
      {"executing", case_id, winner, row, "EXECUTING", true},
      {"the same installment again", case_id, winner, row, "", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Applied to the won case whatever c.case_id says; an empty status leaves that case as the row
    // before left it.
    if (!c.status.empty()) {
      ASSERT_FALSE(db.cases().ChangePostWinStatus(kCtx, Keyed(owner), case_id, c.status, ""));
    }
    const base::Error err = db.cases().SaveReminder(kCtx, owner, c.case_id,
                                                    {.winning_version_id = c.version,
                                                     .installment_row_id = c.installment,
                                                     .expected_on = {2027, 4, 30},
                                                     .note = " first stage "});
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << err.Message();
    if (err) {
      EXPECT_TRUE(base::Is(err, ErrInvalidState)) << err.Message();
    }
  }
  // One row per installment; deleting and saving again revives it under its first id.
  const std::string id = db.Text("SELECT id::text FROM payment_reminders");
  // Two saves were accepted in the loop, yet one row exists: the second reused it.
  EXPECT_EQ(
      db.Count("SELECT count(*)::text FROM payment_reminders WHERE quote_case_id = $1", case_id),
      1);
  const Uuid reminder = *base::uuid::Parse(id);
  EXPECT_FALSE(db.cases().DeleteReminder(kCtx, owner, case_id, reminder));
  // No idempotency key is involved, so a second delete is not taken as a replay; it finds no live
  // reminder.
  EXPECT_TRUE(base::Is(db.cases().DeleteReminder(kCtx, owner, case_id, reminder), ErrNotFound));
  ASSERT_FALSE(db.cases().SaveReminder(
      kCtx, owner, case_id,
      {.winning_version_id = winner, .installment_row_id = row, .expected_on = {2027, 6, 1}}));
  // The last save had no note, so the column is NULL instead of keeping "first stage"; the first
  // id is back with deleted_at cleared.
  EXPECT_EQ(db.Text("SELECT id || ' ' || expected_on || ' ' || COALESCE(note, '<null>') || ' ' "
                    "|| (deleted_at IS NULL) FROM payment_reminders"),
            id + " 2027-06-01 <null> true");
}

TEST(ReasonOptions, ValidateCreateUpdateAndList) {
  CaseDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid actor = db.AddUser({});
  struct Case {
    std::string name;
    ReasonOptionInput input;
    bool ok;
  };
  // Labels are compared trimmed: " Price " is stored as "Price", so the next "Price" under LOST is
  // refused, while the same label under VOID is accepted.
  const Case kCases[] = {
      {"won is no category", {.category = "WON", .label = "Best price"}, false},
      {"lower-case category", {.category = "lost", .label = "Price"}, false},
      {"blank label", {.category = "LOST", .label = " \t "}, false},
      {"negative order", {.category = "LOST", .label = "Price", .display_order = -1}, false},
      {"a lost reason", {.category = "LOST", .label = " Price ", .display_order = 2}, true},
      {"the same again", {.category = "LOST", .label = "Price"}, false},
      {"same label elsewhere", {.category = "VOID", .label = "Price"}, true},
      {"an earlier one", {.category = "LOST", .label = "Delay", .display_order = 1}, true},
      {"inactive", {.category = "LOST", .label = "Zeal", .is_active = false}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<Uuid> id = db.cases().CreateReasonOption(kCtx, c.input, actor);
    EXPECT_EQ(static_cast<bool>(id), c.ok);
    if (!id) {
      EXPECT_TRUE(base::Is(id.error(), ErrInvalidReason)) << id.error().Message();
    }
  }
  base::Result<std::vector<ReasonOption>> listed = db.cases().ListReasonOptions(kCtx);
  ASSERT_TRUE(listed);
  std::string order;
  for (const ReasonOption& o : *listed) {
    order += o.category + ":" + o.label + ":" + std::to_string(o.display_order) +
             (o.is_active ? "" : ":off") + " ";
  }
  // Within LOST the display order decides, 0, 1, 2, not the order of creation; options given no
  // display_order show 0.
  EXPECT_EQ(order, "LOST:Zeal:0:off LOST:Delay:1 LOST:Price:2 VOID:Price:0 ");

  const Uuid zeal = (*listed)[0].id;
  EXPECT_TRUE(base::Is(db.cases().UpdateReasonOption(kCtx, base::uuid::NewV4(),
                                                     {.category = "LOST", .label = "X"}, actor),
                       ErrNotFound));
  // Uniqueness holds on update too: LOST already has a "Delay".
  EXPECT_TRUE(base::Is(
      db.cases().UpdateReasonOption(kCtx, zeal, {.category = "LOST", .label = "Delay"}, actor),
      ErrInvalidReason));
  // An inactive option is listed but refused as a reason; moving it keeps its id.
  const Uuid case_id = db.AddCaseRow({.owner = actor});
  EXPECT_TRUE(base::Is(db.cases().ChangeOutcome(kCtx, Keyed(actor), case_id,
                                                {.outcome = "LOST", .reason_option_id = zeal}),
                       ErrInvalidReason));
  ASSERT_FALSE(db.cases().UpdateReasonOption(
      kCtx, zeal, {.category = "NO_RESPONSE", .label = " Silence ", .is_active = true}, actor));
  EXPECT_FALSE(db.cases().ChangeOutcome(kCtx, Keyed(actor), case_id,
                                        {.outcome = "NO_RESPONSE", .reason_option_id = zeal}));
  // The event holds the label as text, trimmed as the update left it.
  EXPECT_EQ(db.Text("SELECT reason_label_snapshot FROM quote_case_events WHERE quote_case_id = $1",
                    case_id),
            "Silence");
}

}  // namespace
}  // namespace caseflow
