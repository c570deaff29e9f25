// The save store against the real PostgreSQL of scripts/test: the ordered checks, what a save
// writes and what a failed one leaves, numbering, replays, the hooks and the tables' triggers.
#include "platform/members/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/pg/error.h"
#include "base/timeutil/rfc3339.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/save/save.h"
#include "internal/varnestras/save/save_testing.h"

namespace varnestras::save {
namespace {

using testing::CaseSpec;
using testing::CodeOf;
using testing::DraftSpec;
using testing::SaveDatabase;

// The literals carry +08:00, so the Taipei day can be read straight from a test while the value is
// a plain instant.
base::Time TaipeiTime(std::string_view rfc3339) { return *base::timeutil::ParseRfc3339(rfc3339); }

// What a failed save must leave exactly as it was.
struct Snapshot {
  // counters is the sum of last_sequence, not a row count, so a number drawn by a failed save and
  // not given back shows up.
  std::int64_t versions, results, counters, audits, records, drafts;
  // Id, revision and lock holder of the drafts in id order, so a changed draft shows even when the
  // number of drafts stays the same.
  std::string draft_state;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// Reads everything in one statement, so the counts belong to the same moment.
Snapshot Take(SaveDatabase& db) {
  auto row = db.pool().QueryRow(
      db.ctx(),
      "SELECT (SELECT count(*) FROM quote_versions), (SELECT count(*) FROM calculation_results), "
      "(SELECT COALESCE(sum(last_sequence), 0)::bigint FROM quote_number_counters), "
      "(SELECT count(*) FROM audit_events), (SELECT count(*) FROM idempotency_records), "
      "(SELECT count(*) FROM quote_drafts), "
      "(SELECT COALESCE(string_agg(id::text || revision::text || locked_by::text, ',' "
      "ORDER BY id), '') FROM quote_drafts)");
  EXPECT_TRUE(row) << row.error().Message();
  Snapshot s{};
  // EXPECT_TRUE reports a failed query but does not leave the function, so this keeps the reads
  // below off a missing row.
  if (!row) return s;
  s.versions = *row->Get<std::int64_t>(0);
  s.results = *row->Get<std::int64_t>(1);
  s.counters = *row->Get<std::int64_t>(2);
  s.audits = *row->Get<std::int64_t>(3);
  s.records = *row->Get<std::int64_t>(4);
  s.drafts = *row->Get<std::int64_t>(5);
  s.draft_state = *row->Get<std::string>(6);
  return s;
}

// Follows one save through the tables it writes: version, result, case and draft in one query,
// then the audit event and the idempotency record.
TEST(SaveVersion, FirstSaveWritesVersionResultCaseAuditAndRecordInOneGo) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  // 2027-03-01 00:30 in Taipei is still 28 February in UTC: the Taipei day numbers the quote.
  db.clock().Set(TaipeiTime("2027-03-01T00:30:00.123456+08:00"));
  const testing::Drafted d = db.AddDrafted();
  auto saved = db.Save(db.CommandFor(d.draft, "key-1"));
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->HTTPStatus, 201);
  EXPECT_EQ(saved->QuoteCaseID, d.quote_case);
  EXPECT_EQ(saved->QuoteNumber, "Q-20270301-001");
  EXPECT_EQ(saved->VersionNo, 1);
  EXPECT_EQ(saved->SavedAt, TaipeiTime("2027-03-01T00:30:00.123456+08:00"));

  // Expected totals come from running the engine on the same document, so they follow the fixture
  // when its prices change.
  auto engine = calculation::Calculate(db.Document());
  ASSERT_TRUE(engine);
  EXPECT_EQ(saved->GrossTotal, engine->Result.GrossTotal);
  EXPECT_EQ(saved->NetTotal, engine->Result.NetTotal);
  EXPECT_EQ(saved->TaxTotal, engine->Result.TaxTotal);

  // Times and documents are compared in SQL: jsonb equality ignores key order and spacing, which a
  // comparison of text would not.
  auto version = db.pool().QueryRow(
      db.ctx(),
      "SELECT v.quote_case_id::text, v.gross_total, r.gross_total, v.saved_at = $2, "
      "v.reporter_snapshot = '{\"name\":\"Wang\",\"phone\":\"02-1234\",\"email\":"
      "\"wang@example.com\"}'::jsonb, v.document = $3::jsonb, r.result_document = $4::jsonb, "
      "v.varnestra_format, v.quote_date::text, v.customer_name, v.enterprise_tax_id, "
      "c.quote_number, c.latest_version_id = v.id, c.latest_activity_at = $2, c.updated_by = $5, "
      "(SELECT count(*) FROM quote_drafts WHERE id = $6) "
      "FROM quote_versions v JOIN calculation_results r ON r.id = v.calculation_result_id "
      "JOIN quote_cases c ON c.id = v.quote_case_id WHERE v.id = $1",
      saved->QuoteVersionID, base::pg::Param::Timestamptz(saved->SavedAt.UnixMicros()),
      engine->Result.Document, engine->Result.ResultDocument, db.owner(), d.draft);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version->Get<std::string>(0), d.quote_case.ToString());
  EXPECT_EQ(*version->Get<std::int64_t>(1), saved->GrossTotal);
  EXPECT_EQ(*version->Get<std::int64_t>(2), saved->GrossTotal);
  // Columns 3 to 6 compare the saved time, reporter, document and result; 12 to 14 compare the
  // case's latest version, activity time and editor. The column number is printed on failure to
  // tell them apart.
  for (int col : {3, 4, 5, 6, 12, 13, 14}) EXPECT_TRUE(*version->Get<bool>(col)) << col;
  EXPECT_EQ(*version->Get<std::string>(7), "STANDARD");
  // The quote date is the calculated version's own value, not the day of saving, as the clock
  // stands in March 2027.
  EXPECT_EQ(*version->Get<std::string>(8), "2026-08-03");
  EXPECT_EQ(*version->Get<std::string>(9), "Acme <Taipei> & Co");
  EXPECT_EQ(*version->Get<std::string>(10), "12345678");
  EXPECT_EQ(*version->Get<std::string>(11), "Q-20270301-001");
  // No draft is left under the saved id.
  EXPECT_EQ(*version->Get<std::int64_t>(15), 0);

  // There is no WHERE clause: the query leans on this save's event being the only one in the
  // table.
  auto audit = db.pool().QueryRow(
      db.ctx(),
      "SELECT action, resource_type, resource_id::text, idempotency_key, external_subject, "
      "after_summary::text, occurred_at = $1 FROM audit_events",
      base::pg::Param::Timestamptz(saved->SavedAt.UnixMicros()));
  ASSERT_TRUE(audit) << audit.error().Message();
  EXPECT_EQ(*audit->Get<std::string>(0), "QUOTE_VERSION_SAVED");
  EXPECT_EQ(*audit->Get<std::string>(1), "QUOTE_VERSION");
  EXPECT_EQ(*audit->Get<std::string>(2), saved->QuoteVersionID.ToString());
  EXPECT_EQ(*audit->Get<std::string>(3), "key-1");
  EXPECT_EQ(*audit->Get<std::string>(4), "tarnvik:" + db.owner().ToString());
  // jsonb stores shorter keys first, so versionNo precedes quoteNumber although InsertAudit sets
  // them the other way round.
  EXPECT_EQ(*audit->Get<std::string>(5), R"({"versionNo": 1, "quoteNumber": "Q-20270301-001"})");
  EXPECT_TRUE(*audit->Get<bool>(6));

  auto record = db.pool().QueryRow(
      db.ctx(),
      "SELECT status, response_status, resource_type, resource_id::text, "
      "response_document -> 'data' ->> 'savedAt', endpoint FROM idempotency_records");
  ASSERT_TRUE(record) << record.error().Message();
  EXPECT_EQ(*record->Get<std::string>(0), "COMPLETED");
  EXPECT_EQ(*record->Get<std::int32_t>(1), 201);
  EXPECT_EQ(*record->Get<std::string>(2), "QUOTE_VERSION");
  EXPECT_EQ(*record->Get<std::string>(3), saved->QuoteVersionID.ToString());
  // The stored answer is in UTC and keeps the microseconds: 16:30 on 28 February is 00:30 on 1
  // March in Taipei.
  EXPECT_EQ(*record->Get<std::string>(4), "2027-02-28T16:30:00.123456Z");
  // The endpoint is recorded as a template, without the draft's id filled in.
  EXPECT_EQ(*record->Get<std::string>(5), "/api/v1/quote-drafts/{draftId}/save-version");
}

// The first save has deleted the draft, so a second success can come from the stored record alone.
TEST(SaveVersion, ReplayAnswersTheFirstSaveAndWritesNothing) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const testing::Drafted d = db.AddDrafted();
  auto first = db.Save(db.CommandFor(d.draft, "key-1"));
  ASSERT_TRUE(first) << first.error().Message();
  const Snapshot before = Take(db);
  // Moves the clock so that a SavedAt read from it, rather than from the record, would differ from
  // the first answer.
  db.clock().Advance(std::chrono::minutes(5));

  auto again = db.Save(db.CommandFor(d.draft, "key-1"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->HTTPStatus, 201);
  // Compared as JSON, the form in which the answer was stored, so the fields ToJson writes are all
  // covered.
  EXPECT_EQ(ToJson(*again), ToJson(*first));
  EXPECT_EQ(Take(db), before);

  struct Case {
    std::string name;
    Command command;
    std::string want;
  };
  Command other_line = db.CommandFor(d.draft, "key-1");
  // The inquiry id can be a random one: the changed hash gets the request refused before the
  // inquiry is compared with the case's.
  other_line.LineResult = LineResultIntent{base::uuid::NewV4(), "NONE"};
  // The first two rows keep the key and change the hash; the third has a new key, so the save
  // really runs and finds no draft.
  const Case kCases[] = {
      {"same key, another revision", db.CommandFor(d.draft, "key-1", 2), "IDEMPOTENCY_KEY_REUSED"},
      {"same key, a LINE result", other_line, "IDEMPOTENCY_KEY_REUSED"},
      {"another key after the draft is gone", db.CommandFor(d.draft, "key-2"), "DRAFT_NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(db.Save(c.command)), c.want);
    // Refused requests must not add an idempotency record either, which the records count shows.
    EXPECT_EQ(Take(db), before);
  }
}

TEST(SaveVersion, ChecksLockRevisionAndOutcomeInThatOrderAndLeavesAllAsItWas) {
  struct Case {
    std::string name;
    std::string outcome;
    bool by_other;
    std::int64_t revision;  // the draft is at 3
    bool resolve_fails = false;
    bool edit_refused = false;
    bool missing_draft = false;
    std::string want;
  };
  // Rows that break two rules fix the order. Another's draft is reported as locked whether its
  // revision is stale or its case won, and a stale revision is reported before the won case. The
  // last three rows share one code, so a caller cannot tell a refusal from a missing draft.
  const Case kCases[] = {
      {"stale revision of another's draft", "IN_PROGRESS", true, 2, false, false, false,
       "DRAFT_LOCKED"},
      {"another's draft", "WON", true, 3, false, false, false, "DRAFT_LOCKED"},
      {"stale revision of a won case", "WON", false, 2, false, false, false, "REVISION_CONFLICT"},
      {"won", "WON", false, 3, false, false, false, "INVALID_STATE_TRANSITION"},
      {"lost", "LOST", false, 3, false, false, false, "INVALID_STATE_TRANSITION"},
      {"no response", "NO_RESPONSE", false, 3, false, false, false, "INVALID_STATE_TRANSITION"},
      {"cancelled", "CANCELLED", false, 3, false, false, false, "INVALID_STATE_TRANSITION"},
      {"actor not resolved", "IN_PROGRESS", false, 3, true, false, false, "DRAFT_NOT_FOUND"},
      {"no edit right", "IN_PROGRESS", false, 3, false, true, false, "DRAFT_NOT_FOUND"},
      {"no such draft", "IN_PROGRESS", false, 3, false, false, true, "DRAFT_NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each row, since outcomes and drafts changed by one row would spoil the
    // next.
    SaveDatabase db;
    ASSERT_TRUE(db.ok());
    const testing::Drafted d = db.AddDrafted({}, {.revision = 3});
    if (c.outcome != "IN_PROGRESS") {
      // A closed case has no business with a draft any more, but the checks must hold anyway.
      auto won = db.Save(db.CommandFor(d.draft, "setup", 3));
      ASSERT_TRUE(won) << won.error().Message();
      // The setup save deleted the first draft, so the case needs another for the checks to reach.
      db.AddDraft(d.quote_case, {.document = db.Document(), .revision = 3});
      // A won case gets its latest version as the winner, which is why a save had to come first.
      // For other outcomes the CASE has no ELSE and gives NULL.
      db.Exec(
          "UPDATE quote_cases SET outcome = $2, winning_version_id = CASE WHEN $2 = 'WON' THEN "
          "latest_version_id END WHERE id = $1",
          d.quote_case, c.outcome);
    }
    // One draft exists at this point, the original or its replacement, so reading its id back
    // serves both paths.
    auto draft = db.pool().QueryRow(db.ctx(), "SELECT id::text FROM quote_drafts");
    ASSERT_TRUE(draft);
    const base::uuid::Uuid draft_id =
        c.missing_draft ? base::uuid::NewV4() : *base::uuid::Parse(*draft->Get<std::string>(0));
    // The switches are thrown after the setup save, which needs both access checks to succeed.
    db.access().resolve_fails = c.resolve_fails;
    db.access().edit_refused = c.edit_refused;
    // Taken after the setup, so the version and number that the setup save wrote belong to the
    // expected state.
    const Snapshot before = Take(db);
    auto got = db.Save(db.CommandFor(draft_id, "key", c.revision,
                                     c.by_other ? std::optional(db.other()) : std::nullopt));
    EXPECT_EQ(CodeOf(got), c.want);
    EXPECT_EQ(Take(db), before);
  }
}

// Runs the save with quoteaccess::Store instead of the fixture's switchable access, so the users
// in the tables decide who may edit.
TEST(SaveVersion, EditRightsComeFromQuoteAccess) {
  struct Case {
    std::string name;
    std::string actor;  // "owner", "member", "admin"
    bool owner_inactive;
    std::string want;
  };
  // The administrator and the member both hold the lock on a case that is not theirs, so what
  // separates them is the role. An empty want stands for a successful save.
  const Case kCases[] = {
      {"owner", "owner", false, ""},
      {"administrator holding the lock", "admin", false, ""},
      {"member holding the lock of another's case", "member", false, "DRAFT_NOT_FOUND"},
      {"inactive owner", "owner", true, "DRAFT_NOT_FOUND"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The factory receives the fixture's pool and clock, so members and access read the same
    // database and time as the save.
    SaveDatabase db(nullptr, nullptr, [](base::pg::Pool pool, base::Clock clock) {
      auto members = std::make_shared<platform::members::Store>(pool, clock);
      return std::make_shared<QuoteAccessOf<quoteaccess::Store>>(
          std::make_shared<quoteaccess::Store>(pool, clock, members));
    });
    ASSERT_TRUE(db.ok());
    const base::uuid::Uuid actor = c.actor == "owner"   ? db.owner()
                                   : c.actor == "admin" ? db.AddUser("Admin", "", "", "ADMIN")
                                                        : db.other();
    // The lock holder is the actor, so only the edit right decides.
    const testing::Drafted d = db.AddDrafted({}, {.locked_by = actor});
    if (c.owner_inactive) {
      // Deactivated after the draft exists, so the owner still holds its lock and passes that
      // check.
      db.Exec("UPDATE local_users SET is_active = false WHERE id = $1", db.owner());
    }
    const Snapshot before = Take(db);
    auto got = db.Save(db.CommandFor(d.draft, "k", 1, actor));
    EXPECT_EQ(CodeOf(got), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(Take(db), before);
    }
  }
}

// Saves one case three times and checks that the versions count 1, 2, 3 under a single quote
// number.
TEST(SaveVersion, LaterVersionsKeepTheNumberAndNumberAfterTheLargest) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const testing::Drafted d = db.AddDrafted();
  auto first = db.Save(db.CommandFor(d.draft, "k1"));
  ASSERT_TRUE(first) << first.error().Message();
  for (std::int64_t want = 2; want <= 3; ++want) {
    SCOPED_TRACE(want);
    // Thirty hours carry each save past midnight, so a number drawn anew would show in the quote
    // number and in the counter sum below.
    db.clock().Advance(std::chrono::hours(30));
    const base::uuid::Uuid draft = db.AddDraft(d.quote_case, {.document = db.Document()});
    // Points each new draft at the first version; the count of 2 after the loop shows that the
    // saves carried the link over.
    db.Exec("UPDATE quote_drafts SET base_version_id = $2 WHERE id = $1", draft,
            first->QuoteVersionID);
    auto next = db.Save(db.CommandFor(draft, "k" + std::to_string(want)));
    ASSERT_TRUE(next) << next.error().Message();
    EXPECT_EQ(next->QuoteNumber, first->QuoteNumber);
    EXPECT_EQ(next->VersionNo, want);
    // A count of 1 means that the case's latest version has moved on to the one just saved.
    EXPECT_EQ(db.Count("SELECT count(*) FROM quote_cases WHERE latest_version_id = '" +
                       next->QuoteVersionID.ToString() + "'"),
              1);
  }
  EXPECT_EQ(db.Count("SELECT count(*) FROM quote_versions WHERE base_version_id IS NOT NULL"), 2);
  // The sum is taken over all days and stays 1, because versions 2 and 3 draw no number.
  EXPECT_EQ(db.Count("SELECT sum(last_sequence)::bigint FROM quote_number_counters"), 1);
}

// Covers the day boundary, the restart at 001 on a new day and the step from three digits to four.
TEST(SaveVersion, NumbersByTheTaipeiDayAndGrowsPastThreeDigits) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  struct Case {
    std::string at;
    std::string want;
  };
  // The first two share a UTC date (2027-05-09) but not a Taipei one.
  const Case kCases[] = {
      {"2027-05-09T23:59:59+08:00", "Q-20270509-001"},
      {"2027-05-10T00:00:01+08:00", "Q-20270510-001"},
      {"2027-05-10T12:00:00+08:00", "Q-20270510-002"},
      {"2027-05-11T09:00:00+08:00", "Q-20270511-1000"},
      {"2027-05-11T09:00:01+08:00", "Q-20270511-1001"},
  };
  // With the counter at 999 the next save must give 1000 and the one after it 1001: three digits
  // are a minimum width, not a limit.
  db.Exec(
      "INSERT INTO quote_number_counters (number_date, last_sequence) "
      "VALUES ('2027-05-11', 999)");
  // The rows share one database and must run in this order: 002 follows from the 001 drawn earlier
  // on the same Taipei day.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.at);
    db.clock().Set(TaipeiTime(c.at));
    const testing::Drafted d = db.AddDrafted();
    // The time doubles as the idempotency key, as it differs from row to row.
    auto saved = db.Save(db.CommandFor(d.draft, c.at));
    ASSERT_TRUE(saved) << saved.error().Message();
    EXPECT_EQ(saved->QuoteNumber, c.want);
  }
}

// Twenty cases without a number compete for the same day's counter row, which the upsert in
// NextQuoteNumber hands from one transaction to the next.
TEST(SaveVersion, ConcurrentFirstSavesOfOneDayTakeEveryNumberOnce) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  constexpr int kSaves = 20;
  std::vector<testing::Drafted> drafts;
  // The drafts are made before a thread starts, so the threads do nothing but save.
  for (int i = 0; i < kSaves; ++i) drafts.push_back(db.AddDrafted());
  // Sized in advance, so that no thread's write can move the elements another thread is writing
  // to.
  std::vector<base::Result<Response>> results(kSaves);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSaves; ++i) {
    // i is captured by value because the loop goes on changing it; each thread writes its own
    // element, so results needs no lock.
    threads.emplace_back(
        [&, i] { results[i] = db.Save(db.CommandFor(drafts[i].draft, "k" + std::to_string(i))); });
  }
  // The results may be read only after each thread has been joined.
  for (std::thread& t : threads) t.join();
  std::set<std::string> numbers;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    numbers.insert(r->QuoteNumber);
  }
  // Comparing with the whole set 1 to 20, not just its size, rules out gaps as well as duplicates.
  std::set<std::string> want;
  for (int i = 1; i <= kSaves; ++i) {
    want.insert(FormatQuoteNumber(base::timeutil::TaipeiDate(db.clock().Peek()), i));
  }
  EXPECT_EQ(numbers, want);
  // The counter ends at exactly 20, so no number was drawn and lost.
  EXPECT_EQ(db.Count("SELECT last_sequence FROM quote_number_counters"), kSaves);
}

// The keys differ, so the idempotency record does not link the two requests. The draft itself lets
// one save through, and the other finds it deleted.
TEST(SaveVersion, TwoSavesOfOneDraftSerialiseOnIt) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const testing::Drafted d = db.AddDrafted();
  base::Result<Response> a, b;
  std::thread ta([&] { a = db.Save(db.CommandFor(d.draft, "ka")); });
  std::thread tb([&] { b = db.Save(db.CommandFor(d.draft, "kb")); });
  ta.join();
  tb.join();
  // Either thread may win, so the two codes are compared as a multiset; the empty one is the
  // success.
  const std::multiset<std::string> got = {CodeOf(a), CodeOf(b)};
  EXPECT_EQ(got, (std::multiset<std::string>{"", "DRAFT_NOT_FOUND"}));
  EXPECT_EQ(db.Count("SELECT count(*) FROM quote_versions"), 1);
}

TEST(SaveVersion, ChecksTheDocumentsProjectAndContactAgainstTheCase) {
  struct Case {
    std::string name;
    // Builds the case's spec and the document's patches over the fixture's rows.
    std::function<void(SaveDatabase&, CaseSpec&, std::vector<documenttest::Patch>&)> setup;
    std::string want;  // "" for a save
  };
  // Patch values are JSON text, so the ids go in with quotes.
  auto named = [](const base::uuid::Uuid& project, const base::uuid::Uuid& contact) {
    return std::vector<documenttest::Patch>{
        {"/header/enterpriseProjectId", SaveDatabase::Quoted(project.ToString())},
        {"/header/customer/enterpriseContactId", SaveDatabase::Quoted(contact.ToString())}};
  };
  // Each row expecting a mismatch spoils one condition of ValidateEnterpriseRelation and keeps the
  // others valid, so the refusal can be laid to that condition.
  const Case kCases[] = {
      {"no project anywhere", [](SaveDatabase&, CaseSpec&, auto&) {}, ""},
      {"project and its contact",
       [&](SaveDatabase& db, CaseSpec&, auto& p) {
         const auto contact = db.AddContact(db.customer());
         p = named(db.AddProject(db.customer(), contact), contact);
       },
       ""},
      {"the case's own project",
       [&](SaveDatabase& db, CaseSpec& c, auto& p) {
         const auto contact = db.AddContact(db.customer());
         // Sets the project on the case too, so the save must find it equal to the document's.
         c.project = db.AddProject(db.customer(), contact);
         p = named(*c.project, contact);
       },
       ""},
      {"a contact who is not the project's",
       [&](SaveDatabase& db, CaseSpec&, auto& p) {
         const auto contact = db.AddContact(db.customer());
         // Both contacts belong to the case's customer and are active by default; the second one
         // is just not the project's responsible contact.
         p = named(db.AddProject(db.customer(), contact), db.AddContact(db.customer()));
       },
       "PROJECT_IDENTITY_MISMATCH"},
      {"a project of another customer",
       [&](SaveDatabase& db, CaseSpec&, auto& p) {
         // Project and contact fit each other here, so it is the case's customer that they fail to
         // match.
         const auto other = db.AddCustomer("87654321");
         const auto contact = db.AddContact(other);
         p = named(db.AddProject(other, contact), contact);
       },
       "PROJECT_IDENTITY_MISMATCH"},
      {"an inactive project",
       [&](SaveDatabase& db, CaseSpec&, auto& p) {
         const auto contact = db.AddContact(db.customer());
         // The final argument makes the project inactive, while its contact stays active.
         p = named(db.AddProject(db.customer(), contact, "STANDARD", false), contact);
       },
       "PROJECT_IDENTITY_MISMATCH"},
      {"an inactive contact",
       [&](SaveDatabase& db, CaseSpec&, auto& p) {
         // The contact is inactive yet is the project's responsible one, so the pair would match
         // but for ct.is_active.
         const auto contact = db.AddContact(db.customer(), false);
         p = named(db.AddProject(db.customer(), contact), contact);
       },
       "PROJECT_IDENTITY_MISMATCH"},
      {"a deleted customer",
       [&](SaveDatabase& db, CaseSpec&, auto& p) {
         const auto contact = db.AddContact(db.customer());
         p = named(db.AddProject(db.customer(), contact), contact);
         // Marks the customer deleted once its project and contact exist; both of those stay
         // active, which leaves the customer lookup to refuse the save.
         db.Exec("UPDATE enterprise_customers SET deleted_at = now(), deleted_by = $1", db.owner());
       },
       "PROJECT_IDENTITY_MISMATCH"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SaveDatabase db;
    ASSERT_TRUE(db.ok());
    CaseSpec spec;
    std::vector<documenttest::Patch> patches;
    c.setup(db, spec, patches);
    // The document is built after setup has run, as its patches name rows that setup creates.
    const testing::Drafted d = db.AddDrafted(spec, {.document = db.Document(patches)});
    const Snapshot before = Take(db);
    auto got = db.Save(db.CommandFor(d.draft, "k"));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      // The case takes the document's project once it has one.
      auto project = db.pool().QueryRow(
          db.ctx(),
          "SELECT c.enterprise_project_id IS NOT DISTINCT FROM (v.document -> 'header' ->> "
          "'enterpriseProjectId')::uuid FROM quote_cases c JOIN quote_versions v ON v.id = "
          "c.latest_version_id");
      ASSERT_TRUE(project) << project.error().Message();
      // IS NOT DISTINCT FROM treats two NULLs as equal, so the row without a project passes the
      // same test as the others.
      EXPECT_TRUE(*project->Get<bool>(0));
      continue;
    }
    ASSERT_EQ(CodeOf(got), "VALIDATION_ERROR");
    const Error* e = ErrorOf(got.error());
    ASSERT_EQ(e->FieldErrors.size(), 1u);
    // The error points at the project even where the contact is the wrong part, because the
    // mismatch is reported for the pair.
    EXPECT_EQ(e->FieldErrors[0].Path, "/header/enterpriseProjectId");
    EXPECT_EQ(e->FieldErrors[0].Code, c.want);
    EXPECT_EQ(Take(db), before);
  }
}

// A draft with another document schema is refused during the calculation. Its field error must
// reach the caller unchanged, as Passed lets save errors through and wraps just the others.
TEST(SaveVersion, StoredVersionsAndCalculationSurviveAsTheySaid) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const testing::Drafted d = db.AddDrafted({}, {.schema = "varnestra-document-v0"});
  const Snapshot before = Take(db);
  auto got = db.Save(db.CommandFor(d.draft, "k"));
  ASSERT_EQ(CodeOf(got), "VALIDATION_ERROR");
  const Error* e = ErrorOf(got.error());
  ASSERT_EQ(e->FieldErrors.size(), 1u);
  EXPECT_EQ(e->FieldErrors[0].Path, "/schemaVersion");
  // The calculation precedes the numbering and the inserts, so the refusal leaves neither a
  // version nor a used number.
  EXPECT_EQ(Take(db), before);
}

// A snapshot writer that refuses, as the public-works one does for an incomplete project, or
// fails outright.
class FailingSnapshots : public VersionSnapshotWriter {
 public:
  explicit FailingSnapshots(bool validation) : validation_(validation) {}
  base::Error SaveVersionSnapshot(const base::Context&, base::pg::Tx&, const base::uuid::Uuid&,
                                  const std::optional<base::uuid::Uuid>&) override {
    // SaveSnapshot looks for the VersionSnapshotValidation detail with base::As; it is what turns
    // this refusal into a validation error, while the plain error becomes an internal one.
    return validation_ ? base::WithDetail("refused", VersionSnapshotValidation{})
                       : base::Error("disk on fire");
  }

 private:
  bool validation_;
};

// Runs the real writer and the failing ones through whole saves, to show that a version and its
// snapshot are stored together or not at all.
TEST(SaveVersion, PccesSavesWriteTheSnapshotOrNothingAtAll) {
  struct Case {
    std::string name;
    std::shared_ptr<VersionSnapshotWriter> writer;
    bool extension;  // the project has complete public-works fields
    std::string format;
    std::string want;
  };
  // The last two rows belong together: a missing writer fails a PCCES save and goes unnoticed in a
  // STANDARD one.
  const Case kCases[] = {
      {"complete project", std::make_shared<publicworks::workbook::VersionSnapshotWriter>(), true,
       "PCCES", ""},
      {"project without extension",
       std::make_shared<publicworks::workbook::VersionSnapshotWriter>(), false, "PCCES",
       "VALIDATION_ERROR"},
      {"writer refuses", std::make_shared<FailingSnapshots>(true), true, "PCCES",
       "VALIDATION_ERROR"},
      {"writer fails", std::make_shared<FailingSnapshots>(false), true, "PCCES", "INTERNAL_ERROR"},
      {"no writer", nullptr, true, "PCCES", "INTERNAL_ERROR"},
      {"standard project needs no writer", nullptr, false, "STANDARD", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SaveDatabase db(c.writer);
    ASSERT_TRUE(db.ok());
    const auto contact = db.AddContact(db.customer());
    const auto project = db.AddProject(db.customer(), contact, c.format);
    if (c.extension) {
      // agency_name stays NULL and the project still counts as complete; the snapshot must carry
      // the NULL over.
      db.Exec(
          "INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
          "accounting_subject, work_location, agency_name, updated_at, updated_by) "
          "VALUES ($1, 'P-1', 'Roads', 'Taichung', NULL, now(), $2)",
          project, db.owner());
    }
    std::vector<documenttest::Patch> patches = {
        {"/header/enterpriseProjectId", SaveDatabase::Quoted(project.ToString())},
        {"/header/customer/enterpriseContactId", SaveDatabase::Quoted(contact.ToString())}};
    // The project is set on the case as well as in the document, since LockSource reads the format
    // through the case's project.
    const testing::Drafted d =
        db.AddDrafted({.project = project}, {.document = db.Document(patches)});
    const Snapshot before = Take(db);
    auto got = db.Save(db.CommandFor(d.draft, "k"));
    EXPECT_EQ(CodeOf(got), c.want);
    if (!c.want.empty()) {
      // The version row was already inserted when the snapshot step failed, so equal counts show
      // that the transaction was rolled back.
      EXPECT_EQ(Take(db), before);
      continue;
    }
    EXPECT_EQ(
        db.Count("SELECT count(*) FROM quote_versions WHERE varnestra_format = '" + c.format + "'"),
        1);
    if (c.format == "PCCES") {
      // The snapshot is compared with the values inserted for the project above, under the id of
      // the version just saved.
      EXPECT_EQ(db.Count("SELECT count(*) FROM public_works_quote_version_snapshots WHERE "
                         "quote_version_id = '" +
                         got->QuoteVersionID.ToString() +
                         "' AND project_code = 'P-1' AND work_location = 'Taichung' AND "
                         "agency_name IS NULL"),
                1);
    }
  }
}

// The first row meets all the conditions for queuing a result; each of the others misses one and
// must leave the outbox empty.
TEST(SaveVersion, LineResultsAreQueuedOnlyForTheCasesAcknowledgedInquiry) {
  const std::string kHash = "sha256:" + std::string(64, 'A');
  // Acknowledged in place of kHash, it stands for an acknowledgement of content other than what
  // the import now holds.
  const std::string kNewHash = "sha256:" + std::string(64, 'B');
  struct Case {
    std::string name;
    bool case_answers_inquiry;
    std::string intent;
    std::string acked_hash;  // "" for no acknowledgement
    std::string want;
  };
  const Case kCases[] = {
      {"acknowledged", true, "LINE_PUSH", kHash, ""},
      {"another inquiry's case", false, "NONE", kHash, "VALIDATION_ERROR"},
      {"unknown intent", true, "FAX", kHash, "VALIDATION_ERROR"},
      {"never acknowledged", true, "NONE", "", "VALIDATION_ERROR"},
      {"acknowledged older content", true, "NONE", kNewHash, "VALIDATION_ERROR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SaveDatabase db(nullptr, std::make_shared<lineinquirysync::ResultOutboxStore>());
    ASSERT_TRUE(db.ok());
    const base::uuid::Uuid inquiry = db.AddInquiry();
    const base::uuid::Uuid import = base::uuid::NewV4();
    // The import ties the inquiry to the gateway and carries the content hash an acknowledgement
    // has to match.
    db.Exec(
        "INSERT INTO line_gateway_imports (id, gateway_rfq_id, local_inquiry_todo_id, "
        "source_hash, imported_at, updated_at) VALUES ($1, $2, $3, $4, now(), now())",
        import, base::uuid::NewV4(), inquiry, kHash);
    // With no row at all the import was never acknowledged; with one, just its hash decides.
    if (!c.acked_hash.empty()) {
      db.Exec(
          "INSERT INTO line_gateway_ack_attempts (id, line_gateway_import_id, source_hash, "
          "idempotency_key, created_at, acked_at) VALUES ($1, $2, $3, $4, now(), now())",
          base::uuid::NewV4(), import, c.acked_hash, base::uuid::NewV4().ToString());
    }
    CaseSpec spec;
    // Left out, the case has no inquiry at all, which is refused in the same way as a different
    // one.
    if (c.case_answers_inquiry) spec.source_inquiry = inquiry;
    const testing::Drafted d = db.AddDrafted(spec);
    Command command = db.CommandFor(d.draft, "k");
    command.LineResult = LineResultIntent{inquiry, c.intent};
    const Snapshot before = Take(db);
    auto got = db.Save(command);
    EXPECT_EQ(CodeOf(got), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(Take(db), before);
      // Snapshot does not count the outbox, so its emptiness needs a check of its own.
      EXPECT_EQ(db.Count("SELECT count(*) FROM line_gateway_result_outbox"), 0);
      continue;
    }
    auto row = db.pool().QueryRow(
        db.ctx(),
        "SELECT quote_number, notification_intent, result_revision, status, state, "
        "created_at = $1, line_gateway_import_id::text FROM line_gateway_result_outbox",
        base::pg::Param::Timestamptz(got->SavedAt.UnixMicros()));
    ASSERT_TRUE(row) << row.error().Message();
    // The outbox must carry the number drawn in this very save, which is why EnqueueLineResult
    // comes after the numbering.
    EXPECT_EQ(*row->Get<std::string>(0), got->QuoteNumber);
    EXPECT_EQ(*row->Get<std::string>(1), "LINE_PUSH");
    EXPECT_EQ(*row->Get<std::int32_t>(2), 1);
    EXPECT_EQ(*row->Get<std::string>(3), "PENDING");
    EXPECT_EQ(*row->Get<std::string>(4), "QUOTE_READY");
    EXPECT_TRUE(*row->Get<bool>(5));
    EXPECT_EQ(*row->Get<std::string>(6), import.ToString());
  }
}

// Goes past the store with plain SQL, to show that the tables refuse inconsistent or changed rows
// by themselves.
TEST(QuoteVersionTables, RefuseVersionsThatDisagreeWithTheirCalculation) {
  SaveDatabase db;
  ASSERT_TRUE(db.ok());
  const testing::Drafted d = db.AddDrafted();
  auto saved = db.Save(db.CommandFor(d.draft, "k"));
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string owner = db.owner().ToString();
  // Stops inside the JSON after the installments key, so each case can close it with its own array
  // and column values.
  const std::string result_sql =
      "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
      "tax_total, gross_total, created_at, created_by) VALUES (gen_random_uuid(), 'varnestra-v1', "
      "'{\"totals\":{\"netTotal\":100,\"taxTotal\":5,\"grossTotal\":105},\"installments\":";
  // Document totals and the net column are passed apart so that they can disagree. The tax column
  // is 105 minus net, so the columns still add up to 105: net 99 gives tax 6. Version number 9 is
  // free, as the save above took 1.
  auto version_sql = [&](std::string_view result, std::string_view totals, int net,
                         int version_no = 9) {
    return "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
           "customer_snapshot, header_snapshot, document, document_schema_version, "
           "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
           "customer_name, enterprise_tax_id, varnestra_format, saved_at, saved_by) VALUES "
           "(gen_random_uuid(), '" +
           d.quote_case.ToString() + "', " + std::to_string(version_no) + ", '" +
           std::string(result) + "', '{}', '{}', '{\"totals\":" + std::string(totals) +
           "}', 'varnestra-document-v1', 'varnestra-v1', " + std::to_string(net) + ", " +
           std::to_string(105 - net) + ", 105, '2027-01-01', 'ENTERPRISE', 'Acme', '12345678', " +
           "'STANDARD', now(), '" + owner + "')";
  };
  // Stores a valid result of 100 + 5 = 105 and returns its id, so a version built on it can fail
  // only for its own values. An empty installments array passes the sum check.
  auto fresh_result = [&]() {
    const base::uuid::Uuid id = base::uuid::NewV4();
    db.Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) VALUES ($1, 'varnestra-v1', "
        "'{\"totals\":{\"netTotal\":100,\"taxTotal\":5,\"grossTotal\":105},\"installments\":[]}', "
        "100, 5, 105, now(), $2)",
        id, db.owner());
    return id.ToString();
  };
  const std::string kTotals = R"({"netTotal":100,"taxTotal":5,"grossTotal":105})";
  struct Case {
    std::string name;
    std::string sql;
    std::string sqlstate;
    std::string message;
  };
  // The installments must equal the gross of 105: 100 is too little and 100 + 6 = 106 too much. In
  // PostgreSQL 23514 is a check violation, 23503 a foreign key violation, 23505 a unique violation
  // and 55000 an object not in the required state.
  const Case kCases[] = {
      {"installments short of the gross",
       result_sql + "[{\"grossAmount\":100}]}', 100, 5, 105, now(), '" + owner + "')", "23514",
       "calculation result installments do not match gross total"},
      {"installments past the gross",
       result_sql + "[{\"grossAmount\":100},{\"grossAmount\":6}]}', 100, 5, 105, now(), '" + owner +
           "')",
       "23514", "calculation result installments do not match gross total"},
      {"result totals unlike the columns",
       result_sql + "[]}', 101, 4, 105, now(), '" + owner + "')", "23514",
       "calculation result document does not match stored totals"},
      {"version totals unlike the result",
       version_sql(fresh_result(), R"({"netTotal":99,"taxTotal":6,"grossTotal":105})", 99), "23514",
       "quote version totals do not match calculation result"},
      {"version document totals unlike the columns",
       version_sql(fresh_result(), R"({"netTotal":100,"taxTotal":5,"grossTotal":106})", 100),
       "23514", "quote version totals do not match calculation result"},
      {"missing calculation result", version_sql(base::uuid::NewV4().ToString(), kTotals, 100),
       "23503", "does not exist"},
      {"a version number the case has", version_sql(fresh_result(), kTotals, 100, 1), "23505",
       "quote_versions_quote_case_id_version_no_key"},
      {"update of a version", "UPDATE quote_versions SET customer_name = 'x'", "55000",
       "immutable table quote_versions does not allow UPDATE"},
      {"delete of a version", "DELETE FROM quote_versions", "55000",
       "immutable table quote_versions does not allow DELETE"},
      {"update of a result", "UPDATE calculation_results SET created_at = now()", "55000",
       "immutable table calculation_results does not allow UPDATE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto done = db.pool().Exec(db.ctx(), c.sql);
    // Each statement must fail; had one gone through, there would be no error to read below.
    ASSERT_FALSE(done);
    EXPECT_EQ(base::pg::SqlState(done.error()), c.sqlstate);
    // Several rows share an SQLSTATE, so the message is needed to tell which rule refused the
    // statement.
    EXPECT_NE(done.error().Message().find(c.message), std::string::npos) << done.error().Message();
  }
  // A version whose document totals equal its columns as JSON numbers, written differently.
  auto same = db.pool().Exec(
      db.ctx(),
      version_sql(fresh_result(), R"({"netTotal":100.0,"taxTotal":5,"grossTotal":1.05e2})", 100));
  // 100.0 equals 100 and 1.05e2 equals 105, so the check has to compare numbers, not their text.
  EXPECT_TRUE(same) << same.error().Message();
}

}  // namespace
}  // namespace varnestras::save
