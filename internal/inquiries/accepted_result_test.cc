/*
 * Exercises the rules for accepting lines out of a job's result at two levels. The first tests
 * call validAcceptedLines with a result document and lines held in memory, so no database is
 * involved. The later ones go through Store::AcceptResult: they create an inquiry, write a result
 * document around its real entry id, add a job carrying that document and then accept a line from
 * it. Refusals are told apart by their error, and after each one the row is read back to show that
 * nothing was written.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/inquiries/inquiries.h"
#include "internal/inquiries/inquiries_testing.h"

namespace inquiries {
namespace {

using base::uuid::Uuid;
using testing::InquiriesDatabase;

// kItemA and kItemB appear as candidates in kResult. kItemC appears in no proposal, so it serves
// for an item that the result never offered.
const std::string kItemA = "11111111-1111-4111-8111-111111111111";
const std::string kItemB = "22222222-2222-4222-8222-222222222222";
const std::string kItemC = "33333333-3333-4333-8333-333333333333";

// Four proposals over the entries e1 and e2, one of each match type.
const std::string kResult = R"({"lines":[
  {"proposalId":"formal","sourceEntryIds":["e1","e2"],"name":"Shelf","quantity":"2","unit":"pcs",
   "match":{"type":"FORMAL_ITEM","candidateItemIds":[")" +
                            kItemA + R"("],
            "historicalCandidateIds":[]}},
  {"proposalId":"multiple","sourceEntryIds":["e1"],
   "match":{"type":"MULTIPLE_CANDIDATES","candidateItemIds":[")" +
                            kItemA + R"(",")" + kItemB +
                            R"("]}},
  {"proposalId":"none","sourceEntryIds":["e2"],"match":{"type":"NO_MATCH","candidateItemIds":[]}},
  {"proposalId":"history","sourceEntryIds":["e2"],"match":{"type":"HISTORICAL_ONLY"}}]})";

// Dereferences the parse result unchecked, so it is meant for well-formed literals like the ones
// above.
Uuid Id(const std::string& text) { return *base::uuid::Parse(text); }

// Fills in a name, quantity and unit that pass the checks, so the proposal, the entries and the
// item alone decide whether the line is valid. A test that wants another field to matter edits the
// returned line.
AcceptedLine Line(std::string proposal, std::vector<std::string> sources,
                  std::optional<Uuid> item = std::nullopt) {
  return {.proposal_id = std::move(proposal),
          .source_entry_ids = std::move(sources),
          .name = "Shelf",
          .quantity = "1",
          .unit = "pcs",
          .item_id = item};
}

// Nearly every refused row departs from an acceptable line or result in a single respect, so a
// failing row points at one rule. Keep new rows that way: a line that breaks two rules would still
// be refused if one of the checks were lost.
TEST(AcceptedLines, EachLineKeepsOneProposalExactlyAsItAllows) {
  // Takes the line by value, so the edit lands on a copy and formal stays unchanged for the rows
  // that follow.
  auto with = [](AcceptedLine l, const std::function<void(AcceptedLine&)>& edit) {
    edit(l);
    return l;
  };
  const AcceptedLine formal = Line("formal", {"e1", "e2"}, Id(kItemA));
  struct Case {
    std::string name;
    std::vector<AcceptedLine> lines;
    bool valid;
    // Rows that name no result are checked against kResult. The last rows bring their own
    // document, because there it is mostly the result itself that has to be refused, with a line
    // for "p" and e1 that would otherwise fit.
    std::string result = kResult;
  };
  const Case kCases[] = {
      {"a formal item with its candidate", {formal}, true},
      {"the same entries in another order", {Line("formal", {"e2", "e1"}, Id(kItemA))}, true},
      {"one of several candidates", {Line("multiple", {"e1"}, Id(kItemB))}, true},
      {"no match without an item", {Line("none", {"e2"})}, true},
      {"historical only without an item", {Line("history", {"e2"})}, true},
      {"three proposals kept", {formal, Line("none", {"e2"}), Line("history", {"e2"})}, true},
      {"no line", {}, false},
      {"a proposal kept twice", {Line("none", {"e2"}), Line("none", {"e2"})}, false},
      {"a proposal not in the result", {Line("other", {"e1"})}, false},
      {"only some of the entries", {Line("formal", {"e1"}, Id(kItemA))}, false},
      {"an entry added", {Line("multiple", {"e1", "e2"}, Id(kItemA))}, false},
      {"an entry swapped", {Line("multiple", {"e2"}, Id(kItemA))}, false},
      {"an entry repeated", {Line("formal", {"e1", "e1", "e2"}, Id(kItemA))}, false},
      {"an entry repeated to the right count", {Line("formal", {"e1", "e1"}, Id(kItemA))}, false},
      {"a formal item without an item", {Line("formal", {"e1", "e2"})}, false},
      {"an item that is no candidate", {Line("formal", {"e1", "e2"}, Id(kItemB))}, false},
      {"several candidates without an item", {Line("multiple", {"e1"})}, false},
      {"no match with an item", {Line("none", {"e2"}, Id(kItemC))}, false},
      {"historical only with an item", {Line("history", {"e2"}, Id(kItemC))}, false},
      {"a blank name", {with(formal, [](AcceptedLine& l) { l.name = " \t"; })}, false},
      {"a blank unit", {with(formal, [](AcceptedLine& l) { l.unit = "\u3000"; })}, false},
      {"spaces around the unit kept",
       {with(formal, [](AcceptedLine& l) { l.unit = " pcs "; })},
       true},
      {"an empty spec", {with(formal, [](AcceptedLine& l) { l.spec = ""; })}, true},
      {"a result that repeats a proposal id",
       {Line("p", {"e1"})},
       false,
       R"({"lines":[{"proposalId":"p","sourceEntryIds":["e1"],"match":{"type":"NO_MATCH"}},
                    {"proposalId":"p","sourceEntryIds":["e2"],"match":{"type":"NO_MATCH"}}]})"},
      {"a result whose proposal repeats an entry",
       {Line("p", {"e1"})},
       false,
       R"({"lines":[{"proposalId":"p","sourceEntryIds":["e1","e1"],"match":{"type":"NO_MATCH"}}]})"},
      {"a result that is no object", {Line("p", {"e1"})}, false, "[]"},
      {"a result with a candidate that is no uuid",
       {Line("p", {"e1"})},
       false,
       R"({"lines":[{"proposalId":"p","sourceEntryIds":["e1"],
                     "match":{"type":"NO_MATCH","candidateItemIds":["x"]}}]})"},
      {"a result with members of its own",
       {Line("p", {"e1"})},
       true,
       R"({"summary":"s","lines":[{"proposalId":"p","sourceEntryIds":["e1"],"spec":"",
                                   "match":{"type":"NO_MATCH","candidateItemIds":[]}}]})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
  // the row that failed.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validAcceptedLines(c.result, c.lines), c.valid);
  }
}

// The quantity is judged as text. "0.0001" is the smallest value that passes, and "1.23456" is
// refused rather than rounded. A leading zero is allowed only directly before the point, so "0.5"
// passes and "00.5" does not. The last row is a full-width digit one, which shows that only ASCII
// digits count.
TEST(AcceptedLines, QuantitiesAreUnsignedDecimalsOfAtMostFourPlacesAboveZero) {
  struct Case {
    std::string quantity;
    bool valid;
  };
  const Case kCases[] = {
      {"1", true},    {"0.5", true},  {"12.3456", true}, {"100", true},   {"0.0001", true},
      {"0", false},   {"0.0", false}, {"01", false},     {"00.5", false}, {"1.23456", false},
      {"1e3", false}, {"+1", false},  {"-1", false},     {" 1", false},   {"1 ", false},
      {"1.", false},  {".5", false},  {"", false},       {"1,5", false},  {"１", false},
  };
  for (const Case& c : kCases) {
    // The added quotes make the empty quantity and those with a space at either end readable in a
    // failure message.
    SCOPED_TRACE("\"" + c.quantity + "\"");
    // Without an item this line fits the "none" proposal, which leaves the quantity as the one
    // thing under test.
    AcceptedLine line = Line("none", {"e2"});
    line.quantity = c.quantity;
    EXPECT_EQ(validAcceptedLines(kResult, {line}), c.valid);
  }
}

// An inquiry whose entry 1 is e1 of a job result with a NO_MATCH and a FORMAL_ITEM proposal.
struct Accepting {
  Uuid inquiry;
  // Kept as text because the result document and AcceptedLine both name entries by string.
  std::string entry;
  std::string result;
};

// The inquiry has to exist before the document can be written, since both proposals cite the id of
// its first entry. They share that entry, so a test chooses between them by proposal id: "none"
// takes no item, "formal" needs the one passed in.
Accepting NewAccepting(InquiriesDatabase& db, const Uuid& item) {
  const Detail d = db.CreatePersonal();
  const std::string e1 = d.entries[0].id.ToString();
  return {d.summary.id, e1,
          R"({"lines":[{"proposalId":"none","sourceEntryIds":[")" + e1 +
              R"("],"match":{"type":"NO_MATCH"}},{"proposalId":"formal","sourceEntryIds":[")" + e1 +
              R"("],"match":{"type":"FORMAL_ITEM","candidateItemIds":[")" + item.ToString() +
              R"("]}}]})"};
}

// The line sent in every row fits the "none" proposal of the result, so the refusal has to come
// from the job, the revision or an earlier acceptance. Each row expects the same error,
// ErrStaleAnalysis.
TEST(AcceptResult, OnlyTheActorsSucceededJobOfTheCurrentRevisionIsAccepted) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  Store& s = db.store();
  struct Case {
    std::string name;
    // Sets up the job to accept and may change the inquiry; returns the job id.
    std::function<Uuid(const Accepting&)> prepare;
    // A new inquiry stands at revision 1, so rows that leave this alone name the revision the
    // inquiry started with.
    std::int64_t revision = 1;  // the revision the request names
  };
  // Three rows pull the revisions of inquiry, job and request apart. After an append with the
  // older job they are 2, 1 and 1. With a job made for the new revision they are 2, 2 and 1.
  // Without an append but with a later job they are 1, 2 and 1. All three numbers must agree for
  // an acceptance.
  const Case kCases[] = {
      {"a job of another user",
       [&](const Accepting& a) {
         return db.AddJob(a.inquiry,
                          {.result_document = a.result, .requested_by = db.other_user()});
       }},
      {"a job of another inquiry",
       [&](const Accepting& a) {
         return db.AddJob(
             a.inquiry, {.resource = db.CreatePersonal().summary.id, .result_document = a.result});
       }},
      {"a job of another task",
       [&](const Accepting& a) {
         return db.AddJob(a.inquiry,
                          {.task_type = "DISCOUNT_SUGGESTIONS", .result_document = a.result});
       }},
      {"a job of another resource type",
       [&](const Accepting& a) {
         return db.AddJob(a.inquiry, {.resource_type = "QUOTE_DRAFT", .result_document = a.result});
       }},
      {"a job still running",
       [&](const Accepting& a) {
         return db.AddJob(a.inquiry, {.status = "RUNNING", .result_document = a.result});
       }},
      {"a failed job",
       [&](const Accepting& a) {
         return db.AddJob(a.inquiry, {.status = "FAILED", .result_document = a.result});
       }},
      {"a job of the revision before an append",
       [&](const Accepting& a) {
         // The job is added before the entry, so the append is what makes it out of date.
         const Uuid job = db.AddJob(a.inquiry, {.result_document = a.result});
         EXPECT_TRUE(s.AddEntry(db.ctx(), "USER_CORRECTION", "10 only", a.inquiry, db.user()));
         return job;
       }},
      {"a revision that is no longer current",
       [&](const Accepting& a) {
         EXPECT_TRUE(s.AddEntry(db.ctx(), "USER_CORRECTION", "10 only", a.inquiry, db.user()));
         return db.AddJob(a.inquiry, {.revision = 2, .result_document = a.result});
       }},
      {"a job of a later revision named with the current one",
       [&](const Accepting& a) {
         return db.AddJob(a.inquiry, {.revision = 2, .result_document = a.result});
       }},
      {"an unknown job", [&](const Accepting&) { return base::uuid::NewV4(); }},
      {"a second acceptance",
       [&](const Accepting& a) {
         // This first acceptance must succeed, or the row would prove nothing. The request
         // repeated below is the same one, so only the acceptance already made can turn it away.
         const Uuid job = db.AddJob(a.inquiry, {.result_document = a.result});
         EXPECT_TRUE(s.AcceptResult(db.ctx(), a.inquiry, db.user(),
                                    {.source_analysis_job_id = job,
                                     .source_entries_revision = 1,
                                     .lines = {Line("none", {a.entry})}}));
         return job;
       }},
  };
  // One item serves all rows, while each row gets an inquiry of its own, so a row's append or
  // acceptance cannot affect the next.
  const Uuid item = db.AddItem({});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Accepting a = NewAccepting(db, item);
    const Uuid job = c.prepare(a);
    // Read after prepare, because prepare may itself append an entry or accept a result. Read
    // earlier, the timestamp would blame that change on the refused call.
    const std::string before =
        db.Text("SELECT updated_at::text FROM inquiry_todos WHERE id = $1", a.inquiry);
    base::Result<Detail> r = s.AcceptResult(db.ctx(), a.inquiry, db.user(),
                                            {.source_analysis_job_id = job,
                                             .source_entries_revision = c.revision,
                                             .lines = {Line("none", {a.entry})}});
    // The error is read next, so an unexpected success has to stop the test here.
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrStaleAnalysis)) << r.error().Message();
    EXPECT_EQ(db.Text("SELECT updated_at::text FROM inquiry_todos WHERE id = $1", a.inquiry),
              before);
  }
}

// Surrounding spaces in the name and unit must survive into the snapshot, even though the item is
// priced in plain "pcs". Any trimming done for a check must therefore not reach what is stored.
TEST(AcceptResult, TheSnapshotKeepsTheLinesAsSent) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid item = db.AddItem({.unit = "pcs"});
  const Accepting a = NewAccepting(db, item);
  const Uuid job = db.AddJob(a.inquiry, {.result_document = a.result});
  // Gives the inquiry a current analysis, so that the last check can show that acceptance leaves
  // it in place.
  db.SetCurrentAnalysis(a.inquiry, job, 1);
  AcceptedLine line = Line("formal", {a.entry}, item);
  line.name = " Shelf ";
  line.unit = " pcs ";
  line.spec = "120 cm";
  line.quantity = "12.3456";
  line.pcces_code = "0123";
  base::Result<Detail> d = db.store().AcceptResult(
      db.ctx(), a.inquiry, db.user(),
      {.source_analysis_job_id = job, .source_entries_revision = 1, .lines = {line}});
  ASSERT_TRUE(d) << d.error().Message();

  // The expected acceptedAt is built from the returned updated_at, so the test also demands that
  // the two carry the same instant.
  const std::string accepted_at = base::timeutil::FormatRfc3339Nano(d->summary.updated_at);
  // The line never sets pcces_resource_code, and the expected object has no member for it: an
  // unset code is left out, not written as an empty text.
  base::Result<base::json::Value> want = base::json::Parse(
      R"({"sourceAnalysisJobId":")" + job.ToString() +
      R"(","sourceEntriesRevision":1,"lines":[{"proposalId":"formal","sourceEntryIds":[")" +
      a.entry + R"("],"name":" Shelf ","spec":"120 cm","quantity":"12.3456","unit":" pcs ",)" +
      R"("itemId":")" + item.ToString() + R"(","pccesCode":"0123"}],"acceptedAt":")" + accepted_at +
      R"(","acceptedBy":")" + db.user().ToString() + R"("})");
  ASSERT_TRUE(want);
  // jsonb orders members its own way; compare by key.
  base::Result<base::json::Value> stored = base::json::Parse(
      db.Text("SELECT accepted_result_snapshot::text FROM inquiry_todos WHERE id = $1", a.inquiry));
  ASSERT_TRUE(stored);
  EXPECT_EQ(base::json::Canonical(*stored), base::json::Canonical(*want));
  // The returned detail must carry the same snapshot as the column, not one that lacks what the
  // store added, such as acceptedAt.
  EXPECT_EQ(base::json::Canonical(d->accepted_result_snapshot), base::json::Canonical(*want));
  // Acceptance changes neither the revision, the current analysis nor the status.
  EXPECT_EQ(d->summary.entries_revision, 1);
  EXPECT_EQ(d->summary.status, "NEEDS_FOLLOW_UP");
  EXPECT_EQ(
      db.Text("SELECT current_analysis_job_id::text FROM inquiry_todos WHERE id = $1", a.inquiry),
      job.ToString());
}

// An item can be a proper candidate of the proposal and still be refused for its own state. That
// is ErrInvalidAcceptedResult, not the stale error, because the job and revision are in order.
TEST(AcceptResult, AChosenItemMustBeQuotableInTheLinesUnit) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  using Item = InquiriesDatabase::Item;
  struct Case {
    std::string name;
    Item item;
    std::string unit;
    bool valid;
  };
  // An empty Item is active, quotable and priced in "pcs", and each refused row changes one of
  // these or deletes it. The unit is compared without its outer spaces, so "  pcs " finds the
  // "pcs" price, while an item priced by "box" does not fit a line in "pcs".
  const Case kCases[] = {
      {"quotable in the unit", {}, "pcs", true},
      {"the unit with spaces around it", {}, "  pcs ", true},
      {"priced only in another unit", {.unit = "box"}, "pcs", false},
      {"its price inactive", {.price_active = false}, "pcs", false},
      {"inactive", {.active = false}, "pcs", false},
      {"not quotable", {.can_quote = false}, "pcs", false},
      {"deleted", {.deleted = true}, "pcs", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Uuid item = db.AddItem(c.item);
    // The item is written into the result as the formal candidate, so the candidate rule is met in
    // every row.
    const Accepting a = NewAccepting(db, item);
    const Uuid job = db.AddJob(a.inquiry, {.result_document = a.result});
    AcceptedLine line = Line("formal", {a.entry}, item);
    line.unit = c.unit;
    base::Result<Detail> d = db.store().AcceptResult(
        db.ctx(), a.inquiry, db.user(),
        {.source_analysis_job_id = job, .source_entries_revision = 1, .lines = {line}});
    if (c.valid) {
      EXPECT_TRUE(d) << d.error().Message();
      // A success carries no error to inspect, so the checks below are for refused rows.
      continue;
    }
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::Is(d.error(), ErrInvalidAcceptedResult)) << d.error().Message();
    // "<null>" is how Text shows an SQL NULL here: the refused acceptance left no snapshot behind.
    EXPECT_EQ(db.Text("SELECT accepted_result_snapshot::text FROM inquiry_todos WHERE id = $1",
                      a.inquiry),
              "<null>");
  }
}

}  // namespace
}  // namespace inquiries
