// Sync runs against the real database (the import and its acknowledgements) with a scripted
// gateway, and the run route in front of them.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "internal/lineinquirysync/line_testing.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace lineinquirysync {
namespace {

using testing::NewRFQ;
using testing::Text;

// Starts with the real prefix so that it passes validateCredential. NewTestRunner's client factory
// checks that exactly this value arrives.
const std::string kRunCredential =
    std::string(CredentialPrefix()) + "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3";

// Holds one active binding by default. Resetting the optional makes Load report a missing binding,
// while changing the stage keeps the load successful and leaves the refusal to the runner.
class FixedBindings : public platform::companyconnection::BindingLoader {
 public:
  base::Result<platform::companyconnection::CompanyBinding> Load(const base::Context&) override {
    if (!binding) return base::Fail(platform::companyconnection::ErrCompanyBindingNotFound);
    return *binding;
  }
  std::optional<platform::companyconnection::CompanyBinding> binding =
      platform::companyconnection::CompanyBinding{.installation_id = base::uuid::NewV4().ToString(),
                                                  .organization_id = base::uuid::NewV4().ToString(),
                                                  .organization_name = "Co",
                                                  .hostname = "co.example",
                                                  .stage = "ACTIVE"};
};

// An empty value stands for a missing credential and makes Read fail. Other text is returned as it
// is, so an ill-formed value gets as far as the runner's own validation.
class FixedCredential : public CredentialStore {
 public:
  base::Result<std::string> Read(const base::Context&) override {
    if (value.empty()) return base::Fail(ErrCredentialUnavailable);
    return value;
  }
  base::Error Replace(const base::Context&, std::string_view v) override {
    value = std::string(v);
    return {};
  }
  base::Error Delete(const base::Context&) override {
    value.clear();
    return {};
  }
  std::string value = kRunCredential;
};

// Returns the given text without checking it, so a test can feed the runner modes that must not
// switch answering on.
class FixedMode : public AutoReplySettingsReader {
 public:
  explicit FixedMode(std::string m) : mode(std::move(m)) {}
  base::Result<AutoReplySettings> Read(const base::Context&) override {
    return AutoReplySettings{.ReplyMode = mode};
  }
  std::string mode;
};

// Pages by cursor; every acknowledgement succeeds.
class PagedGateway : public SyncClient {
 public:
  // The first request has no cursor and is looked up under "". A cursor without an entry gives an
  // empty page with no next cursor, which ends the run normally; a test that sets up no pages
  // therefore sees one empty page.
  base::Result<Page> List(const base::Context&, std::optional<std::string> cursor,
                          int limit) const override {
    // List is const in the interface, so the lock and the list of cursors are mutable.
    std::lock_guard lock(mu);
    cursors.push_back(cursor.value_or(""));
    // Ties the tests to the page size that the runner passes as kSyncPageSize.
    EXPECT_EQ(limit, 50);
    // The number comes from the requests recorded so far, giving "c1", "c2" and so on. No cursor
    // repeats, so the cycle check stays quiet and only the page limit can stop the run.
    if (endless) return Page{{}, "c" + std::to_string(cursors.size())};
    auto it = pages.find(cursor.value_or(""));
    if (it == pages.end()) return Page{};
    return it->second;
  }
  // Echoes the hash and the inquiry ID of the request, so the reply agrees with what was sent.
  base::Result<AckResponse> Ack(const base::Context&, std::string_view rfq_id,
                                const AckRequest& req, std::string_view) const override {
    return AckResponse{.RFQID = std::string(rfq_id),
                       .SourceHash = req.SourceHash,
                       .LocalInquiryID = req.LocalInquiryID,
                       .SyncedAt = testing::At(99)};
  }
  // The fake result worker makes no gateway calls, so these tests need no successful report.
  base::Result<ResultResponse> ReportResult(const base::Context&, std::string_view,
                                            std::string_view, const ResultRequest&) const override {
    return base::Fail(ErrUnavailable);
  }
  base::Result<AnswerResponse> ReportAnswer(const base::Context&, std::string_view,
                                            std::string_view, const AnswerRequest&) const override {
    return base::Fail(ErrUnavailable);
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> cursors;
  std::map<std::string, Page> pages;
  bool endless = false;
};

// Replaces the result worker and always succeeds. A count of 0 after a run shows that the run
// ended before the result step.
class CountingResults : public RunOnceWorker {
 public:
  base::Error RunOnce(const base::Context&) override {
    ++runs;
    return {};
  }
  int runs = 0;
};

// Records how far the answer steps got. Enqueue and RunOnce always succeed; Reconcile returns
// reconcile_error, which is empty, and so a success, until a test sets it.
class RecordingAnswers : public AnswerRunWorker {
 public:
  base::Error Enqueue(const base::Context&, const RFQ& rfq, const ImportResult&) override {
    enqueued.push_back(rfq.ID);
    return {};
  }
  base::Error Reconcile(const base::Context&) override {
    ++reconciles;
    return reconcile_error;
  }
  base::Result<AnswerRunSummary> RunOnce(const base::Context&) override {
    ++runs;
    // A fixed 1 lets a test see in the run's summary that this worker's counts were added.
    return AnswerRunSummary{.Generated = 1};
  }
  std::vector<std::string> enqueued;
  int reconciles = 0, runs = 0;
  base::Error reconcile_error;
};

// Its default user passes each check in RunNow, so a test changes one field to get one refusal.
// The ID is taken from the acting user of the request.
class FixedUsers : public quoteaccess::CurrentUserReader {
 public:
  base::Result<quoteaccess::CurrentUser> CurrentUserOf(const base::Context&,
                                                       const base::uuid::Uuid& id) override {
    quoteaccess::CurrentUser u = user;
    u.id = id;
    return u;
  }
  quoteaccess::CurrentUser user{.is_system_administrator = false,
                                .permissions = {.can_manage_company_settings = true},
                                .company_access_stage = "ACTIVE"};
};

// Combines a real Importer on a test database with fakes for the binding, credential, gateway,
// workers and user. The fakes are shared pointers, so a test can change or inspect them after the
// runner has been built.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    importer_ = std::make_shared<Importer>(db_->pool(), clock_.AsClock());
  }
  // Bindings, credentials and importer are copied into the config here, so a test that replaces
  // one of them must do so before this call. The factories capture the fixture instead and read
  // gateway_, results_ and answers_ when a run calls them. Without settings the answer steps stay
  // off.
  std::shared_ptr<Runner> NewTestRunner(
      std::shared_ptr<AutoReplySettingsReader> settings = nullptr) {
    answer_factory_calls_ = 0;
    return std::make_shared<Runner>(RunnerConfig{
        .bindings = bindings_,
        .credentials = credentials_,
        .acknowledgements = importer_,
        .result_workers = [this](std::shared_ptr<const ResultReporter>) { return results_; },
        .base_url = "https://line.example",
        .sync_clients =
            [this](const std::string&, const std::string& installation,
                   const std::string& credential) -> base::Result<std::shared_ptr<SyncClient>> {
          // Checks that the runner hands on the loaded binding and credential unchanged. The rows
          // with a bad binding or credential end before this factory is called.
          EXPECT_EQ(installation, bindings_->binding->installation_id);
          EXPECT_EQ(credential, kRunCredential);
          return gateway_;
        },
        .answer_workers =
            [this](std::shared_ptr<const SyncClient>) -> std::shared_ptr<AnswerRunWorker> {
          ++answer_factory_calls_;
          return answers_;
        },
        .settings = std::move(settings),
        .clock = clock_.AsClock(),
    });
  }
  // Calls the handler directly, without a server. With actor false the context carries no acting
  // user, which leads to the 401 answer.
  base::http::ResponseRecorder Post(const base::http::Handler& h, const std::string& target,
                                    bool actor = true) {
    base::http::TestRequest req = base::http::NewRequest("POST", target);
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    h(rec, req);
    return rec;
  }

 public:  // the case table arranges these
  const base::Context ctx_ = base::Context::Background();
  base::timeutil::SteppingClock clock_{testing::At(100), std::chrono::seconds(1)};
  std::unique_ptr<vtest::TestDatabase> db_;
  std::shared_ptr<Importer> importer_;
  std::shared_ptr<FixedBindings> bindings_ = std::make_shared<FixedBindings>();
  std::shared_ptr<FixedCredential> credentials_ = std::make_shared<FixedCredential>();
  std::shared_ptr<PagedGateway> gateway_ = std::make_shared<PagedGateway>();
  std::shared_ptr<CountingResults> results_ = std::make_shared<CountingResults>();
  std::shared_ptr<RecordingAnswers> answers_ = std::make_shared<RecordingAnswers>();
  std::shared_ptr<FixedUsers> users_ = std::make_shared<FixedUsers>();
  // Reset by NewTestRunner, so it counts the calls for the latest runner only.
  int answer_factory_calls_ = 0;
};

// With no pages set up, the run fetches one empty page. resultWorkerRun is still 1, because the
// result step does not depend on new imports.
TEST_F(RunnerTest, EmptyFirstPageAnswersTheSummary) {
  auto coordinator = std::make_shared<SyncCoordinator>(NewTestRunner());
  auto rec = Post(NewRunHandler(coordinator, users_), "/api/v1/line-sync/run");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            "{\"data\":{\"pages\":1,\"rfqsSeen\":0,\"imported\":0,\"newMessages\":0,"
            "\"ackAttempted\":0,\"acked\":0,\"ackErrors\":0,\"resultWorkerRun\":1,"
            "\"answerGenerated\":0,\"answerSucceeded\":0,\"answerErrors\":0}}\n");
  EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
}

// Each row changes one thing in an otherwise working setup, then checks the status and the exact
// error body.
TEST_F(RunnerTest, RouteRefusals) {
  struct Case {
    std::string name;
    std::function<void(RunnerTest&)> arrange;
    std::string target;
    bool actor;
    int status;
    std::string code;
  };
  // The first row sends a query and no actor. A 404 instead of 401 proves that the query is
  // checked first.
  const Case cases[] = {
      {"query before the actor", [](RunnerTest&) {}, "/api/v1/line-sync/run?x=1", false, 404,
       "NOT_FOUND"},
      {"other path", [](RunnerTest&) {}, "/api/v1/line-sync/run/", true, 404, "NOT_FOUND"},
      {"no actor", [](RunnerTest&) {}, "/api/v1/line-sync/run", false, 401, "UNAUTHENTICATED"},
      {"system administrator", [](RunnerTest& t) { t.users_->user.is_system_administrator = true; },
       "/api/v1/line-sync/run", true, 403, "FORBIDDEN"},
      {"member without the administrator role",
       [](RunnerTest& t) { t.users_->user.permissions.can_manage_company_settings = false; },
       "/api/v1/line-sync/run", true, 403, "FORBIDDEN"},
      {"no binding", [](RunnerTest& t) { t.bindings_->binding.reset(); }, "/api/v1/line-sync/run",
       true, 403, "COMPANY_MODE_INACTIVE"},
      {"pending binding", [](RunnerTest& t) { t.bindings_->binding->stage = "COMPANY_PENDING"; },
       "/api/v1/line-sync/run", true, 403, "COMPANY_MODE_INACTIVE"},
      {"credential unavailable", [](RunnerTest& t) { t.credentials_->value.clear(); },
       "/api/v1/line-sync/run", true, 503, "CREDENTIAL_UNAVAILABLE"},
      {"ill-formed credential", [](RunnerTest& t) { t.credentials_->value = "x"; },
       "/api/v1/line-sync/run", true, 503, "CREDENTIAL_UNAVAILABLE"},
      {"endless cursors", [](RunnerTest& t) { t.gateway_->endless = true; },
       "/api/v1/line-sync/run", true, 503, "LINE_SYNC_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for each row keep one row's change from leaking into the next. They must be in
    // place before arrange edits them and before NewTestRunner copies them.
    users_ = std::make_shared<FixedUsers>();
    bindings_ = std::make_shared<FixedBindings>();
    credentials_ = std::make_shared<FixedCredential>();
    gateway_ = std::make_shared<PagedGateway>();
    c.arrange(*this);
    auto handler = NewRunHandler(std::make_shared<SyncCoordinator>(NewTestRunner()), users_);
    auto rec = Post(handler, c.target, c.actor);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
  // Looks at the gateway of the last row, so the endless row must stay at the end of the table.
  EXPECT_EQ(gateway_->cursors.size(), 100u);  // the endless case: 100 pages, never 101
}

// A run service that tries to start a second run while the first is under way.
class ReentrantRun : public RunService {
 public:
  std::pair<RunSummary, base::Error> RunOnce(const base::Context& ctx) override {
    inner = coordinator->RunOnce(ctx).second;
    automatic = coordinator->TryRunAutomatic(ctx).ran;
    // A page count of 7 marks a summary that came from this fake.
    return {RunSummary{.Pages = 7}, {}};
  }
  // A plain pointer, because the coordinator already owns this object and a shared one would make
  // an ownership cycle.
  SyncCoordinator* coordinator = nullptr;
  base::Error inner;
  // Starts as true, so the later check for false proves that the inner call really set it.
  bool automatic = true;
};

// Covers a second start during a run, a new start after the first has ended, and a coordinator
// without a runner.
TEST_F(RunnerTest, OneRunAtATime) {
  auto run = std::make_shared<ReentrantRun>();
  auto coordinator = std::make_shared<SyncCoordinator>(run);
  run->coordinator = coordinator.get();
  auto rec = Post(NewRunHandler(coordinator, users_), "/api/v1/line-sync/run");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(base::Is(run->inner, ErrSyncInProgress));
  EXPECT_FALSE(run->automatic);
  // Released afterwards.
  EXPECT_EQ(coordinator->TryRunAutomatic(ctx_).summary.Pages, 7);

  // A missing runner gives the same refusal as a busy one, so the route below answers 409 as well.
  SyncCoordinator without(nullptr);
  EXPECT_TRUE(base::Is(without.RunOnce(ctx_).second, ErrSyncInProgress));
  EXPECT_FALSE(without.TryRunAutomatic(ctx_).ran);

  auto busy = Post(NewRunHandler(std::make_shared<SyncCoordinator>(nullptr), users_),
                   "/api/v1/line-sync/run");
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(busy.body(), "{\"error\":{\"code\":\"LINE_SYNC_IN_PROGRESS\"}}\n");
}

// The first page imports one RFQ and leads to "p2". That page names itself as the next one, so the
// run stops with Pages at 2 but RFQsSeen at 1, and the result worker never starts.
TEST_F(RunnerTest, ACursorCycleImportsNothingOfItsPage) {
  const RFQ first = NewRFQ({Text("第一頁", 1)}, 'A');
  const RFQ second = NewRFQ({Text("第二頁", 1)}, 'B');
  gateway_->pages[""] = Page{{first}, "p2"};
  gateway_->pages["p2"] = Page{{second}, "p2"};
  auto [sum, err] = NewTestRunner()->RunOnce(ctx_);
  EXPECT_TRUE(base::Is(err, ErrPaginationCycle));
  EXPECT_EQ(sum.Pages, 2);
  EXPECT_EQ(sum.RFQsSeen, 1);
  EXPECT_EQ(sum.Imported, 1);
  EXPECT_EQ(results_->runs, 0);
}

// Runs the same RFQ under three modes. Import and acknowledgement must come out alike in each,
// while the answer worker is created and used only for REVIEW_REQUIRED.
TEST_F(RunnerTest, AnswersRunOnlyInReviewMode) {
  const RFQ rfq = NewRFQ({Text("需要外牆防水", 1)}, 'A');
  for (std::string mode : {"DISABLED", "AUTOMATIC", "REVIEW_REQUIRED"}) {
    SCOPED_TRACE(mode);
    // A new database for each mode lets the same RFQ count as newly imported every time. The
    // importer must be rebuilt with it, since it works on the pool of the database it was given.
    db_ = vtest::TestDatabase::Create();
    importer_ = std::make_shared<Importer>(db_->pool(), clock_.AsClock());
    answers_ = std::make_shared<RecordingAnswers>();
    gateway_->pages[""] = Page{{rfq}, std::nullopt};
    auto [sum, err] = NewTestRunner(std::make_shared<FixedMode>(mode))->RunOnce(ctx_);
    ASSERT_FALSE(err) << err.Message();
    const bool review = mode == "REVIEW_REQUIRED";
    EXPECT_EQ(sum.Imported, 1);
    EXPECT_EQ(sum.Acked, 1);
    EXPECT_EQ(sum.AckAttempted, 1);
    // Checks that the factory is not even called in the other modes, which an empty queue alone
    // would not show.
    EXPECT_EQ(answer_factory_calls_, review ? 1 : 0);
    EXPECT_EQ(answers_->enqueued,
              review ? std::vector<std::string>{rfq.ID} : std::vector<std::string>{});
    EXPECT_EQ(answers_->reconciles, review ? 1 : 0);
    EXPECT_EQ(sum.AnswerGenerated, review ? 1 : 0);
  }
}

// The error is counted once in AnswerErrors and also returned. ResultWorkerRun and the worker's
// own count both stay 0, which shows that reconciling comes before the result step.
TEST_F(RunnerTest, AFailedReconcileEndsTheRunBeforeResults) {
  answers_->reconcile_error = base::Error("boom");
  auto [sum, err] = NewTestRunner(std::make_shared<FixedMode>("REVIEW_REQUIRED"))->RunOnce(ctx_);
  EXPECT_TRUE(err);
  EXPECT_EQ(sum.AnswerErrors, 1);
  EXPECT_EQ(sum.ResultWorkerRun, 0);
  EXPECT_EQ(results_->runs, 0);
}

}  // namespace
}  // namespace lineinquirysync
