/*
 * Drives the quote access handler, its store and the owner-only rule, and compares status codes,
 * bodies and returned fields with tables of expected values. The first handler test has no store
 * and a stub for the member routes, so its answers come from routing alone; the later one runs the
 * member routes over a database. Tests that need data build a QuoteAccessDatabase, check ok(), add
 * users by role and, where it matters, set the visibility before they call the store.
 */
#include "internal/quoteaccess/quoteaccess.h"

#include <gtest/gtest.h>

#include <string>

#include "base/http/httptest.h"
#include "internal/quoteaccess/member_view.h"
#include "platform/auth/acting_user.h"
#include "tests/database/test_database.h"

namespace quoteaccess {
namespace {

// The store is null, so authentication, path and method must settle each row without it. The stub
// writes a fixed body, which tells a request handed over from one the handler answered itself.
TEST(Handler, HandsMemberPathsToTheMembersHandler) {
  const base::http::Handler handler = NewHandler(
      nullptr,
      [](base::http::ResponseWriter& w, base::http::Request&) { (void)w.Write("members"); });
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  // Without an actor both kinds of path end in 401, so the stub's body does not appear. With one,
  // a known path with an unsupported method gives 405 and an unknown path 404. Member paths match
  // whole segments: local-users/0f1e goes to the stub, while local-users-extra, which shares the
  // same leading characters, does not.
  const Case kCases[] = {
      {"GET", "/api/v1/current-user", false, 401, "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"GET", "/api/v1/local-users", false, 401, "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"GET", "/api/v1/current-user", true, 501, "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n"},
      {"PUT", "/api/v1/company-quote-visibility", true, 501,
       "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n"},
      {"DELETE", "/api/v1/current-user", true, 405,
       "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\"}}\n"},
      {"GET", "/api/v1/local-users", true, 200, "members"},
      {"DELETE", "/api/v1/local-users/0f1e", true, 200, "members"},
      {"POST", "/api/v1/member-invites", true, 200, "members"},
      {"GET", "/api/v1/local-users-extra", true, 404, "{\"error\":{\"code\":\"NOT_FOUND\"}}\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// A database with one active company: users are added by role, the visibility setting by hand.
class QuoteAccessDatabase {
 public:
  // Leaves store_ null when no test database could be made, which is what ok() reports. A failed
  // insert is recorded as a test failure but does not stop construction, so ok() can still be true
  // after it.
  QuoteAccessDatabase() : db_(vtest::TestDatabase::Create()) {
    if (!db_) return;
    const auto bound = db_->pool().Exec(
        ctx_,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at) VALUES (gen_random_uuid(), $1, 'Acme', "
        "'acme.example.com', 'ACTIVE', now(), now())",
        base::pg::Param::Uuid(organization_.ToString()));
    EXPECT_TRUE(bound) << bound.error().Message();
    store_ = std::make_shared<Store>(
        db_->pool(), clock_, std::make_shared<platform::members::Store>(db_->pool(), clock_));
  }
  bool ok() const { return store_ != nullptr; }
  base::pg::Pool& pool() { return db_->pool(); }
  const std::shared_ptr<Store>& store() const { return store_; }
  const base::Context& ctx() const { return ctx_; }

  // Returns the new user's id. A system administrator has the fixed subject local:admin; others
  // get a subject built from their own id, so they do not share one. The name, phone and email are
  // the same for each user, and the current user test compares against them.
  base::uuid::Uuid AddUser(std::string_view role, bool active = true, bool system = false) {
    const base::uuid::Uuid id = base::uuid::NewV4();
    const auto inserted = db_->pool().Exec(
        ctx_,
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "created_at, updated_at, phone, email, is_system_administrator, tarnvik_organization_id) "
        "VALUES ($1, $2, 'Ann', $3, $4, now(), now(), '02-1234', 'ann@example.com', $5, $6)",
        base::pg::Param::Uuid(id.ToString()),
        system ? std::string("local:admin") : "tarnvik:" + id.ToString(), role, active, system,
        base::pg::Param::Uuid(organization_.ToString()));
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }
  // nullopt deletes the setting's row.
  void SetRestriction(std::optional<bool> restrict) {
    // A value only updates a row that is already there; with none, the statement changes nothing
    // and still counts as done. So a value cannot follow nullopt on the same database.
    const auto done =
        restrict ? pool().Exec(ctx_,
                               "UPDATE company_quote_visibility_settings "
                               "SET restrict_non_admin_to_owner = $1",
                               *restrict)
                 : pool().Exec(ctx_, "DELETE FROM company_quote_visibility_settings");
    EXPECT_TRUE(done) << done.error().Message();
  }

 private:
  // Declared before store_, so it is destroyed after this object's hold on the store that works
  // over its pool.
  std::unique_ptr<vtest::TestDatabase> db_;
  // Stands still at 2027-01-15 08:00 UTC for the stores; the rows inserted above take the
  // database's own now() instead.
  base::Clock clock_ = base::timeutil::FixedClock(base::Time::FromUnixSeconds(1'800'000'000));
  base::uuid::Uuid organization_ = base::uuid::NewV4();
  std::shared_ptr<Store> store_;
  base::Context ctx_ = base::Context::Background();
};

TEST(Store, CurrentUserAndAccessFollowRoleAndVisibility) {
  struct Case {
    std::string name;
    std::string role;
    std::optional<bool> restrict;  // nullopt: the setting's row is missing
    bool want_restrict, want_view_all, want_manage;
  };
  // A missing setting counts as restricted. The restriction is reported as it is set even for an
  // ADMIN, whose right to view all quotes does not depend on it: with true, a MEMBER gets
  // want_view_all false and an ADMIN true.
  const Case kCases[] = {
      {"member, restricted", "MEMBER", true, true, false, false},
      {"member, setting missing", "MEMBER", std::nullopt, true, false, false},
      {"member, open to everyone", "MEMBER", false, false, true, false},
      {"admin, restricted", "ADMIN", true, true, true, true},
      {"admin, setting missing", "ADMIN", std::nullopt, true, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new database for each row, because SetRestriction cannot bring back a row that an earlier
    // case deleted.
    QuoteAccessDatabase db;
    ASSERT_TRUE(db.ok());
    const base::uuid::Uuid id = db.AddUser(c.role);
    db.SetRestriction(c.restrict);

    base::Result<CurrentUser> user = db.store()->CurrentUserOf(db.ctx(), id);
    ASSERT_TRUE(user) << user.error().Message();
    EXPECT_EQ(user->id, id);
    EXPECT_EQ(user->display_name, "Ann");
    EXPECT_EQ(user->phone, "02-1234");
    EXPECT_EQ(user->email, "ann@example.com");
    EXPECT_EQ(user->company_access_stage, "ACTIVE");
    EXPECT_EQ(user->permissions.restrict_non_admin_to_own_quotes, c.want_restrict);
    EXPECT_EQ(user->permissions.can_view_all_quotes, c.want_view_all);
    EXPECT_EQ(user->permissions.can_manage_company_settings, c.want_manage);

    base::Result<Access> access = db.store()->Resolve(db.ctx(), id);
    ASSERT_TRUE(access) << access.error().Message();
    EXPECT_EQ(access->actor_id, id);
    EXPECT_EQ(access->is_admin, c.role == "ADMIN");
    EXPECT_EQ(access->restrict_non_admin_to_owner, c.want_restrict);

    // The gates' view keeps what the members' current user says and drops the rest.
    base::Result<platform::members::CurrentUser> viewed =
        memberView(db.store()).CurrentUserOf(db.ctx(), id);
    ASSERT_TRUE(viewed) << viewed.error().Message();
    EXPECT_EQ(viewed->id, id);
    EXPECT_EQ(viewed->email, "ann@example.com");
    EXPECT_EQ(viewed->company_access_stage, "ACTIVE");
    EXPECT_EQ(viewed->permissions.can_manage_company_settings, c.want_manage);
  }
}

TEST(Store, AnActorWhoIsNoActiveUserIsUnauthenticated) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  // A deactivated ADMIN and an id with no row must fail alike: the role does not help an inactive
  // user.
  for (const base::uuid::Uuid& id : {db.AddUser("ADMIN", /*active=*/false), base::uuid::NewV4()}) {
    SCOPED_TRACE(id.ToString());
    base::Result<CurrentUser> user = db.store()->CurrentUserOf(db.ctx(), id);
    ASSERT_FALSE(user);
    // One error under both names.
    EXPECT_TRUE(base::Is(user.error(), ErrUnauthenticated));
    EXPECT_TRUE(base::Is(user.error(), platform::members::ErrUnauthenticated));
    base::Result<Access> access = db.store()->Resolve(db.ctx(), id);
    ASSERT_FALSE(access);
    EXPECT_TRUE(base::Is(access.error(), ErrUnauthenticated));
    base::Result<platform::members::CurrentUser> viewed =
        memberView(db.store()).CurrentUserOf(db.ctx(), id);
    ASSERT_FALSE(viewed);
    EXPECT_TRUE(base::Is(viewed.error(), platform::members::ErrUnauthenticated));
  }
}

// Without a members handler of its own the family serves the member routes over its store, so
// the member rules hold behind it: the system administrator is refused, a company
// administrator served.
TEST(Handler, ServesTheMemberRoutesOverItsStore) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  // Has the role ADMIN as well, so the 403 below comes from the system flag and not from a lesser
  // role.
  const base::uuid::Uuid system_admin = db.AddUser("ADMIN", true, /*system=*/true);
  const base::uuid::Uuid admin = db.AddUser("ADMIN");
  const base::http::Handler handler = NewHandler(db.store());
  struct Case {
    std::string method, target, body;
    base::uuid::Uuid actor;
    int status;
  };
  // The rows run in order against one database, so the invite created by the POST comes before the
  // listing of invites. current-user still gives 501 although a store is present.
  const Case kCases[] = {
      {"GET", "/api/v1/local-users", "", system_admin, 403},
      {"GET", "/api/v1/local-users", "", admin, 200},
      {"POST", "/api/v1/member-invites", R"({"email":"b@example.com","localRole":"MEMBER"})", admin,
       201},
      {"GET", "/api/v1/member-invites", "", admin, 200},
      {"GET", "/api/v1/current-user", "", admin, 501},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target, c.body);
    req.ctx = platform::auth::WithActorID(req.ctx, c.actor);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
  }
}

TEST(Access, OwnerOnlyForNonAdministratorsUnderTheRestriction) {
  // The extra parentheses keep the commas between the braces from splitting the macro's argument.
  EXPECT_TRUE((Access{.is_admin = false, .restrict_non_admin_to_owner = true}).OwnerOnly());
  EXPECT_FALSE((Access{.is_admin = true, .restrict_non_admin_to_owner = true}).OwnerOnly());
  EXPECT_FALSE((Access{.is_admin = false, .restrict_non_admin_to_owner = false}).OwnerOnly());
}

}  // namespace
}  // namespace quoteaccess
