// The member order of the package's JSON answers, read off the bytes each route writes. Clients
// and peers read most of these records in their documented order; the documents the field
// product receives are sorted by key except the records that keep their own order. One case
// carries everything the answers show: a segment from its won quote, an assignment with an
// evidence file, a confirmed report with feedback, a field-link pairing and delivery attempts.
#include <gtest/gtest.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "internal/attachments/attachments_testing.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"

namespace executionbilling {
namespace {

using base::json::Value;

// The line ids are fixed so that later requests can name the same lines: the contract line is
// assigned, reported on and used as the target of the supplement line's mapping.
constexpr std::string_view kContractLine = "0de70000-0000-4000-8000-000000000001";
constexpr std::string_view kSupplementLine = "0de70000-0000-4000-8000-000000000002";
constexpr std::string_view kCrewBatch = "0de70000-0000-4000-8000-0000000000b1";
// The assignee of the assignment, the sender of the batch, the author of its record and the holder
// of the pairing are all this one subject.
constexpr std::string_view kCrewSubject = "tarnvik:0de70000-0000-4000-8000-00000000c4e3";

// A one-line quote whose totals are those every saved version of the fixture carries.
std::string QuoteOfOneLine(std::string_view line) {
  // The line carries the whole net total: 100 net plus 5 tax make 105 gross. Its quantity of 1 is
  // what the reported 2 is measured against.
  return R"({"calculationVersion":"varnestra-v2","totals":{"netTotal":100,"taxTotal":5,)"
         R"("grossTotal":105},"nodes":[{"id":")" +
         std::string(line) +
         R"(","nodeType":"LINE","name":"r","unit":"m","quantity":"1","finalLineTotal":100,)"
         R"("item":{"name":"Wall"}}],"installments":[]})";
}

// The member names of the object at pointer (keys and array indexes below the root), in the
// order the answer wrote them.
std::vector<std::string> MemberNames(const Value& root, std::string_view pointer) {
  // Walks one step per slash: for "/segment/basis/lines/0" the steps are segment, basis, lines and
  // 0, and an empty pointer stays at the root. Keys are taken as written, without JSON Pointer's
  // ~0 and ~1 escapes.
  const Value* at = &root;
  while (!pointer.empty()) {
    pointer.remove_prefix(1);
    const std::string_view step = pointer.substr(0, pointer.find('/'));
    pointer.remove_prefix(step.size());
    size_t index = 0;
    // A step counts as an index only when the number reaches its last character, and it is used as
    // one only on an array, so an object may still have a key made of digits.
    const bool numeric = std::from_chars(step.data(), step.data() + step.size(), index).ptr ==
                         step.data() + step.size();
    if (at->is_array() && numeric && index < at->elements().size()) {
      at = &at->elements()[index];
    } else if (at->is_object() && at->Find(step) != nullptr) {
      at = at->Find(step);
    } else {
      // A step that leads nowhere comes back as a marker in place of the names, so that the
      // comparison fails and shows where the path broke, rather than following a null pointer.
      return {"<no " + std::string(step) + ">"};
    }
  }
  if (!at->is_object()) return {"<not an object>"};
  std::vector<std::string> names;
  // The test rests on the parser keeping members in the order of the text; a value that sorted its
  // keys would hide what the answer wrote.
  for (const base::json::Member& m : at->members()) names.emplace_back(m.key.view());
  return names;
}

// Builds one case through the routes and SQL, then sends the test's requests as its owner. SetUp
// makes the records in the order they depend on each other, and ids assigned by the server are
// read back into the members for later steps. The case starts at revision 1 and the four commands
// raise it to 5, so adding or moving a command means renumbering those after it.
class MemberOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    store_ = std::make_shared<Store>(db_.pool(), db_.clock().AsClock(), db_.quote_access(),
                                     db_.attachments(), db_.root());
    // The deliveries are built over the finished store, so they are attached after its
    // construction and before the handler takes requests.
    store_->SetSiblingDeliveries(
        sibling::delivery::NewStoreSiblingDeliveries(*store_, db_.quote_access()));
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
    owner_ = db_.AddUser({});

    const base::uuid::Uuid quote = db_.AddCase(owner_);
    const base::uuid::Uuid source = db_.AddVersion(quote, 1, false, QuoteOfOneLine(kContractLine));
    // Stored on the source version before the execution case exists, because the assignment below
    // names the file's version id; it becomes /evidence/0 of the assignment export.
    base::Result<attachments::MutationResult> stored = db_.attachments()->Create(
        db_.ctx(), owner_, source, "evidence-upload",
        attachments::testing::MemoryUpload("photo.jpg", "site photo", "image/jpeg"));
    ASSERT_TRUE(stored) << stored.error().Message();
    Win(quote, source);
    const base::uuid::Uuid other = db_.AddCase(owner_);
    supplement_ = db_.AddVersion(other, 1, false, QuoteOfOneLine(kSupplementLine));
    Win(other, supplement_);

    // Creation names the version that won. The status is asserted before the id is read, because
    // Find gives null for a member that the answer lacks.
    const auto created =
        Call("POST", "/api/v1/execution-cases",
             R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":["FINANCE",)"
             R"("REVIEW"],"sourceVersionId":")" +
                 source.ToString() + R"("})");
    ASSERT_EQ(created.code(), 201) << created.body();
    case_ = std::string(Data(created).Find("id")->string_value());
    // An ASSERT inside Command leaves only Command. The macro passes a fatal failure on to SetUp,
    // which would otherwise go on with a revision and ids that do not fit.
    ASSERT_NO_FATAL_FAILURE(Command(
        1, "ASSIGN",
        R"({"subject":")" + std::string(kCrewSubject) + R"(","displayName":"Crew","lineIds":[")" +
            std::string(kContractLine) + R"("],"canViewPrice":false,"attachmentVersionIds":[")" +
            stored->attachment_version_id.ToString() + R"("],"revoked":false})"));
    assignment_ =
        std::string(CaseView().Find("assignments")->elements()[0].Find("id")->string_value());
    // Twice the contract quantity, so that the pricing preview leaves a part uncontracted.
    ASSERT_NO_FATAL_FAILURE(
        Command(2, "IMPORT_REPORTS",
                R"({"batch":{"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS",)"
                R"("batchId":")" +
                    std::string(kCrewBatch) +
                    R"(","createdAt":"2026-03-01T10:00:00Z","source":{"product":"tuvokestrand",)"
                    R"("installationId":null,"organizationId":null,"actorSubject":")" +
                    std::string(kCrewSubject) + R"("},"assignmentId":")" + assignment_ +
                    R"(","records":[{"id":"0de70000-0000-4000-8000-000000000011","revision":1,)"
                    R"("itemId":")" +
                    std::string(kContractLine) + R"(","itemRevision":1,"authorSubject":")" +
                    std::string(kCrewSubject) +
                    R"(","recordDate":"2026-03-01","recordedAt":"2026-03-01T09:00:00Z",)"
                    R"("location":"North wing","purpose":"COMPLETION","quantity":"2","unit":"m",)"
                    R"("note":""}]}})"));
    // Later requests name the report by the id in the case view, not by the id that the batch's
    // record carries.
    report_ = std::string(CaseView().Find("reports")->elements()[0].Find("id")->string_value());
    ASSERT_NO_FATAL_FAILURE(Command(
        3, "CONFIRM_REPORT",
        R"({"reportId":")" + report_ + R"(","reason":"seen","manualSourceConfirmed":false})"));
    ASSERT_NO_FATAL_FAILURE(Command(
        4, "ADD_FEEDBACK",
        R"({"recordId":")" + report_ + R"(","assignmentId":"","kind":"INFO","message":"ok"})"));

    // The binding must stand before the outbox inserts: they select from company_binding, so with
    // no row there they would insert nothing and raise no error.
    db_.Bind();
    // A host under the maker's domain, without which the binding does not load for deliveries.
    db_.Exec("UPDATE company_binding SET hostname = 'acme.velmaris.com'");
    db_.Exec(
        "INSERT INTO execution_field_pairings (id, token_hash, case_id, assignment_id, "
        "assignee_subject, manager_id, created_at) VALUES ($1, 'digest', $2, $3, $4, $5, now())",
        base::uuid::NewV4(), CaseId(), *base::uuid::Parse(assignment_), std::string(kCrewSubject),
        owner_);
    // A received attempt of each kind, so that every member of the record is written.
    for (std::string_view kind : {"work_catalog", "report_results"}) {
      // For work_catalog this leads to execution_work_catalog_outbox and
      // execution_work_catalog_deliveries; the columns set for the two kinds differ only in
      // item_count.
      const std::string table = "execution_" + std::string(kind);
      const base::uuid::Uuid outbox = base::uuid::NewV4();
      // The 5 is the case's revision after the four commands above. Company and source
      // installation come from the binding, while the recipient is a fresh id.
      db_.Exec("INSERT INTO " + table +
                   "_outbox (id, company_id, source_installation_id, recipient_installation_id, "
                   "case_id, case_revision, payload, payload_hash, created_at) SELECT $1, "
                   "organization_id::text, installation_id::text, $2, $3, 5, '\\x7b7d', 'digest', "
                   "now() FROM company_binding",
               outbox, base::uuid::NewV4().ToString(), CaseId());
      // The two conditions on kind must agree: the first adds the item_count column, the second
      // its value 1, and one without the other would leave columns and values unequal in number.
      db_.Exec("INSERT INTO " + table +
                   "_deliveries (id, outbox_id, attempt_number, transport_id, header, document, "
                   "document_hash, " +
                   (kind == "work_catalog" ? "item_count, " : "") +
                   "status, created_at, expires_at, received_at, receipt, last_error) VALUES ($1, "
                   "$2, 1, $3, '\\x7b7d', '\\x7b7d', 'digest', " +
                   (kind == "work_catalog" ? "1, " : "") +
                   "'RECEIVED', now(), now() + interval '5 minutes', now(), '\\x7b7d', "
                   "'PEER_UNREACHABLE')",
               base::uuid::NewV4(), outbox, base::uuid::NewV4());
    }
  }

  // Every request is made as owner_, so owner_ must be set before the first call.
  base::http::ResponseRecorder Call(const std::string& method, const std::string& target,
                                    std::string body = "") {
    return served_->Do(method, target, owner_, std::move(body));
  }
  // Takes the answer out of its envelope. A function that returns a value cannot use ASSERT, so a
  // body that does not parse is recorded by EXPECT and yields a default Value, as does a missing
  // data member. The limit of 64 << 20 is 67,108,864 bytes.
  static Value Data(const base::http::ResponseRecorder& rec) {
    base::Result<Value> v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    EXPECT_TRUE(v) << rec.body();
    const Value* data = v ? v->Find("data") : nullptr;
    return data != nullptr ? *data : Value();
  }
  void Win(const base::uuid::Uuid& quote, const base::uuid::Uuid& version) {
    db_.Exec("UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2 WHERE id = $1", quote,
             version);
  }
  // The revision is the one the case has before the command, and a success raises it by one: 1 for
  // ASSIGN, 2 for IMPORT_REPORTS. A fresh operation id makes each call an operation of its own.
  void Command(int64_t revision, std::string_view type, const std::string& payload) {
    const auto rec =
        Call("POST", "/api/v1/execution-cases/" + case_ + "/commands",
             R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" +
                 base::uuid::NewV4().ToString() + R"(","type":")" + std::string(type) +
                 R"(","payload":)" + payload + "}");
    ASSERT_EQ(rec.code(), 200) << type << ": " << rec.body();
  }
  Value CaseView() { return Data(Call("GET", "/api/v1/execution-cases/" + case_)); }
  base::uuid::Uuid CaseId() const { return *base::uuid::Parse(case_); }

  // Members are destroyed in reverse order, so the database outlives the store built on its pool,
  // and the handler outlives served_, which was built from it.
  attachments::testing::AttachmentsDatabase db_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid owner_, supplement_;
  std::string case_, assignment_, report_;
};

// Compares names and not values: a listed level must hold exactly the names given, in that order,
// so one more, one fewer or a swap fails.
TEST_F(MemberOrder, AnswersWriteTheirRecordsInTheirOrder) {
  using Names = std::vector<std::string>;
  const std::string base = "/api/v1/execution-cases/" + case_;
  const Names source = {"product", "installationId", "organizationId", "actorSubject"};
  const Names delivery = {"id",
                          "outboxId",
                          "caseRevision",
                          "recipientInstallationId",
                          "attemptNumber",
                          "itemCount",
                          "status",
                          "createdAt",
                          "expiresAt",
                          "receivedAt",
                          "lastError"};
  // Report results carry no item count, so their ten names are the eleven of a delivery less
  // itemCount; the order of the rest is the same.
  Names results_delivery = delivery;
  std::erase(results_delivery, "itemCount");
  // One request with what to check in its answer. An empty pointer stands for data itself, and
  // "/0" for the first element when data is an array. In the pricing preview the quote's 1 covers
  // half of the reported 2 and leaves 1 for uncontracted.
  struct Answer {
    std::string method, target, body;
    // Pointers below "data" and the member names the object there holds, in order.
    std::vector<std::pair<std::string, Names>> levels;
  } const kAnswers[] = {
      {"GET",
       "/api/v1/execution-source-versions",
       "",
       {{"/0",
         {"versionId", "caseId", "quoteNumber", "versionNo", "customerName", "projectName",
          "grossTotal"}}}},
      {"GET",
       base + "/source-history",
       "",
       {{"", {"caseId", "caseRevision", "locations", "entries"}},
        {"/entries/0",
         {"id",
          "sourceKey",
          "sourceCompanyId",
          "sourceProduct",
          "sourceInstallationId",
          "sourceNamespace",
          "sourceRecordId",
          "revision",
          "isLatest",
          "lineId",
          "sourceItemRevision",
          "journalId",
          "claimedSubject",
          "recordDate",
          "occurredAt",
          "location",
          "purpose",
          "quantity",
          "unit",
          "progress",
          "note",
          "verification",
          "verifiedBy",
          "verificationReason"}}}},
      {"POST",
       base + "/pricing-preview",
       R"({"stageId":"","allocations":[{"reportId":")" + report_ +
           R"(","reportRevision":1,"quantity":"2"}]})",
       {{"",
         {"warnings", "caseRevision", "calculationHash", "segments", "suggestedGrossAmount",
          "allocations", "uncontracted"}},
        {"/segments/0",
         {"reportId", "reservedQuantity", "segmentId", "lineId", "previousQuantity",
          "currentQuantity", "suggestedAmount"}},
        {"/allocations/0", {"reportId", "reportRevision", "quantity"}},
        {"/uncontracted/0", {"reportId", "quantity"}}}},
      {"POST",
       base + "/segment-preview",
       R"({"sourceVersionId":")" + supplement_.ToString() +
           R"(","documentKind":"SUPPLEMENT_ONLY","name":"Extra","mappings":[{"sourceLineId":")" +
           std::string(kSupplementLine) + R"(","executionLineId":")" + std::string(kContractLine) +
           R"("}]})",
       {{"", {"caseRevision", "previewHash", "segment", "blockingReasons"}},
        {"/segment",
         {"id", "name", "kind", "documentKind", "sourceVersionId", "sourceDocument", "basis",
          "lines", "createdBy", "createdAt"}},
        {"/segment/basis",
         {"sourceCalculationVersion", "version", "sourceVersionId", "sourceSha256", "grossTotal",
          "netTotal", "taxTotal", "adjustment", "discounts", "remainderCarrierId",
          "remainderAdjustment", "lines"}},
        {"/segment/basis/lines/0", {"id", "quantity", "netBasis", "grossBudget"}},
        {"/segment/lines/0",
         {"sourceQuantity", "sourceGrossBudget", "previousQuantity", "previousGrossBudget",
          "sourceLineId", "executionLineId", "name", "unit", "quantity", "grossBudget"}}}},
      // The field product's documents: sorted by key, but for the records of their own order.
      {"GET",
       base + "/assignments/" + assignment_ + "/export",
       "",
       {{"",
         {"assignment", "batchId", "case", "createdAt", "evidence", "format", "items", "kind",
          "source", "stages"}},
        {"/assignment",
         {"assigneeName", "assigneeSubject", "canViewPrices", "id", "itemIds", "revision",
          "status"}},
        {"/case", {"id", "name", "revision", "sourceQuoteCaseId", "sourceQuoteVersionId"}},
        {"/items/0",
         {"active", "category", "id", "name", "plannedQuantity", "reportingPurpose", "revision",
          "sourceLineId", std::string(ledger::kItemParticularsMember), "unit"}},
        {"/source", source},
        {"/evidence/0", {"id", "name", "mimeType", "sha256", "contentBase64"}}}},
      {"GET",
       base + "/imports/" + std::string(kCrewBatch) + "/export",
       "",
       {{"",
         {"assignmentId", "batchId", "caseId", "createdAt", "feedback", "format", "kind", "results",
          "source", "sourceBatchId"}},
        {"/feedback/0", {"id", "itemId", "kind", "message", "recordId", "revision", "stageId"}},
        {"/source", source},
        {"/results/0",
         {"recordId", "revision", "outcome", "receiverRecordId", "reasonCode", "message"}}}},
      {"GET",
       base + "/field-link/pairings",
       "",
       {{"/pairings/0", {"id", "assignmentId", "assigneeSubject", "createdAt", "revokedAt"}}}},
      {"GET", base + "/work-catalog/deliveries", "", {{"/0", delivery}}},
      {"GET", base + "/report-results/deliveries", "", {{"/0", results_delivery}}},
  };
  for (const Answer& a : kAnswers) {
    SCOPED_TRACE(a.method + " " + a.target);
    const auto rec = Call(a.method, a.target, a.body);
    // Stops at the first answer that is not 200, as its body has no records to compare. The levels
    // below use EXPECT, so one run can show several mismatches.
    ASSERT_EQ(rec.code(), 200) << rec.body();
    const Value data = Data(rec);
    for (const auto& [pointer, names] : a.levels) {
      EXPECT_EQ(MemberNames(data, pointer), names) << "at \"" << pointer << "\"";
    }
  }
}

}  // namespace
}  // namespace executionbilling
