// The item-numbering, material and discount jobs through their routes, against the real
// database and the fake chat-completions provider.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/uuid/uuid.h"
#include "internal/ai/inquiry_service.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/product/identity_testing.h"
#include "tests/database/test_database.h"
#include "tests/fakes/chat_completions.h"

namespace ai {
namespace {

using platform::members::testing::ServedHandler;

// A source-preserved tree of two groups with two lines each.
constexpr std::string_view kJobsDraftDocument =
    R"({"itemNumbering":{"mode":"SOURCE_PRESERVED","separator":"."},"nodes":[)"
    R"({"id":"g1","nodeType":"GROUP","sourceFragment":"一","children":[)"
    R"({"id":"l1","nodeType":"LINE","sourceFragment":"1","item":{"name":"水泥"}},)"
    R"({"id":"l2","nodeType":"LINE","sourceFragment":"2"}]},)"
    R"({"id":"g2","nodeType":"GROUP","sourceFragment":"二","children":[)"
    R"({"id":"l3","nodeType":"LINE","sourceFragment":"1"},)"
    R"({"id":"l4","nodeType":"LINE","sourceFragment":"2"}]}]})";
// What the job must store for kJobsDraftDocument: mode, separator, fragments and nesting stay,
// while ids, node types and item names go. It is compared as jsonb and also hashed as text, so
// member order and the lack of white space matter here.
constexpr std::string_view kJobsDraftSnapshot =
    R"({"itemNumbering":{"mode":"SOURCE_PRESERVED","separator":"."},"nodes":[)"
    R"({"sourceFragment":"一","children":[{"sourceFragment":"1"},{"sourceFragment":"2"}]},)"
    R"({"sourceFragment":"二","children":[{"sourceFragment":"1"},{"sourceFragment":"2"}]}]})";
// Two levels for a tree that is two deep. The first turns 一 and 二 into 壹 and 貳, the second leaves
// 1 and 2 as they are, so 二.1 becomes 貳.1.
constexpr std::string_view kJobsProposal =
    R"({"result":"PROPOSED","proposal":{"mode":"GENERATED","levels":[)"
    R"({"style":"CHINESE_FINANCIAL","prefix":"","suffix":"","separator":".","tokens":[]},)"
    R"({"style":"ARABIC","prefix":"","suffix":"","separator":".","tokens":[]}]}})";

// Captures the process log between construction and Text().
class JobsLogCapture {
 public:
  // Redirects the process-wide default logger into a temporary file, so two captures must not
  // overlap.
  JobsLogCapture() : file_(std::tmpfile()) { base::log::Default().SetOutput(fileno(file_)); }
  // The logger goes back to descriptor 2, standard error, before the file is closed; the other way
  // round a late log line would be written to a closed descriptor.
  ~JobsLogCapture() {
    base::log::Default().SetOutput(2);
    std::fclose(file_);
  }
  // Reads from the start of the file, at most 65536 bytes, and cuts the string to what was read.
  // Call it after WaitIdle(), or lines of a job still running may be absent.
  std::string Text() {
    std::string out(1 << 16, '\0');
    std::rewind(file_);
    out.resize(std::fread(out.data(), 1, out.size(), file_));
    return out;
  }

 private:
  // Owned: opened by the constructor, closed by the destructor.
  std::FILE* file_;
};

// Drives the job routes as HTTP requests. The four handlers sit over one service, so a job started
// through one route is seen by the others and can be read back through reads_. A start only
// answers 202; the tests call WaitIdle() before they look at how a job ended.
class JobRoutesTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: database and fake provider, then the configuration store, the
  // service over it, and the handlers over the service. The provider is left unconfigured on
  // purpose; a test that wants jobs to start calls Configure() first.
  void SetUp() override {
    platform::product::ConfigureTestIdentity();
    ASSERT_TRUE(db_.ok());
    auto fake = vtest::FakeChatCompletions::StartHTTP();
    ASSERT_TRUE(fake);
    fake_ = std::move(*fake);
    store_ = std::make_shared<platform::ai::ProviderConfigurationStore>(db_.pool(),
                                                                        db_.clock().AsClock());
    service_ = NewConfiguredInquiryService(db_.pool(), db_.pool().Share(1), store_,
                                           db_.clock().AsClock(), {}, nullptr);
    numbering_ = std::make_unique<ServedHandler>(
        NewItemNumberingHandler(service_),
        std::initializer_list<std::span<const std::string_view>>{kItemNumberingRoutes});
    material_ = std::make_unique<ServedHandler>(
        NewMaterialHandler(service_),
        std::initializer_list<std::span<const std::string_view>>{kMaterialRoutes});
    discount_ = std::make_unique<ServedHandler>(
        NewDiscountHandler(service_),
        std::initializer_list<std::span<const std::string_view>>{kDiscountRoutes});
    reads_ = std::make_unique<ServedHandler>(
        NewInquiryHandler(service_),
        std::initializer_list<std::span<const std::string_view>>{kInquiryRoutes});
    owner_ = db_.AddUser({});
  }
  // Releases first: a test that stopped early may have left an answer on hold, and WaitIdle()
  // would then sit waiting for that job. Waiting at all keeps a running job from outliving the
  // database and the fake it uses.
  void TearDown() override {
    fake_->Release();
    service_->WaitIdle();
  }
  // Points the provider at the fake and marks it enabled and verified. It is an UPDATE without an
  // INSERT, so it counts on the configuration row being there already.
  void Configure() {
    db_.Exec(
        "UPDATE ai_provider_configuration SET enabled = true, endpoint = $1, model = 'm', "
        "structured_text_verified_at = now()",
        fake_->origin() + "/v1");
  }

  // A draft of a case created by owner_, locked by owner_ at revision 1.
  base::uuid::Uuid AddNumberingDraft(std::string_view document = kJobsDraftDocument) {
    const base::uuid::Uuid draft = db_.AddDraft(db_.AddCase(owner_));
    // Written straight to the table, and the statement leaves the revision alone, so the default
    // body of ProposeNumbering with expectedRevision 1 still matches.
    db_.Exec("UPDATE quote_drafts SET document = $2::jsonb WHERE id = $1", draft,
             std::string(document));
    return draft;
  }
  // The actor is a parameter here, unlike in AskMaterial and AskDiscount, because the answer
  // depends on who may edit the draft and who holds its lock.
  base::http::ResponseRecorder ProposeNumbering(const base::uuid::Uuid& draft,
                                                const base::uuid::Uuid& as,
                                                std::string body = R"({"expectedRevision":1})") {
    return numbering_->Do("POST",
                          "/api/v1/quote-drafts/" + draft.ToString() + "/item-numbering-ai-jobs",
                          as, std::move(body));
  }
  base::http::ResponseRecorder AskMaterial(std::string body) {
    return material_->Do("POST", "/api/v1/material-impact-ai-jobs", owner_, std::move(body));
  }
  base::http::ResponseRecorder AskDiscount(std::string body) {
    return discount_->Do("POST", "/api/v1/discount-ai-jobs", owner_, std::move(body));
  }
  // The id of the job a start answered with, or "" if the body cannot be read. The status check
  // does not stop the test, so a refused start shows up again as a failed comparison at the
  // caller.
  std::string StartedJob(const base::http::ResponseRecorder& rec) {
    EXPECT_EQ(rec.status(), 202) << rec.body();
    auto body = base::json::Parse(rec.body());
    if (!body || !body->Find("data") || !body->Find("data")->Find("jobId")) return "";
    return std::string(body->Find("data")->Find("jobId")->string_value());
  }
  // The job as GET /api/v1/ai-jobs/{id} answers it to its requester.
  base::json::Value ReadJob(const std::string& id) {
    // Asks as owner_, so it fits jobs that owner_ started. Without a readable data member it gives
    // a default Value, which Outcome() tests for.
    const auto rec = reads_->Do("GET", "/api/v1/ai-jobs/" + id, owner_);
    EXPECT_EQ(rec.status(), 200) << rec.body();
    auto body = base::json::Parse(rec.body());
    return body && body->Find("data") ? *body->Find("data") : base::json::Value();
  }
  // Status and error code joined by one space. A job that succeeded has an empty code and gives
  // "SUCCEEDED " with the space at the end, which is how the case tables spell it.
  std::string Outcome(const std::string& id) {
    const base::json::Value job = ReadJob(id);
    if (!job.is_object()) return "<unreadable>";
    return std::string(job.Find("status")->string_value()) + " " +
           std::string(job.Find("errorCode")->string_value());
  }
  // Counts the whole table, with no filter by user or kind, so "0" means that no start of the test
  // has written a job.
  std::string Rows() { return db_.Text("SELECT count(*)::text FROM ai_jobs"); }
  // Takes an expression as well as a column name. The ::text cast binds tighter than ||, so in a
  // concatenation it applies to the last operand, such as the comparison that comes out as "true".
  std::string Column(std::string_view column, const std::string& id) {
    // column is one of the test's own literals.
    return db_.Text("SELECT " + std::string(column) + "::text FROM ai_jobs WHERE id = $1",
                    base::pg::Param::Uuid(id));
  }

  // Each item may serve as a BOM material; quotable and active decide whether it can be offered in
  // a material job. Without a description the column is NULL, which the job's snapshot shows as
  // "".
  base::uuid::Uuid AddItem(std::string code, std::string name, bool quotable = true,
                           bool active = true, std::optional<std::string> description = {}) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    db_.Exec(
        "INSERT INTO items (id, code, name, description, item_kind, can_quote, "
        "can_use_as_bom_material, is_floating_price, is_active, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, $2, $3, $4, 'SHIPMENT', $5, true, false, $6, now(), "
        "$7, now(), $7)",
        id, code, name, description, quotable, active, owner_);
    return id;
  }
  // Records that parent is made of material, as a bare relation without a quantity.
  void Link(const base::uuid::Uuid& parent, const base::uuid::Uuid& material) {
    db_.Exec(
        "INSERT INTO bom_links (id, parent_item_id, material_item_id, mode, updated_at, "
        "updated_by) VALUES (gen_random_uuid(), $1, $2, 'RELATION_ONLY', now(), $3)",
        parent, material, owner_);
  }

  // Members are destroyed in reverse order, so the handlers and the service go before the fake and
  // the database they work with. Keep db_ first.
  quoteaccess::testing::QuoteAccessDatabase db_;
  std::unique_ptr<vtest::FakeChatCompletions> fake_;
  std::shared_ptr<platform::ai::ProviderConfigurationStore> store_;
  std::shared_ptr<InquiryService> service_;
  // All four hold the same service_.
  std::unique_ptr<ServedHandler> numbering_, material_, discount_, reads_;
  // Creates the drafts and requests the jobs, and is the user the other rows are attributed to.
  base::uuid::Uuid owner_;
};

// Configure() is not called. The draft id is random and would be answered 404 on a configured
// provider, so the 503 shows that the configuration is checked before the draft is looked up.
TEST_F(JobRoutesTest, NotConfiguredRefusesEveryStartBeforeLookingAtIt) {
  EXPECT_EQ(ProposeNumbering(base::uuid::NewV4(), owner_).status(), 503);
  EXPECT_EQ(AskMaterial(R"({"description":"鋼筋"})").status(), 503);
  EXPECT_EQ(AskDiscount(R"({"lines":[{"rowId":"r1","name":"水泥","itemKind":"SHIPMENT",)"
                        R"("netAmount":100}]})")
                .status(),
            503);
  EXPECT_EQ(Rows(), "0");
}

TEST_F(JobRoutesTest, ItemNumberingRefusalsComeBeforeAnyRow) {
  Configure();
  const base::uuid::Uuid draft = AddNumberingDraft();
  const base::uuid::Uuid admin = db_.AddAdmin();
  const base::uuid::Uuid stranger = db_.AddUser({});
  // Refused for its mode: the numbering is already generated, while a proposal starts from
  // SOURCE_PRESERVED.
  const base::uuid::Uuid generated = AddNumberingDraft(
      R"({"itemNumbering":{"mode":"GENERATED","levels":[{"style":"ARABIC","separator":"."}]},)"
      R"("nodes":[{"id":"a","nodeType":"LINE"}]})");
  // Two top-level nodes that both display as "1".
  const base::uuid::Uuid duplicate = AddNumberingDraft(
      R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[{"sourceFragment":"1"},)"
      R"({"sourceFragment":"1"}]})");
  const base::uuid::Uuid empty =
      AddNumberingDraft(R"({"itemNumbering":{"mode":"SOURCE_PRESERVED"},"nodes":[]})");
  struct Case {
    std::string name;
    base::uuid::Uuid draft, as;
    std::string body;
    int status;
    std::string code;
  };
  // The first two cases fix the order of checks: the admin does not hold the lock in either, yet
  // the stale revision 2 gives 409 and only the current revision gives 423. A draft the actor may
  // not edit answers just like one that does not exist. The body {"expectedRevision":1} has 22
  // bytes, so 4097 - 22 spaces make it one byte longer than the limit.
  const Case kCases[] = {
      {"stale revision with the lock held by another", draft, admin, R"({"expectedRevision":2})",
       409, "REVISION_CONFLICT"},
      {"an editor without the lock", draft, admin, R"({"expectedRevision":1})", 423,
       "DRAFT_LOCKED"},
      {"not editable by the actor", draft, stranger, R"({"expectedRevision":1})", 404, "NOT_FOUND"},
      {"unknown draft", base::uuid::NewV4(), owner_, R"({"expectedRevision":1})", 404, "NOT_FOUND"},
      {"generated numbering", generated, owner_, R"({"expectedRevision":1})", 422,
       "VALIDATION_ERROR"},
      {"duplicate display number", duplicate, owner_, R"({"expectedRevision":1})", 422,
       "VALIDATION_ERROR"},
      {"no top-level node", empty, owner_, R"({"expectedRevision":1})", 422, "VALIDATION_ERROR"},
      {"revision 0", draft, owner_, R"({"expectedRevision":0})", 400, "INVALID_REQUEST"},
      {"no revision", draft, owner_, "{}", 400, "INVALID_REQUEST"},
      {"extra member", draft, owner_, R"({"expectedRevision":1,"x":1})", 400, "INVALID_REQUEST"},
      {"two values", draft, owner_, R"({"expectedRevision":1}{})", 400, "INVALID_REQUEST"},
      {"4097 bytes", draft, owner_, R"({"expectedRevision":1})" + std::string(4097 - 22, ' '), 400,
       "INVALID_REQUEST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rec = ProposeNumbering(c.draft, c.as, c.body);
    EXPECT_EQ(rec.status(), c.status) << rec.body();
    // Compares the whole body, including the final line feed that writeAIError promises.
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
  // A path id that is not a UUID is a malformed request, 400, and not an unknown draft, 404.
  EXPECT_EQ(numbering_
                ->Do("POST", "/api/v1/quote-drafts/x/item-numbering-ai-jobs", owner_,
                     R"({"expectedRevision":1})")
                .status(),
            400);
  // No acting user at all, which jobRouteHandler answers before it looks for the route.
  EXPECT_EQ(numbering_
                ->Do("POST", "/api/v1/quote-drafts/" + draft.ToString() + "/item-numbering-ai-jobs",
                     std::nullopt, R"({"expectedRevision":1})")
                .status(),
            401);
  // Has to stand before the request below, which is accepted and does insert a row.
  EXPECT_EQ(Rows(), "0");
  // 4096 bytes are still a request.
  EXPECT_EQ(
      ProposeNumbering(draft, owner_, R"({"expectedRevision":1})" + std::string(4096 - 22, ' '))
          .status(),
      202);
}

TEST_F(JobRoutesTest, ItemNumberingJobStoresTheSnapshotReusesTheOpenJobAndHoldsTheSlot) {
  Configure();
  const base::uuid::Uuid draft = AddNumberingDraft();
  // The held answer keeps the job open until Release(), so the starts below meet a job that is
  // certainly still running.
  fake_->Script({{.content = std::string(kJobsProposal), .hold = true}});
  const std::string job = StartedJob(ProposeNumbering(draft, owner_));
  // A 202 does not mean that the provider has been asked yet. Waiting for the request makes
  // fake_->received()[0] below valid.
  ASSERT_TRUE(fake_->AwaitRequests(1));
  // A second start for the same draft gives back the open job instead of being refused.
  EXPECT_EQ(StartedJob(ProposeNumbering(draft, owner_)), job);
  // The slot is shared across the kinds of job: an open numbering job also keeps material and
  // discount starts out.
  EXPECT_EQ(AskMaterial(R"({"description":"鋼筋"})").status(), 429);
  EXPECT_EQ(AskDiscount(R"({"lines":[{"rowId":"r1","name":"水泥","itemKind":"SHIPMENT",)"
                        R"("netAmount":1}]})")
                .status(),
            429);
  // Neither the reused start nor the two refused ones wrote a row.
  EXPECT_EQ(Rows(), "1");

  // A jsonb comparison ignores member order and white space; the hash check that follows pins the
  // exact bytes.
  EXPECT_EQ(db_.Text("SELECT (request_document = $2::jsonb)::text FROM ai_jobs WHERE id = $1",
                     base::pg::Param::Uuid(job), std::string(kJobsDraftSnapshot)),
            "true");
  // Recomputes in SQL what SnapshotHash gives: "sha256:" and the lower-case hex digest of the
  // UTF-8 text. No WHERE is needed while the table holds one row.
  EXPECT_EQ(db_.Text("SELECT (input_snapshot_hash = 'sha256:' || "
                     "encode(sha256(convert_to($1, 'UTF8')), 'hex'))::text FROM ai_jobs",
                     std::string(kJobsDraftSnapshot)),
            "true");
  // The row names the draft and the revision it was read at, so a proposal can be tied to the
  // state it was made from.
  EXPECT_EQ(Column("source_resource_type || ' ' || source_revision || ' ' || "
                   "(source_resource_id = '" +
                       draft.ToString() + "')",
                   job),
            "QUOTE_DRAFT 1 true");
  // Neither names nor node ids reach the model.
  const std::string sent = fake_->received()[0].body;
  EXPECT_EQ(sent.find("水泥"), std::string::npos);
  EXPECT_EQ(sent.find("g1"), std::string::npos);
  EXPECT_NE(sent.find(R"("max_tokens":4000)"), std::string::npos);

  // The answer must be let go before the wait, or the job would stay blocked on the provider until
  // it timed out.
  fake_->Release();
  service_->WaitIdle();
  const base::json::Value read = ReadJob(job);
  EXPECT_EQ(read.Find("status")->string_value(), "SUCCEEDED");
  EXPECT_EQ(read.Find("taskType")->string_value(), "ITEM_NUMBERING_PROPOSAL");
  const base::json::Value& result = *read.Find("result");
  EXPECT_EQ(result.Find("result")->string_value(), "PROPOSED");
  // Two groups and four lines make six entries. This is an ASSERT because the next check indexes
  // into the list.
  ASSERT_EQ(result.Find("preview")->elements().size(), 6u);
  // The preview runs through the tree in document order: g1, l1, l2, g2, l3, l4. Index 4 is
  // therefore l3, at depth 2 and position 1. l1 stands at the same depth and position under the
  // first group, which makes this occurrence 2.
  EXPECT_EQ(base::json::Write(result.Find("preview")->elements()[4]),
            R"({"depth":2,"position":1,"occurrence":2,"oldNumber":"二.1","newNumber":"貳.1"})");
  // The draft is not changed, and a finished job is not reused.
  EXPECT_EQ(db_.Text("SELECT (document = $1::jsonb)::text FROM quote_drafts",
                     std::string(kJobsDraftDocument)),
            "true");
  EXPECT_NE(StartedJob(ProposeNumbering(draft, owner_)), job);
}

TEST_F(JobRoutesTest, ItemNumberingRetriesInvalidAnswersButNotATimeOut) {
  Configure();
  const base::uuid::Uuid draft = AddNumberingDraft();
  // Well-formed, but with one level for a tree that is two deep, so it is the check against the
  // draft that refuses it.
  const std::string one_level =
      R"({"result":"PROPOSED","proposal":{"mode":"GENERATED","levels":[)"
      R"({"style":"ARABIC","prefix":"","suffix":"","separator":".","tokens":[]}]}})";
  // One scripted answer serves every attempt; the fake repeats it for the retries.
  fake_->Script({{.content = one_level}});
  std::string logged;
  std::string job;
  {
    // The capture spans both the start and the wait, since the line is written while the job runs
    // and not while the request is answered.
    JobsLogCapture log;
    job = StartedJob(ProposeNumbering(draft, owner_));
    service_->WaitIdle();
    logged = log.Text();
  }
  // The first attempt and two retries, after which the job gives up.
  EXPECT_EQ(fake_->received().size(), 3u);
  EXPECT_EQ(Outcome(job), "FAILED MODEL_OUTPUT_INVALID");
  EXPECT_TRUE(ReadJob(job).Find("result")->is_null());
  EXPECT_NE(
      logged.find("AI item numbering job " + job + " failed validation: MODEL_OUTPUT_INVALID"),
      std::string::npos)
      << logged;

  // Shortened only now, so that the three attempts above ran under the ordinary limit. The answer
  // scripted next is held and not released before the limit passes.
  service_->set_job_timeout(std::chrono::milliseconds(300));
  fake_->Script({{.content = std::string(kJobsProposal), .hold = true}});
  const std::string timed_out = StartedJob(ProposeNumbering(draft, owner_));
  service_->WaitIdle();
  // The count runs on from the first job: 3 + 1 = 4, so the time-out was not followed by another
  // attempt.
  EXPECT_EQ(fake_->received().size(), 4u);
  EXPECT_EQ(Outcome(timed_out), "FAILED PROVIDER_TIMEOUT");
}

// This route answers 422 VALIDATION_ERROR even for a body that is not JSON, where the
// item-numbering route says 400 INVALID_REQUEST.
TEST_F(JobRoutesTest, MaterialRequestsAreRefusedAs422) {
  Configure();
  // In order: a blank description, an undefined member, no JSON at all, two values, and a text
  // that alone fills 64 KiB, so that the body with its 18 bytes of JSON around it is larger than
  // that.
  const std::string kBodies[] = {
      R"({"description":"  \t "})",
      R"({"description":"鋼筋","extra":1})",
      "鋼筋",
      R"({"description":"鋼筋"} {})",
      R"({"description":")" + std::string(64 * 1024, 'a') + R"("})",
  };
  for (const std::string& body : kBodies) {
    // Cut to 40 bytes to keep the last body out of the failure output.
    SCOPED_TRACE(body.substr(0, 40));
    const auto rec = AskMaterial(body);
    EXPECT_EQ(rec.status(), 422);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n");
  }
  // The empty object would be refused as well, but the acting user is checked first.
  EXPECT_EQ(material_->Do("POST", "/api/v1/material-impact-ai-jobs", std::nullopt, "{}").status(),
            401);
  EXPECT_EQ(Rows(), "0");
}

// The items are set up so that each rule of the catalogue shows in the snapshot: the inactive C-1
// is left out, the M items cannot be quoted and appear only as material names, and A-1 comes
// before B-2 although it was added later.
TEST_F(JobRoutesTest, MaterialJobOffersTheQuotableCatalogueWithItsBomMaterials) {
  Configure();
  const base::uuid::Uuid wall = AddItem("B-2", "牆面", true, true, "內牆");
  const base::uuid::Uuid steel_a = AddItem("M-1", "鋼筋", false);
  const base::uuid::Uuid steel_b = AddItem("M-2", "鋼筋", false);
  const base::uuid::Uuid cement = AddItem("M-3", "水泥", false);
  const base::uuid::Uuid floor = AddItem("A-1", "地坪");
  AddItem("C-1", "停用", true, false);
  Link(wall, steel_a);
  // A second material with the same name as the first; the snapshot lists 鋼筋 once.
  Link(wall, steel_b);
  Link(wall, cement);
  Link(floor, cement);
  // A deleted material still names what the item is made of.
  db_.Exec("UPDATE items SET deleted_at = now(), deleted_by = created_by WHERE id = $1", cement);
  const std::string answer = R"({"candidates":[{"itemId":")" + wall.ToString() +
                             R"(","reason":"含鋼筋","uncertainty":"用量未知"}]})";
  fake_->Script({{.content = answer}});
  // The blanks around the description are trimmed before it is stored, so the snapshot holds 鋼筋漲價
  // alone.
  const std::string job = StartedJob(AskMaterial(R"({"description":"  鋼筋漲價 "})"));
  service_->WaitIdle();

  // The names in bomMaterials are distinct and follow neither the order of linking nor the item
  // codes: 水泥 is M-3 and was linked last, yet it comes before 鋼筋. The text is also hashed below,
  // so it must match byte for byte.
  const std::string want = R"({"materialDescription":"鋼筋漲價","items":[)"
                           R"({"itemId":")" +
                           floor.ToString() +
                           R"(","code":"A-1","name":"地坪","description":"",)"
                           R"("bomMaterials":["水泥"]},)"
                           R"({"itemId":")" +
                           wall.ToString() +
                           R"(","code":"B-2","name":"牆面","description":"內牆",)"
                           R"("bomMaterials":["水泥","鋼筋"]}]})";
  EXPECT_EQ(db_.Text("SELECT (request_document = $2::jsonb)::text FROM ai_jobs WHERE id = $1",
                     base::pg::Param::Uuid(job), want),
            "true")
      << db_.Text("SELECT request_document::text FROM ai_jobs");
  EXPECT_EQ(db_.Text("SELECT (input_snapshot_hash = 'sha256:' || "
                     "encode(sha256(convert_to($1, 'UTF8')), 'hex'))::text FROM ai_jobs",
                     want),
            "true");
  // A material job has no stored source to point at, so the row refers to its own id, at revision
  // 0.
  EXPECT_EQ(Column("source_resource_type || ' ' || source_revision || ' ' || "
                   "(source_resource_id = id)",
                   job),
            "COST_ANALYSIS_DRAFT 0 true");
  EXPECT_NE(fake_->received()[0].body.find(R"("max_tokens":4000)"), std::string::npos);
  const base::json::Value read = ReadJob(job);
  EXPECT_EQ(read.Find("status")->string_value(), "SUCCEEDED");
  // The result holds the model's candidates unchanged, with nothing added to them.
  EXPECT_EQ(base::json::Write(*read.Find("result")), answer);
}

TEST_F(JobRoutesTest, MaterialAnswersMustNameDistinctOfferedItemsWithReasons) {
  Configure();
  const std::string item = AddItem("A-1", "地坪").ToString();
  // Builds one candidate; id and reason go inside quotes unescaped, so they must be plain text.
  auto candidate = [](std::string id, std::string reason = "理由") {
    return R"({"itemId":")" + id + R"(","reason":")" + reason + R"(","uncertainty":"不確定"})";
  };
  std::string upper = item;
  // The cast matters: std::toupper is undefined for a negative char value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, candidates, outcome;
  };
  // Ids are compared exactly, so the same UUID in upper case does not count as offered. Naming
  // nothing is a valid answer, whereas one bad candidate fails the whole job.
  const Case kCases[] = {
      {"empty list", "", "SUCCEEDED "},
      {"offered id", candidate(item), "SUCCEEDED "},
      {"upper-case id", candidate(upper), "FAILED MODEL_OUTPUT_INVALID"},
      {"repeated id", candidate(item) + "," + candidate(item), "FAILED MODEL_OUTPUT_INVALID"},
      {"blank reason", candidate(item, " "), "FAILED MODEL_OUTPUT_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_->Script({{.content = R"({"candidates":[)" + c.candidates + "]}"}});
    const std::string job = StartedJob(AskMaterial(R"({"description":"鋼筋"})"));
    // Also frees the slot; without it the start of the next case could meet a job still open.
    service_->WaitIdle();
    EXPECT_EQ(Outcome(job), c.outcome);
  }
  // The oldest row is the one of the "empty list" case: its result keeps an empty array and not
  // null.
  EXPECT_EQ(base::json::Write(*ReadJob(db_.Text("SELECT id::text FROM ai_jobs ORDER BY "
                                                "created_at LIMIT 1"))
                                   .Find("result")),
            R"({"candidates":[]})");
}

// Members without the braces around them, so that a case can put others in front. The zero amount
// of r2 is valid, and the total comes to 1000.
constexpr std::string_view kJobsLines =
    R"("lines":[{"rowId":"r1","name":"水泥","itemKind":"SHIPMENT","netAmount":1000},)"
    R"({"rowId":"r2","name":"工資","itemKind":"LABOR","netAmount":0}])";

// percentage and rows are inserted as raw JSON, so a caller passes the quotes itself and can also
// pass a bare number; name is put inside quotes. With the defaults, each case changes one thing in
// a suggestion that is otherwise accepted.
std::string JobsSuggestion(std::string percentage, std::string rows = R"(["r1"])",
                           std::string name = "大量折扣") {
  return R"({"proposalId":"p1","name":")" + name + R"(","percentage":)" + percentage +
         R"(,"eligibleRowIds":)" + rows +
         R"(,"condition":"滿額","included":"材料","excluded":"工資","uncertainty":"無"})";
}

TEST_F(JobRoutesTest, DiscountInputIsCheckedBeforeAnythingIsWritten) {
  Configure();
  // Each of two such amounts fits into 64 bits but their sum does not, so the total needs its own
  // check.
  const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
  struct Case {
    std::string name, body;
  };
  // Each body is refused with the same 422, whether the JSON, a line, the customer or the size is
  // at fault. The "blank name" case leaves the member out altogether: absent counts as blank.
  const Case kCases[] = {
      {"no lines", R"({"varnestraContext":"x"})"},
      {"duplicate row id",
       R"({"lines":[{"rowId":"r1","name":"a","itemKind":"SHIPMENT","netAmount":1},)"
       R"({"rowId":"r1","name":"b","itemKind":"SHIPMENT","netAmount":1}]})"},
      {"lower-case kind", R"({"lines":[{"rowId":"r1","name":"a","itemKind":"labor"}]})"},
      {"blank row id", R"({"lines":[{"rowId":" ","name":"a","itemKind":"LABOR"}]})"},
      {"blank name", R"({"lines":[{"rowId":"r1","itemKind":"LABOR"}]})"},
      {"negative amount",
       R"({"lines":[{"rowId":"r1","name":"a","itemKind":"LABOR","netAmount":-1}]})"},
      {"fractional amount",
       R"({"lines":[{"rowId":"r1","name":"a","itemKind":"LABOR","netAmount":1.5}]})"},
      {"total overflows",
       R"({"lines":[{"rowId":"r1","name":"a","itemKind":"LABOR","netAmount":)" + max +
           R"(},{"rowId":"r2","name":"b","itemKind":"LABOR","netAmount":)" + max + "}]}"},
      {"unknown key", R"({"x":1,)" + std::string(kJobsLines) + "}"},
      {"customer id with blanks", R"({"enterpriseCustomerId":" )" + base::uuid::NewV4().ToString() +
                                      R"( ",)" + std::string(kJobsLines) + "}"},
      {"unknown customer", R"({"enterpriseCustomerId":")" + base::uuid::NewV4().ToString() +
                               R"(",)" + std::string(kJobsLines) + "}"},
      {"two values", "{" + std::string(kJobsLines) + "} {}"},
      {"over 1 MiB", R"({"varnestraContext":")" + std::string(1 << 20, 'a') + R"(",)" +
                         std::string(kJobsLines) + "}"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto rec = AskDiscount(c.body);
    EXPECT_EQ(rec.status(), 422) << rec.body();
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n");
  }
  EXPECT_EQ(Rows(), "0");
  // The provider was not asked either.
  EXPECT_TRUE(fake_->received().empty());
}

TEST_F(JobRoutesTest, DiscountSuggestionsAreCheckedAndCarryTheFixedTexts) {
  Configure();
  struct Case {
    std::string name, suggestions, outcome;
  };
  // A percentage is a string above 0 and up to 100, so "100" passes while "0", "100.5" and the
  // number 12.5 do not. The rows must be distinct ones from the request, at least one. A name
  // equal to a row id is refused even when that row, here r2, is not among the eligible ones.
  const Case kCases[] = {
      {"12.5", JobsSuggestion(R"("12.5")"), "SUCCEEDED "},
      {"100", JobsSuggestion(R"("100")"), "SUCCEEDED "},
      {"none", "", "SUCCEEDED "},
      {"0", JobsSuggestion(R"("0")"), "FAILED MODEL_OUTPUT_INVALID"},
      {"100.5", JobsSuggestion(R"("100.5")"), "FAILED MODEL_OUTPUT_INVALID"},
      {"a JSON number", JobsSuggestion("12.5"), "FAILED MODEL_OUTPUT_INVALID"},
      {"no rows", JobsSuggestion(R"("5")", "[]"), "FAILED MODEL_OUTPUT_INVALID"},
      {"unknown row", JobsSuggestion(R"("5")", R"(["r9"])"), "FAILED MODEL_OUTPUT_INVALID"},
      {"row twice", JobsSuggestion(R"("5")", R"(["r1","r1"])"), "FAILED MODEL_OUTPUT_INVALID"},
      {"name is a row id", JobsSuggestion(R"("5")", R"(["r1"])", "r2"),
       "FAILED MODEL_OUTPUT_INVALID"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_->Script({{.content = R"({"suggestions":[)" + c.suggestions + "]}"}});
    const std::string job = StartedJob(AskDiscount("{" + std::string(kJobsLines) + "}"));
    service_->WaitIdle();
    EXPECT_EQ(Outcome(job), c.outcome);
    // calculation, order, allocation and rounding are not in the scripted answer; the service adds
    // them, with the percentage written into calculation. No customer was given, hence rule
    // version 0 and empty level and rule texts.
    if (c.name == "12.5") {
      EXPECT_EQ(
          base::json::Write(*ReadJob(job).Find("result")),
          R"({"ruleVersionNo":0,"levelName":"","ruleText":"","suggestions":[{"proposalId":"p1",)"
          R"("name":"大量折扣","percentage":"12.5","eligibleRowIds":["r1"],"condition":"滿額",)"
          R"("included":"材料","excluded":"工資","calculation":"符合項目的未稅小計折減 12.5%。",)"
          R"("order":"勾選多條時，依畫面順序逐條相乘，不直接相加。",)"
          R"("allocation":"折扣按各項目折扣前金額比例分攤；尾差由金額最大的項目承接。",)"
          R"("rounding":"各項目與總額最後以新台幣整數計算。","uncertainty":"無"}]})");
    }
    // An empty list stays an array in the result and does not become null.
    if (c.name == "none") {
      EXPECT_EQ(base::json::Write(*ReadJob(job).Find("result")->Find("suggestions")), "[]");
    }
  }
}

TEST_F(JobRoutesTest, DiscountInputCarriesTheCustomersNewestRule) {
  Configure();
  const base::uuid::Uuid customer = base::uuid::NewV4();
  const base::uuid::Uuid level = base::uuid::NewV4();
  const base::uuid::Uuid bare = base::uuid::NewV4();
  // The first customer has no note but gets a level below; the second has a note and no level.
  // Between them they cover both empty forms.
  db_.Exec(
      "INSERT INTO enterprise_customers (id, tax_id, legal_name, note, created_at, created_by, "
      "updated_at, updated_by) VALUES ($1, '12345678', '大同營造', NULL, now(), $3, now(), $3), "
      "($2, '87654321', '小林工程', '老客戶 <VIP>', now(), $3, now(), $3)",
      customer, bare, owner_);
  db_.Exec(
      "INSERT INTO customer_levels (id, code, name, display_order, is_active, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, 'GOLD', '金級', 0, true, now(), $2, now(), "
      "$2)",
      level, owner_);
  // now() is fixed within a statement, so both versions take effect at the same instant and the
  // version number has to decide: 2 wins.
  db_.Exec(
      "INSERT INTO customer_level_rule_versions (id, customer_level_id, version_no, rule_text, "
      "effective_at, created_at, created_by) VALUES (gen_random_uuid(), $1, 1, '舊規則', now(), "
      "now(), $2), (gen_random_uuid(), $1, 2, '材料九折', now(), now(), $2)",
      level, owner_);
  db_.Exec(
      "INSERT INTO enterprise_customer_level_assignments (id, enterprise_customer_id, "
      "customer_level_id, assigned_at, assigned_by) VALUES (gen_random_uuid(), $1, $2, now(), $3)",
      customer, level, owner_);
  fake_->Script({{.content = R"({"suggestions":[]})"}});

  const std::string body = R"({"enterpriseCustomerId":")" + customer.ToString() +
                           R"(","varnestraContext":"  趕工 ","externalNote":"a&b",)" +
                           std::string(kJobsLines) + "}";
  const std::string first = StartedJob(AskDiscount(body));
  // The first job must be finished before the same request is sent again, since an open one would
  // still hold the slot.
  service_->WaitIdle();
  const std::string second = StartedJob(AskDiscount(body));
  service_->WaitIdle();
  const std::string want =
      R"({"customerName":"大同營造","customerNote":"","levelName":"金級","ruleVersionNo":2,)"
      R"("ruleText":"材料九折","varnestraContext":"趕工","externalNote":"a\u0026b",)"
      R"("internalNote":"","totalNetAmount":1000,"lines":[)"
      R"({"rowId":"r1","name":"水泥","itemKind":"SHIPMENT","netAmount":1000},)"
      R"({"rowId":"r2","name":"工資","itemKind":"LABOR","netAmount":0}]})";
  EXPECT_EQ(db_.Text("SELECT (input_snapshot_hash = 'sha256:' || "
                     "encode(sha256(convert_to($2, 'UTF8')), 'hex'))::text FROM ai_jobs "
                     "WHERE id = $1",
                     base::pg::Param::Uuid(first), want),
            "true")
      << db_.Text("SELECT request_document::text FROM ai_jobs WHERE id = $1",
                  base::pg::Param::Uuid(first));
  // Equal input gives an equal hash, so nothing that differs between the two jobs, such as their
  // ids, may enter the snapshot.
  EXPECT_EQ(Column("input_snapshot_hash", first), Column("input_snapshot_hash", second));
  // For a discount job source_revision carries the version of the rule used.
  EXPECT_EQ(Column("source_resource_type || ' ' || source_revision", first), "QUOTE_WORKSPACE 2");
  // The scripted answer holds only an empty list, so the rule text was put in by the service.
  EXPECT_EQ(ReadJob(first).Find("result")->Find("ruleText")->string_value(), "材料九折");

  // Without a level: the customer's texts only, rule version 0.
  const std::string plain = StartedJob(AskDiscount(
      R"({"enterpriseCustomerId":")" + bare.ToString() + R"(",)" + std::string(kJobsLines) + "}"));
  service_->WaitIdle();
  // ->> gives the decoded text, so this holds however the angle brackets were escaped when stored.
  EXPECT_EQ(Column("request_document->>'customerNote'", plain), "老客戶 <VIP>");
  EXPECT_EQ(Column("source_revision", plain), "0");
  // A blank customer id is no customer.
  const std::string none =
      StartedJob(AskDiscount(R"({"enterpriseCustomerId":"  ",)" + std::string(kJobsLines) + "}"));
  service_->WaitIdle();
  EXPECT_EQ(Column("request_document->>'customerName'", none), "");
}

// A write that fails after the slot was handed on must not leave a poller waiting for the next
// start-up: the job ends FAILED with INTERNAL_ERROR, and a final state is never overwritten.
TEST_F(JobRoutesTest, AJobWhoseWritesFailEndsAsAnInternalError) {
  Configure();
  AddItem("A-1", "地坪");
  fake_->Script({{.content = R"({"candidates":[]})"}});
  struct Case {
    std::string refused_status, log;
  };
  // Refusing RUNNING breaks the job as it begins; refusing SUCCEEDED breaks it when a good answer
  // is saved. Only the second expects a log text, followed by the job id.
  const Case kCases[] = {{"RUNNING", ""}, {"SUCCEEDED", "save AI material job "}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.refused_status);
    // The constraint names come from the test's own table.
    ASSERT_TRUE(db_.pool().Exec(
        db_.ctx(), "ALTER TABLE ai_jobs ADD CONSTRAINT test_refused CHECK (status <> '" +
                       c.refused_status + "') NOT VALID"));
    std::string logged, job;
    {
      JobsLogCapture log;
      job = StartedJob(AskMaterial(R"({"description":"鋼筋"})"));
      service_->WaitIdle();
      logged = log.Text();
    }
    EXPECT_EQ(Outcome(job), "FAILED INTERNAL_ERROR");
    // With an empty expected text this searches for "", which is found in any string, so the
    // RUNNING case asks nothing of the log.
    EXPECT_NE(logged.find(c.log + (c.log.empty() ? "" : job)), std::string::npos) << logged;
    // Dropped so that the next round can add its own constraint under the same name and get past
    // RUNNING.
    ASSERT_TRUE(db_.pool().Exec(db_.ctx(), "ALTER TABLE ai_jobs DROP CONSTRAINT test_refused"));
  }
}

}  // namespace
}  // namespace ai
