/*
 * Drives the four history routes through a mux, from request to recorded answer, and checks
 * status, body and stored rows. The first tests put a null or failing repository behind the
 * handlers, so only the handlers' own checks and their error mapping are at work. The later ones
 * use the repository of HistoryDatabase and exercise scopes, visibility, ordering and the
 * reopening transaction. Those tests seed their rows first, then send requests, and read the
 * database again where the stored state matters. Answers are compared byte for byte where member
 * order and escaping count, and as parsed values where a document is embedded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/writer.h"
#include "internal/varnestras/history/history.h"
#include "internal/varnestras/history/history_testing.h"
#include "platform/auth/acting_user.h"

namespace varnestras::history {
namespace {

using base::json::Value;
using base::uuid::Uuid;
using testing::CaseRow;
using testing::DraftRow;
using testing::HistoryDatabase;
using testing::ParseBody;
using testing::VersionRow;

// The four routes on one mux, as the route tables mount them.
struct Routes {
  // Mounts the first pattern of each route table. Handle gives back an error that is false on
  // success, so a pattern the mux refuses fails the test here instead of showing up later as a
  // puzzling status.
  explicit Routes(const std::shared_ptr<Repository>& store) {
    EXPECT_FALSE(mux.Handle(kListRoutes[0], NewListHandler(store)));
    EXPECT_FALSE(mux.Handle(kDetailRoutes[0], NewDetailHandler(store)));
    EXPECT_FALSE(mux.Handle(kDraftRoutes[0], NewDraftHandler(store)));
    EXPECT_FALSE(mux.Handle(kDraftListRoutes[0], NewDraftListHandler(store)));
  }
  base::http::ServeMux mux;
};

// Runs one request through the mux and returns what was recorded. The actor goes straight into the
// request context with no sign-in step, so a test can act as any id, even one without a user row;
// nullopt leaves the context without an actor.
base::http::ResponseRecorder Send(Routes& routes, std::string_view method, std::string_view target,
                                  std::optional<Uuid> actor) {
  base::http::TestRequest req = base::http::NewRequest(method, target);
  if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
  base::http::ResponseRecorder rec;
  routes.mux.ServeHTTP(rec, req);
  return rec;
}

// Gives the exact bytes of an error answer, closing newline included. The code is pasted in as it
// is and must need no JSON escaping, while the message goes through AppendQuoted, which brings its
// own quotes.
std::string ErrorBody(std::string_view code, std::string_view message) {
  std::string body = "{\"error\":{\"code\":\"" + std::string(code) + "\",\"message\":";
  base::json::AppendQuoted(body, message);
  return body + "}}\n";
}

// Serves as the detail path and, with /draft appended, as the reopening path.
std::string VersionPath(const Uuid& version) {
  return "/api/v1/quote-versions/" + version.ToString();
}

// A stored time as the answers write it, read back by the database itself: UTC with the
// microseconds and their trailing zeros trimmed. column and table come from the test's own text.
std::string StoredTime(HistoryDatabase& db, std::string_view column, std::string_view table,
                       const Uuid& id) {
  // Names of columns and tables cannot be bound as parameters, hence the concatenation; only the
  // id is bound. The US part has six digits, and the pattern takes the dot along when nothing but
  // zeros follow it: 10:20:30.123450 becomes 10:20:30.12345, and 10:20:30.000000 becomes 10:20:30.
  // The Z is added after the trimming because the pattern is anchored at the end of the text.
  const std::string sql = "SELECT regexp_replace(to_char(" + std::string(column) +
                          " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US'), '\\.?0+$', '') "
                          "|| 'Z' FROM " +
                          std::string(table) + " WHERE id = $1";
  return db.Text(sql, id);
}

// The ids a list answered, in its order: the member key of each element of data.
std::vector<std::string> ListedIds(const std::string& body, std::string_view key) {
  std::vector<std::string> ids;
  const Value doc = ParseBody(body);
  const Value* data = doc.Find("data");
  // A body without a data array, such as an error answer, is recorded as a failure and yields an
  // empty list, so the caller's comparison still runs and no null is dereferenced.
  if (data == nullptr || !data->is_array()) {
    ADD_FAILURE() << "no data list in " << body;
    return ids;
  }
  // Each element must have key as a string member, because the result of Find is used here without
  // a check.
  for (const Value& e : data->elements()) ids.emplace_back(e.Find(key)->string_value());
  return ids;
}

// The answers that no store is asked for: the actor, the scope and the version id come first.
TEST(Handlers, RefuseBeforeTheStore) {
  // With no repository at all, a handler that turned to the store would have nothing to call, so
  // getting the expected answer also shows that its checks run first.
  Routes mux(nullptr);
  const Uuid actor = base::uuid::NewV4();
  const std::string unauthenticated = ErrorBody("UNAUTHENTICATED", "Authentication is required.");
  const std::string bad_version = ErrorBody("INVALID_REQUEST", "The version ID is invalid.");
  const std::string bad_scope = ErrorBody("INVALID_REQUEST", "The quote scope is invalid.");
  // The actor's id doubles as a well-formed version id. Nothing looks it up in this test, so only
  // its syntax matters.
  const std::string version = VersionPath(actor);
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  // The rows fix an order of checks: without an actor even a bad scope or a malformed version id
  // answers 401, and the same kind of target answers 400 once an actor is there. Scope words are
  // case sensitive, so ALL and Mine are refused. A valid id with one character too many is refused
  // as well, not cut down to its valid part.
  const Case kCases[] = {
      {"GET", "/api/v1/quotes", false, 401, unauthenticated},
      {"GET", "/api/v1/quotes?scope=nonsense", false, 401, unauthenticated},
      {"GET", "/api/v1/quote-drafts", false, 401, unauthenticated},
      {"GET", version, false, 401, unauthenticated},
      {"GET", "/api/v1/quote-versions/12345", false, 401, unauthenticated},
      {"POST", version + "/draft", false, 401, unauthenticated},
      {"GET", "/api/v1/quotes?scope=ALL", true, 400, bad_scope},
      {"GET", "/api/v1/quotes?scope=Mine", true, 400, bad_scope},
      {"GET", "/api/v1/quotes?scope=every", true, 400, bad_scope},
      {"GET", "/api/v1/quote-drafts?scope=ALL", true, 400, bad_scope},
      {"GET", "/api/v1/quote-versions/12345", true, 400, bad_version},
      {"GET", "/api/v1/quote-versions/" + actor.ToString() + "x", true, 400, bad_version},
      {"POST", "/api/v1/quote-versions/x/draft", true, 400, bad_version},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::ResponseRecorder rec =
        Send(mux, c.method, c.target, c.actor ? std::optional(actor) : std::nullopt);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
}

// A repository that fails every call with one error, for the answers of each failure.
class FailingRepository : public Repository {
 public:
  explicit FailingRepository(base::Error err) : err_(std::move(err)) {}
  // The overrides ignore their arguments, so neither the actor nor the scope can influence the
  // outcome and the test sees the handlers' mapping of err_ alone.
  base::Result<std::vector<VersionSummary>> List(const base::Context&, const Uuid&,
                                                 quoteaccess::Scope) override {
    return base::Fail(err_);
  }
  base::Result<std::vector<DraftSummary>> ListDrafts(const base::Context&, const Uuid&,
                                                     quoteaccess::Scope) override {
    return base::Fail(err_);
  }
  base::Result<VersionDetail> Get(const base::Context&, const Uuid&, const Uuid&) override {
    return base::Fail(err_);
  }
  base::Result<DraftResponse> CreateDraft(const base::Context&, const Uuid&, const Uuid&) override {
    return base::Fail(err_);
  }

 private:
  // Handed out again on each call, so one instance serves all four routes.
  base::Error err_;
};

// Crosses eight failures with four routes, 32 exchanges in all. The mapping from error to status,
// code and message must not depend on the route, so even errors that belong to reopening are
// expected to answer alike on the lists.
TEST(Handlers, AnswerEachFailureOnEveryRoute) {
  // A real unique violation of the database, as a concurrent insert of the case's draft gives.
  HistoryDatabase db;
  // ASSERT ends the test at once, since nothing below can work without a database. The other
  // database tests open in the same way.
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid case_id = db.AddCase({.owner = owner});
  db.AddDraft(case_id, {.locked_by = owner});
  // Copies the one seeded draft under a fresh id but with the same quote_case_id, so the collision
  // comes from the case and not from the id. Keeping the database's own error tests how a genuine
  // violation is recognised, which a hand-made error could not do.
  base::Result<std::int64_t> duplicate = db.pool().Exec(
      db.ctx(),
      "INSERT INTO quote_drafts (id, quote_case_id, document, document_schema_version, "
      "calculation_version, revision, locked_by, locked_at, created_at, created_by, updated_at, "
      "updated_by) SELECT gen_random_uuid(), quote_case_id, document, document_schema_version, "
      "calculation_version, 1, locked_by, now(), now(), locked_by, now(), locked_by "
      "FROM quote_drafts");
  // The insert has to fail, because its error is an input of the table below.
  ASSERT_FALSE(duplicate);

  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string code, message;
  };
  const std::string not_found = "The varnestra version was not found.";
  // Some errors are wrapped, as the store wraps its own, to show that the handlers see through the
  // added context and that none of it reaches the client. The last row is an error of no known
  // kind: the client gets a fixed sentence, and the text "connection reset" stays out of the
  // answer.
  const Case kCases[] = {
      {"version missing", base::Wrap(kVersionNotFound, "read"), 404, "NOT_FOUND", not_found},
      {"access refused", quoteaccess::ErrNotFound, 404, "NOT_FOUND", not_found},
      {"actor unknown", quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED",
       "Authentication is required."},
      {"scope refused", quoteaccess::ErrForbidden, 403, "FORBIDDEN",
       "The quote scope is not allowed."},
      {"case closed", errInvalidState, 409, "INVALID_STATE", "varnestra case is not in progress"},
      {"draft locked", base::Wrap(errDraftLocked, "reopen"), 423, "DRAFT_LOCKED",
       "varnestra draft is locked by another user"},
      {"draft inserted meanwhile", base::Wrap(duplicate.error(), "insert"), 409, "DRAFT_EXISTS",
       "An editable draft already exists."},
      {"anything else", base::Error("connection reset"), 500, "INTERNAL_ERROR",
       "The request could not be completed."},
  };
  const Uuid actor = base::uuid::NewV4();
  const std::string version = VersionPath(actor);
  for (const Case& c : kCases) {
    // The repository is bound when the handlers are built, so each failure needs its own set of
    // routes.
    Routes mux(std::make_shared<FailingRepository>(c.err));
    // One list names a scope and the other leaves it out, so both valid forms are seen to reach
    // the repository.
    for (const auto& [method, target] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/quotes?scope=all"},
                                                          {"GET", "/api/v1/quote-drafts"},
                                                          {"GET", version},
                                                          {"POST", version + "/draft"}}) {
      SCOPED_TRACE(c.name + ": " + method + " " + target);
      base::http::ResponseRecorder rec = Send(mux, method, target, actor);
      EXPECT_EQ(rec.code(), c.status);
      EXPECT_EQ(rec.body(), ErrorBody(c.code, c.message));
    }
  }
}

TEST(Handlers, VersionListScopes) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid admin = db.AddAdmin();

  // The member's case with three versions, another with its only version voided, and a deleted
  // one; the other member's and the admin's cases with one version each.
  const Uuid three = db.AddCase({.owner = member});
  const Uuid m1 = db.AddVersion(three);
  const Uuid m2 = db.AddVersion(three);
  const Uuid o1 = db.AddVersion(db.AddCase({.owner = other}));
  // Saved after o1 on purpose: the full list then mixes the cases, and a query that sorted by case
  // or by version number would fail. The expected orders rely on each added version having a later
  // save time than the one before it.
  const Uuid m3 = db.AddVersion(three);
  db.AddVersion(db.AddCase({.owner = member}), {.voided = true});
  db.AddVersion(db.AddCase({.owner = member}), {.deleted = true});
  db.AddVersion(db.AddCase({.owner = member, .deleted = true}));
  const Uuid a1 = db.AddVersion(db.AddCase({.owner = admin}));

  using Ids = std::vector<std::string>;
  auto ids = [](std::initializer_list<Uuid> list) {
    Ids out;
    for (const Uuid& id : list) out.push_back(id.ToString());
    return out;
  };
  // Newest first, across owners. The voided version, the deleted one and the version of the
  // deleted case are missing even from this list, because a wider scope changes whose cases are
  // listed and not which versions count.
  const Ids everything = ids({a1, m3, o1, m2, m1});
  struct Case {
    std::string name;
    Uuid actor;
    bool restricted;
    std::string query;
    int status;
    Ids versions;
  };
  // The rows vary who asks, whether members are restricted, and the raw query. A blank scope
  // counts as an absent one and blanks around the word are trimmed, %20 being a space and %09 a
  // tab. An admin may list all even under the restriction, whereas a restricted member is refused
  // with 403 and not quietly given the shorter list. When scope is repeated, the first value
  // decides.
  const Case kCases[] = {
      {"no scope means mine", member, true, "", 200, ids({m3, m2, m1})},
      {"blank scope means mine", member, true, "?scope=%20", 200, ids({m3, m2, m1})},
      {"mine with blanks", member, true, "?scope=%20mine%09", 200, ids({m3, m2, m1})},
      {"an admin's mine", admin, true, "", 200, ids({a1})},
      {"an admin's all", admin, true, "?scope=all", 200, everything},
      {"a restricted member's all", other, true, "?scope=all", 403, {}},
      {"an unrestricted member's all", other, false, "?scope=all", 200, everything},
      {"an unrestricted member's mine", other, false, "?scope=mine", 200, ids({o1})},
      {"the first scope counts", other, false, "?scope=mine&scope=all", 200, ids({o1})},
  };
  Routes mux(db.history());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set anew for each row, since the database is shared by the loop and the previous row's
    // setting would otherwise carry over.
    db.SetRestriction(c.restricted);
    base::http::ResponseRecorder rec = Send(mux, "GET", "/api/v1/quotes" + c.query, c.actor);
    ASSERT_EQ(rec.code(), c.status) << rec.body();
    // 403 is the table's only status besides 200, so the refusal's body can be fixed here.
    if (c.status != 200) {
      EXPECT_EQ(rec.body(), ErrorBody("FORBIDDEN", "The quote scope is not allowed."));
      continue;
    }
    EXPECT_EQ(ListedIds(rec.body(), "quoteVersionId"), c.versions);
  }

  // An actor that is no active local user is refused even for own quotes.
  const Uuid gone = db.AddUser({.active = false});
  // The inactive user owns a live version, so there is something to list, and the refusal cannot
  // be confused with an empty answer.
  db.AddVersion(db.AddCase({.owner = gone}));
  EXPECT_EQ(Send(mux, "GET", "/api/v1/quotes", gone).body(),
            ErrorBody("UNAUTHENTICATED", "Authentication is required."));
  // Empty lists are lists.
  EXPECT_EQ(Send(mux, "GET", "/api/v1/quote-drafts", admin).body(), "{\"data\":[]}\n");
}

TEST(Handlers, VersionListIsCappedAtTheNewestHundred) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid case_id = db.AddCase({.owner = member});
  // With the 100 versions added next this makes 101, one more than the cap. Being saved first, it
  // is the one that must fall off.
  const Uuid oldest = db.AddVersion(case_id);
  std::vector<std::string> newest_first;
  for (int i = 0; i < 100; ++i) newest_first.push_back(db.AddVersion(case_id).ToString());
  // The ids were collected in the order of saving, while the list runs from the newest to the
  // oldest.
  std::reverse(newest_first.begin(), newest_first.end());
  Routes mux(db.history());
  const std::vector<std::string> listed =
      ListedIds(Send(mux, "GET", "/api/v1/quotes", member).body(), "quoteVersionId");
  EXPECT_EQ(listed, newest_first);
  // The equality above already implies this; a failure here says at once that the cut was made at
  // the wrong end.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), oldest.ToString()), 0);
}

TEST(Handlers, ListAndDetailBodies) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid case_id = db.AddCase({.owner = member, .rfq_channel = "GATEWAY"});
  // A save time with a fraction, which the answer keeps to the microsecond.
  db.clock().Advance(std::chrono::microseconds(123450));
  const Uuid version =
      db.AddVersion(case_id, {.net = 2000, .tax = 100, .project_name = "Bridge <A&B>"});
  // The seeding code chose the number, so it is read back and not assumed.
  const std::string number = db.Text("SELECT quote_number FROM quote_cases WHERE id = $1", case_id);
  const std::string saved_at = StoredTime(db, "saved_at", "quote_versions", version);
  Routes mux(db.history());

  // The members that list and detail share, kept without braces so that each answer can add its
  // own. The gross total of 2100 is the seeded net of 2000 plus the tax of 100; the customer name
  // and the format were not set above and come from the fixture's defaults.
  const std::string summary = "\"quoteCaseId\":\"" + case_id.ToString() + "\",\"quoteNumber\":\"" +
                              number + "\",\"quoteVersionId\":\"" + version.ToString() +
                              "\",\"versionNo\":1,\"customerName\":\"Lin Mei\",\"projectName\":"
                              "\"Bridge \\u003cA\\u0026B\\u003e\",\"varnestraFormat\":\"STANDARD\","
                              "\"netTotal\":2000,\"taxTotal\":100,\"grossTotal\":2100,"
                              "\"savedAt\":\"" +
                              saved_at + "\"";
  base::http::ResponseRecorder list = Send(mux, "GET", "/api/v1/quotes", member);
  EXPECT_EQ(list.code(), 200);
  // Compared as bytes, so member order, escaping and the closing newline are all part of the
  // check.
  EXPECT_EQ(list.body(), "{\"data\":[{" + summary + ",\"rfqChannel\":\"GATEWAY\"}]}\n");
  EXPECT_EQ(list.header().Get("Content-Type"), "application/json");

  base::http::ResponseRecorder detail = Send(mux, "GET", VersionPath(version), member);
  EXPECT_EQ(detail.code(), 200);
  const Value got = ParseBody(detail.body());
  // Compared as parsed values, because the embedded document's text need not be spaced as the
  // answer spaces it. rfqChannel is null here although the list shows GATEWAY for the same
  // version: Store::Get does not select the import's channel.
  const Value want = ParseBody(
      "{\"data\":{" + summary +
      ",\"rfqChannel\":null,\"reporter\":{\"name\":\"Chen Wei\",\"phone\":\"02-2345-6789\","
      "\"email\":\"wei@example.com\"},\"document\":" +
      db.VersionDocument(version) + "}}");
  EXPECT_EQ(got, want) << detail.body();

  // A snapshot without reporter members answers them empty; a FILE import lists its channel.
  const Uuid file_case = db.AddCase({.owner = member, .rfq_channel = "FILE"});
  // Only the name is in this snapshot. The query in Store::Get replaces the other two by empty
  // text, so the answer keeps all three members and holds no null.
  const Uuid bare = db.AddVersion(file_case, {.reporter = "{\"name\":\"Wu\"}"});
  const Value bare_detail = ParseBody(Send(mux, "GET", VersionPath(bare), member).body());
  EXPECT_EQ(base::json::Write(*bare_detail.Find("data")->Find("reporter")),
            "{\"name\":\"Wu\",\"phone\":\"\",\"email\":\"\"}");
  const Value relisted = ParseBody(Send(mux, "GET", "/api/v1/quotes", member).body());
  // The FILE version was saved last and therefore comes first; the GATEWAY version follows it.
  EXPECT_EQ(relisted.Find("data")->elements()[0].Find("rfqChannel")->string_value(), "FILE");
  EXPECT_EQ(relisted.Find("data")->elements()[1].Find("rfqChannel")->string_value(), "GATEWAY");
}

TEST(Handlers, VersionDetailVisibility) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  const Uuid kept = db.AddVersion(db.AddCase({.owner = owner}));
  const Uuid voided = db.AddVersion(db.AddCase({.owner = owner}), {.voided = true});
  const Uuid deleted = db.AddVersion(db.AddCase({.owner = owner}), {.deleted = true});
  const Uuid of_deleted_case = db.AddVersion(db.AddCase({.owner = owner, .deleted = true}));
  struct Case {
    std::string name;
    Uuid actor, version;
    bool restricted;
    int status;
  };
  // Deletion outweighs rights: even an admin gets 404 for a version of a deleted case. Voiding
  // does not hide the detail, which still answers 200 to the owner, the admin and an unrestricted
  // member. A version that the actor may not see gets the same status and body as one that does
  // not exist, so the answer does not tell the two apart.
  const Case kCases[] = {
      {"own version", owner, kept, true, 200},
      {"voided version", owner, voided, true, 200},
      {"deleted version", owner, deleted, true, 404},
      {"version of a deleted case", owner, of_deleted_case, true, 404},
      {"version of a deleted case for an admin", admin, of_deleted_case, true, 404},
      {"unknown version", owner, base::uuid::NewV4(), true, 404},
      {"another member's while restricted", other, kept, true, 404},
      {"another member's while not restricted", other, voided, false, 200},
      {"an admin", admin, voided, true, 200},
  };
  Routes mux(db.history());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The same version can be hidden or visible depending on this setting, so it must be in place
    // before the request is sent.
    db.SetRestriction(c.restricted);
    base::http::ResponseRecorder rec = Send(mux, "GET", VersionPath(c.version), c.actor);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.status == 404) {
      EXPECT_EQ(rec.body(), ErrorBody("NOT_FOUND", "The varnestra version was not found."));
    } else {
      // On success the id is enough, as ListAndDetailBodies compares the whole body.
      const Value body = ParseBody(rec.body());
      EXPECT_EQ(body.Find("data")->Find("quoteVersionId")->string_value(), c.version.ToString());
    }
  }
  // The voided version has left the list all the same.
  EXPECT_EQ(ListedIds(Send(mux, "GET", "/api/v1/quotes", owner).body(), "quoteVersionId"),
            std::vector<std::string>{kept.ToString()});
}

TEST(Handlers, DraftListBodiesAndScopes) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid member = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid admin = db.AddAdmin();

  // A new case without a number, its document without totals or customer; a PCCES case with a
  // version, its draft held by an admin; the other member's draft; a deleted case's draft.
  const Uuid fresh_case = db.AddCase({.owner = member, .quote_number = std::nullopt});
  // Gives the times that follow a fraction with leading zeros, which must survive: after a whole
  // second, 7 microseconds read as .000007.
  db.clock().Advance(std::chrono::microseconds(7));
  const Uuid fresh = db.AddDraft(
      fresh_case, {.locked_by = member, .document = "{\"header\":{\"projectName\":\"Pier\"}}"});
  const Uuid pcces_case = db.AddCase({.owner = member, .project_format = "PCCES"});
  // The local name base does not get in the way of the namespace: in front of :: only namespaces,
  // types and templates are looked up.
  const Uuid base = db.AddVersion(pcces_case, {.format = "PCCES"});
  // Created for the member's case but locked by the admin. The list goes by who created the case,
  // so this draft belongs to the member's own and not to the admin's.
  const Uuid held = db.AddDraft(
      pcces_case,
      {.locked_by = admin,
       .document = "{\"header\":{\"customer\":{\"name\":\"Acme\"},\"projectName\":\"Bridge\"},"
                   "\"totals\":{\"netTotal\":1000,\"taxTotal\":50,\"grossTotal\":1050}}",
       .revision = 7,
       .base_version = base});
  const Uuid others = db.AddDraft(db.AddCase({.owner = other}), {.locked_by = other});
  db.AddDraft(db.AddCase({.owner = member, .deleted = true}), {.locked_by = member});

  Routes mux(db.history());
  struct Case {
    std::string name;
    Uuid actor;
    bool restricted;
    std::string query;
    int status;
    std::vector<Uuid> drafts;
  };
  // The expected drafts run from the latest update to the earliest. An admin's own list is empty
  // although the admin holds a lock, and the draft of the deleted case shows up in no row.
  const Case kCases[] = {
      {"mine, whoever holds the lock", member, true, "", 200, {held, fresh}},
      {"an admin's mine", admin, true, "?scope=mine", 200, {}},
      {"an admin's all", admin, true, "?scope=all", 200, {others, held, fresh}},
      {"a restricted member's all", other, true, "?scope=all", 403, {}},
      {"an unrestricted member's all", other, false, "?scope=all", 200, {others, held, fresh}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    db.SetRestriction(c.restricted);
    base::http::ResponseRecorder rec = Send(mux, "GET", "/api/v1/quote-drafts" + c.query, c.actor);
    ASSERT_EQ(rec.code(), c.status) << rec.body();
    // VersionListScopes checks the wording of this refusal, so the status is enough here.
    if (c.status != 200) continue;
    std::vector<std::string> want;
    for (const Uuid& id : c.drafts) want.push_back(id.ToString());
    EXPECT_EQ(ListedIds(rec.body(), "draftId"), want);
  }

  // Reads the stored time back so that the test need not know how far the fixture had moved the
  // clock when it saved the draft.
  const auto updated = [&](const Uuid& draft) {
    return StoredTime(db, "updated_at", "quote_drafts", draft);
  };
  const std::string number =
      db.Text("SELECT quote_number FROM quote_cases WHERE id = $1", pcces_case);
  // held comes first, having been updated later. fresh shows the fallbacks of the query: a case
  // without a number and a document without a customer give empty text, missing totals give 0, and
  // a case without a project format gives STANDARD.
  EXPECT_EQ(Send(mux, "GET", "/api/v1/quote-drafts", member).body(),
            "{\"data\":[{\"draftId\":\"" + held.ToString() + "\",\"quoteCaseId\":\"" +
                pcces_case.ToString() + "\",\"quoteNumber\":\"" + number +
                "\",\"revision\":7,\"customerName\":\"Acme\",\"projectName\":\"Bridge\","
                "\"varnestraFormat\":\"PCCES\",\"grossTotal\":1050,\"updatedAt\":\"" +
                updated(held) + "\"},{\"draftId\":\"" + fresh.ToString() + "\",\"quoteCaseId\":\"" +
                fresh_case.ToString() +
                "\",\"quoteNumber\":\"\",\"revision\":1,\"customerName\":\"\",\"projectName\":"
                "\"Pier\",\"varnestraFormat\":\"STANDARD\",\"grossTotal\":0,\"updatedAt\":\"" +
                updated(fresh) + "\"}]}\n");
}

// The reopenings that change nothing: each answers its error and leaves no draft, case change or
// audit event behind.
TEST(Handlers, ReopenRefusals) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid other = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  const Uuid inactive = db.AddUser({.active = false});

  const Uuid won_case = db.AddCase({.owner = owner});
  const Uuid won = db.AddVersion(won_case);
  db.Win(won_case, won);
  const Uuid lost_case = db.AddCase({.owner = owner});
  const Uuid lost = db.AddVersion(lost_case);
  // Like the won case, this one now has an outcome other than IN_PROGRESS, the only value with
  // which CreateDraft goes on.
  db.Exec("UPDATE quote_cases SET outcome = 'LOST' WHERE id = $1", lost_case);
  // The owner's case whose draft the owner holds, and one whose draft an admin holds.
  const Uuid owner_held_case = db.AddCase({.owner = owner});
  const Uuid owner_held = db.AddVersion(owner_held_case);
  db.AddDraft(owner_held_case, {.locked_by = owner, .base_version = owner_held});
  const Uuid admin_held_case = db.AddCase({.owner = owner});
  const Uuid admin_held = db.AddVersion(admin_held_case);
  db.AddDraft(admin_held_case, {.locked_by = admin, .base_version = admin_held});
  const Uuid plain = db.AddVersion(db.AddCase({.owner = owner}));
  const Uuid voided = db.AddVersion(db.AddCase({.owner = owner}), {.voided = true});
  const Uuid of_deleted_case = db.AddVersion(db.AddCase({.owner = owner, .deleted = true}));
  const Uuid inactive_owned = db.AddVersion(db.AddCase({.owner = inactive}));
  // With the restriction off, other members may view these versions. The 404 for the other member
  // therefore comes from the right to edit and not from visibility.
  db.SetRestriction(false);

  const std::string not_found = ErrorBody("NOT_FOUND", "The varnestra version was not found.");
  const std::string locked = ErrorBody("DRAFT_LOCKED", "varnestra draft is locked by another user");
  struct Case {
    std::string name;
    Uuid actor, version;
    int status;
    std::string body;
  };
  // An admin passes the access check on another's case but is stopped like anyone else by a closed
  // case or by a lock held by someone else. Unlike the detail route, reopening refuses a voided
  // version. Two rows near the end fix the order of the access check: an unknown version answers
  // 404 even to an unknown actor, while the inactive owner of an existing version gets 401.
  const Case kCases[] = {
      {"won case", owner, won, 409,
       ErrorBody("INVALID_STATE", "varnestra case is not in progress")},
      {"won case for an admin", admin, won, 409,
       ErrorBody("INVALID_STATE", "varnestra case is not in progress")},
      {"lost case", owner, lost, 409,
       ErrorBody("INVALID_STATE", "varnestra case is not in progress")},
      {"draft held by the owner, an admin asks", admin, owner_held, 423, locked},
      {"draft held by an admin, the owner asks", owner, admin_held, 423, locked},
      {"a member who may only view", other, plain, 404, not_found},
      {"voided version", owner, voided, 404, not_found},
      {"version of a deleted case", owner, of_deleted_case, 404, not_found},
      {"unknown version", owner, base::uuid::NewV4(), 404, not_found},
      {"unknown version, unknown actor", base::uuid::NewV4(), base::uuid::NewV4(), 404, not_found},
      {"inactive owner", inactive, inactive_owned, 401,
       ErrorBody("UNAUTHENTICATED", "Authentication is required.")},
  };
  Routes mux(db.history());
  // Folds the ids and update times of the cases into one text, sorted by id to make it repeatable.
  // A touched, added or removed case would change it.
  const std::string cases_before =
      db.Text("SELECT string_agg(id || updated_at::text, ',' ORDER BY id) FROM quote_cases");
  // The requests share one set of rows, which works because a refusal writes nothing; a row that
  // did write could spoil the ones after it.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec =
        Send(mux, "POST", VersionPath(c.version) + "/draft", c.actor);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
  // These are the two drafts seeded above for the lock cases. A reopening that inserted before it
  // refused would raise the count.
  EXPECT_EQ(db.Count("SELECT count(*) FROM quote_drafts"), 2);
  EXPECT_EQ(db.Count("SELECT count(*) FROM audit_events"), 0);
  EXPECT_EQ(db.Text("SELECT string_agg(id || updated_at::text, ',' ORDER BY id) FROM quote_cases"),
            cases_before);
}

TEST(Handlers, ReopenCreatesTheDraftOnceAndHandsItBack) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid admin = db.AddAdmin();
  const Uuid case_id = db.AddCase({.owner = owner, .project_format = "PCCES"});
  // This version's gross is 300 plus 15, or 315, and the next one's is 400 plus 20, or 420, so the
  // totals in an answer tell which version it was made from.
  const Uuid first = db.AddVersion(case_id, {.net = 300, .tax = 15, .format = "PCCES"});
  const Uuid second = db.AddVersion(case_id, {.net = 400, .tax = 20, .format = "PCCES"});
  Routes mux(db.history());

  // An admin reopens the older version of the owner's case.
  const base::Time now = db.clock().Peek();
  base::http::ResponseRecorder rec = Send(mux, "POST", VersionPath(first) + "/draft", admin);
  ASSERT_EQ(rec.code(), 201) << rec.body();
  const Value body = ParseBody(rec.body());
  const Value* data = body.Find("data");
  ASSERT_NE(data, nullptr);
  // The id is made up during the request, so it is copied from the answer into the expected body;
  // everything else can then be compared as a whole.
  const std::string draft(data->Find("draftId")->string_value());
  const Value want =
      ParseBody("{\"draftId\":\"" + draft + "\",\"quoteCaseId\":\"" + case_id.ToString() +
                "\",\"revision\":1,\"document\":" + db.VersionDocument(first) +
                ",\"netTotal\":300,\"taxTotal\":15,\"grossTotal\":315,"
                "\"identityLocked\":true,\"varnestraFormat\":\"PCCES\"}");
  EXPECT_EQ(*data, want) << rec.body();
  // The comparison above already rules out extra members; this line names the one that a reopening
  // must not answer.
  EXPECT_EQ(data->Find("lineResultSource"), nullptr);

  // Whole microseconds since the epoch, the unit in which the queries below read the stored times,
  // so neither time zone nor text format can disturb the comparison.
  const std::string micros = std::to_string(now.UnixMicros());
  // One text covers the whole row. concat_ws skips nulls, so a column left empty would shorten the
  // text and fail the match. The documents are compared inside the database, where spacing plays
  // no part, and t is how a true result prints. The admin appears three times: as lock holder,
  // creator and last editor.
  EXPECT_EQ(
      db.Text("SELECT concat_ws(' ', quote_case_id, base_version_id, revision, locked_by, "
              "created_by, updated_by, document = (SELECT document FROM quote_versions WHERE id "
              "= $2), document_schema_version, calculation_version) FROM quote_drafts "
              "WHERE id = $1::uuid",
              draft, first),
      case_id.ToString() + " " + first.ToString() + " 1 " + admin.ToString() + " " +
          admin.ToString() + " " + admin.ToString() + " t varnestra-document-v1 varnestra-v2");
  // One reading of the clock serves the whole reopening, so the times of lock, autosave, creation
  // and update must agree to the microsecond.
  EXPECT_EQ(
      db.Text("SELECT concat_ws(' ', (extract(epoch FROM locked_at) * 1000000)::bigint, "
              "(extract(epoch FROM last_autosaved_at) * 1000000)::bigint, (extract(epoch FROM "
              "created_at) * 1000000)::bigint, (extract(epoch FROM updated_at) * 1000000)::bigint) "
              "FROM quote_drafts WHERE id = $1::uuid",
              draft),
      micros + " " + micros + " " + micros + " " + micros);
  // The case names the admin as its last editor while created_by still names the owner: reopening
  // does not move a case into another user's own list.
  EXPECT_EQ(
      db.Text("SELECT concat_ws(' ', (extract(epoch FROM latest_activity_at) * 1000000)::bigint, "
              "(extract(epoch FROM updated_at) * 1000000)::bigint, updated_by, created_by) "
              "FROM quote_cases WHERE id = $1",
              case_id),
      micros + " " + micros + " " + admin.ToString() + " " + owner.ToString());
  // Kept in a variable because it runs again after the second reopening. The count of keys, 2,
  // shows that the summary holds the two members read here and nothing else, and the final t says
  // that the event has no idempotency key.
  const std::string audit =
      "SELECT concat_ws(' ', actor_id, external_subject, action, resource_type, resource_id, "
      "(extract(epoch FROM occurred_at) * 1000000)::bigint, after_summary ->> 'baseVersionId', "
      "after_summary ->> 'quoteCaseId', (SELECT count(*) FROM jsonb_object_keys(after_summary)), "
      "idempotency_key IS NULL) FROM audit_events";
  const std::string audited = admin.ToString() + " tarnvik:" + admin.ToString() +
                              " QUOTE_DRAFT_CREATED_FROM_VERSION QUOTE_DRAFT " + draft + " " +
                              micros + " " + first.ToString() + " " + case_id.ToString() + " 2 t";
  EXPECT_EQ(db.Text(audit), audited);

  // The draft moves on; the holder's second reopening, of the newer version this time, hands it
  // back as it is and writes nothing.
  db.Exec(
      "UPDATE quote_drafts SET revision = 4, document = '{\"totals\":{\"netTotal\":7,"
      "\"taxTotal\":1,\"grossTotal\":8},\"note\":\"typed\"}' WHERE id = $1::uuid",
      draft);
  const std::string case_before =
      db.Text("SELECT updated_at::text FROM quote_cases WHERE id = $1", case_id);
  base::http::ResponseRecorder again = Send(mux, "POST", VersionPath(second) + "/draft", admin);
  // The status is 201 again, so a client cannot tell from it whether the draft was made just now
  // or was already there.
  ASSERT_EQ(again.code(), 201) << again.body();
  const Value again_body = ParseBody(again.body());
  // Although the path names the second version, neither its document nor its totals of 400, 20 and
  // 420 appear in the answer.
  EXPECT_EQ(*again_body.Find("data"),
            ParseBody("{\"draftId\":\"" + draft + "\",\"quoteCaseId\":\"" + case_id.ToString() +
                      "\",\"revision\":4,\"document\":{\"note\":\"typed\",\"totals\":{"
                      "\"netTotal\":7,\"taxTotal\":1,\"grossTotal\":8}},\"netTotal\":7,"
                      "\"taxTotal\":1,\"grossTotal\":8,\"identityLocked\":true,"
                      "\"varnestraFormat\":\"PCCES\"}"));
  EXPECT_EQ(db.Text(audit), audited);
  EXPECT_EQ(db.Count("SELECT count(*) FROM quote_drafts"), 1);
  EXPECT_EQ(db.Text("SELECT updated_at::text FROM quote_cases WHERE id = $1", case_id),
            case_before);

  // The owner meets the admin's lock.
  EXPECT_EQ(Send(mux, "POST", VersionPath(second) + "/draft", owner).code(), 423);
}

// The three demonstration quotes saved before the numbering rule get it wherever the history
// hands their documents out, and a draft made from one stores what the answer showed.
TEST(Handlers, LegacySampleDocumentsAreRepaired) {
  HistoryDatabase db;
  ASSERT_TRUE(db.ok());
  const Uuid owner = db.AddUser({});
  const Uuid sample_case = db.AddCase({.owner = owner, .quote_number = "Q-DEMO-20260803-002"});
  const Uuid sample = db.AddVersion(sample_case);
  const Uuid numbered_case = db.AddCase({.owner = owner, .quote_number = "Q-DEMO-20260803-003"});
  // extra adds a member to the seeded document, which gives this sample a numbering rule of its
  // own. The repair has to leave that rule alone.
  const Uuid numbered = db.AddVersion(
      numbered_case, {.extra = "\"itemNumbering\":{\"mode\":\"MANUAL\",\"levels\":[]}"});
  // The number resembles those of the samples but is not treated as one, so this document must
  // come back without a rule.
  const Uuid ordinary = db.AddVersion(db.AddCase({.owner = owner, .quote_number = "Q-DEMO-1"}));
  const std::string rule =
      "{\"mode\":\"GENERATED\",\"levels\":[{\"style\":\"ARABIC\",\"separator\":\".\"}]}";
  struct Case {
    std::string name;
    Uuid version;
    std::string numbering;  // "" when the document has none
  };
  const Case kCases[] = {
      {"sample without a rule", sample, rule},
      {"sample with its own rule", numbered, "{\"mode\":\"MANUAL\",\"levels\":[]}"},
      {"another quote", ordinary, ""},
  };
  Routes mux(db.history());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The POST is also what creates the draft row that the query after this loop looks up by its
    // base version.
    for (const std::string& target : {VersionPath(c.version), VersionPath(c.version) + "/draft"}) {
      base::http::ResponseRecorder rec =
          Send(mux, target.ends_with("/draft") ? "POST" : "GET", target, owner);
      ASSERT_LT(rec.code(), 300) << rec.body();
      const Value body = ParseBody(rec.body());
      const Value* numbering = body.Find("data")->Find("document")->Find("itemNumbering");
      // Find gives null for a document without a rule, which the table writes as an empty string.
      EXPECT_EQ(numbering ? base::json::Write(*numbering) : "", c.numbering) << target;
    }
    // Checks what was stored and not only what was answered: for the first sample the draft must
    // hold the repaired document. PostgreSQL prints jsonb with its own spacing and key order, so
    // the expected rule is sent through the same cast before the two texts are compared.
    EXPECT_EQ(db.Text("SELECT COALESCE((document -> 'itemNumbering')::text, '') FROM quote_drafts "
                      "WHERE base_version_id = $1",
                      c.version),
              c.numbering.empty() ? "" : db.Text("SELECT $1::jsonb::text", c.numbering));
  }
}

}  // namespace
}  // namespace varnestras::history
