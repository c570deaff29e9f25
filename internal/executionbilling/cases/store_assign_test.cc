// Assignments that name attachment versions as evidence, against the test PostgreSQL with a real
// attachments store on a temporary folder: the checks of each named version run while the case
// row is locked, so they must not lean on a second connection of the pool (the test build stops
// the program when a thread asks for one while holding another).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/attachments/attachments_testing.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/executionbilling.h"

namespace executionbilling {
namespace {

using base::json::Value;

constexpr std::string_view kEvidenceLine = "e71de000-0000-4000-8000-000000000001";
constexpr std::string_view kEvidenceCrew = "tarnvik:e71de000-0000-4000-8000-00000000c4e3";
constexpr std::string_view kEvidenceContent = "site photo";

class AssignmentEvidence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db_.ok());
    store_ = std::make_shared<Store>(db_.pool(), db_.clock().AsClock(), db_.quote_access(),
                                     db_.attachments(), db_.root());
    auto pairing = std::make_shared<exchange::productPairing>();
    handler_ = std::make_unique<Handler>(
        store_, pairing, std::make_shared<exchange::productListener>(store_, pairing));
    served_ = std::make_unique<platform::members::testing::ServedHandler>(
        handler_->AsHandler(), std::initializer_list<std::span<const std::string_view>>{kRoutes});
    owner_ = db_.AddUser({});

    // The owner's won quote version with one line and one attachment stored as a real file.
    const base::uuid::Uuid quote = db_.AddCase(owner_);
    source_ = db_.AddVersion(
        quote, 1, false,
        R"({"totals":{"netTotal":100,"taxTotal":5,"grossTotal":105},"nodes":[{"id":")" +
            std::string(kEvidenceLine) +
            R"(","nodeType":"LINE","name":"r","unit":"m","quantity":"1","finalLineTotal":100,)"
            R"("item":{"name":"Wall"}}],"installments":[]})");
    base::Result<attachments::MutationResult> stored =
        db_.attachments()->Create(db_.ctx(), owner_, source_, "evidence-upload",
                                  attachments::testing::MemoryUpload(
                                      "photo.jpg", std::string(kEvidenceContent), "image/jpeg"));
    ASSERT_TRUE(stored) << stored.error().Message();
    linked_ = stored->attachment_version_id;
    db_.Exec("UPDATE quote_cases SET outcome = 'WON', winning_version_id = $2 WHERE id = $1", quote,
             source_);

    // Viewable by the owner but linked only to another of the owner's quotes.
    stray_ = db_.AddAttachment(db_.AddVersion(db_.AddCase(owner_)), 1)[0];
    // Linked only to another member's quote, which the owner may not see.
    hidden_ = db_.AddAttachment(db_.AddVersion(db_.AddCase(db_.AddUser({}))), 1)[0];
    db_.SetRestriction(true);

    const auto created = Call("POST", "/api/v1/execution-cases",
                              R"({"name":"Tower","acceptanceBasis":"signed","sourceVersionId":")" +
                                  source_.ToString() + R"("})");
    ASSERT_EQ(created.code(), 201) << created.body();
    case_id_ = std::string(Data(created).Find("id")->string_value());
  }

  base::http::ResponseRecorder Call(const std::string& method, const std::string& target,
                                    std::string body = "") {
    return served_->Do(method, target, owner_, std::move(body));
  }
  static Value Data(const base::http::ResponseRecorder& rec) {
    base::Result<Value> v = base::json::Parse(rec.body(), {.max_bytes = 64 << 20});
    EXPECT_TRUE(v) << rec.body();
    const Value* data = v ? v->Find("data") : nullptr;
    return data != nullptr ? *data : Value();
  }
  base::http::ResponseRecorder Assign(const std::vector<std::string>& attachment_versions) {
    std::string ids;
    for (const std::string& id : attachment_versions) {
      ids += (ids.empty() ? "\"" : ",\"") + id + "\"";
    }
    return Call("POST", "/api/v1/execution-cases/" + case_id_ + "/commands",
                R"({"expectedRevision":1,"operationId":")" + base::uuid::NewV4().ToString() +
                    R"(","type":"ASSIGN","payload":{"subject":")" + std::string(kEvidenceCrew) +
                    R"(","displayName":"Crew","lineIds":[")" + std::string(kEvidenceLine) +
                    R"("],"canViewPrice":false,"attachmentVersionIds":[)" + ids +
                    R"(],"revoked":false}})");
  }
  Value Case() { return Data(Call("GET", "/api/v1/execution-cases/" + case_id_)); }

  attachments::testing::AttachmentsDatabase db_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<platform::members::testing::ServedHandler> served_;
  base::uuid::Uuid owner_, source_, linked_, stray_, hidden_;
  std::string case_id_;
};

// Each named version is checked in turn, and the first refusal is the answer: a version the
// actor cannot see is not found, one the case's source does not carry is forbidden.
TEST_F(AssignmentEvidence, RefusalsFollowTheOrderOfTheNamedVersions) {
  const std::string forbidden = "{\"error\":{\"code\":\"EXECUTION_FORBIDDEN\"}}\n";
  const std::string not_found = "{\"error\":{\"code\":\"EXECUTION_NOT_FOUND\"}}\n";
  const std::string invalid = "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n";
  const std::string linked = linked_.ToString();
  const std::string stray = stray_.ToString();
  const std::string hidden = hidden_.ToString();
  struct Refusal {
    std::string name;
    std::vector<std::string> ids;
    int status;
    std::string body;
  } const kRefusals[] = {
      {"not linked to the source", {stray}, 403, forbidden},
      {"not viewable", {hidden}, 404, not_found},
      {"unknown", {base::uuid::NewV4().ToString()}, 404, not_found},
      {"linked, then not viewable", {linked, hidden}, 404, not_found},
      {"linked, then not linked", {linked, stray}, 403, forbidden},
      {"not linked before not viewable", {stray, hidden}, 403, forbidden},
      {"not viewable before not linked", {hidden, stray}, 404, not_found},
      {"not an id before not viewable", {"photo", hidden}, 422, invalid},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.name);
    const auto rec = Assign(r.ids);
    EXPECT_EQ(rec.code(), r.status);
    EXPECT_EQ(rec.body(), r.body);
  }
  const Value c = Case();
  EXPECT_EQ(c.Find("revision")->number_text(), "1");
  EXPECT_EQ(c.Find("assignments")->elements().size(), 0u);
}

// A version linked to the case's source is taken, and the work package carries its file.
TEST_F(AssignmentEvidence, ALinkedVersionIsTakenAndExportedWithItsFile) {
  const auto rec = Assign({linked_.ToString()});
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value c = Case();
  EXPECT_EQ(c.Find("revision")->number_text(), "2");
  ASSERT_EQ(c.Find("assignments")->elements().size(), 1u);
  const Value& assignment = c.Find("assignments")->elements()[0];
  EXPECT_EQ(base::json::Write(*assignment.Find("attachmentVersionIds")),
            "[\"" + linked_.ToString() + "\"]");

  db_.Bind();
  const auto work = Call("GET", "/api/v1/execution-cases/" + case_id_ + "/assignments/" +
                                    std::string(assignment.Find("id")->string_value()) + "/export");
  ASSERT_EQ(work.code(), 200) << work.body();
  const Value doc = Data(work);
  const Value* evidence = doc.Find("evidence");
  ASSERT_NE(evidence, nullptr);
  ASSERT_EQ(evidence->elements().size(), 1u);
  const Value& file = evidence->elements()[0];
  EXPECT_EQ(file.Find("id")->string_value(), linked_.ToString());
  EXPECT_EQ(file.Find("name")->string_value(), "photo.jpg");
  EXPECT_EQ(file.Find("mimeType")->string_value(), "image/jpeg");
  EXPECT_EQ(file.Find("sha256")->string_value(),
            "3d4d61a6e4a135b239e01d6bcbf7689b0d5030c875deed8e121014a3c3a180b9");
  EXPECT_EQ(file.Find("contentBase64")->string_value(), "c2l0ZSBwaG90bw==");
}

}  // namespace
}  // namespace executionbilling
