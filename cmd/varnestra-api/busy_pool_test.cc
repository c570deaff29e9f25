// Every route family as the start-up builds it, while the pool has no connection to give: a pool
// that stays taken past its wait is the server busy, not at fault, and each family answers
// 503 "SERVICE_UNAVAILABLE" through the shared mapper rather than 500.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/log/capture_testing.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/taipei.h"
#include "cmd/varnestra-api/stores.h"
#include "internal/varnestraproduct/varnestraproduct.h"
#include "platform/auth/acting_user.h"
#include "platform/auth/oauth.h"
#include "tests/database/test_database.h"
#include "tests/fakes/login_broker.h"

namespace {

using std::chrono::milliseconds;

const base::Context kCtx = base::Context::Background();
constexpr char kBrokerHost[] = "connector.velmaris.com";
constexpr char kCredential[] = "installation-credential-1";
constexpr char kOrganization[] = "0a5b3c1d-2e4f-4a6b-8c7d-9e0f1a2b3c4d";

// The code of a JSON error body, or what the body was.
std::string ErrorCode(const std::string& body) {
  auto v = base::json::Parse(body);
  const base::json::Value* error = v ? v->Find("error") : nullptr;
  const base::json::Value* code = error ? error->Find("code") : nullptr;
  return code && code->is_string() ? std::string(code->string_value()) : "<" + body + ">";
}

class BusyPool : public ::testing::Test {
 protected:
  void SetUp() override {
    varnestraproduct::ConfigureIdentity();
    db = vtest::TestDatabase::Create();
    ASSERT_TRUE(db);
    // One connection and a short wait, so that holding the one is a pool that stays taken.
    base::pg::PoolOptions options;
    options.max_conns = max_conns_;
    options.acquire_timeout = milliseconds(200);
    auto pool = base::pg::Pool::Open(kCtx, db->url(), options);
    ASSERT_TRUE(pool) << pool.error().Message();
    res.pool = std::move(*pool);
    res.clock = base::timeutil::SystemClock();
    res.location = base::timeutil::Taipei();
    auto presets = printdesign::LoadBuiltInDefaults();
    ASSERT_TRUE(presets) << presets.error().Message();
    res.print_presets =
        std::make_shared<const printdesign::builtInDefaultRegistry>(std::move(*presets));
    stores = std::make_unique<Stores>(BuildStores(res, Configuration{}));
  }

  // What handler answers to req while every connection of the pool is taken.
  base::http::ResponseRecorder WhileThePoolIsHeld(const base::http::Handler& handler,
                                                  base::http::TestRequest& req) {
    // This thread takes the pool's one connection and then, as the handler, asks for another.
    const base::pg::AllowSeveralLeases held_on_purpose;
    base::Result<base::pg::Conn> held = res.pool.Acquire(kCtx);
    EXPECT_TRUE(held) << held.error().Message();
    base::http::ResponseRecorder rec;
    handler(rec, req);
    return rec;
  }

  std::unique_ptr<vtest::TestDatabase> db;
  Resources res;
  std::unique_ptr<Stores> stores;
  int max_conns_ = 1;
};

// A pool of the size the program has when its URL says nothing.
class HistoryShare : public BusyPool {
 protected:
  HistoryShare() { max_conns_ = 10; }

  // Makes actor a local administrator, who may list every case.
  base::Error AddAdmin(const base::uuid::Uuid& actor) {
    auto added = res.pool.Exec(kCtx,
                               "INSERT INTO local_users (id, external_subject, display_name, "
                               "local_role, is_active, created_at, updated_at) "
                               "VALUES ($1, 'local:member', 'Ann', 'ADMIN', true, now(), now())",
                               actor);
    return added ? base::Error() : added.error();
  }

  // The current user's route beside pattern, each with its handler, as the route table mounts
  // them; null after a failure, which it reports.
  std::shared_ptr<base::http::ServeMux> BesideCurrentUser(const std::string& pattern,
                                                          const base::http::Handler& handler) {
    auto mux = std::make_shared<base::http::ServeMux>();
    base::Error err =
        mux->Handle("GET /api/v1/current-user", quoteaccess::NewHandler(stores->quote_access));
    if (!err) err = mux->Handle(pattern, handler);
    EXPECT_FALSE(err) << err.Message();
    return err ? nullptr : mux;
  }
  // What mux answers to actor's GET of target, whose client stays as long as ctx.
  static base::http::ResponseRecorder Get(base::http::ServeMux& mux, const base::uuid::Uuid& actor,
                                          const std::string& target,
                                          const base::Context& ctx = kCtx) {
    base::http::TestRequest req = base::http::NewRequest("GET", target);
    req.ctx = platform::auth::WithActorID(ctx, actor);
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    return rec;
  }

  // Item lists that hold every turn of the share, each held up in the database by a lock on the
  // items table, as the lists of a large catalogue would be busy there, until their client
  // leaves (Leave) or the lock goes (Unlock); and `queued` more that wait their turn behind them.
  class BusyItemLists {
   public:
    BusyItemLists(HistoryShare& t, base::http::ServeMux& mux, const base::uuid::Uuid& actor,
                  int queued)
        : share_(t.stores->history_reads) {
      auto lock = t.res.pool.Begin(kCtx);
      if (!lock) {
        held_ = lock.error();
        return;
      }
      lock_ = std::move(*lock);
      auto locked = lock_->Exec(kCtx, "LOCK TABLE items IN ACCESS EXCLUSIVE MODE");
      if (!locked) {
        held_ = locked.error();
        return;
      }
      std::tie(holding_, leave_) = base::WithCancel(kCtx);
      const auto ask = [&mux, actor](const base::Context& ctx) {
        return std::async(std::launch::async,
                          [&mux, actor, ctx] { return Get(mux, actor, "/api/v1/items", ctx); });
      };
      const int turns = share_.stats().share_limit;
      for (int i = 1; i <= turns; ++i) {
        holders_.push_back(ask(holding_));
        while (share_.stats().share_leased < i) std::this_thread::yield();
      }
      for (int i = 1; i <= queued; ++i) {
        queued_.push_back(ask(kCtx));
        while (share_.stats().share_waiting < i) std::this_thread::yield();
      }
    }
    ~BusyItemLists() {
      Leave();
      Unlock();
    }
    BusyItemLists(const BusyItemLists&) = delete;
    BusyItemLists& operator=(const BusyItemLists&) = delete;

    const base::Error& Held() const { return held_; }
    // The holders' clients leave, which gives their turns back.
    void Leave() {
      if (leave_) leave_();
      for (auto& h : holders_) h.wait();
    }
    void Unlock() {
      if (lock_) (void)lock_->Rollback(kCtx);
      lock_.reset();
    }
    // The queued lists that have been answered so far.
    int QueuedAnswered() {
      return static_cast<int>(std::count_if(queued_.begin(), queued_.end(), [](auto& q) {
        return q.wait_for(milliseconds(0)) == std::future_status::ready;
      }));
    }
    // What the queued lists answered, once the lock is gone.
    std::vector<base::http::ResponseRecorder> Queued() {
      Unlock();
      std::vector<base::http::ResponseRecorder> out;
      for (auto& q : queued_) out.push_back(q.get());
      queued_.clear();
      return out;
    }

   private:
    base::pg::Pool& share_;
    std::optional<base::pg::Tx> lock_;
    base::Context holding_ = kCtx;
    base::CancelFunc leave_;
    std::vector<std::future<base::http::ResponseRecorder>> holders_, queued_;
    base::Error held_;
  };

  // Another thread holds every turn of the history reads' share, as the long reads' own threads
  // would, until GiveBack. Held() is what taking them failed with, if it did.
  class HeldShare {
   public:
    explicit HeldShare(base::pg::Pool& share) {
      const int turns = share.stats().share_limit;
      holder_ = std::thread([this, &share, turns, returned = give_back_.get_future()] {
        const base::pg::AllowSeveralLeases holds_the_share_itself;
        std::vector<base::pg::Conn> held;
        for (int i = 0; i < turns; ++i) {
          base::Result<base::pg::Conn> conn = share.Acquire(kCtx);
          if (!conn) return holding_.set_value(conn.error());
          held.push_back(std::move(*conn));
        }
        holding_.set_value(turns >= 1 ? base::Error() : base::Error("the share has no turns"));
        returned.wait();
      });
      held_ = holding_.get_future().get();
    }
    ~HeldShare() { GiveBack(); }
    HeldShare(const HeldShare&) = delete;
    HeldShare& operator=(const HeldShare&) = delete;

    const base::Error& Held() const { return held_; }
    void GiveBack() {
      if (!holder_.joinable()) return;
      give_back_.set_value();
      holder_.join();
    }

   private:
    std::promise<void> give_back_;
    std::promise<base::Error> holding_;
    std::thread holder_;
    base::Error held_;
  };
};

// Member sign-in as far as the claim of the local user: the broker has vouched for the member
// before the claim asks the pool. The callback request that then comes back from the broker.
struct SignIn {
  std::unique_ptr<vtest::TestCA> ca;
  std::unique_ptr<vtest::FakeLoginBroker> broker;
  base::http::Handler handler;
  std::string callback_target, cookie;
};

SignIn StartSignIn(const base::pg::Pool& pool, const base::Clock& clock) {
  SignIn out;
  auto ca = vtest::TestCA::Create();
  EXPECT_TRUE(ca) << ca.error().Message();
  if (!ca) return out;
  out.ca = std::make_unique<vtest::TestCA>(std::move(*ca));
  auto broker = vtest::FakeLoginBroker::Start(*out.ca, kBrokerHost, kCredential);
  EXPECT_TRUE(broker) << broker.error().Message();
  if (!broker) return out;
  out.broker = std::move(*broker);
  auto oauth = platform::auth::NewOAuthHandler(
      {.BrokerBase = out.broker->origin(),
       .InstallationID = "6f1c2a8e-0b7d-4c39-9e51-2d4a7b8c9f01",
       .OrganizationName = "Tarnvik Builders",
       .InstallationCredential = [](const base::Context&) -> base::Result<std::string> {
         return std::string(kCredential);
       }},
      clock, std::vector<std::uint8_t>(32, 9),
      std::make_shared<platform::auth::PostgresIdentityClaimer>(pool, clock));
  EXPECT_TRUE(oauth) << oauth.error().Message();
  if (!oauth) return out;
  out.handler = [oauth = *oauth, transport = out.broker->Transport()](base::http::ResponseWriter& w,
                                                                      base::http::Request& req) {
    req.ctx = platform::auth::WithBrokerTransport(req.ctx, transport);
    oauth->ServeHTTP(w, req);
  };

  base::http::TestRequest start = base::http::NewRequest("GET", "/api/auth/login/tarnvik");
  base::http::ResponseRecorder started;
  out.handler(started, start);
  EXPECT_EQ(started.code(), 302) << started.body();
  const std::string location(started.header().Get("Location"));
  const std::string query = location.substr(location.find('?') + 1);
  const std::string challenge = base::http::QueryValue(query, "codeChallenge").value_or("");
  out.callback_target = "/api/auth/callback/velmaris?code=code-1&state=" +
                        base::http::QueryValue(query, "state").value_or("");
  const std::string_view set_cookie = started.header().Get("Set-Cookie");
  out.cookie = std::string(set_cookie.substr(0, set_cookie.find(';')));
  out.broker->Expect("code-1", challenge,
                     {200, R"({"data":{"subject":"tarnvik:acct-1","account":"ann@example.com",)"
                           R"("displayName":"Ann","organizationId":")" +
                               std::string(kOrganization) + R"("}})"});
  return out;
}

TEST_F(BusyPool, EveryFamilyAnswersAPoolThatStaysTakenWith503) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  const SignIn sign_in = StartSignIn(res.pool, res.clock);
  ASSERT_TRUE(sign_in.handler);
  // Each family behind its own pattern, as the route table mounts it.
  struct Case {
    const char* family;
    base::http::Handler handler;
    std::string pattern, target;
    std::string cookie = "";  // "": a signed-in actor's request
  };
  const Case kCases[] = {
      {"print layouts", printlayout::NewHandler(stores->print_layouts),
       "GET /api/v1/company-print-profile", "/api/v1/company-print-profile"},
      {"quote history", varnestras::history::NewListHandler(stores->history), "GET /api/v1/quotes",
       "/api/v1/quotes"},
      {"quote cases", caseflow::NewHandler(stores->cases), "GET /api/v1/quote-cases",
       "/api/v1/quote-cases"},
      {"costs", costs::NewHandler(stores->costs), "GET /api/v1/bom-items", "/api/v1/bom-items"},
      {"cost analyses", costs::NewAnalysisHandler(stores->costs), "GET /api/v1/cost-analyses",
       "/api/v1/cost-analyses"},
      {"inquiries", inquiries::NewHandler(stores->inquiries), "GET /api/v1/inquiry-todos",
       "/api/v1/inquiry-todos"},
      {"agent pairings", agentpairing::NewHandler(stores->agent_pairings),
       "GET /api/v1/agent-pairings", "/api/v1/agent-pairings"},
      {"member sign-in", sign_in.handler, "GET /api/auth/callback/velmaris",
       sign_in.callback_target, sign_in.cookie},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.family);
    auto mux = std::make_shared<base::http::ServeMux>();
    ASSERT_FALSE(mux->Handle(c.pattern, c.handler));
    base::http::TestRequest req =
        base::http::NewRequest(c.pattern.substr(0, c.pattern.find(' ')), c.target);
    if (c.cookie.empty()) {
      req.ctx = platform::auth::WithActorID(req.ctx, actor);
    } else {
      req.header.Set("Cookie", c.cookie);
    }
    base::http::ResponseRecorder rec = WhileThePoolIsHeld(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux->ServeHTTP(w, r); },
        req);
    EXPECT_EQ(rec.code(), 503) << rec.body();
    EXPECT_EQ(ErrorCode(rec.body()), "SERVICE_UNAVAILABLE");
  }
  // The sign-in got as far as the claim.
  EXPECT_EQ(sign_in.broker->exchanges().size(), 1u);
}

// A client that left before its request's turn at the pool came is no failure of the server, and
// a line for each would let any client fill the log: no family writes one.
TEST_F(BusyPool, NoFamilyLogsARequestWhoseClientLeftBeforeItsTurn) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  struct Case {
    const char* family;
    base::http::Handler handler;
    std::string pattern, target;
  };
  const Case kCases[] = {
      {"print layouts", printlayout::NewHandler(stores->print_layouts),
       "GET /api/v1/company-print-profile", "/api/v1/company-print-profile"},
      {"quote history", varnestras::history::NewListHandler(stores->history), "GET /api/v1/quotes",
       "/api/v1/quotes"},
      {"quote cases", caseflow::NewHandler(stores->cases), "GET /api/v1/quote-cases",
       "/api/v1/quote-cases"},
      {"costs", costs::NewHandler(stores->costs), "GET /api/v1/bom-items", "/api/v1/bom-items"},
      {"cost analyses", costs::NewAnalysisHandler(stores->costs), "GET /api/v1/cost-analyses",
       "/api/v1/cost-analyses"},
      {"inquiries", inquiries::NewHandler(stores->inquiries), "GET /api/v1/inquiry-todos",
       "/api/v1/inquiry-todos"},
      {"agent pairings", agentpairing::NewHandler(stores->agent_pairings),
       "GET /api/v1/agent-pairings", "/api/v1/agent-pairings"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.family);
    auto mux = std::make_shared<base::http::ServeMux>();
    ASSERT_FALSE(mux->Handle(c.pattern, c.handler));
    base::http::TestRequest req = base::http::NewRequest("GET", c.target);
    auto [gone, leave] = base::WithCancel(platform::auth::WithActorID(req.ctx, actor));
    leave();
    req.ctx = gone;
    const base::log::Capture log;
    WhileThePoolIsHeld(
        [mux](base::http::ResponseWriter& w, base::http::Request& r) { mux->ServeHTTP(w, r); },
        req);
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(HistoryReadLeases, AQuarterOfThePoolAndHalfOfTheProcessorsAtLeastOne) {
  struct Case {
    int max_conns, processors, want;
  };
  const Case kCases[] = {
      {10, 8, 2}, {10, 2, 1}, {10, 1, 1}, {40, 16, 8}, {40, 4, 2}, {3, 8, 1}, {1, 1, 1},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(HistoryReadLeases(c.max_conns, c.processors), c.want)
        << c.max_conns << " connections, " << c.processors << " processors";
  }
}

// While the case list's share of the pool is held, as by lists and searches of a long history,
// a short request is served at once, and a list waits its turn, past the pool's own wait, and is
// answered once a turn comes back.
TEST_F(HistoryShare, AShortRequestIsServedWhileTheHistoryReadsHoldTheirShare) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  ASSERT_FALSE(AddAdmin(actor));
  const std::shared_ptr<base::http::ServeMux> mux =
      BesideCurrentUser("GET /api/v1/quote-cases", caseflow::NewHandler(stores->cases));
  ASSERT_TRUE(mux);
  const auto ask = [&](const std::string& target) { return Get(*mux, actor, target); };

  HeldShare share(stores->history_reads);
  ASSERT_FALSE(share.Held()) << share.Held().Message();
  auto list = std::async(std::launch::async, [&] { return ask("/api/v1/quote-cases?scope=all"); });
  while (stores->history_reads.stats().share_waiting < 1) std::this_thread::yield();

  const base::http::ResponseRecorder user = ask("/api/v1/current-user");
  EXPECT_EQ(user.code(), 200) << user.body();
  // Past the pool's own wait for a connection, the list still waits its turn.
  const base::http::ResponseRecorder again = ask("/api/v1/current-user");
  EXPECT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(list.wait_for(milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(stores->history_reads.stats().share_waiting, 1);

  share.GiveBack();
  const base::http::ResponseRecorder listed = list.get();
  EXPECT_EQ(listed.code(), 200) << listed.body();
  EXPECT_EQ(listed.body(), "{\"data\":[]}\n");
}

// Every other list whose work grows with the company's history waits for a turn of the case
// list's share too, rather than leasing from the whole pool, while a short request beside it is
// served; once a turn comes back it answers as before.
TEST_F(HistoryShare, TheCatalogueInquiryAndPrintAssetListsWaitTheirTurnOfTheShare) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  ASSERT_FALSE(AddAdmin(actor));
  struct Case {
    const char* family;
    base::http::Handler handler;
    std::string pattern;
  };
  const Case kCases[] = {
      {"quotable items", items::NewHandler(stores->items), "GET /api/v1/items"},
      {"item prices", items::NewManagementHandler(stores->items), "GET /api/v1/item-prices"},
      {"inquiries", inquiries::NewHandler(stores->inquiries), "GET /api/v1/inquiry-todos"},
      {"print image assets", printlayout::NewHandler(stores->print_layouts),
       "GET /api/v1/print-image-assets"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.family);
    const std::shared_ptr<base::http::ServeMux> mux = BesideCurrentUser(c.pattern, c.handler);
    ASSERT_TRUE(mux);
    const auto ask = [&](const std::string& target) { return Get(*mux, actor, target); };

    HeldShare share(stores->history_reads);
    ASSERT_FALSE(share.Held()) << share.Held().Message();
    const std::string target = c.pattern.substr(c.pattern.find(' ') + 1);
    auto list = std::async(std::launch::async, [&] { return ask(target); });
    // A list that leases from the whole pool is answered at once instead.
    while (stores->history_reads.stats().share_waiting < 1 &&
           list.wait_for(milliseconds(0)) != std::future_status::ready) {
      std::this_thread::yield();
    }
    EXPECT_EQ(stores->history_reads.stats().share_waiting, 1);

    const base::http::ResponseRecorder user = ask("/api/v1/current-user");
    EXPECT_EQ(user.code(), 200) << user.body();

    share.GiveBack();
    const base::http::ResponseRecorder listed = list.get();
    EXPECT_EQ(listed.code(), 200) << listed.body();
    EXPECT_EQ(listed.body(), "{\"data\":[]}\n");
  }
}

// A list whose client leaves while it waits for its turn of the share writes no line, however many
// do so; a list that the database fails is still logged.
TEST_F(HistoryShare, AListWhoseClientLeavesWhileItWaitsItsTurnIsNotLogged) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  ASSERT_FALSE(AddAdmin(actor));
  auto mux = std::make_shared<base::http::ServeMux>();
  ASSERT_FALSE(mux->Handle("GET /api/v1/quote-cases", caseflow::NewHandler(stores->cases)));
  const auto list = [&](const base::Context& ctx) {
    base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/quote-cases?scope=all");
    req.ctx = platform::auth::WithActorID(ctx, actor);
    base::http::ResponseRecorder rec;
    mux->ServeHTTP(rec, req);
    return rec;
  };

  HeldShare share(stores->history_reads);
  ASSERT_FALSE(share.Held()) << share.Held().Message();

  {
    const base::log::Capture log;
    constexpr int kLeaving = 3;
    std::vector<base::CancelFunc> leave;
    std::vector<std::future<base::http::ResponseRecorder>> lists;
    for (int i = 0; i < kLeaving; ++i) {
      auto [ctx, cancel] = base::WithCancel(kCtx);
      leave.push_back(cancel);
      lists.push_back(std::async(std::launch::async, [&list, ctx] { return list(ctx); }));
    }
    while (stores->history_reads.stats().share_waiting < kLeaving) std::this_thread::yield();
    for (const base::CancelFunc& cancel : leave) cancel();
    for (auto& l : lists) l.get();
    EXPECT_EQ(stores->history_reads.stats().share_waiting, 0);
    EXPECT_EQ(log.Text(), "");
  }
  share.GiveBack();

  ASSERT_TRUE(res.pool.Exec(kCtx, "ALTER TABLE quote_cases RENAME TO quote_cases_gone"));
  const base::log::Capture log;
  const base::http::ResponseRecorder failed = list(kCtx);
  EXPECT_EQ(failed.code(), 500) << failed.body();
  const std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("quote cases: "), std::string::npos) << text;
  EXPECT_NE(text.find("quote_cases"), std::string::npos) << text;
}

// Item lists busy in the database hold every turn of the share, more queue behind them: the
// case list, which came last, takes the next turn that comes back, before the item lists that
// queued first, while a short request is served beside them all.
TEST_F(HistoryShare, ACaseListTakesTheNextTurnBeforeTheItemListsQueuedFirst) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  ASSERT_FALSE(AddAdmin(actor));
  const std::shared_ptr<base::http::ServeMux> mux =
      BesideCurrentUser("GET /api/v1/quote-cases", caseflow::NewHandler(stores->cases));
  ASSERT_TRUE(mux);
  ASSERT_FALSE(mux->Handle("GET /api/v1/items", items::NewHandler(stores->items)));
  // This thread holds the lock while it asks for the current user.
  const base::pg::AllowSeveralLeases held_on_purpose;
  constexpr int kQueued = 2;
  BusyItemLists busy(*this, *mux, actor, kQueued);
  ASSERT_FALSE(busy.Held()) << busy.Held().Message();
  auto cases = std::async(std::launch::async,
                          [&] { return Get(*mux, actor, "/api/v1/quote-cases?scope=all"); });
  while (stores->history_reads.stats().share_waiting < kQueued + 1) std::this_thread::yield();
  const base::http::ResponseRecorder user = Get(*mux, actor, "/api/v1/current-user");
  EXPECT_EQ(user.code(), 200) << user.body();

  busy.Leave();
  // One queue for the whole share would hand the turns to the item lists, which the lock holds.
  if (cases.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the case list waited behind the item lists";
    busy.Unlock();
  }
  const base::http::ResponseRecorder listed = cases.get();
  EXPECT_EQ(listed.code(), 200) << listed.body();
  EXPECT_EQ(listed.body(), "{\"data\":[]}\n");
  EXPECT_EQ(busy.QueuedAnswered(), 0);
  for (const base::http::ResponseRecorder& rec : busy.Queued()) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
  }
}

// An item list beyond what its lane may hold waiting is answered at once, 503 with Retry-After and
// the shared error body, rather than holding a handler thread without bound; the lists of other
// lanes still queue, and a short request is served.
TEST_F(HistoryShare, AnItemListBeyondItsLanesBoundIsRefusedAtOnceWith503) {
  const base::uuid::Uuid actor = base::uuid::NewV4();
  ASSERT_FALSE(AddAdmin(actor));
  const std::shared_ptr<base::http::ServeMux> mux =
      BesideCurrentUser("GET /api/v1/quote-cases", caseflow::NewHandler(stores->cases));
  ASSERT_TRUE(mux);
  ASSERT_FALSE(mux->Handle("GET /api/v1/items", items::NewHandler(stores->items)));
  const base::pg::AllowSeveralLeases held_on_purpose;
  BusyItemLists busy(*this, *mux, actor, kHistoryReadsWaiting);
  ASSERT_FALSE(busy.Held()) << busy.Held().Message();

  // A share that queued without bound would keep this list until its client left.
  auto [bounded, stop] = base::WithTimeout(kCtx, std::chrono::seconds(60));
  base::http::ResponseRecorder refused = Get(*mux, actor, "/api/v1/items", bounded);
  stop();
  EXPECT_EQ(refused.code(), 503) << refused.body();
  EXPECT_EQ(ErrorCode(refused.body()), "SERVICE_UNAVAILABLE");
  EXPECT_EQ(refused.header().Get("Retry-After"), "1");
  EXPECT_EQ(stores->history_reads.stats().share_waiting, kHistoryReadsWaiting);

  auto cases = std::async(std::launch::async,
                          [&] { return Get(*mux, actor, "/api/v1/quote-cases?scope=all"); });
  while (stores->history_reads.stats().share_waiting < kHistoryReadsWaiting + 1) {
    std::this_thread::yield();
  }
  const base::http::ResponseRecorder user = Get(*mux, actor, "/api/v1/current-user");
  EXPECT_EQ(user.code(), 200) << user.body();

  busy.Leave();
  for (const base::http::ResponseRecorder& rec : busy.Queued()) {
    EXPECT_EQ(rec.code(), 200) << rec.body();
  }
  const base::http::ResponseRecorder listed = cases.get();
  EXPECT_EQ(listed.code(), 200) << listed.body();
}

}  // namespace
