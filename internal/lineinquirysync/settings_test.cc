// The reply-mode settings against the real database, and their route.
#include "internal/lineinquirysync/settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/pg/param.h"
#include "internal/lineinquirysync/lineinquirysync.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace lineinquirysync {
namespace {

using base::pg::Param;

// The current-user view as the quote-access store gives it for a company administrator; the
// store's own statement then judges the rows again.
class AdminView : public quoteaccess::CurrentUserReader {
 public:
  // Accepts whatever id it is asked for, so an administrator of another organisation passes the
  // handler too and only the store's statement can refuse the write.
  base::Result<quoteaccess::CurrentUser> CurrentUserOf(const base::Context&,
                                                       const base::uuid::Uuid& id) override {
    quoteaccess::CurrentUser u;
    u.id = id;
    u.is_system_administrator = system_administrator;
    u.company_access_stage = "ACTIVE";
    u.permissions.can_manage_company_settings = !system_administrator;
    return u;
  }
  // Tests change this between requests on the same object the handler holds; it switches both the
  // administrator flag and the settings permission.
  bool system_administrator = false;
};

// Sets up a database with one ACTIVE company binding, one administrator who qualifies for updates,
// and a store whose clock and readiness the tests control.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->pool().Exec(
        ctx_,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES ($1, $2, 'Builder Co', "
        "'builder.example', 'ACTIVE', now(), now())",
        Param::Uuid(base::uuid::NewV4().ToString()), Param::Uuid(org_.ToString())));
    admin_ = AddUser("ADMIN", org_);
    // The fixed clock makes updated_at predictable: Row() shows it as 1900000000. The readiness
    // callback looks at the fixture's fields on each call, so a case can change them without
    // building a new store.
    store_ = std::make_shared<PostgresAutoReplySettingsStore>(
        db_->pool(), base::timeutil::FixedClock(base::Time::FromUnixSeconds(1'900'000'000)),
        [this](const base::Context&) -> base::Result<bool> {
          // The error wins over ready_, which lets a case set ready_ to true and still prove that
          // a failed check refuses.
          if (ready_err_) return base::Fail(ready_err_);
          return ready_;
        });
  }

  // The defaults, with role "ADMIN" and org_, give a user who qualifies; each argument can spoil
  // one condition. The external subject is built from the new id, so users do not collide.
  base::uuid::Uuid AddUser(const std::string& role, const base::uuid::Uuid& org, bool active = true,
                           bool system_administrator = false) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    auto added = db_->pool().Exec(
        ctx_,
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "is_system_administrator, tarnvik_organization_id, created_at, updated_at) "
        "VALUES ($1, $2, 'User', $3, $4, $5, $6, now(), now())",
        Param::Uuid(id.ToString()), "test:" + id.ToString(), role, active, system_administrator,
        Param::Uuid(org.ToString()));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // must return the id.
    EXPECT_TRUE(added) << added.error().Message();
    return id;
  }

  // Flattens the settings row into one string, so a single comparison covers mode, flag, last
  // actor and time in whole seconds. A row never updated by a user shows "-" as its actor. The
  // query has no WHERE and relies on the table holding one row.
  std::string Row() {
    auto row = db_->pool().QueryRow(
        ctx_,
        "SELECT reply_mode || '|' || auto_reply_enabled || '|' || COALESCE(updated_by::text, "
        "'-') || '|' || extract(epoch FROM updated_at)::bigint FROM line_sync_settings");
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("") : "";
  }

  const base::Context ctx_ = base::Context::Background();
  const base::uuid::Uuid org_ = base::uuid::NewV4();
  std::unique_ptr<vtest::TestDatabase> db_;
  base::uuid::Uuid admin_;
  std::shared_ptr<PostgresAutoReplySettingsStore> store_;
  // Read by the store's readiness callback, together with ready_err_; an empty error means the
  // check itself worked.
  bool ready_ = false;
  base::Error ready_err_;
};

// Runs the refusals first against an untouched row, then the successful updates, then changes to
// the stored rows that turn an accepted call into a refused one. The later steps build on the
// state left by the earlier ones.
TEST_F(SettingsTest, UpdateRefusesWithoutChangingTheRow) {
  // These four actors each miss exactly one condition of the UPDATE: the role, the bound
  // organisation, the active flag, and not being a system administrator.
  const base::uuid::Uuid member = AddUser("MEMBER", org_);
  const base::uuid::Uuid stranger = AddUser("ADMIN", base::uuid::NewV4());
  const base::uuid::Uuid inactive = AddUser("ADMIN", org_, false);
  const base::uuid::Uuid sysadmin = AddUser("ADMIN", org_, true, true);
  // A sentinel of its own shows that the store hands the readiness error on and does not turn it
  // into ErrReviewRequiredReplyUnavailable.
  const base::Error kReadFailed = base::Sentinel("provider configuration unreadable");
  struct Case {
    std::string name, mode;
    base::uuid::Uuid actor;
    bool ready;
    base::Error ready_err, want;
  };
  // Mode cases use the qualifying administrator, and actor cases use an allowed mode with
  // readiness true, so each case has a single reason to be refused.
  const Case kCases[] = {
      {"automatic", "AUTOMATIC", admin_, true, {}, ErrAutomaticReplyUnavailable},
      {"lower case", "disabled", admin_, true, {}, ErrAutoReplySettingsInvalid},
      {"empty", "", admin_, true, {}, ErrAutoReplySettingsInvalid},
      {"not ready", "REVIEW_REQUIRED", admin_, false, {}, ErrReviewRequiredReplyUnavailable},
      {"readiness failed", "REVIEW_REQUIRED", admin_, true, kReadFailed, kReadFailed},
      {"member", "DISABLED", member, true, {}, quoteaccess::ErrForbidden},
      {"other organisation", "REVIEW_REQUIRED", stranger, true, {}, quoteaccess::ErrForbidden},
      {"inactive", "DISABLED", inactive, true, {}, quoteaccess::ErrForbidden},
      {"system administrator", "DISABLED", sysadmin, true, {}, quoteaccess::ErrForbidden},
  };
  const std::string before = Row();
  // "DISABLED|false|" fills positions 0 to 14 and "-" stands at 15, so the search from 15 finds
  // the separator at 16. The cut drops the time, which the test did not set.
  EXPECT_EQ(before.substr(0, before.find('|', 15)), "DISABLED|false|-");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ready_ = c.ready;
    ready_err_ = c.ready_err;
    auto got = store_->Update(ctx_, c.mode, c.actor);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want)) << got.error().Message();
    // Compares actor and time as well, so a refusal that only touched updated_by or updated_at
    // would show, the time to the second.
    EXPECT_EQ(Row(), before);
  }

  ready_ = true;
  ready_err_ = base::Error();
  auto review = store_->Update(ctx_, "REVIEW_REQUIRED", admin_);
  ASSERT_TRUE(review) << review.error().Message();
  EXPECT_EQ(review->ReplyMode, "REVIEW_REQUIRED");
  // One update sets all four columns: the flag follows the mode, and the actor and the fixed
  // clock's time are recorded.
  EXPECT_EQ(Row(), "REVIEW_REQUIRED|true|" + admin_.ToString() + "|1900000000");
  // Readiness is asked only when review is chosen.
  ready_ = false;
  ASSERT_TRUE(store_->Update(ctx_, "DISABLED", admin_));
  EXPECT_EQ(Row(), "DISABLED|false|" + admin_.ToString() + "|1900000000");

  // The same administrator was accepted a moment ago; only the binding's stage changed, which
  // shows that the stored rows are judged on each call.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "UPDATE company_binding SET stage = 'COMPANY_PENDING'"));
  EXPECT_TRUE(
      base::Is(store_->Update(ctx_, "DISABLED", admin_).error(), quoteaccess::ErrForbidden));

  // Built without a readiness function. The stage goes back to ACTIVE before the call, which
  // leaves the missing function as the only reason to refuse.
  PostgresAutoReplySettingsStore without_readiness(db_->pool(), base::timeutil::SystemClock(),
                                                   ReplyModeReadiness());
  ASSERT_TRUE(db_->pool().Exec(ctx_, "UPDATE company_binding SET stage = 'ACTIVE'"));
  EXPECT_TRUE(base::Is(without_readiness.Update(ctx_, "REVIEW_REQUIRED", admin_).error(),
                       ErrReviewRequiredReplyUnavailable));
  // A mode written behind the store's back is shown as stored.
  ASSERT_TRUE(db_->pool().Exec(ctx_, "UPDATE line_sync_settings SET reply_mode = 'AUTOMATIC'"));
  // A failed read would give an empty mode here and so fail the comparison instead of stopping on
  // a missing value.
  EXPECT_EQ(store_->Read(ctx_).value_or(AutoReplySettings{}).ReplyMode, "AUTOMATIC");
}

// Calls the handler directly, without a mux, so its own table does the routing. The view approves
// each actor unless a case marks a system administrator.
TEST_F(SettingsTest, RouteAnswersCompanyAdministratorsOnly) {
  auto view = std::make_shared<AdminView>();
  const base::http::Handler h = NewAutoReplySettingsHandler(store_, view);
  const base::uuid::Uuid stranger = AddUser("ADMIN", base::uuid::NewV4());
  // Takes raw JSON, not text, so that null and the number 1 can be sent as the mode; text modes
  // bring their own quotes.
  const auto body = [](const std::string& mode) { return "{\"replyMode\":" + mode + "}"; };
  const auto err = [](const std::string& code) {
    return "{\"error\":{\"code\":\"" + code + "\"}}\n";
  };
  // Also the answer to the one successful PUT, since that writes DISABLED over DISABLED.
  const std::string fresh =
      "{\"data\":{\"replyMode\":\"DISABLED\",\"automaticDeliveryAvailable\":false}}\n";
  struct Case {
    std::string name, method, target, body, content_type;
    std::optional<base::uuid::Uuid> actor;
    bool system_administrator;
    int status;
    std::string answer;
  };
  // The cases share one row and run in order; the only accepted write stands last, so the reads
  // before it see the initial mode. ready_ stays false throughout, hence the 422 for
  // REVIEW_REQUIRED. The DISABLED body is 24 bytes long, padded with 489 blanks to 513 and with
  // 488 to 512, so only the length decides between 400 and 200.
  const Case kCases[] = {
      {"query before the actor", "GET", "/api/v1/line-sync/settings?x", "", "", std::nullopt, false,
       404, err("NOT_FOUND")},
      {"other method", "DELETE", "/api/v1/line-sync/settings", "", "", admin_, false, 404,
       err("NOT_FOUND")},
      {"no actor", "GET", "/api/v1/line-sync/settings", "", "", std::nullopt, false, 401,
       err("UNAUTHENTICATED")},
      {"system administrator", "GET", "/api/v1/line-sync/settings", "", "", admin_, true, 403,
       err("FORBIDDEN")},
      {"system administrator writes", "PUT", "/api/v1/line-sync/settings", body("\"DISABLED\""),
       "application/json", admin_, true, 403, err("FORBIDDEN")},
      {"fresh", "GET", "/api/v1/line-sync/settings", "", "", admin_, false, 200, fresh},
      {"automatic", "PUT", "/api/v1/line-sync/settings", body("\"AUTOMATIC\""), "application/json",
       admin_, false, 422, err("AUTOMATIC_REPLY_UNAVAILABLE")},
      {"lower case", "PUT", "/api/v1/line-sync/settings", body("\"disabled\""), "application/json",
       admin_, false, 400, err("INVALID_REQUEST")},
      {"not ready", "PUT", "/api/v1/line-sync/settings", body("\"REVIEW_REQUIRED\""),
       "application/json", admin_, false, 422, err("REVIEW_REQUIRED_REPLY_UNAVAILABLE")},
      {"charset", "PUT", "/api/v1/line-sync/settings", body("\"DISABLED\""),
       "application/json; charset=utf-8", admin_, false, 400, err("INVALID_REQUEST")},
      {"extra member", "PUT", "/api/v1/line-sync/settings", "{\"replyMode\":\"DISABLED\",\"x\":1}",
       "application/json", admin_, false, 400, err("INVALID_REQUEST")},
      {"empty object", "PUT", "/api/v1/line-sync/settings", "{}", "application/json", admin_, false,
       400, err("INVALID_REQUEST")},
      {"null", "PUT", "/api/v1/line-sync/settings", body("null"), "application/json", admin_, false,
       400, err("INVALID_REQUEST")},
      {"not text", "PUT", "/api/v1/line-sync/settings", body("1"), "application/json", admin_,
       false, 400, err("INVALID_REQUEST")},
      {"513 bytes", "PUT", "/api/v1/line-sync/settings",
       body("\"DISABLED\"") + std::string(513 - body("\"DISABLED\"").size(), ' '),
       "application/json", admin_, false, 400, err("INVALID_REQUEST")},
      {"other organisation reads", "GET", "/api/v1/line-sync/settings", "", "", stranger, false,
       200, fresh},
      {"other organisation writes", "PUT", "/api/v1/line-sync/settings", body("\"DISABLED\""),
       "application/json", stranger, false, 403, err("FORBIDDEN")},
      {"512 bytes", "PUT", "/api/v1/line-sync/settings",
       body("\"DISABLED\"") + std::string(512 - body("\"DISABLED\"").size(), ' '),
       "application/json", admin_, false, 200, fresh},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string before = Row();
    view->system_administrator = c.system_administrator;
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target, c.body);
    // An empty content type means the header is not sent at all.
    if (!c.content_type.empty()) req.header.Set("Content-Type", c.content_type);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, *c.actor);
    base::http::ResponseRecorder rec;
    h(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.answer);
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    // Only an accepted PUT may change the row; a GET must leave it alone even when it answers 200.
    if (c.status != 200 || c.method == "GET") {
      EXPECT_EQ(Row(), before);
    }
  }
}

// The mux hands HEAD to the GET pattern; the route still answers it as a method it does not
// serve, before any actor is read.
TEST_F(SettingsTest, HeadIsNotFoundBeforeTheActorIsRead) {
  auto view = std::make_shared<AdminView>();
  // A real mux is needed here, because its handing of HEAD to the GET pattern is what the test is
  // about.
  base::http::ServeMux mux;
  for (std::string_view pattern : kSettingsRoutes) {
    // Handle returns an error, so false means the pattern was registered.
    ASSERT_FALSE(mux.Handle(pattern, NewAutoReplySettingsHandler(store_, view)));
  }
  struct Case {
    std::string name;
    std::optional<base::uuid::Uuid> actor;
    bool system_administrator;
  };
  // With GET these three would answer 401, 403 and 200; the same 404 for all shows that the method
  // is judged before the actor.
  const Case kCases[] = {
      {"no actor", std::nullopt, false},
      {"system administrator", admin_, true},
      {"company administrator", admin_, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    view->system_administrator = c.system_administrator;
    base::http::TestRequest req = base::http::NewRequest("HEAD", "/api/v1/line-sync/settings");
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, *c.actor);
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), 404);
    EXPECT_EQ(rec.body(), "{\"error\":{\"code\":\"NOT_FOUND\"}}\n");
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace lineinquirysync
