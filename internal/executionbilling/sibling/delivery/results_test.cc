/*
 * Tests the report-results document from three sides: which texts the reader accepts, the exact
 * text the writer gives back, and how a case is projected into a document for one recipient
 * installation. The string builders join JSON fragments by hand, so a test can put pieces out of
 * order, repeat a member or misspell a number. Their output is also the expected text of the
 * writer test, so their member order and lack of whitespace matter. The projection test builds a
 * case as parsed JSON instead and checks the selection and sorting of its reports and feedback.
 */
#include "internal/executionbilling/sibling/delivery/results.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::sibling::delivery {
namespace {

using base::json::Value;

constexpr std::string_view kResultsCase = "5e500000-0000-4000-8000-0000000000ca";
// A and B differ in the last digit, so A sorts before B, and the feedback ids are built the same
// way. The ordering cases rely on this. The ids also contain letters, without which Upper would
// leave them unchanged.
constexpr std::string_view kRecordA = "5e500000-0000-4000-8000-00000000000a";
constexpr std::string_view kRecordB = "5e500000-0000-4000-8000-00000000000b";
constexpr std::string_view kFeedbackA = "5e500000-0000-4000-8000-0000000000fa";
constexpr std::string_view kFeedbackB = "5e500000-0000-4000-8000-0000000000fb";

// The revision is text and goes in unquoted, so a case can spell it as 7.0 or as a number past the
// accepted range. The extra text lands directly after the case revision and must bring its own
// leading comma, as in ,"extra":1.
std::string ResultsDoc(std::string records, std::string revision = "7", std::string extra = "") {
  return R"({"format":"tarnvik-report-results/v2","kind":"REPORT_RESULTS",)"
         R"("recordNamespace":"varnestra.report-results","sourceNamespace":"tuvo.field-report",)"
         R"("caseId":")" +
         std::string(kResultsCase) + R"(","caseRevision":)" + revision + extra + R"(,"records":[)" +
         records + "]}";
}
// The feedback argument is the inside of the array: empty text gives [], and several items must
// already be joined by commas.
std::string ResultsRecord(std::string_view id, int revision, std::string feedback = "",
                          std::string_view status = "CONFIRMED") {
  return R"({"sourceRecordId":")" + std::string(id) + R"(","sourceRevision":)" +
         std::to_string(revision) + R"(,"status":")" + std::string(status) + R"(","feedback":[)" +
         feedback + "]}";
}
// The message is inserted without escaping, so a quote or backslash in it would change the JSON
// around it rather than the message.
std::string ResultsFeedback(std::string_view id, int revision, std::string message = "redo") {
  return R"({"id":")" + std::string(id) + R"(","revision":)" + std::to_string(revision) +
         R"(,"kind":"REWORK","message":")" + message + R"("})";
}
std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values other than EOF, and char may be signed, hence the
  // cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The rows pin each limit from both sides where there are two: a case revision of 9007199254740991
// passes and 9007199254740992 fails, a 2,000-byte message passes and one of 2,001 bytes fails.
// Records must rise by id and then by revision, so A1,A2 passes while A2,A1 and A1,A1 fail. An
// upper-case record id is accepted but an upper-case feedback id is not.
TEST(ReportResultsReader, Table) {
  const std::string a1 = ResultsRecord(kRecordA, 1);
  const std::string a2 = ResultsRecord(kRecordA, 2);
  struct Case {
    std::string name;
    std::string doc;
    bool accepted;
  } const kCases[] = {
      {"one record", ResultsDoc(a1), true},
      {"revision 2^53 - 1", ResultsDoc(a1, "9007199254740991"), true},
      {"revision 2^53", ResultsDoc(a1, "9007199254740992"), false},
      {"revision 0", ResultsDoc(a1, "0"), false},
      {"revision as a fraction", ResultsDoc(a1, "7.0"), false},
      {"no record", ResultsDoc(""), false},
      {"revisions 1 then 2", ResultsDoc(a1 + "," + a2), true},
      {"revisions 2 then 1", ResultsDoc(a2 + "," + a1), false},
      {"one id and revision twice", ResultsDoc(a1 + "," + a1), false},
      {"ids differing in case only", ResultsDoc(ResultsRecord(Upper(kRecordA), 1) + "," + a1),
       false},
      {"an upper-case record id", ResultsDoc(ResultsRecord(Upper(kRecordA), 1)), true},
      {"a record id without hyphens",
       ResultsDoc(ResultsRecord("5e500000000040008000000000000000", 1)), false},
      {"a record id in braces",
       ResultsDoc(ResultsRecord("{5e500000-0000-4000-8000-00000000000a}", 1)), false},
      {"a nil record id", ResultsDoc(ResultsRecord("00000000-0000-0000-0000-000000000000", 1)),
       false},
      {"records out of order", ResultsDoc(ResultsRecord(kRecordB, 1) + "," + a1), false},
      {"an unknown status", ResultsDoc(ResultsRecord(kRecordA, 1, "", "REJECTED")), false},
      {"feedback missing",
       ResultsDoc(R"({"sourceRecordId":")" + std::string(kRecordA) +
                  R"(","sourceRevision":1,"status":"CONFIRMED"})"),
       false},
      {"feedback null",
       ResultsDoc(R"({"sourceRecordId":")" + std::string(kRecordA) +
                  R"(","sourceRevision":1,"status":"CONFIRMED","feedback":null})"),
       false},
      {"a 2,000-byte message",
       ResultsDoc(
           ResultsRecord(kRecordA, 1, ResultsFeedback(kFeedbackA, 1, std::string(2000, 'm')))),
       true},
      {"a 2,001-byte message",
       ResultsDoc(
           ResultsRecord(kRecordA, 1, ResultsFeedback(kFeedbackA, 1, std::string(2001, 'm')))),
       false},
      {"a message of spaces",
       ResultsDoc(ResultsRecord(kRecordA, 1, ResultsFeedback(kFeedbackA, 1, "   "))), false},
      {"an upper-case feedback id",
       ResultsDoc(ResultsRecord(kRecordA, 1, ResultsFeedback(Upper(kFeedbackA), 1))), false},
      {"feedback in order",
       ResultsDoc(ResultsRecord(
           kRecordA, 1, ResultsFeedback(kFeedbackA, 2) + "," + ResultsFeedback(kFeedbackB, 1))),
       true},
      {"feedback out of order",
       ResultsDoc(ResultsRecord(
           kRecordA, 1, ResultsFeedback(kFeedbackB, 1) + "," + ResultsFeedback(kFeedbackA, 1))),
       false},
      {"an extra top-level member", ResultsDoc(a1, "7", R"(,"extra":1)"), false},
      {"a member twice", ResultsDoc(a1, "7", R"(,"caseRevision":7)"), false},
      {"an extra record member",
       ResultsDoc(R"({"sourceRecordId":")" + std::string(kRecordA) +
                  R"(","sourceRevision":1,"status":"CONFIRMED","feedback":[],"note":""})"),
       false},
      {"trailing text", ResultsDoc(a1) + "x", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<ReportResults> doc = decodeReportResults(c.doc);
    EXPECT_EQ(doc.has_value(), c.accepted);
    if (!doc) {
      // Refusals must carry this one error kind, whatever rule was broken, so callers can tell a
      // bad document from other failures.
      EXPECT_TRUE(base::Is(doc.error(), ledger::ErrInvalid));
    }
  }
}

// The input is already in the writer's form, so comparing text with text shows that decoding loses
// nothing and that encoding keeps the member order.
TEST(ReportResultsWriter, WritesTheReaderFormAndRoundTrips) {
  const std::string text = ResultsDoc(ResultsRecord(kRecordA, 1, ResultsFeedback(kFeedbackA, 1)));
  base::Result<ReportResults> doc = decodeReportResults(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(EncodeReportResults(*doc), text);
  // The source key lower-cases a UUID, so two spellings of one id give the same key. Text that is
  // not a UUID comes back unchanged instead of failing.
  EXPECT_EQ(resultsSourceKey(Upper(kRecordA), 3).id, kRecordA);
  EXPECT_EQ(resultsSourceKey("not-a-uuid", 3).id, "not-a-uuid");
}

constexpr std::string_view kResultsCompany = "6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a";
constexpr std::string_view kResultsRecipient = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// A report has two ids: its own, which feedback names in recordId, and the source record id, which
// the projected document carries. The last two parameters let a test build reports that the
// projection must leave out.
std::string SiblingReport(std::string_view own_id, std::string_view record, int revision,
                          std::string_view installation = kResultsRecipient,
                          std::string_view ns = "tuvo.field-report") {
  return R"({"id":")" + std::string(own_id) + R"(","sourceRecordId":")" + std::string(record) +
         R"(","revision":)" + std::to_string(revision) +
         R"(,"sourceProduct":"tuvo",)"
         R"("sourceNamespace":")" +
         std::string(ns) + R"(","sourceCompanyId":")" + std::string(kResultsCompany) +
         R"(","sourceInstallationId":")" + std::string(installation) +
         R"(","verification":"UNVERIFIED"})";
}

// Five reports go in and three come out. r-other belongs to another installation and r-manual has
// another namespace, so both drop out. The rest arrive as B1, A2, A1 and must leave as A1, A2, B1.
TEST(ReportResultsProjection, AnswersTheRecipientsReportsWithTheirOwnFeedback) {
  base::Result<Value> c = base::json::Parse(
      R"({"id":")" + std::string(kResultsCase) + R"(","revision":9,"reports":[)" +
      SiblingReport("r-b", kRecordB, 1) + "," + SiblingReport("r-a2", kRecordA, 2) + "," +
      SiblingReport("r-a1", kRecordA, 1) + "," +
      SiblingReport("r-other", kRecordA, 3, "11111111-2222-4333-8444-555555555555") + "," +
      SiblingReport("r-manual", kRecordA, 4, kResultsRecipient, "manual.field-report") +
      R"(],"feedback":[)"
      R"({"id":")" +
      std::string(kFeedbackB) +
      R"(","revision":1,"recordId":"r-a1","kind":"INFO","message":"b"},)"
      R"({"id":")" +
      std::string(kFeedbackA) +
      R"(","revision":1,"recordId":"r-a1","kind":"REWORK","message":"a"},)"
      R"({"id":"5e500000-0000-4000-8000-0000000000fc","revision":1,"recordId":"r-a1",)"
      R"("assignmentId":"as","kind":"INFO","message":"to the crew"},)"
      R"({"id":"5e500000-0000-4000-8000-0000000000fd","revision":1,"recordId":"r-a1",)"
      R"("stageId":"s","kind":"INFO","message":"to the stage"}]})");
  ASSERT_TRUE(c);
  base::Result<ReportResults> doc = projectReportResults(kResultsCompany, kResultsRecipient, *c);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->caseRevision, 9);
  ASSERT_EQ(doc->records.size(), 3u);
  EXPECT_EQ(doc->records[0].sourceRecordId, kRecordA);
  EXPECT_EQ(doc->records[0].sourceRevision, 1);
  EXPECT_EQ(doc->records[1].sourceRevision, 2);
  EXPECT_EQ(doc->records[2].sourceRecordId, kRecordB);
  // Four feedback items name r-a1, but the one with an assignmentId and the one with a stageId are
  // left out. The remaining two are listed as B then A in the case and must come out as A then B.
  ASSERT_EQ(doc->records[0].feedback.size(), 2u);
  EXPECT_EQ(doc->records[0].feedback[0].id, kFeedbackA);
  EXPECT_EQ(doc->records[0].feedback[1].id, kFeedbackB);
  // Feedback follows the report's own id: r-a2 shares its source record with r-a1 but gets none of
  // that report's feedback.
  EXPECT_TRUE(doc->records[1].feedback.empty());

  // Reports only from another installation answer nothing for this one.
  base::Result<ReportResults> none =
      projectReportResults(kResultsCompany, "22222222-2222-4333-8444-555555555555", *c);
  // With no matching report the projection fails rather than returning a document without records,
  // which agrees with the reader refusing an empty record list.
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ledger::ErrInvalid));
}

}  // namespace
}  // namespace executionbilling::sibling::delivery
