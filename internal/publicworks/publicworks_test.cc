/*
 * Checks the project-format switch from three sides: the policy that consults it, the store that
 * keeps it in the database, and the HTTP handler that shows and changes it. The policy's table
 * test uses a fake reader that counts reads, while the store and handler tests work on rows in a
 * test database. Handler requests go through one fixture that owns store and handler together. The
 * tests assert that the database came up before they touch it, because the later steps depend on
 * it.
 */
#include "internal/publicworks/publicworks.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/timeutil/rfc3339.h"
#include "internal/quoteaccess/quoteaccess_testing.h"
#include "tests/database/test_database.h"

namespace publicworks {
namespace {

using quoteaccess::testing::QuoteAccessDatabase;
using quoteaccess::testing::UserRow;

// The switch as a test sets it, counting the reads the policy makes.
class FakeSettings : public ProjectFormatSettingsReader {
 public:
  base::Result<Settings> Read(const base::Context&, base::pg::Tx&) override {
    // Counted before the failure is returned, so a read that fails still counts as one.
    ++reads;
    if (failure) return base::Fail(failure);
    Settings out;
    out.enabled = enabled;
    return out;
  }
  bool enabled = false;
  base::Error failure;
  int reads = 0;
};

// Each row goes through both validation methods against a fresh fake, so results and read counts
// of one row cannot leak into the next.
TEST(ProjectFormatPolicy, StandardWithoutReadingPccesByTheSwitchOtherTextsNever) {
  const base::Error kReadFailed = base::Sentinel("settings unreadable");
  struct Case {
    std::string format;
    std::optional<bool> enabled;  // nullopt: the read fails
    base::Error want;             // success when empty
    int reads;
  };
  // Formats are compared exactly: lower case, the empty string and a trailing space are all
  // refused with zero reads, even with the switch on. STANDARD with nullopt passes because the
  // failing reader is never asked.
  const Case kCases[] = {
      {"STANDARD", std::nullopt, {}, 0},
      {"STANDARD", false, {}, 0},
      {"PCCES", true, {}, 1},
      {"PCCES", false, ErrProjectFormatNotAllowed, 1},
      {"PCCES", std::nullopt, kReadFailed, 1},
      {"pcces", true, ErrInvalidVarnestraFormat, 0},
      {"standard", true, ErrInvalidVarnestraFormat, 0},
      {"", true, ErrInvalidVarnestraFormat, 0},
      {"PCCES ", true, ErrInvalidVarnestraFormat, 0},
  };
  const base::Context ctx = base::Context::Background();
  // The caller's transaction, which the policy hands to the settings.
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  base::Result<base::pg::Tx> tx = db->pool().Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.format + " " + (c.enabled ? (*c.enabled ? "on" : "off") : "unreadable"));
    auto settings = std::make_shared<FakeSettings>();
    // For nullopt the value set here does not matter, as the failure set next makes Read return
    // before it looks at enabled.
    settings->enabled = c.enabled.value_or(false);
    if (!c.enabled) settings->failure = kReadFailed;
    ProjectFormatPolicy policy(settings);
    // Both calls run while the list is built, before the loop body, and the list keeps the two
    // errors alive for the whole loop.
    for (const base::Error& got : {policy.ValidateCreateProjectFormat(ctx, *tx, c.format),
                                   policy.ValidateCreateVarnestraFormat(ctx, *tx, c.format)}) {
      if (c.want.ok()) {
        EXPECT_TRUE(got.ok()) << got.Message();
      } else {
        EXPECT_TRUE(base::Is(got, c.want)) << got.Message();
      }
    }
    // Two calls per row, so the expected count doubles: PCCES with 1 read per call gives 2, a
    // refused text gives 0.
    EXPECT_EQ(settings->reads, 2 * c.reads);
  }
}

// The quote-access test database with a settings store and handler on top. The handler gets the
// same store that store() returns, so a test can change the switch by either way and see it by the
// other.
class SettingsDatabase : public QuoteAccessDatabase {
 public:
  // When the base fixture failed, store_ stays null and handler_ empty. A test must therefore
  // assert ok() before it calls store() or Do().
  SettingsDatabase() {
    if (!ok()) return;
    store_ = std::make_shared<SettingsStore>(pool(), clock().AsClock());
    handler_ = NewSettingsHandler(store_, quote_access());
  }
  SettingsStore& store() { return *store_; }
  // Straight to the handler, so that it also sees the methods a route table would answer itself.
  base::http::ResponseRecorder Do(const std::string& method, std::optional<base::uuid::Uuid> actor,
                                  std::string body = "") {
    base::http::TestRequest req =
        base::http::NewRequest(method, "/api/v1/pcces-settings", std::move(body));
    // Without an actor the context stays as it is, which is how a request by nobody is made.
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    base::http::ResponseRecorder rec;
    handler_(rec, req);
    return rec;
  }
  // The company binding in stage, or none for "LOCAL".
  void SetStage(std::string_view stage) {
    // The old binding goes first, so that stages can be set one after another in one test. A
    // failed ASSERT here leaves SetStage alone; the calling test runs on.
    ASSERT_TRUE(pool().Exec(ctx(), "DELETE FROM company_binding"));
    if (stage != "LOCAL") Bind(stage);
  }

 private:
  std::shared_ptr<SettingsStore> store_;
  base::http::Handler handler_;
};

// The policy's read runs in the caller's transaction, on its connection: it sees what that
// transaction changed and takes no second connection (the pool of one would time out).
TEST(SettingsStore, ReadInATransactionSeesThatTransaction) {
  auto db =
      vtest::TestDatabase::Create({.max_conns = 1, .acquire_timeout = std::chrono::seconds(1)});
  ASSERT_TRUE(db);
  const base::Context ctx = base::Context::Background();
  SettingsStore store(db->pool(), base::timeutil::SystemClock());
  base::Result<base::pg::Tx> tx = db->pool().Begin(ctx);
  ASSERT_TRUE(tx) << tx.error().Message();
  // Left uncommitted on purpose: a read on any other connection would still find the switch off.
  ASSERT_TRUE(tx->Exec(ctx, "UPDATE public_works_settings SET enabled = true"));
  base::Result<Settings> seen = store.Read(ctx, *tx);
  ASSERT_TRUE(seen) << seen.error().Message();
  EXPECT_TRUE(seen->enabled);
  // This policy has a store of its own on the same pool, so it can know of the change through the
  // passed transaction and nothing else.
  ProjectFormatPolicy policy(
      std::make_shared<SettingsStore>(db->pool(), base::timeutil::SystemClock()));
  EXPECT_TRUE(policy.ValidateCreateVarnestraFormat(ctx, *tx, "PCCES").ok());
  // Rollback returns an error, which is false on success. It also has to end the first transaction
  // before the next Begin, since the pool holds a single connection.
  ASSERT_FALSE(tx->Rollback(ctx));
  base::Result<base::pg::Tx> after = db->pool().Begin(ctx);
  ASSERT_TRUE(after) << after.error().Message();
  // With the update rolled back the switch is off again, and the same format is refused.
  EXPECT_TRUE(base::Is(policy.ValidateCreateProjectFormat(ctx, *after, "PCCES"),
                       ErrProjectFormatNotAllowed));
}

// Pins the whole body byte for byte, field order and final newline included. The two nulls stand
// for a switch nobody has changed yet, and canManage is false because the reader is a plain
// member.
TEST(SettingsHandler, FreshInstallationAnswersOffAndNeverChanged) {
  SettingsDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid member = db.AddUser({});
  auto got = db.Do("GET", member);
  EXPECT_EQ(got.code(), 200);
  EXPECT_EQ(got.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(got.body(),
            R"({"data":{"enabled":false,"canManage":false,"updatedAt":null,"updatedBy":null}})"
            "\n");
}

// Goes through stage and role pairs twice over: once by PUT, where the handler checks first, and
// once by calling Update directly, where the SQL guard alone decides. The two rules are written
// separately, so this test is what notices when they drift apart.
TEST(SettingsHandler, ManagementRuleForEachCompanyStageInTheHandlerAndInTheUpdate) {
  SettingsDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid system_admin = db.AddSystemAdministrator();
  const base::uuid::Uuid company_admin = db.AddAdmin();
  const base::uuid::Uuid other_org_admin =
      db.AddUser({.role = "ADMIN", .org = UserRow::Org::kOther});
  const base::uuid::Uuid member = db.AddUser({});
  struct Case {
    std::string stage;
    std::string who;
    base::uuid::Uuid user;
    bool can_manage;  // as the current user's permissions say
    bool may;         // as the update's guard says
  };
  // The two columns differ in one row, the administrator of another organisation under ACTIVE.
  // That PUT passes the handler's check and gets its 403 from the update instead.
  const Case kCases[] = {
      {"LOCAL", "system administrator", system_admin, true, true},
      {"LOCAL", "company administrator", company_admin, false, false},
      {"LOCAL", "member", member, false, false},
      {"COMPANY_PENDING", "system administrator", system_admin, true, true},
      {"COMPANY_PENDING", "company administrator", company_admin, false, false},
      {"COMPANY_PENDING", "member", member, false, false},
      {"ACTIVE", "system administrator", system_admin, false, false},
      {"ACTIVE", "company administrator", company_admin, true, true},
      // The permission does not look at the organisation; only the guard stops this one.
      {"ACTIVE", "administrator of another organisation", other_org_admin, true, false},
      {"ACTIVE", "member", member, false, false},
  };
  bool value = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stage + ", " + c.who);
    db.SetStage(c.stage);
    const auto read = db.Do("GET", c.user);
    ASSERT_EQ(read.code(), 200) << read.body();
    SCOPED_TRACE(read.body());
    EXPECT_NE(read.body().find(std::string(R"("canManage":)") + (c.can_manage ? "true" : "false")),
              std::string::npos)
        << read.body();

    // The value flips twice per case, so it is false again at the end of each: PUT asks for true
    // and the direct update for false. An allowed write thus really changes the stored value.
    value = !value;
    const std::string body = value ? R"({"enabled":true})" : R"({"enabled":false})";
    const auto put = db.Do("PUT", c.user, body);
    EXPECT_EQ(put.code(), c.may ? 200 : 403) << put.body();
    if (!c.may) {
      // The body is the same whether the handler or the update refused.
      EXPECT_EQ(put.body(), "{\"error\":{\"code\":\"FORBIDDEN\"}}\n");
    }

    // The update's own guard, asked past the handler's check.
    value = !value;
    base::Result<Settings> direct = db.store().Update(db.ctx(), c.user, value);
    if (c.may) {
      ASSERT_TRUE(direct) << direct.error().Message();
      EXPECT_EQ(direct->enabled, value);
      ASSERT_TRUE(direct->updated_by);
      EXPECT_EQ(direct->updated_by->id, c.user);
    } else {
      ASSERT_FALSE(direct);
      EXPECT_TRUE(base::Is(direct.error(), quoteaccess::ErrForbidden)) << direct.error().Message();
    }
  }
}

// Covers what happens when no row matches: an update without a valid actor is forbidden, while a
// read without the settings row is an internal error.
TEST(SettingsStore, UpdateRefusesAnInactiveOrUnknownUserAndReadFailsWithoutTheRow) {
  SettingsDatabase db;
  ASSERT_TRUE(db.ok());
  // This user holds the system administrator flag and there is no company binding, so is_active =
  // false is the one thing that can refuse the update.
  const base::uuid::Uuid inactive = db.AddUser(
      {.role = "ADMIN", .active = false, .system_administrator = true, .subject = "local:admin"});
  for (const base::uuid::Uuid& user : {inactive, base::uuid::NewV4()}) {
    base::Result<Settings> got = db.store().Update(db.ctx(), user, true);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), quoteaccess::ErrForbidden)) << got.error().Message();
  }
  // The updates asked for true, so a stored false shows that neither took effect.
  EXPECT_EQ(db.Text("SELECT enabled::text FROM public_works_settings"), "false");
  // Removes the single row the read query relies on, so that the query itself comes back empty.
  ASSERT_TRUE(db.pool().Exec(db.ctx(), "DELETE FROM public_works_settings"));
  EXPECT_FALSE(db.store().Read(db.ctx()));
  const auto got = db.Do("GET", db.AddUser({}));
  EXPECT_EQ(got.code(), 500);
  EXPECT_EQ(got.body(), "{\"error\":{\"code\":\"INTERNAL_ERROR\"}}\n");
}

TEST(SettingsHandler, ChangeAnswersTheNewValueAndStampsEveryChange) {
  SettingsDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid admin = db.AddSystemAdministrator();
  std::vector<std::string> stamps;
  // The second body repeats the first, to show that an unchanged value is stamped too. The third
  // has outer white space and a capital letter in the field name, and is accepted all the same.
  for (const std::string body :
       {R"({"enabled":true})", R"({"enabled":true})", R"( {"Enabled":false} )"}) {
    SCOPED_TRACE(body);
    const auto got = db.Do("PUT", admin, body);
    ASSERT_EQ(got.code(), 200) << got.body();
    base::Result<base::json::Value> doc = base::json::Parse(got.body());
    ASSERT_TRUE(doc);
    const base::json::Value& data = *doc->Find("data");
    // The expected value comes from the request text: true for the first two bodies, false for the
    // third.
    EXPECT_EQ(data.Find("enabled")->bool_value(), body.find("true") != std::string::npos);
    EXPECT_TRUE(data.Find("canManage")->bool_value());
    EXPECT_EQ(data.Find("updatedBy")->Find("id")->string_value(), admin.ToString());
    EXPECT_EQ(data.Find("updatedBy")->Find("displayName")->string_value(),
              db.Text("SELECT display_name FROM local_users WHERE id = $1",
                      base::pg::Param::Uuid(admin.ToString())));
    stamps.emplace_back(data.Find("updatedAt")->string_value());
    // The answer is what a later read sees.
    const auto read = db.Do("GET", admin);
    // Whole bodies are compared, so the stamp and the user's name must agree as well as the value.
    EXPECT_EQ(read.body(), got.body());
  }
  // Setting the value it already had still moved the stamp.
  ASSERT_EQ(stamps.size(), 3u);
  EXPECT_NE(stamps[0], stamps[1]);
  EXPECT_NE(stamps[1], stamps[2]);
  for (const std::string& stamp : stamps) EXPECT_TRUE(base::timeutil::ParseRfc3339(stamp));
}

// Fixes the order of the refusals: unknown user 401, then wrong method 405, then missing right
// 403, then bad body 400. Rows with two faults, such as the inactive user's DELETE or the member's
// broken JSON, show which one wins.
TEST(SettingsHandler, RefusedRequests) {
  SettingsDatabase db;
  ASSERT_TRUE(db.ok());
  const base::uuid::Uuid admin = db.AddSystemAdministrator();
  const base::uuid::Uuid member = db.AddUser({});
  const base::uuid::Uuid inactive = db.AddUser({.active = false});
  struct Case {
    std::string name;
    std::string method;
    std::optional<base::uuid::Uuid> actor;
    std::string body;
    int status;
    std::string code;
  };
  // The body {"enabled":true} takes 16 bytes, so 4081 blanks make 4097, one over the limit, and
  // 4080 blanks make exactly 4096.
  const Case kCases[] = {
      {"no actor", "GET", std::nullopt, "", 401, "UNAUTHENTICATED"},
      {"unknown actor", "GET", base::uuid::NewV4(), "", 401, "UNAUTHENTICATED"},
      {"inactive actor, even for another method", "DELETE", inactive, "", 401, "UNAUTHENTICATED"},
      {"member with a bad body", "PUT", member, "not json", 403, "FORBIDDEN"},
      {"null", "PUT", admin, R"({"enabled":null})", 400, "INVALID_REQUEST"},
      {"empty object", "PUT", admin, "{}", 400, "INVALID_REQUEST"},
      {"extra field", "PUT", admin, R"({"enabled":true,"note":1})", 400, "INVALID_REQUEST"},
      {"two values", "PUT", admin, R"({"enabled":true} {"enabled":true})", 400, "INVALID_REQUEST"},
      {"not a boolean", "PUT", admin, R"({"enabled":"true"})", 400, "INVALID_REQUEST"},
      {"over 4096 bytes", "PUT", admin, R"({"enabled":true})" + std::string(4081, ' '), 400,
       "INVALID_REQUEST"},
      {"delete", "DELETE", admin, "", 405, "METHOD_NOT_ALLOWED"},
      {"head", "HEAD", admin, "", 405, "METHOD_NOT_ALLOWED"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = db.Do(c.method, c.actor, c.body);
    EXPECT_EQ(got.code(), c.status);
    EXPECT_EQ(got.body(), "{\"error\":{\"code\":\"" + c.code + "\"}}\n");
  }
  // 4096 bytes exactly still is a change.
  const auto got = db.Do("PUT", admin, R"({"enabled":true})" + std::string(4080, ' '));
  EXPECT_EQ(got.code(), 200) << got.body();
  // The switch was off at the start, so this confirms that the largest allowed body was stored and
  // not merely answered.
  EXPECT_EQ(db.Text("SELECT enabled::text FROM public_works_settings"), "true");
}

}  // namespace
}  // namespace publicworks
