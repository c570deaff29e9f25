// Contract pricing and the case workbooks through the case store and its routes, against the
// test PostgreSQL.
#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace executionbilling {
namespace {

using base::json::Value;

// Fixed ids let a test put an id into a quote and address the same line or stage of the case
// later. kStageOne, for example, goes in as an installment id and comes back as the id in
// SAVE_STAGE.
constexpr std::string_view kTileLine = "7a11e000-0000-4000-8000-000000000001";
constexpr std::string_view kExtraLine = "7a11e000-0000-4000-8000-000000000002";
constexpr std::string_view kStageOne = "57a9e000-0000-4000-8000-000000000001";

// Each test gets its own fixture with one owner, and requests pass through the real routes and the
// store to the database. Only the won quotes are written by SQL.
class PricingApi : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // database.
    ASSERT_TRUE(db_.ok());
    store_ = std::make_shared<Store>(db_.pool(), db_.clock().AsClock(), db_.quote_access(), nullptr,
                                     "data/attachments");
    // Handler and listener share one pairing object and one store, so both work on the same state.
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
    owner_ = db_.AddUser({});
  }

  // Without who the request is made as the owner. The status is not checked here; each caller does
  // that.
  base::http::ResponseRecorder Call(const std::string& method, const std::string& target,
                                    std::string body = "",
                                    std::optional<base::uuid::Uuid> who = std::nullopt) {
    return served_->Do(method, target, who.value_or(owner_), std::move(body));
  }
  // Returns a copy, since the parsed answer ends with this function. A body that does not parse,
  // or has no data member, gives a null Value, so an error answer does not crash here.
  static Value Payload(const base::http::ResponseRecorder& rec) {
    base::Result<Value> v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    EXPECT_TRUE(v) << rec.body();
    const Value* data = v ? v->Find("data") : nullptr;
    return data != nullptr ? *data : Value();
  }
  // A won quote version of the owner with that document, whose totals its row repeats.
  base::uuid::Uuid WonVersion(std::string_view document, int64_t net, int64_t gross) {
    const base::uuid::Uuid quote = db_.AddCase(owner_);
    const base::uuid::Uuid result = base::uuid::NewV4();
    const base::uuid::Uuid version = base::uuid::NewV4();
    // Selecting from quote_cases takes created_by from the quote itself, so the result belongs to
    // the same owner.
    db_.Exec(
        "INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
        "tax_total, gross_total, created_at, created_by) SELECT $1, 'varnestra-v1', "
        "jsonb_build_object('totals', jsonb_build_object('netTotal', $3::bigint, 'taxTotal', "
        "$4::bigint, 'grossTotal', $5::bigint), 'installments', '[]'::jsonb), $3, $4, $5, now(), "
        "created_by FROM quote_cases WHERE id = $2",
        result, quote, net, gross - net, gross);
    db_.Exec(
        "INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
        "customer_snapshot, header_snapshot, document, document_schema_version, "
        "calculation_version, net_total, tax_total, gross_total, quote_date, customer_type, "
        "customer_name, saved_at, saved_by, varnestra_format) SELECT $1, id, 1, $3, '{}', '{}', "
        "$4::jsonb, 'varnestra-document-v1', 'varnestra-v1', $5, $6, $7, '2027-01-01', "
        "'PERSONAL', 'Lin', now(), created_by, 'STANDARD' FROM quote_cases WHERE id = $2",
        version, quote, result, document, net, gross - net, gross);
    // SegmentSource accepts a version only with this outcome and this winner; without the update
    // it would answer ErrInvalid.
    db_.Exec("UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2 WHERE id = $1", quote,
             version);
    return version;
  }
  // Without a version this makes a manual case, which has no contract segments. A new case is at
  // revision 1, the number that the first command of a test passes. The owner also passes MANAGE
  // checks, although the list names only FINANCE and REVIEW.
  std::string CaseFrom(std::optional<base::uuid::Uuid> version) {
    std::string body =
        R"({"name":"Tower","acceptanceBasis":"signed","initialCapabilities":["FINANCE","REVIEW"])";
    // The object is still open at this point; its closing brace is added in the POST.
    if (version) body += R"(,"sourceVersionId":")" + version->ToString() + "\"";
    const auto rec = Call("POST", "/api/v1/execution-cases", body + "}");
    EXPECT_EQ(rec.code(), 201) << rec.body();
    return std::string(Payload(rec).Find("id")->string_value());
  }
  // A fresh operationId each time makes two equal calls two separate operations, not a retry. An
  // accepted command raises the revision by one and a refused one leaves it, so tests count
  // revisions by hand. The payload is inserted as raw JSON.
  base::http::ResponseRecorder Command(const std::string& id, int64_t revision,
                                       std::string_view type, const std::string& payload,
                                       std::optional<base::uuid::Uuid> who = std::nullopt) {
    return Call("POST", "/api/v1/execution-cases/" + id + "/commands",
                R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" +
                    base::uuid::NewV4().ToString() + R"(","type":")" + std::string(type) +
                    R"(","payload":)" + payload + "}",
                who);
  }
  Value Case(const std::string& id) {
    return Payload(Call("GET", "/api/v1/execution-cases/" + id));
  }

  // Members are destroyed in reverse order: served_ goes before the handler it calls, and the
  // database goes last, after the store that uses its pool.
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid owner_;
};

// With a single line, its final total is also the net total, and the tax is gross minus total: 271
// and 285 give 14. The node is named "r" and its item differently, so a test can tell which name
// reaches the case.
std::string OneLineQuote(std::string_view line, std::string_view quantity, int64_t total,
                         int64_t gross, std::string_view installments = "[]") {
  return R"({"calculationVersion":"varnestra-v2","totals":{"netTotal":)" + std::to_string(total) +
         R"(,"taxTotal":)" + std::to_string(gross - total) + R"(,"grossTotal":)" +
         std::to_string(gross) + R"(},"nodes":[{"id":")" + std::string(line) +
         R"(","nodeType":"LINE","name":"r","unit":"式","quantity":")" + std::string(quantity) +
         R"(","finalLineTotal":)" + std::to_string(total) +
         R"(,"item":{"name":"工項 1"}}],"installments":)" + std::string(installments) + "}";
}

// The two installments of 143 and 142 add up to the gross total of 285, so the stages cover the
// contract exactly.
TEST_F(PricingApi, ACaseFromAWonVersionGetsItsOriginalSegment) {
  const std::string id =
      CaseFrom(WonVersion(OneLineQuote(kTileLine, "2.71", 271, 285,
                                       R"([{"id":")" + std::string(kStageOne) +
                                           R"(","name":"","grossAmount":143},)"
                                           R"({"id":"i2","name":"","grossAmount":142}])"),
                          271, 285));
  const Value c = Case(id);
  const Value& line = c.Find("lines")->elements()[0];
  // The line takes the name of the item, not the "r" of the node.
  EXPECT_EQ(line.Find("name")->string_value(), "工項 1");
  EXPECT_EQ(line.Find("contractQuantity")->string_value(), "2.71");
  // contractAmount is the net total of the line. number_text compares the number as written, so
  // 271.0 would fail.
  EXPECT_EQ(line.Find("contractAmount")->number_text(), "271");
  const auto stages = c.Find("stages")->elements();
  ASSERT_EQ(stages.size(), 2u);
  // The installment has an empty name, and the stage gets a default one.
  EXPECT_EQ(stages[0].Find("name")->string_value(), "Payment stage");
  EXPECT_EQ(stages[0].Find("grossAmount")->number_text(), "143");
  EXPECT_EQ(stages[1].Find("grossAmount")->number_text(), "142");
  const auto segments = c.Find("contractSegments")->elements();
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].Find("kind")->string_value(), "ORIGINAL");
  // In a stored case the key is absent altogether, while the segment preview keeps it with a null
  // value.
  EXPECT_EQ(segments[0].Find("sourceDocument"), nullptr);
  // The only line holds 271 of 271 net, so its proportional share of the gross is the whole 285.
  EXPECT_EQ(segments[0].Find("lines")->elements()[0].Find("grossBudget")->number_text(), "285");
  EXPECT_EQ(segments[0].Find("basis")->Find("version")->string_value(),
            "execution-gross-proportional-v1");

  // The stages already share the whole contract: no new stage, no other amount; 0 keeps it.
  EXPECT_EQ(Command(id, 1, "SAVE_STAGE", R"({"name":"more","grossAmount":0})").code(), 422);
  EXPECT_EQ(Command(id, 1, "SAVE_STAGE",
                    R"({"id":")" + std::string(kStageOne) + R"(","name":"x","grossAmount":100})")
                .code(),
            422);
  // The two refused commands left the case at revision 1, so this one still passes 1.
  ASSERT_EQ(Command(id, 1, "SAVE_STAGE",
                    R"({"id":")" + std::string(kStageOne) + R"(","name":"x","grossAmount":0})")
                .code(),
            200);
  EXPECT_EQ(Case(id).Find("stages")->elements()[0].Find("grossAmount")->number_text(), "143");
}

// Covers three refusals: a case without contract segments, a body with an unknown key, and a
// person without FINANCE.
TEST_F(PricingApi, PricingPreviewNeedsSegmentsAndFinance) {
  // A case without a quote has no segments to price from, and it gets an error code of its own
  // instead of a price of 0.
  const std::string manual = CaseFrom(std::nullopt);
  const auto rec = Call("POST", "/api/v1/execution-cases/" + manual + "/pricing-preview",
                        R"({"stageId":"","allocations":[]})");
  EXPECT_EQ(rec.code(), 422);
  EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"AUTOMATIC_PRICING_UNAVAILABLE\"}}\n");

  const std::string priced =
      CaseFrom(WonVersion(OneLineQuote(kTileLine, "3", 1000, 1050), 1000, 1050));
  // An empty allocation list is valid input: it suggests 0 and still carries a full calculation
  // hash.
  const auto empty = Call("POST", "/api/v1/execution-cases/" + priced + "/pricing-preview",
                          R"({"stageId":"","allocations":[]})");
  ASSERT_EQ(empty.code(), 200) << empty.body();
  EXPECT_EQ(Payload(empty).Find("suggestedGrossAmount")->number_text(), "0");
  EXPECT_EQ(Payload(empty).Find("calculationHash")->string_value().size(), 64u);
  // The extra key alone makes the difference from the accepted body above.
  EXPECT_EQ(Call("POST", "/api/v1/execution-cases/" + priced + "/pricing-preview",
                 R"({"stageId":"","allocations":[],"extra":1})")
                .code(),
            422);

  // The reviewer is given a part in the case first, so the 403 turns on the missing FINANCE and
  // not on being a stranger to the case.
  const base::uuid::Uuid reviewer = db_.AddUser({});
  ASSERT_EQ(Command(priced, 1, "GRANT",
                    R"({"userId":")" + reviewer.ToString() + R"(","capabilities":["REVIEW"]})")
                .code(),
            200);
  EXPECT_EQ(Call("POST", "/api/v1/execution-cases/" + priced + "/pricing-preview",
                 R"({"stageId":"","allocations":[]})", reviewer)
                .code(),
            403);
}

// Follows one supplement from preview to adoption. The case goes from revision 1 to 2 by the grant
// and to 3 by the adoption; the previews and the refused commands in between do not move it.
TEST_F(PricingApi, SupplementPreviewAndAdoption) {
  const base::uuid::Uuid original =
      WonVersion(OneLineQuote(kTileLine, "3", 1000, 1050), 1000, 1050);
  const std::string id = CaseFrom(original);
  // The supplement is a won quote of its own. Its line of quantity 2 is mapped onto the original
  // line of quantity 3, so adoption adds to that line and makes no new one.
  const base::uuid::Uuid supplement = WonVersion(OneLineQuote(kExtraLine, "2", 200, 210), 200, 210);
  const std::string input = R"({"sourceVersionId":")" + supplement.ToString() +
                            R"(","documentKind":"SUPPLEMENT_ONLY","name":"Extra","mappings":[)"
                            R"({"sourceLineId":")" +
                            std::string(kExtraLine) + R"(","executionLineId":")" +
                            std::string(kTileLine) + R"("}]})";
  const auto rec = Call("POST", "/api/v1/execution-cases/" + id + "/segment-preview", input);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value preview = Payload(rec);
  // An empty list means that nothing stands in the way of adoption.
  EXPECT_EQ(base::json::Write(*preview.Find("blockingReasons")), "[]");
  EXPECT_TRUE(preview.Find("segment")->Find("sourceDocument")->is_null());
  const std::string hash(preview.Find("previewHash")->string_value());

  // The own source version is already adopted.
  std::string again = input;
  // 36 is the length of a UUID in text form, so the replacement fits exactly.
  again.replace(again.find(supplement.ToString()), 36, original.ToString());
  // The source line must exist in the original quote, which holds only kTileLine. The first match
  // is sourceLineId; executionLineId already names the tile line.
  again.replace(again.find(kExtraLine), kExtraLine.size(), kTileLine);
  // A blocked preview is still an answer with data, and the reason is listed in it.
  const Value blocked =
      Payload(Call("POST", "/api/v1/execution-cases/" + id + "/segment-preview", again));
  EXPECT_NE(base::json::Write(*blocked.Find("blockingReasons")).find("SOURCE_ALREADY_ADOPTED"),
            std::string::npos);

  // FINANCE without MANAGE may not preview; an unknown version is not found.
  const base::uuid::Uuid finance = db_.AddUser({});
  // This grant has a second use: it moves the case to revision 2, which makes the hash taken above
  // stale.
  ASSERT_EQ(Command(id, 1, "GRANT",
                    R"({"userId":")" + finance.ToString() + R"(","capabilities":["FINANCE"]})")
                .code(),
            200);
  EXPECT_EQ(
      Call("POST", "/api/v1/execution-cases/" + id + "/segment-preview", input, finance).code(),
      403);
  // The 404 comes from the view check in SegmentSource, which runs before the query; an empty
  // query result would be ErrInvalid instead.
  std::string unknown = input;
  unknown.replace(unknown.find(supplement.ToString()), 36, base::uuid::NewV4().ToString());
  EXPECT_EQ(Call("POST", "/api/v1/execution-cases/" + id + "/segment-preview", unknown).code(),
            404);

  // The preview was taken at revision 1; the grant moved the case on, so its hash is stale.
  std::string payload = input;
  // Inserting at size - 1 places the hash just before the closing brace of the object.
  payload.insert(payload.size() - 1, R"(,"previewHash":")" + hash + "\"");
  // The command passes the current revision 2, so the conflict comes from the hash and not from
  // expectedRevision.
  EXPECT_EQ(Command(id, 2, "ADD_CONTRACT_SEGMENT", payload).code(), 409);
  // Same input, new preview: only the hash has to be taken again. The refused command left the
  // revision at 2.
  const Value fresh =
      Payload(Call("POST", "/api/v1/execution-cases/" + id + "/segment-preview", input));
  payload = input;
  payload.insert(
      payload.size() - 1,
      R"(,"previewHash":")" + std::string(fresh.Find("previewHash")->string_value()) + "\"");
  const auto adopted = Command(id, 2, "ADD_CONTRACT_SEGMENT", payload);
  ASSERT_EQ(adopted.code(), 200) << adopted.body();
  const Value c = Case(id);
  EXPECT_EQ(c.Find("revision")->number_text(), "3");
  EXPECT_EQ(c.Find("contractSegments")->elements().size(), 2u);
  // 3 from the original quote plus 2 from the mapped supplement line.
  EXPECT_EQ(c.Find("lines")->elements()[0].Find("contractQuantity")->string_value(), "5");
  EXPECT_EQ(c.Find("events")->elements().back().Find("type")->string_value(),
            "ADD_CONTRACT_SEGMENT");
  // This payload could not be adopted a second time in any case; the 403 shows that the right is
  // tested before the content.
  EXPECT_EQ(Command(id, 3, "ADD_CONTRACT_SEGMENT", payload, finance).code(), 403);
}

// The one cost gives the costs workbook a row, while the case has no estimates, so a filled and an
// empty workbook are both downloaded.
TEST_F(PricingApi, WorkbookDownloads) {
  const std::string id = CaseFrom(std::nullopt);
  ASSERT_EQ(Command(id, 1, "ADD_COST",
                    R"({"occurredOn":"2025-01-02","category":"LABOR","payee":"","description":"d",)"
                    R"("amountMinor":12345,"note":""})")
                .code(),
            200);
  for (std::string_view kind : {"costs", "estimates"}) {
    SCOPED_TRACE(kind);
    const std::string target =
        "/api/v1/execution-cases/" + id + "/" + std::string(kind) + "/export.xlsx";
    auto rec = Call("GET", target);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    EXPECT_EQ(rec.header().Get("Content-Type"),
              "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
    EXPECT_EQ(rec.header().Get("Content-Disposition"),
              "attachment; filename=execution-" + std::string(kind) + "-" + id + ".xlsx");
    EXPECT_EQ(rec.header().Get("Content-Length"), std::to_string(rec.body().size()));
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    // An xlsx file is a ZIP archive, and those begin with the letters PK.
    EXPECT_TRUE(rec.body().starts_with("PK"));
    // A random id names no case, so the answer is 404 and not an empty workbook.
    EXPECT_EQ(Call("GET", "/api/v1/execution-cases/" + base::uuid::NewV4().ToString() + "/" +
                              std::string(kind) + "/export.xlsx")
                  .code(),
              404);
  }
  // ADD_COST took the case to revision 2. The manager gets MANAGE alone, which does not open
  // either workbook.
  const base::uuid::Uuid manager = db_.AddUser({});
  ASSERT_EQ(Command(id, 2, "GRANT",
                    R"({"userId":")" + manager.ToString() + R"(","capabilities":["MANAGE"]})")
                .code(),
            200);
  for (std::string_view kind : {"costs", "estimates"}) {
    const auto rec =
        Call("GET", "/api/v1/execution-cases/" + id + "/" + std::string(kind) + "/export.xlsx", "",
             manager);
    // The refusal is the usual JSON error, not a file.
    EXPECT_EQ(rec.code(), 403) << kind;
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n");
  }
}

// A manual case has no source history, so the answers can be compared whole and the test can stay
// with parameters and routes.
TEST_F(PricingApi, SourceHistoryRoutes) {
  const std::string id = CaseFrom(std::nullopt);
  const std::string base = "/api/v1/execution-cases/" + id + "/source-history";
  // An empty date counts as no bound, not as a malformed date.
  const auto empty = Call("GET", base + "?fromDate=");
  ASSERT_EQ(empty.code(), 200) << empty.body();
  EXPECT_EQ(empty.body(), R"({"data":{"caseId":")" + id +
                              R"(","caseRevision":1,"locations":[],"entries":[]}})" + "\n");
  // Refused with 422 are a range that ends before it starts, a day that does not exist, a
  // parameter given twice even with equal values, an unknown parameter, and a bad date on the
  // workbook route. A wrong method, a longer path and an unknown case give 404.
  struct Case {
    std::string method, target;
    int status;
  } const kCases[] = {
      {"GET", base + "?fromDate=2026-02-02&toDate=2026-02-01", 422},
      {"GET", base + "?fromDate=2026-02-30", 422},
      {"GET", base + "?fromDate=2026-02-01&fromDate=2026-02-01", 422},
      {"GET", base + "?other=1", 422},
      {"GET", base + "/export.xlsx?toDate=x", 422},
      {"POST", base, 404},
      {"GET", base + "/other", 404},
      {"GET", "/api/v1/execution-cases/" + base::uuid::NewV4().ToString() + "/source-history", 404},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.method + " " + k.target);
    EXPECT_EQ(Call(k.method, k.target).code(), k.status);
  }
  // The plain text, in place of the JSON error, shows that no route took the request.
  EXPECT_EQ(Call("POST", base).body(), "404 page not found\n");
  auto workbook = Call("GET", base + "/export.xlsx");
  ASSERT_EQ(workbook.code(), 200);
  EXPECT_EQ(workbook.header().Get("Content-Disposition"),
            "attachment; filename=execution-source-history-" + id + ".xlsx");
}

// Runs the exchange in full: a line, its assignment to a crew, a report batch imported twice, and
// then both exports, before and after the company is bound.
TEST_F(PricingApi, FieldExchangeThroughCommandsAndExports) {
  const std::string id = CaseFrom(std::nullopt);
  // The client chooses the line id. The case has no lines yet, so SAVE_LINE creates one under this
  // id, and the assignment and the report can name it.
  const std::string line = "fe000000-0000-4000-8000-00000000001e";
  // The subject has the same form as the owner's actorSubject checked below. The crew is never
  // added as a user; the assignment needs only the subject.
  const std::string crew = "tarnvik:fe000000-0000-4000-8000-00000000c4e3";
  ASSERT_EQ(Command(id, 1, "SAVE_LINE",
                    R"({"id":")" + line + R"(","name":"Wall","unit":"m","contractQuantity":"5"})")
                .code(),
            200);
  // Without prices and attachments, the later export skips the version check and adds no evidence.
  ASSERT_EQ(Command(id, 2, "ASSIGN",
                    R"({"subject":")" + crew + R"(","displayName":"Crew","lineIds":[")" + line +
                        R"("],"canViewPrice":false,"attachmentVersionIds":[],"revoked":false})")
                .code(),
            200);
  // The assignment id is made by the server, so it is read back from the case.
  const std::string assignment(
      Case(id).Find("assignments")->elements()[0].Find("id")->string_value());
  // The record has to fit what was saved above: the assignment, its line, the unit m, and the crew
  // as both sender and author. The installation and organisation of the source may be null.
  const std::string batch =
      R"({"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS",)"
      R"("batchId":"fe000000-0000-4000-8000-0000000000b1","createdAt":"2026-03-01T10:00:00Z",)"
      R"("source":{"product":"tuvokestrand","installationId":null,"organizationId":null,)"
      R"("actorSubject":")" +
      crew + R"("},"assignmentId":")" + assignment +
      R"(","records":[{"id":"fe000000-0000-4000-8000-000000000011","revision":1,"itemId":")" +
      line + R"(","itemRevision":1,"authorSubject":")" + crew +
      R"(","recordDate":"2026-03-01","recordedAt":"2026-03-01T09:00:00Z","location":"",)"
      R"("purpose":"COMPLETION","quantity":"1","unit":"m","note":""}]})";
  ASSERT_EQ(Command(id, 3, "IMPORT_REPORTS", R"({"batch":)" + batch + "}").code(), 200);
  // Command sends a new operationId, so this is a new operation with an old batch. The batch is
  // recognised by its content, and the case still holds one report.
  ASSERT_EQ(Command(id, 4, "IMPORT_REPORTS", R"({"batch":)" + batch + "}").code(), 200);
  const Value c = Case(id);
  EXPECT_EQ(c.Find("revision")->number_text(), "5");  // a replay still steps the revision
  EXPECT_EQ(c.Find("reports")->elements().size(), 1u);
  // Unknown keys beside the batch are refused, even when the batch itself is known.
  EXPECT_EQ(Command(id, 5, "IMPORT_REPORTS", R"({"batch":)" + batch + R"(,"x":1})").code(), 422);

  const std::string package =
      "/api/v1/execution-cases/" + id + "/assignments/" + assignment + "/export";
  const std::string results =
      "/api/v1/execution-cases/" + id + "/imports/fe000000-0000-4000-8000-0000000000b1/export";
  // The owner may manage the case, but no company binding exists yet, so ExportSource finds no row
  // and both exports are refused.
  for (const std::string& target : {package, results}) {
    const auto rec = Call("GET", target);
    EXPECT_EQ(rec.code(), 403) << target;
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n");
  }
  // Only the binding changes here; the same two requests then succeed.
  db_.Bind();
  const auto work = Call("GET", package);
  ASSERT_EQ(work.code(), 200) << work.body();
  const Value doc = Payload(work);
  EXPECT_EQ(doc.Find("kind")->string_value(), "WORK_PACKAGE");
  EXPECT_EQ(doc.Find("source")->Find("actorSubject")->string_value(),
            "tarnvik:" + owner_.ToString());
  EXPECT_EQ(doc.Find("source")->Find("organizationId")->string_value(),
            db_.organization().ToString());
  const auto answer = Call("GET", results);
  ASSERT_EQ(answer.code(), 200) << answer.body();
  // The replay did not change the recorded outcome of the batch.
  EXPECT_EQ(Payload(answer).Find("results")->elements()[0].Find("outcome")->string_value(),
            "ACCEPTED");
  // With the binding in place the source check passes, so the 404 is about the batch id that was
  // never imported.
  EXPECT_EQ(Call("GET", "/api/v1/execution-cases/" + id +
                            "/imports/fe000000-0000-4000-8000-0000000000b9/export")
                .code(),
            404);
}

// Two approved estimates of 5000 each are partly covered by one invoice, and what the allocations
// leave over shows in the view.
TEST_F(PricingApi, InvoiceViewShowsTheUnallocatedAmount) {
  const std::string id = CaseFrom(std::nullopt);
  // Holds the revision the next command expects. Each round uses two, so the rounds pass 1 to 4
  // and the invoice passes 5.
  int64_t revision = 1;
  std::vector<std::string> estimates;
  for (std::string_view period : {"p1", "p2"}) {
    // A manual estimate states its own amount, so stage, allocations and calculation hash stay
    // empty; this case has no segments to calculate from.
    ASSERT_EQ(Command(id, revision++, "SUBMIT_ESTIMATE",
                      R"({"stageId":"","period":")" + std::string(period) +
                          R"(","mode":"MANUAL","allocations":[],"grossAmount":5000,"reason":"",)"
                          R"("calculationHash":""})")
                  .code(),
              200);
    // A new estimate is added at the end of the list, so the last one is the one just submitted.
    estimates.emplace_back(
        Case(id).Find("estimates")->elements().back().Find("id")->string_value());
    // Approval without deduction, retention or advance recovery leaves the full 5000 for the
    // invoice to draw on.
    ASSERT_EQ(Command(id, revision++, "REVIEW_ESTIMATE",
                      R"({"estimateId":")" + estimates.back() +
                          R"(","result":"APPROVED","deduction":0,"retention":0,)"
                          R"("advanceRecovery":0,"reason":""})")
                  .code(),
              200);
  }
  // Each allocation, 4000 and 2500, stays below the 5000 of its estimate. The command sends no
  // gross or unallocated amount; both are worked out for the view it returns.
  const auto rec = Command(id, revision, "INVOICE",
                           R"({"number":"AB-1","date":"2027-01-05","netAmount":10000,)"
                           R"("taxAmount":500,"allocations":[{"estimateId":")" +
                               estimates[0] + R"(","amount":4000},{"estimateId":")" + estimates[1] +
                               R"(","amount":2500}],"note":""})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value view = Payload(rec);
  const Value& invoice = view.Find("invoices")->elements()[0];
  // 10000 net plus 500 tax.
  EXPECT_EQ(invoice.Find("grossAmount")->number_text(), "10500");
  // 10500 gross less 4000 and 2500. The remainder is taken from the gross amount; from the net
  // amount it would be 3500.
  EXPECT_EQ(invoice.Find("unallocatedAmount")->number_text(), "4000");
}

}  // namespace
}  // namespace executionbilling
