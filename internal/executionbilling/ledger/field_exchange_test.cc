/*
 * Runs field imports, manual confirmation and the three exported documents against one small case
 * held in memory. FieldCase builds the case, FieldRecordJson and Batch build the incoming JSON
 * text, and Import applies it while checking that a refusal leaves the encoded case alone. Later
 * steps of a test often depend on what earlier imports stored in the same case, so their order and
 * their batch ids matter. Errors are compared by code text through ErrorName, and expected digests
 * are recomputed from the declared form of the same JSON.
 */
#include "internal/executionbilling/ledger/field_exchange.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {

// Declared outside the unnamed namespace so that it has external linkage and refers to the
// ledger's own function. The digest tests use it to write a parsed document in the declared form
// of the named record before hashing it.
std::string EncodeRecord(const base::json::Value& v, std::string_view record);

namespace {

using base::json::Value;

// Kept in lower case: BatchAndRecordRules sends the same id in upper case and expects
// ErrForbidden, so a batch must name the case by its exact text.
constexpr std::string_view kFieldCase = "fe000000-0000-4000-8000-0000000000ca";
constexpr std::string_view kFieldLine = "fe000000-0000-4000-8000-00000000001e";
constexpr std::string_view kOtherLine = "fe000000-0000-4000-8000-00000000002e";
constexpr std::string_view kAssignment = "fe000000-0000-4000-8000-0000000000a5";
// One subject serves as the assignment's holder, the default record author and the batch's sender,
// so a record passes the author check unless a test gives another author.
constexpr std::string_view kCrew = "tarnvik:fe000000-0000-4000-8000-00000000c4e3";
// Parsed during static initialisation and dereferenced without a check, so the text must stay a
// valid UUID. FieldCase grants this user MANAGE and REVIEW, which the confirmation command relies
// on.
const base::uuid::Uuid kFieldActor = *base::uuid::Parse("33333333-1111-4111-8111-111111111111");

// The case: line kFieldLine (m, revision 2 after a change from revision 1 in m), line kOtherLine,
// assignment kAssignment (revision 3) of kCrew for kFieldLine, stage S with a condition citing R0.
Value FieldCase(std::string_view reports = "") {
  // Revision 5 here must agree with expected_revision in ConfirmManual. Condition k1 is the one a
  // test later points at an imported report, while k2 keeps citing R9 to show that unrelated
  // conditions stay confirmed.
  base::Result<Value> c = DecodeCase(
      R"({"id":")" + std::string(kFieldCase) +
      R"(","revision":5,"name":"北棟","ownerId":"o",)"
      R"("acceptanceBasis":"b","grants":{")" +
      kFieldActor.ToString() + R"(":["MANAGE","REVIEW"]},"lines":[{"id":")" +
      std::string(kFieldLine) +
      R"(","name":"牆","unit":"m","contractQuantity":"10","revision":2,)"
      R"("history":[{"revision":1,"name":"牆","unit":"m","quantity":"5"}]},{"id":")" +
      std::string(kOtherLine) +
      R"(","name":"門","unit":"set","contractQuantity":"2","revision":0}],)"
      R"("assignments":[{"id":")" +
      std::string(kAssignment) + R"(","revision":3,"subject":")" + std::string(kCrew) +
      R"(","displayName":"班","lineIds":[")" + std::string(kFieldLine) +
      R"("],"canViewPrice":false,"attachmentVersionIds":[],"revoked":false}],)"
      R"("stages":[{"id":"S","name":"s","grossAmount":0,"revision":1,"conditions":[)"
      R"({"id":"k1","kind":"DELIVERY","label":"x","confirmed":true,"reportIds":["R0"]},)"
      R"({"id":"k2","kind":"DELIVERY","label":"y","confirmed":true,"reportIds":["R9"]}]}],)"
      R"("reports":[)" +
      std::string(reports) + R"(],"events":[]})");
  // An ASSERT macro needs a function returning void, so a decoding failure is recorded with EXPECT
  // and a null value is returned.
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : Value();
}

// The text in extra goes just before the closing brace and must therefore start with a comma.
// Naming a member that is already there, such as location, produces a duplicate member on purpose.
// The defaults match kFieldLine: unit m at item revision 2.
std::string FieldRecordJson(std::string_view id, int revision, std::string_view extra = "",
                            std::string_view author = kCrew) {
  return R"({"id":")" + std::string(id) + R"(","revision":)" + std::to_string(revision) +
         R"(,"itemId":")" + std::string(kFieldLine) + R"(","itemRevision":2,"authorSubject":")" +
         std::string(author) +
         R"(","recordDate":"2026-03-01","recordedAt":"2026-03-01T09:30:00.5+08:00","location":"A",)"
         R"("purpose":"COMPLETION","quantity":"2","unit":"m","note":"")" +
         std::string(extra) + "}";
}

// Here too extra must start with a comma; it adds top-level members after records. The batch id
// and the organization are separate parameters because a replay is recognised per sender: the same
// id from another organization is a different batch.
std::string Batch(std::string_view records, std::string_view extra = "",
                  std::string_view batch_id = "fe000000-0000-4000-8000-0000000000b1",
                  std::string_view organization = "fe000000-0000-4000-8000-00000000000f") {
  return R"({"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS","batchId":")" +
         std::string(batch_id) +
         R"(","createdAt":"2026-03-01T10:00:00Z","source":{"product":"tuvokestrand",)"
         R"("installationId":null,"organizationId":")" +
         std::string(organization) + R"(","actorSubject":")" + std::string(kCrew) +
         R"("},"records":[)" + std::string(records) + "]" + std::string(extra) + "}";
}

// Matching uses base::Is rather than the message, so an error that wraps a sentinel with more
// detail still yields the plain code. An error outside these four comes back as its own message,
// and no error as "ok".
std::string ErrorName(const base::Error& err) {
  for (const base::Error* e : {&ErrInvalid, &ErrForbidden, &ErrNotFound, &ErrOperation}) {
    if (base::Is(err, *e)) return e->Message();
  }
  return err ? err.Message() : "ok";
}

// Imports and checks that a refusal changed nothing.
std::string Import(Value& c, std::string_view batch) {
  // EncodeCase writes only members that the document defines, so the comparison covers what would
  // be stored and not stray members in the tree.
  const std::string before = EncodeCase(c);
  const base::Error err = ImportReports(c, batch);
  if (err) {
    EXPECT_EQ(EncodeCase(c), before);
  }
  return ErrorName(err);
}

// Reads the last import only. After a replay that adds no import, this would still show the
// outcomes of the earlier one.
std::vector<std::string> Outcomes(const Value& c) {
  std::vector<std::string> out;
  for (const Value& r : c.Find("imports")->elements().back().Find("results")->elements()) {
    out.emplace_back(r.Find("outcome")->string_value());
  }
  return out;
}

// The steps share one case and build on each other: batch b1 is accepted, replayed, refused with
// other content, then accepted from another organization. Batches b2 and b3 then repeat a record
// revision that is already held.
TEST(ImportReports, ReplayReuseAndSenders) {
  const std::string rec = FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1);
  Value c = FieldCase();
  ASSERT_EQ(Import(c, Batch(rec)), "ok");
  EXPECT_EQ(Outcomes(c), (std::vector<std::string>{"ACCEPTED"}));
  // The digests are those of the documents in their declared form, missing members included.
  EXPECT_EQ(c.Find("imports")->elements()[0].Find("contentHash")->string_value(),
            Hash(*base::json::Parse(EncodeRecord(*base::json::Parse(Batch(rec)), "FieldBatch"))));
  // The report's digest covers its record alone, without the batch around it, which is what lets
  // the same record be recognised later inside a different batch.
  EXPECT_EQ(c.Find("reports")->elements()[0].Find("contentHash")->string_value(),
            Hash(*base::json::Parse(EncodeRecord(*base::json::Parse(rec), "FieldRecord"))));
  const Value& report = c.Find("reports")->elements()[0];
  EXPECT_EQ(report.Find("verification")->string_value(), "UNVERIFIED");
  EXPECT_EQ(report.Find("sourceNamespace")->string_value(), "manual.field-report");
  EXPECT_EQ(report.Find("sourceCompanyId")->string_value(), "fe000000-0000-4000-8000-00000000000f");
  EXPECT_EQ(report.Find("recordDate")->string_value(), "2026-03-01");
  const std::string once = EncodeCase(c);
  // The same batch again, spaced and ordered differently: nothing changes.
  std::string spaced = Batch(rec);
  // Index 1 is just after the opening brace, so the bytes differ while the parsed value is the
  // same. The replay is still recognised because the digest is taken from the content and not from
  // the text as sent.
  spaced.insert(1, " ");
  ASSERT_EQ(Import(c, spaced), "ok");
  EXPECT_EQ(EncodeCase(c), once);
  // This reuses batch id b1 with other content, yet the expected code is invalid input and not a
  // reused operation: malformed input is reported as such even when the batch id is already held.
  EXPECT_EQ(Import(c, Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1,
                                            R"(,"location":"B")"))),
            "EXECUTION_INVALID_INPUT");  // a repeated member
  // Well-formed this time, with the same sender and batch id but another record id, so the
  // difference in content is what gets refused.
  EXPECT_EQ(Import(c, Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000012", 1))),
            "EXECUTION_OPERATION_REUSED");
  // Another sender may use the same batch id; its record is another source record.
  ASSERT_EQ(Import(c, Batch(rec, "", "fe000000-0000-4000-8000-0000000000b1",
                            "fe000000-0000-4000-8000-00000000000e")),
            "ok");
  // Both reports have record id 11 at revision 1; only the organization, ending in 0f or 0e, tells
  // them apart.
  EXPECT_EQ(c.Find("reports")->elements().size(), 2u);

  // A new batch repeating a held record revision: equal content is UNCHANGED, other content 409.
  ASSERT_EQ(Import(c, Batch(rec, "", "fe000000-0000-4000-8000-0000000000b2")), "ok");
  EXPECT_EQ(Outcomes(c), (std::vector<std::string>{"UNCHANGED"}));
  // Batch id b3 is new, so the refusal must come from the record: revision 1 is already held
  // without progressStatus. A sender has to raise the revision to change a record.
  EXPECT_EQ(Import(c, Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1,
                                            R"(,"progressStatus":"DELIVERED")"),
                            "", "fe000000-0000-4000-8000-0000000000b3")),
            "EXECUTION_OPERATION_REUSED");
}

// The batch's digest runs over every record in order with the separators between them, and each
// report keeps the digest of its own record.
TEST(ImportReports, DigestsOfABatchOfSeveralRecords) {
  // The records differ in which optional members they carry: none, a progress status, and an empty
  // evidence array. The second also starts at revision 3, so a record's first import need not be
  // revision 1.
  const std::vector<std::string> recs = {
      FieldRecordJson("fe000000-0000-4000-8000-000000000021", 1),
      FieldRecordJson("fe000000-0000-4000-8000-000000000022", 3, R"(,"progressStatus":"REWORK")"),
      FieldRecordJson("fe000000-0000-4000-8000-000000000023", 1, R"(,"evidence":[])")};
  const std::string batch = Batch(recs[0] + "," + recs[1] + "," + recs[2]);
  Value c = FieldCase();
  ASSERT_EQ(Import(c, batch), "ok");
  EXPECT_EQ(c.Find("imports")->elements()[0].Find("contentHash")->string_value(),
            Hash(*base::json::Parse(EncodeRecord(*base::json::Parse(batch), "FieldBatch"))));
  const auto reports = c.Find("reports")->elements();
  ASSERT_EQ(reports.size(), recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    EXPECT_EQ(reports[i].Find("contentHash")->string_value(),
              Hash(*base::json::Parse(EncodeRecord(*base::json::Parse(recs[i]), "FieldRecord"))))
        << i;
  }
}

// Checks the limits and form rules of a batch. The rows whose batches differ by one detail from an
// accepted one show which detail causes the refusal.
TEST(ImportReports, BatchAndRecordRules) {
  std::string five_hundred;
  // At i = 500 the text holds records 0 to 499, so exactly 500 records are imported and accepted.
  // The last pass then appends one more, and the 501-record text becomes the first refused row of
  // the table.
  for (int i = 0; i < 501; ++i) {
    // A UUID text has 36 characters, here a prefix of 24 and 12 zero-padded digits, plus the
    // terminating null.
    char id[37];
    std::snprintf(id, sizeof id, "fe000000-0000-4000-8000-%012d", 1000 + i);
    if (i == 500) {
      Value c = FieldCase();
      EXPECT_EQ(Import(c, Batch(five_hundred)), "ok");
      EXPECT_EQ(c.Find("reports")->elements().size(), 500u);
    }
    if (!five_hundred.empty()) five_hundred += ",";
    five_hundred += FieldRecordJson(id, 1);
  }
  const std::string rec = FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1);
  // The content is just the three letters "png". The digest below is taken over these raw bytes,
  // not over their Base64 text.
  const std::string png =
      base::encoding::Base64Encode(base::encoding::ByteView(std::string("png")));
  const std::string digest = HashBytes("png");
  std::string upper = digest;
  // The cast to unsigned char is needed because toupper is undefined for negative char values. The
  // result is the same digest in upper-case hexadecimal, which the table expects to be refused
  // while the lower-case form is accepted.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto evidence = [&](std::string_view sha) {
    return FieldRecordJson(
        "fe000000-0000-4000-8000-000000000013", 1,
        R"(,"evidence":[{"id":"fe000000-0000-4000-8000-0000000000e1","name":"a.png","mimeType":"image/png","sha256":")" +
            std::string(sha) + R"(","contentBase64":")" + png + R"("}])");
  };
  std::string quoted_item_revision = rec;
  // The searched text is 16 characters long, which is the count being replaced. Putting 2 in
  // quotes shows that a number sent as a string is refused, not converted.
  quoted_item_revision.replace(quoted_item_revision.find(R"("itemRevision":2)"), 16,
                               R"("itemRevision":"2")");
  // The row with "extra" also names the right case, so its refusal is due to the unknown member. A
  // wrong caseId gives ErrForbidden, whereas faults of form give ErrInvalid.
  struct Case {
    std::string batch;
    std::string_view want;
  } const kCases[] = {
      {Batch(five_hundred), "EXECUTION_INVALID_INPUT"},
      {Batch(rec + "," + rec), "EXECUTION_INVALID_INPUT"},
      {Batch(""), "EXECUTION_INVALID_INPUT"},
      {Batch(rec, R"(,"caseId":")" + std::string(kFieldCase) + R"(","extra":1)"),
       "EXECUTION_INVALID_INPUT"},
      {Batch(rec, R"(,"caseId":"FE000000-0000-4000-8000-0000000000CA")"), "EXECUTION_FORBIDDEN"},
      {Batch(rec, R"(,"caseId":"fe000000-0000-4000-8000-0000000000cb")"), "EXECUTION_FORBIDDEN"},
      {Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000011", 0)),
       "EXECUTION_INVALID_INPUT"},
      {Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1, "", "crew")),
       "EXECUTION_INVALID_INPUT"},
      {Batch(evidence(upper)), "EXECUTION_INVALID_INPUT"},
      {Batch(rec, R"(,"assignmentRevision":"3")"), "EXECUTION_INVALID_INPUT"},
      {Batch(quoted_item_revision), "EXECUTION_INVALID_INPUT"},
      {Batch(evidence(digest)), "ok"},
  };
  // Each row gets a fresh case because the rows share batch id b1; on a shared case an earlier
  // import could turn a later result into a reused operation. The trace is cut to 200 characters
  // since the first batch holds 501 records.
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.batch.substr(0, 200));
    Value c = FieldCase();
    EXPECT_EQ(Import(c, k.batch), k.want);
  }
  Value c = FieldCase();
  EXPECT_EQ(Import(c, std::string(kMaxFieldBatchBytes + 1, ' ')), "EXECUTION_INVALID_INPUT");
}

// A batch that names an assignment is judged record by record: one out of scope is marked REJECTED
// and stores no report, while the import itself succeeds and its other records are kept.
TEST(ImportReports, ScopeOfABoundBatch) {
  const std::string bound = R"(,"caseId":")" + std::string(kFieldCase) + R"(","assignmentId":")" +
                            std::string(kAssignment) + R"(","assignmentRevision":)";
  // The digit n completes the last group of the UUID, so it must be a single digit. The unit is
  // raw JSON text, quotes included, so that a record can also send null.
  auto clean = [&](int n, std::string_view item, int item_revision, std::string_view unit,
                   std::string_view author = kCrew) {
    return R"({"id":"fe000000-0000-4000-8000-00000000010)" + std::to_string(n) +
           R"(","revision":1,"itemId":")" + std::string(item) + R"(","itemRevision":)" +
           std::to_string(item_revision) + R"(,"authorSubject":")" + std::string(author) +
           R"(","recordDate":"2026-03-01","recordedAt":"2026-03-01T09:30:00Z","location":"",)"
           R"("purpose":"COMPLETION","quantity":"1","unit":)" +
           std::string(unit) + R"(,"note":""})";
  };
  // Record 1 fits the assignment. Record 2 has another author, 3 names a line outside the
  // assignment, and 4 has no unit although the line is in m. Record 5 cites line revision 1, which
  // the history holds in m, so it is accepted. Record 6 cites revision 3, while the line is only
  // at 2.
  const std::string batch_records =
      clean(1, kFieldLine, 2, R"("m")") + "," +
      clean(2, kFieldLine, 2, R"("m")", "tarnvik:fe000000-0000-4000-8000-0000000000ff") + "," +
      clean(3, kOtherLine, 1, R"("set")") + "," + clean(4, kFieldLine, 2, "null") + "," +
      clean(5, kFieldLine, 1, R"("m")") + "," + clean(6, kFieldLine, 3, R"("m")");
  Value c = FieldCase();
  ASSERT_EQ(Import(c, Batch(batch_records, bound + "3")), "ok");
  EXPECT_EQ(Outcomes(c), (std::vector<std::string>{"ACCEPTED", "REJECTED", "REJECTED", "REJECTED",
                                                   "ACCEPTED", "REJECTED"}));
  EXPECT_EQ(c.Find("reports")->elements().size(), 2u);
  const Value& rejected = c.Find("imports")->elements()[0].Find("results")->elements()[1];
  EXPECT_EQ(rejected.Find("reasonCode")->string_value(), "ASSIGNMENT_SCOPE_MISMATCH");
  // No report was stored for this record, so there is no receiver id to give back to the sender.
  EXPECT_TRUE(rejected.Find("receiverRecordId")->is_null());
  // A stale assignment revision rejects everything.
  Value stale = FieldCase();
  // The record is the one accepted above; only the assignment revision differs, 2 against the
  // current 3. The import still returns "ok" and the refusal shows in the results.
  ASSERT_EQ(Import(stale, Batch(clean(1, kFieldLine, 2, R"("m")"), bound + "2")), "ok");
  EXPECT_EQ(Outcomes(stale), (std::vector<std::string>{"REJECTED"}));
}

TEST(ImportReports, ANewRevisionUnconfirmsConditionsCitingTheOldOne) {
  const std::string id = "fe000000-0000-4000-8000-000000000011";
  Value c = FieldCase();
  // The report's id is assigned during import, so the condition can be pointed at it only
  // afterwards. The id is copied into a string because the next import changes the tree it is read
  // from.
  ASSERT_EQ(Import(c, Batch(FieldRecordJson(id, 1))), "ok");
  // Make the condition cite the stored revision 1.
  const std::string stored(c.Find("reports")->elements()[0].Find("id")->string_value());
  Value& cond = c.Find("stages")->elements()[0].Find("conditions")->elements()[0];
  cond.Set("reportIds", *base::json::Parse(R"([")" + stored + R"("])"));
  // Same record id at revision 2. It needs a batch id of its own, since b1 with other content
  // would be refused as a reused operation.
  ASSERT_EQ(Import(c, Batch(FieldRecordJson(id, 2), "", "fe000000-0000-4000-8000-0000000000b2")),
            "ok");
  const auto conditions = c.Find("stages")->elements()[0].Find("conditions")->elements();
  EXPECT_FALSE(conditions[0].Find("confirmed")->bool_value());
  EXPECT_EQ(conditions[0].Find("reason")->string_value(),
            "Source revision changed; review required.");
  // This condition cites R9, which has nothing to do with the new revision, so its confirmation
  // has to survive.
  EXPECT_TRUE(conditions[1].Find("confirmed")->bool_value());
}

// Goes through Apply, so the capability, revision and payload checks run along with the source
// check. Revision 5 still holds after an import because importing does not advance the case
// revision.
base::Error ConfirmManual(Value& c, std::string_view report_id) {
  Command cmd{
      .expected_revision = 5, .operation_id = base::uuid::NewV4(), .type = "CONFIRM_REPORT"};
  cmd.payload = *base::json::Parse(R"({"reportId":")" + std::string(report_id) +
                                   R"(","reason":"seen","manualSourceConfirmed":true})");
  cmd.has_payload = true;
  return Apply(c, base::Time::FromUnixSeconds(1'800'000'000), kFieldActor, cmd);
}

TEST(ConfirmManualReportSource, ChecksTheStoredRecord) {
  Value c = FieldCase();
  ASSERT_EQ(Import(c, Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1))), "ok");
  Value& report = c.Find("reports")->elements()[0];
  const std::string id(report.Find("id")->string_value());
  // Blanking the date first proves that confirmation fills it from the stored record and does not
  // merely leave the imported value in place.
  report.Set("recordDate", Value::String(""));
  // The refused variants are separate copies, so c keeps quantity 2 and unit m for the successful
  // confirmation at the end. In this copy the report says 3 while its stored record says 2.
  Value tampered = c;
  tampered.Find("reports")->elements()[0].Set("quantity", Value::String("3"));
  EXPECT_EQ(ErrorName(ConfirmManual(tampered, id)), "EXECUTION_INVALID_INPUT");
  // Here the report still agrees with its record, but the line is now measured in m2, so a report
  // in m no longer fits it.
  Value other_unit = c;
  other_unit.Find("lines")->elements()[0].Set("unit", Value::String("m2"));
  EXPECT_EQ(ErrorName(ConfirmManual(other_unit, id)), "EXECUTION_INVALID_INPUT");
  ASSERT_EQ(ErrorName(ConfirmManual(c, id)), "ok");
  const Value& confirmed = c.Find("reports")->elements()[0];
  EXPECT_EQ(confirmed.Find("verification")->string_value(), "CONFIRMED");
  EXPECT_EQ(confirmed.Find("recordDate")->string_value(), "2026-03-01");
  // Taken from the record's itemRevision, the line revision that the crew reported against.
  EXPECT_EQ(confirmed.Find("sourceItemRevision")->number_text(), "2");
}

// Turns on canViewPrice and puts the line inside a GROUP node, so finding its price requires
// walking down the tree. The price argument is one or more whole members, without a leading or
// trailing comma.
Value PricedFieldCase(std::string_view price) {
  Value c = FieldCase();
  c.Find("assignments")->elements()[0].Set("canViewPrice", Value::Bool(true));
  c.Set("sourceDocument",
        *base::json::Parse(R"({"nodes":[{"id":"g","nodeType":"GROUP","children":[{"id":")" +
                           std::string(kFieldLine) + R"(","nodeType":"LINE",)" +
                           std::string(price) + "}]}]}"));
  return c;
}

TEST(WorkPackage, ItemsPricesAndStages) {
  const Value source = *base::json::Parse(
      R"({"product":"varnestra","installationId":"i","organizationId":"o","actorSubject":"s"})");
  const base::Time now = base::Time::FromUnixSeconds(1'800'000'000);
  // With both sources present the manual override wins as a pair: 120.5 with TAX_INCLUSIVE, and
  // neither the 99 nor its tax basis from the snapshot.
  const Value priced = PricedFieldCase(
      R"("basePriceSnapshot":{"originalUnitPrice":"99","originalTaxBasis":"TAX_EXCLUSIVE"},)"
      R"("manualRowOverride":{"originalUnitPrice":"120.5","originalTaxBasis":"TAX_INCLUSIVE"})");
  base::Result<Value> p = WorkPackage(priced, kAssignment, source, now);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Find("createdAt")->string_value(), "2027-01-15T08:00:00Z");
  const Value& item = p->Find("items")->elements()[0];
  // Comparing the whole written object also shows that it has no further members.
  EXPECT_EQ(base::json::Write(*item.Find("referencePrice")),
            R"({"currency":"TWD","priceBasis":"TAX_INCLUSIVE","unitPrice":"120.5"})");
  EXPECT_EQ(item.Find("revision")->number_text(), "2");
  EXPECT_EQ(item.Find("category")->string_value(), "WORK");
  // Stage S is listed; its conditions name no line, so both are included.
  EXPECT_EQ(p->Find("stages")->elements()[0].Find("conditions")->elements().size(), 2u);

  // A half-usable price is refused, not silently left out: first a unit price sent as a number
  // instead of a string, then a price without its tax basis.
  for (std::string_view bad : {
           R"("basePriceSnapshot":{"originalUnitPrice":99,"originalTaxBasis":"TAX_EXCLUSIVE"})",
           R"("basePriceSnapshot":{"originalUnitPrice":"99"})",
       }) {
    SCOPED_TRACE(bad);
    base::Result<Value> refused = WorkPackage(PricedFieldCase(bad), kAssignment, source, now);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), ErrInvalid));
  }
  // An empty snapshot counts as having no price. The package is still produced, and the member is
  // absent, not null.
  base::Result<Value> unpriced =
      WorkPackage(PricedFieldCase(R"("basePriceSnapshot":{})"), kAssignment, source, now);
  ASSERT_TRUE(unpriced);
  EXPECT_EQ(unpriced->Find("items")->elements()[0].Find("referencePrice"), nullptr);

  // A revoked assignment gives the same answer as an unknown one, while one with no lines exists
  // but cannot form a package, hence the different codes.
  Value revoked = FieldCase();
  revoked.Find("assignments")->elements()[0].Set("revoked", Value::Bool(true));
  EXPECT_TRUE(base::Is(WorkPackage(revoked, kAssignment, source, now).error(), ErrNotFound));
  Value empty = FieldCase();
  empty.Find("assignments")->elements()[0].Set("lineIds", Value::Array());
  EXPECT_TRUE(base::Is(WorkPackage(empty, kAssignment, source, now).error(), ErrInvalid));

  // Uses the priced case on purpose: the catalogue must omit prices even where the case holds one
  // and the assignment may see it. It also covers both lines, including the one that is not
  // assigned.
  base::Result<Value> catalog = WorkCatalog(priced, base::uuid::NewV4(), now);
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->Find("items")->elements().size(), 2u);
  EXPECT_EQ(catalog->Find("items")->elements()[0].Find("referencePrice"), nullptr);
  EXPECT_EQ(catalog->Find("format")->string_value(), "tarnvik-work-catalog/v1");
}

// Of the four feedback entries, f1 cites the imported report and is kept. Entry f2 cites a record
// outside this import and f3 belongs to another assignment, so both are dropped. Entry f4 names a
// stage and no record but shares the assignment, so it is kept.
TEST(ReportResults, SelectsFeedbackOfTheImport) {
  Value c = FieldCase();
  const std::string batch = Batch(FieldRecordJson("fe000000-0000-4000-8000-000000000011", 1),
                                  R"(,"assignmentId":")" + std::string(kAssignment) + R"(")");
  ASSERT_EQ(Import(c, batch), "ok");
  const std::string stored(c.Find("reports")->elements()[0].Find("id")->string_value());
  c.Set("feedback",
        *base::json::Parse(
            R"([{"id":"f1","revision":1,"assignmentId":")" + std::string(kAssignment) +
            R"(","recordId":")" + stored +
            R"(","kind":"REWORK","message":"m"},{"id":"f2","revision":1,"assignmentId":")" +
            std::string(kAssignment) +
            R"(","recordId":"elsewhere","kind":"INFO","message":"m"},)"
            R"({"id":"f3","revision":1,"assignmentId":"other","kind":"INFO","message":"m"},)"
            R"({"id":"f4","revision":1,"assignmentId":")" +
            std::string(kAssignment) + R"(","stageId":"S","kind":"INFO","message":"m"}])"));
  const Value source = Value::Object();
  base::Result<Value> doc = ReportResults(c, "fe000000-0000-4000-8000-0000000000b1", source,
                                          base::Time::FromUnixSeconds(1'800'000'000));
  ASSERT_TRUE(doc);
  const auto feedback = doc->Find("feedback")->elements();
  ASSERT_EQ(feedback.size(), 2u);
  // Feedback in the case cites the stored report id; the document translates it back to the
  // sender's own record id, the one the sender can look up.
  EXPECT_EQ(feedback[0].Find("recordId")->string_value(), "fe000000-0000-4000-8000-000000000011");
  EXPECT_TRUE(feedback[1].Find("recordId")->is_null());
  EXPECT_EQ(doc->Find("sourceBatchId")->string_value(), "fe000000-0000-4000-8000-0000000000b1");
  // Results can be asked for only by the batch id of an import that the case holds.
  EXPECT_TRUE(base::Is(ReportResults(c, "nope", source, base::Time()).error(), ErrNotFound));
}

}  // namespace
}  // namespace executionbilling::ledger
