/*
 * Sends requests through the quote-access handler and compares status codes and, where the body is
 * predictable, the whole body byte for byte. Each test opens a QuoteAccessDatabase, stops unless
 * ok() holds, seeds the binding, users and visibility setting, and only then serves requests with
 * db.quote_access(). The tables share one loop shape: a case names its actor, method and body, and
 * the loop checks the answer. Where cases share a database, their order matters, because a stored
 * change carries over to the cases after it. The last test calls the handler without a mux.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/timeutil/rfc3339.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "platform/auth/acting_user.h"

namespace quoteaccess {
namespace {

using base::uuid::Uuid;
using testing::QuoteAccessDatabase;
using testing::UserRow;

// Code("FORBIDDEN") gives {"error":{"code":"FORBIDDEN"}} and a newline. The tests compare whole
// bodies with it, so an error answer that also carried a message or lost its final newline would
// fail.
std::string Code(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// The family behind a mux as the route table mounts it, so that the member routes get their
// path values.
class Served : public platform::members::testing::ServedHandler {
 public:
  // Both route lists are mounted over the one handler, because the dispatch test sends local-user
  // and member-invite paths through it as well as the two paths of this family.
  explicit Served(std::shared_ptr<Repository> repository)
      : ServedHandler(quoteaccess::NewHandler(std::move(repository)), {kRoutes, kMemberRoutes}) {}
};

std::string CurrentUserBody(const Uuid& id, std::string_view name, bool system_administrator,
                            bool view_all, bool manage, bool restrict, std::string_view stage) {
  // Returns a std::string rather than a literal, so that its result can be joined with + to the
  // raw string pieces around it.
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return R"({"data":{"id":")" + id.ToString() + R"(","displayName":")" + std::string(name) +
         R"(","phone":"02-1234","email":"ann@example.com","isSystemAdministrator":)" +
         flag(system_administrator) + R"(,"permissions":{"canViewAllQuotes":)" + flag(view_all) +
         R"(,"canManageCompanySettings":)" + flag(manage) + R"(},"restrictNonAdminToOwnQuotes":)" +
         flag(restrict) + R"(,"companyAccessStage":")" + std::string(stage) + "\"}}\n";
}

// Checks how role, binding stage and visibility setting combine in the answer. Seeing all quotes
// depends on the role or an open setting alone, while managing company settings also needs an
// ACTIVE binding and an actor who is not the system administrator.
TEST(Handler, CurrentUserBody) {
  struct Case {
    std::string name;
    std::optional<std::string> stage;  // the binding's; nullopt: no binding
    UserRow user;
    bool restrict;
    // The expected permissions. They are written out for each case rather than computed, so that
    // the test does not repeat the rule it checks.
    bool view_all, manage;
  };
  // The first two cases differ in the setting: restrict true gives a member view_all false,
  // restrict false gives true. The pending administrator keeps view_all true through the role but
  // has manage false, because the stage is not ACTIVE.
  const Case kCases[] = {
      {"member without a binding", std::nullopt, {}, true, false, false},
      {"member, quotes open to all", "ACTIVE", {}, false, true, false},
      {"company administrator", "ACTIVE", {.role = "ADMIN"}, true, true, true},
      {"administrator while the company is pending",
       "COMPANY_PENDING",
       {.role = "ADMIN"},
       true,
       true,
       false},
      {"system administrator with role ADMIN",
       "ACTIVE",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"},
       true,
       true,
       false},
  };
  // Each case gets a database of its own, since the binding and the visibility setting are single
  // rows that would otherwise carry over from the case before.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QuoteAccessDatabase db;
    ASSERT_TRUE(db.ok());
    if (c.stage) db.Bind(*c.stage);
    UserRow row = c.user;
    row.email = "ann@example.com";
    const Uuid id = db.AddUser(row);
    // These are the name and phone that the expected body holds; the email was set on the row
    // above for the same reason.
    db.Exec("UPDATE local_users SET display_name = 'Ann', phone = '02-1234' WHERE id = $1", id);
    db.SetRestriction(c.restrict);
    base::http::ResponseRecorder rec =
        Served(db.quote_access()).Do("GET", "/api/v1/current-user", id);
    EXPECT_EQ(rec.code(), 200);
    // A case without a binding expects the stage "LOCAL", which is what value_or supplies when
    // stage is nullopt.
    EXPECT_EQ(rec.body(), CurrentUserBody(id, "Ann", c.user.system_administrator, c.view_all,
                                          c.manage, c.restrict, c.stage.value_or("LOCAL")));
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
}

// All cases share one database and one active user. The successful change comes last, so every
// refusal before it meets the profile as it was first stored.
TEST(Handler, CurrentUserProfileChange) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid id = db.AddUser({.email = "old@example.com"});
  const Uuid inactive = db.AddUser({.active = false});
  const Served served(db.quote_access());
  // The spaces around the name and before the email are deliberate: the successful case expects
  // both values back trimmed.
  const std::string good =
      R"({"displayName":"  Ann ","phone":"02-1234","email":" ann@example.com"})";
  struct Case {
    std::string name, method, body;
    Uuid actor;
    int status;
    std::string response;  // empty: the profile as changed
  };
  // A body that decodes but has no usable display name is 422; one that fails to decode or is too
  // long is 400. The padding counts from the size of good: 4097 - good.size() spaces make a body
  // of exactly 4097 bytes, one too many, and 4096 - good.size() spaces make the longest body
  // accepted. Trailing spaces are still valid JSON, so only the length separates these two cases.
  const Case kCases[] = {
      {"empty display name", "PATCH", R"({"displayName":"  "})", id, 422, Code("VALIDATION_ERROR")},
      {"no members at all", "PATCH", "{}", id, 422, Code("VALIDATION_ERROR")},
      {"another member", "PATCH", R"({"displayName":"Ann","role":"ADMIN"})", id, 400,
       Code("INVALID_REQUEST")},
      {"two values", "PATCH", good + " {}", id, 400, Code("INVALID_REQUEST")},
      {"not an object", "PATCH", "[]", id, 400, Code("INVALID_REQUEST")},
      {"a number for a text", "PATCH", R"({"displayName":7})", id, 400, Code("INVALID_REQUEST")},
      {"no body", "PATCH", "", id, 400, Code("INVALID_REQUEST")},
      {"over 4096 bytes", "PATCH", good + std::string(4097 - good.size(), ' '), id, 400,
       Code("INVALID_REQUEST")},
      {"inactive user", "PATCH", good, inactive, 401, Code("UNAUTHENTICATED")},
      {"inactive user reads", "GET", "", inactive, 401, Code("UNAUTHENTICATED")},
      {"unknown user reads", "GET", "", base::uuid::NewV4(), 401, Code("UNAUTHENTICATED")},
      {"exactly 4096 bytes, trimmed", "PATCH", good + std::string(4096 - good.size(), ' '), id, 200,
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const base::http::ResponseRecorder rec =
        served.Do(c.method, "/api/v1/current-user", c.actor, c.body);
    EXPECT_EQ(rec.code(), c.status);
    // This database is never bound and its setting is never changed, hence "LOCAL" and a
    // restriction of true. The user is a plain member, so all three other flags are false.
    EXPECT_EQ(rec.body(), c.response.empty()
                              ? CurrentUserBody(id, "Ann", false, false, false, true, "LOCAL")
                              : c.response);
  }
}

// Each case misses one condition of the company administrator rule and must get 403 on the read
// and on both writes. An inactive administrator is also answered 403 here, not 401, because the
// rule is part of the statement and a refused actor simply finds no row.
TEST(Handler, CompanyVisibilityIsForTheActiveCompanyAdministratorOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> stage;  // the binding's; nullopt: no binding
    UserRow actor;
    bool row_missing;
  };
  const Case kCases[] = {
      {"system administrator with role ADMIN",
       "ACTIVE",
       {.role = "ADMIN", .system_administrator = true, .subject = "local:admin"},
       false},
      {"member", "ACTIVE", {}, false},
      {"inactive administrator", "ACTIVE", {.role = "ADMIN", .active = false}, false},
      {"administrator of another organisation",
       "ACTIVE",
       {.role = "ADMIN", .org = UserRow::Org::kOther},
       false},
      {"administrator without an organisation",
       "ACTIVE",
       {.role = "ADMIN", .org = UserRow::Org::kNone},
       false},
      {"administrator while the binding is pending", "COMPANY_PENDING", {.role = "ADMIN"}, false},
      {"administrator without a binding", std::nullopt, {.role = "ADMIN"}, false},
      {"administrator, setting row missing", "ACTIVE", {.role = "ADMIN"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QuoteAccessDatabase db;
    ASSERT_TRUE(db.ok());
    if (c.stage) db.Bind(*c.stage);
    const Uuid actor = db.AddUser(c.actor);
    // Passing nullopt leaves no setting row. This actor meets every condition on user and binding,
    // so the missing row alone causes the refusal.
    if (c.row_missing) db.SetRestriction(std::nullopt);
    const Served served(db.quote_access());
    // Both PUT bodies are well formed, so the refusal must come from the actor and not from
    // decoding. An accepted "{}" would store false, and an accepted true would leave the flag as
    // it was but stamp the actor.
    for (const auto& [method, body] : {std::pair<std::string, std::string>{"GET", ""},
                                       {"PUT", "{}"},
                                       {"PUT", R"({"restrictNonAdminToOwnQuotes":true})"}}) {
      SCOPED_TRACE(method + " " + body);
      const base::http::ResponseRecorder rec =
          served.Do(method, "/api/v1/company-quote-visibility", actor, body);
      EXPECT_EQ(rec.code(), 403);
      EXPECT_EQ(rec.body(), Code("FORBIDDEN"));
    }
    // Nothing was written.
    if (!c.row_missing) {
      // The two columns catch different writes: the flag would show "{}" getting through, and
      // updated_by would show the PUT of true, which does not alter the flag. The check is left
      // out when there is no row to read.
      EXPECT_EQ(
          db.Text("SELECT restrict_non_admin_to_owner::text || ' ' || "
                  "COALESCE(updated_by::text, 'none') FROM company_quote_visibility_settings"),
          "true none");
    }
  }
}

// One database serves all cases, so each PUT starts from the value the last accepted one stored.
// After each accepted PUT the test looks at the effect in four places: the answer, the next GET, a
// case check and the member's own current user.
TEST(Handler, CompanyVisibilityReadAndChange) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid admin = db.AddAdmin();
  const Uuid member = db.AddUser({});
  // The case belongs to the administrator, so the member's access to it depends on the setting
  // alone and not on ownership.
  const Uuid others_case = db.AddCase(admin);
  const Served served(db.quote_access());
  // The time has six decimals because a PostgreSQL timestamptz keeps microseconds; finer digits
  // would not survive the round trip and the body would not match.
  const base::Time schema_time = *base::timeutil::ParseRfc3339("2026-01-02T03:04:05.123456Z");
  db.Exec("UPDATE company_quote_visibility_settings SET updated_at = $1",
          base::pg::Param::Timestamptz(schema_time.UnixMicros()));
  const std::string path = "/api/v1/company-quote-visibility";
  // Without at, the body has schema_time and no updatedBy. With it, the inserted piece first
  // closes the time's string and then opens the id's, so the final quote closes whichever string
  // came last.
  auto body = [&](bool restrict, std::optional<base::Time> at) {
    return R"({"data":{"restrictNonAdminToOwnQuotes":)" + std::string(restrict ? "true" : "false") +
           R"(,"updatedAt":")" + base::timeutil::FormatRfc3339Nano(at.value_or(schema_time)) +
           (at ? R"(","updatedBy":")" + admin.ToString() : std::string()) + "\"}}\n";
  };

  // Until an administrator chooses, the row names nobody.
  base::http::ResponseRecorder rec = served.Do("GET", path, admin);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), body(true, std::nullopt));

  struct Case {
    std::string name, request;
    int status;
    std::optional<bool> stored;  // what the body says was written; nullopt: refused
  };
  const std::string on = R"({"restrictNonAdminToOwnQuotes":true})";
  // A missing flag and a null one both count as false and open the quotes, while an unknown
  // member, a second value or a text is refused. Member names match whatever their letter case.
  const Case kCases[] = {
      {"no member opens the quotes", "{}", 200, false},
      {"true restricts again", on, 200, true},
      {"the same value again", on, 200, true},
      {"null is no choice", R"({"restrictNonAdminToOwnQuotes":null})", 200, false},
      {"another member", R"({"restrictNonAdminToOwnQuotes":true,"x":1})", 400, std::nullopt},
      {"two values", on + on, 400, std::nullopt},
      {"a text for the flag", R"({"restrictNonAdminToOwnQuotes":"true"})", 400, std::nullopt},
      {"over 4096 bytes", on + std::string(4097 - on.size(), ' '), 400, std::nullopt},
      {"exactly 4096 bytes", on + std::string(4096 - on.size(), ' '), 200, true},
      {"a member's name in other letter case", R"({"RESTRICTNONADMINTOOWNQUOTES":false})", 200,
       false},
  };
  bool restricted = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The time is compared along with the flag, because writing the value already stored would
    // still change updated_at and would go unnoticed by the flag alone.
    const std::string before = db.Text(
        "SELECT restrict_non_admin_to_owner::text || updated_at::text "
        "FROM company_quote_visibility_settings");
    // Read before the PUT, because the expected body must carry the time that the store takes from
    // this clock during the write.
    const base::Time at = db.clock().Peek();
    rec = served.Do("PUT", path, admin, c.request);
    EXPECT_EQ(rec.code(), c.status);
    if (!c.stored) {
      EXPECT_EQ(rec.body(), Code("INVALID_REQUEST"));
      EXPECT_EQ(db.Text("SELECT restrict_non_admin_to_owner::text || updated_at::text "
                        "FROM company_quote_visibility_settings"),
                before);
      continue;
    }
    restricted = *c.stored;
    EXPECT_EQ(rec.body(), body(restricted, at));
    // The answer is the row, and the next GET reads it back.
    EXPECT_EQ(served.Do("GET", path, admin).body(), body(restricted, at));
    // The next check follows at once: a member sees the other's case only while open.
    const base::Error view = db.quote_access()->RequireCaseView(db.ctx(), member, others_case);
    // A refused view is reported as ErrNotFound, so restricted true must give that error and
    // restricted false must not.
    EXPECT_EQ(base::Is(view, ErrNotFound), restricted) << (view ? view.Message() : "allowed");
    const std::string user = served.Do("GET", "/api/v1/current-user", member).body();
    EXPECT_NE(user.find(std::string(R"("canViewAllQuotes":)") + (restricted ? "false" : "true")),
              std::string::npos)
        << user;
  }
}

// Shows which requests are answered here and which reach the members handler, together with the
// codes for a missing actor and a wrong method.
TEST(Handler, DispatchesByPathAndMethod) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid system_admin = db.AddSystemAdministrator();
  const Uuid admin = db.AddAdmin();
  const Served served(db.quote_access());
  struct Case {
    std::string method, target, body;
    std::optional<Uuid> actor;
    int status;
    std::string response;  // empty: not compared
  };
  // No actor and the all-zero id are both 401. HEAD is refused even where GET is allowed.
  const Case kCases[] = {
      {"GET", "/api/v1/current-user", "", std::nullopt, 401, Code("UNAUTHENTICATED")},
      {"GET", "/api/v1/current-user", "", Uuid(), 401, Code("UNAUTHENTICATED")},
      {"PUT", "/api/v1/company-quote-visibility", "{}", std::nullopt, 401, Code("UNAUTHENTICATED")},
      {"GET", "/api/v1/local-users", "", std::nullopt, 401, Code("UNAUTHENTICATED")},
      {"HEAD", "/api/v1/current-user", "", admin, 405, Code("METHOD_NOT_ALLOWED")},
      {"HEAD", "/api/v1/company-quote-visibility", "", admin, 405, Code("METHOD_NOT_ALLOWED")},
      // The member routes answer by the members handler's rules and codes.
      {"GET", "/api/v1/local-users", "", system_admin, 403, Code("FORBIDDEN")},
      {"GET", "/api/v1/local-users", "", admin, 200, ""},
      {"PATCH", "/api/v1/local-users/42", R"({"localRole":"ADMIN","isActive":true})", admin, 422,
       Code("VALIDATION_ERROR")},
      {"DELETE", "/api/v1/local-users/" + admin.ToString(), "", admin, 409,
       Code("CANNOT_DELETE_SELF")},
      {"POST", "/api/v1/member-invites", R"({"email":"b@example.com","localRole":"MEMBER"})", admin,
       201, ""},
      {"GET", "/api/v1/member-invites", "", admin, 200, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const base::http::ResponseRecorder rec = served.Do(c.method, c.target, c.actor, c.body);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    // An empty response leaves the body unchecked; those cases assert only the status.
    if (!c.response.empty()) {
      EXPECT_EQ(rec.body(), c.response);
    }
  }
}

// Methods the route table would refuse reach the handler only through a wider mount; the
// handler refuses them itself.
TEST(Handler, RefusesOtherMethodsOnItsPaths) {
  QuoteAccessDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid admin = db.AddAdmin();
  // There is no mux here, so the method and path reach the handler's own checks directly.
  const base::http::Handler handler = quoteaccess::NewHandler(db.quote_access());
  struct Case {
    std::string method, target;
  };
  // The last two targets extend a known path by a segment or a suffix. They must not be taken for
  // the shorter path, and the answer is 405 rather than 404.
  const Case kCases[] = {
      {"DELETE", "/api/v1/current-user"},           {"PUT", "/api/v1/current-user"},
      {"POST", "/api/v1/company-quote-visibility"}, {"PATCH", "/api/v1/company-quote-visibility"},
      {"GET", "/api/v1/current-user/extra"},        {"GET", "/api/v1/local-users-extra"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target, "{}");
    // An acting user is set so that the method or path, not a missing actor, decides the answer.
    req.ctx = platform::auth::WithActorID(req.ctx, admin);
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), 405);
    EXPECT_EQ(rec.body(), Code("METHOD_NOT_ALLOWED"));
  }
}

}  // namespace
}  // namespace quoteaccess
