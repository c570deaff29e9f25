/*
 * Drives the member handler through HTTP requests and checks status codes, exact bodies and the
 * rows left in the database. Apart from the test of unrouted requests, which calls the handler
 * directly with no repository, the tests create a MembersDatabase, bind the company, add users and
 * send requests through Served as a chosen actor. The binding comes before the requests because
 * the store lets a user administer members only under an ACTIVE one. The last test sends two
 * requests from parallel threads and holds them back with a database lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/timeutil/rfc3339.h"
#include "platform/auth/acting_user.h"
#include "platform/members/members.h"
#include "platform/members/members_testing.h"

namespace platform::members {
namespace {

using base::uuid::Uuid;
using testing::MembersDatabase;
using testing::UserRow;

// The newline is part of the expected text, since bodies are compared whole.
std::string Code(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}\n";
}

// The member routes behind a mux, as the route table mounts them, so path values are set.
class Served : public testing::ServedHandler {
 public:
  explicit Served(std::shared_ptr<Repository> repository)
      : ServedHandler(NewHandler(std::move(repository)), {kRoutes}) {}
};

// The lower-case role and the address "nobody" decode without error, so their 422 comes from the
// store's input check. The other cases end in Serve, in the parsing of the path id or in
// DecodeBody.
TEST(Handler, RefusesMalformedRequestsBeforeTheStore) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid admin = db.AddAdmin();
  const Uuid member = db.AddUser({});
  const Served served(db.store());
  const std::string user = "/api/v1/local-users/" + member.ToString();
  const std::string good = R"({"localRole":"ADMIN","isActive":true})";
  struct Case {
    std::string name, method, target, body;
    bool actor;
    int status;
    std::string response;
  };
  // The oversized body is 36 bytes of text, 4096 spaces and a closing brace, 4133 bytes in all. It
  // is valid JSON, so its length alone gets it refused.
  const Case kCases[] = {
      {"no actor", "GET", "/api/v1/local-users", "", false, 401, Code("UNAUTHENTICATED")},
      {"no actor, invite", "POST", "/api/v1/member-invites", "{}", false, 401,
       Code("UNAUTHENTICATED")},
      {"user id not a uuid", "PATCH", "/api/v1/local-users/42", good, true, 422,
       Code("VALIDATION_ERROR")},
      {"braced user id", "DELETE", "/api/v1/local-users/{" + member.ToString() + "}", "", true, 422,
       Code("VALIDATION_ERROR")},
      {"invite id not a uuid", "DELETE", "/api/v1/member-invites/x", "", true, 422,
       Code("VALIDATION_ERROR")},
      {"extra member", "PATCH", user, R"({"localRole":"ADMIN","isActive":true,"x":1})", true, 422,
       Code("VALIDATION_ERROR")},
      {"isActive missing", "PATCH", user, R"({"localRole":"ADMIN"})", true, 422,
       Code("VALIDATION_ERROR")},
      {"isActive null", "PATCH", user, R"({"localRole":"ADMIN","isActive":null})", true, 422,
       Code("VALIDATION_ERROR")},
      {"isActive a string", "PATCH", user, R"({"localRole":"ADMIN","isActive":"true"})", true, 422,
       Code("VALIDATION_ERROR")},
      {"no body", "PATCH", user, "", true, 422, Code("VALIDATION_ERROR")},
      {"two values", "PATCH", user, good + "{}", true, 422, Code("VALIDATION_ERROR")},
      {"over 4096 bytes", "PATCH", user,
       R"({"localRole":"ADMIN","isActive":true)" + std::string(4096, ' ') + "}", true, 422,
       Code("VALIDATION_ERROR")},
      {"role in lower case", "PATCH", user, R"({"localRole":"admin","isActive":true})", true, 422,
       Code("VALIDATION_ERROR")},
      {"invite without role", "POST", "/api/v1/member-invites", R"({"email":"a@example.com"})",
       true, 422, Code("VALIDATION_ERROR")},
      {"invite e-mail not an address", "POST", "/api/v1/member-invites",
       R"({"email":"nobody","localRole":"MEMBER"})", true, 422, Code("VALIDATION_ERROR")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // With nullopt, Do leaves the request without an acting user, which the two 401 cases need.
    base::http::ResponseRecorder rec =
        served.Do(c.method, c.target, c.actor ? std::optional(admin) : std::nullopt, c.body);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.response);
  }
  EXPECT_EQ(db.Access(member), "MEMBER true");
  // Case-insensitive member names are the decoder's rule for every body.
  EXPECT_EQ(served.Do("PATCH", user, admin, R"({"LOCALROLE":"ADMIN","isactive":true})").code(),
            200);
}

TEST(Handler, AnswersEachRouteInItsShape) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  const Uuid admin = db.AddAdmin();
  const Served served(db.store());

  // Asked before an invite exists, to pin down that an empty list is [] under "data".
  EXPECT_EQ(served.Do("GET", "/api/v1/member-invites", admin).body(), "{\"data\":[]}\n");

  const Uuid member = db.AddUser({.email = "m@example.com"});
  // Peek shows the time the store will stamp next. Nothing that takes a time from the clock, as
  // AddUser does, may come between this line and the request.
  const base::Time changed_at = db.clock().Peek();
  base::http::ResponseRecorder patched =
      served.Do("PATCH", "/api/v1/local-users/" + member.ToString(), admin,
                R"({"localRole":" ADMIN ","isActive":false})");
  EXPECT_EQ(patched.code(), 200);
  EXPECT_EQ(patched.header().Get("Content-Type"), "application/json");
  // The display name is the one AddUser builds, "User " and the first eight characters of the id.
  // The spaces sent around ADMIN must be gone from the answer.
  EXPECT_EQ(patched.body(), "{\"data\":{\"id\":\"" + member.ToString() +
                                "\",\"displayName\":\"User " + member.ToString().substr(0, 8) +
                                "\",\"email\":\"m@example.com\",\"localRole\":\"ADMIN\","
                                "\"isActive\":false,\"updatedAt\":\"" +
                                base::timeutil::FormatRfc3339Nano(changed_at) + "\"}}\n");

  base::http::ResponseRecorder listed = served.Do("GET", "/api/v1/local-users", admin);
  EXPECT_EQ(listed.code(), 200);
  // Compares just the start of the body: the list must open with the administrator's row.
  EXPECT_TRUE(listed.body().starts_with("{\"data\":[{\"id\":\"" + admin.ToString()))
      << listed.body();

  const base::Time invited_at = db.clock().Peek();
  base::http::ResponseRecorder invited =
      served.Do("POST", "/api/v1/member-invites", admin,
                R"({"email":"New@Example.com","localRole":"MEMBER"})");
  EXPECT_EQ(invited.code(), 201);
  // The test cannot know the invite's id beforehand, so it reads it from the table, where the POST
  // above left the sole row.
  const std::string invite_id = db.Text("SELECT id::text FROM member_invites");
  EXPECT_EQ(invited.body(), "{\"data\":{\"id\":\"" + invite_id +
                                "\",\"email\":\"new@example.com\",\"localRole\":\"MEMBER\","
                                "\"isActive\":true,\"createdAt\":\"" +
                                base::timeutil::FormatRfc3339Nano(invited_at) +
                                "\",\"createdBy\":\"" + admin.ToString() + "\"}}\n");

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The order matters, as the cases share one database: the first DELETE of the invite removes it,
  // so the same request then gets 404, and likewise for the member.
  const Case kCases[] = {
      {"DELETE", "/api/v1/member-invites/" + invite_id, 204, ""},
      {"DELETE", "/api/v1/member-invites/" + invite_id, 404, Code("NOT_FOUND")},
      {"DELETE", "/api/v1/local-users/" + admin.ToString(), 409, Code("CANNOT_DELETE_SELF")},
      {"PATCH", "/api/v1/local-users/" + base::uuid::NewV4().ToString(), 404, Code("NOT_FOUND")},
      {"DELETE", "/api/v1/local-users/" + member.ToString(), 204, ""},
      {"DELETE", "/api/v1/local-users/" + member.ToString(), 404, Code("NOT_FOUND")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // PATCH needs a body that decodes, or it would stop at 422 before the store could miss the
    // unknown id.
    base::http::ResponseRecorder rec =
        served.Do(c.method, c.target, admin,
                  c.method == "PATCH" ? R"({"localRole":"MEMBER","isActive":true})" : "");
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

TEST(Handler, TheSystemAdministratorIsForbiddenEveryMemberOperation) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  // This row is an active ADMIN of the bound organisation, so the system administrator flag alone
  // is what costs it the permission.
  const Uuid system_admin = db.AddSystemAdministrator();
  const Uuid member = db.AddUser({});
  const Served served(db.store());
  const std::string user = "/api/v1/local-users/" + member.ToString();
  struct Case {
    std::string method, target, body;
  };
  // The inputs are well formed because input checks come first and would give 422. The invite id
  // is random and matches no row, so 403 rather than 404 shows that permission is decided before
  // the lookup.
  const Case kCases[] = {
      {"GET", "/api/v1/local-users", ""},
      {"PATCH", user, R"({"localRole":"ADMIN","isActive":true})"},
      {"DELETE", user, ""},
      {"GET", "/api/v1/member-invites", ""},
      {"POST", "/api/v1/member-invites", R"({"email":"a@example.com","localRole":"ADMIN"})"},
      {"DELETE", "/api/v1/member-invites/" + base::uuid::NewV4().ToString(), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec = served.Do(c.method, c.target, system_admin, c.body);
    EXPECT_EQ(rec.code(), 403);
    EXPECT_EQ(rec.body(), Code("FORBIDDEN"));
  }
}

TEST(Handler, AnyOtherRequestIsMethodNotAllowed) {
  // Reached when a caller hands on a request the mux would not have routed here.
  const base::http::Handler handler = NewHandler(nullptr);
  // The paths are known but not with these methods: local-users/x, for instance, takes PATCH and
  // DELETE. A request that did match would call through the null repository.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/v1/local-users"},
                                                        {"HEAD", "/api/v1/local-users"},
                                                        {"PUT", "/api/v1/member-invites"},
                                                        {"GET", "/api/v1/local-users/x"}}) {
    SCOPED_TRACE(method + " " + target);
    base::http::TestRequest req = base::http::NewRequest(method, target);
    // Serve looks for the actor before the route, so without this the answer would be 401.
    req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    handler(rec, req);
    EXPECT_EQ(rec.code(), 405);
    EXPECT_EQ(rec.body(), Code("METHOD_NOT_ALLOWED"));
  }
}

TEST(Handler, TheSoleAdministratorCannotDemoteThemself) {
  MembersDatabase db;
  ASSERT_TRUE(db.ok());
  db.Bind();
  // Also an active ADMIN by its row, yet it must not count as the remaining administrator, or the
  // demotions below would be allowed.
  db.AddSystemAdministrator();
  const Uuid admin = db.AddAdmin();
  const Served served(db.store());
  // The two ways to stop being an active administrator: losing the role and being deactivated. The
  // second is a fair trial only if the first left the row as it was.
  for (const std::string body :
       {R"({"localRole":"MEMBER","isActive":true})", R"({"localRole":"ADMIN","isActive":false})"}) {
    SCOPED_TRACE(body);
    base::http::ResponseRecorder rec =
        served.Do("PATCH", "/api/v1/local-users/" + admin.ToString(), admin, body);
    EXPECT_EQ(rec.code(), 409);
    EXPECT_EQ(rec.body(), Code("LAST_ACTIVE_ADMIN_REQUIRED"));
  }
  EXPECT_EQ(db.Access(admin), "ADMIN true");
}

// Two administrators demote themselves at the same moment, each in its own transaction on its
// own connection. Both are held at the first lock they take until both are waiting there, so
// neither can finish before the other has begun: one must win and the other must find itself the
// last one. With a system administrator that is its row; without one, the administrators' rows.
TEST(Handler, TwoRacingDemotionsLeaveOneAdministrator) {
  struct Case {
    std::string name;
    bool system_administrator;
    std::string gate;
  };
  // Each gate locks the rows that a demotion is expected to lock first in that setup, so both
  // requests stop behind it.
  const Case kCases[] = {
      {"behind the system administrator's row", true,
       "SELECT 1 FROM local_users WHERE is_system_administrator FOR UPDATE"},
      {"behind the administrators' rows", false,
       "SELECT 1 FROM local_users WHERE local_role = 'ADMIN' FOR UPDATE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh database for each case, since the previous one leaves a demoted user and perhaps a
    // system administrator behind.
    MembersDatabase db;
    ASSERT_TRUE(db.ok());
    db.Bind();
    if (c.system_administrator) db.AddSystemAdministrator();
    const Uuid admins[2] = {db.AddAdmin(), db.AddAdmin()};
    const Served served(db.store());
    const base::Context ctx = db.ctx();

    // The row locks last until this transaction ends, so it stays open until both demotions have
    // been seen waiting.
    base::Result<base::pg::Tx> gate = db.pool().Begin(ctx);
    ASSERT_TRUE(gate) << gate.error().Message();
    ASSERT_TRUE(gate->Exec(ctx, c.gate));

    // Each thread writes its own element, and the elements are read after the joins. The counter
    // is atomic because the loop below reads it while the threads run.
    base::http::ResponseRecorder results[2];
    std::atomic<int> finished = 0;
    std::vector<std::thread> demotions;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value, since the loop changes it while the thread may still be starting.
      demotions.emplace_back([&, i] {
        results[i] = served.Do("PATCH", "/api/v1/local-users/" + admins[i].ToString(), admins[i],
                               R"({"localRole":"MEMBER","isActive":true})");
        ++finished;
      });
    }
    // Waits for the two transactions to queue behind the gate (or, were they not to lock at
    // all, to finish) rather than for a guess at how long that takes; the bound only turns a
    // hang into a failure.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int waiting = 0;
    // This thread keeps the gate's connection while db.Text takes another from the same pool,
    // which this object is there to permit.
    const base::pg::AllowSeveralLeases watcher_beside_the_gate;
    while (std::chrono::steady_clock::now() < give_up) {
      // Counts the sessions of this database that are blocked on a lock. The gate's own session
      // holds its locks without waiting, so it does not count.
      waiting =
          std::stoi(db.Text("SELECT count(*)::text FROM pg_stat_activity "
                            "WHERE datname = current_database() AND wait_event_type = 'Lock'"));
      // One waiting and one finished, 1 + 1, also ends the loop at once, but the check for two
      // waiting then fails.
      if (waiting + finished == 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(waiting, 2);
    // The gate changed no data; ending it frees its row locks. One demotion goes ahead, and the
    // other must then judge by what the first has committed.
    ASSERT_FALSE(gate->Rollback(ctx));
    for (std::thread& t : demotions) t.join();

    // Either thread may win, so the sum is compared: 609 in both orders.
    EXPECT_EQ(results[0].code() + results[1].code(), 200 + 409)
        << results[0].body() << results[1].body();
    // Falls to 1 when neither answer is a 409; the check of the loser's body then fails too.
    const int loser = results[0].code() == 409 ? 0 : 1;
    EXPECT_EQ(results[loser].body(), Code("LAST_ACTIVE_ADMIN_REQUIRED"));
    // The loser's row must be untouched and the winner's demoted, which leaves exactly one of the
    // two as administrator.
    EXPECT_EQ(db.Access(admins[loser]), "ADMIN true");
    EXPECT_EQ(db.Access(admins[1 - loser]), "MEMBER true");
  }
}

}  // namespace
}  // namespace platform::members
