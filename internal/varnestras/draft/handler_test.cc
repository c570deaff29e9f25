/*
 * Sends HTTP requests through an in-process mux to the draft handler and checks the status,
 * headers and exact body of the answers. The tests that need a store build their own database,
 * mount the handler over it, and then query the tables to see what a request wrote or left alone.
 * Requests carry their acting user in the context, since the handler looks for one before it
 * routes. Body helpers splice JSON as text, so a test can send repeated or misplaced members that
 * a parsed value could lose.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "internal/varnestras/draft/draft.h"
#include "internal/varnestras/draft/draft_testing.h"
#include "internal/varnestras/draft/handler_testing.h"
#include "platform/auth/acting_user.h"

namespace varnestras::draft {
namespace {

using namespace ::varnestras::draft::testing;
using handlertest::DraftError;

// The draft handler on its three routes over the store of db.
class Served {
 public:
  // Registers one handler under every pattern of the three route lists; the handler then picks the
  // route again from its own table. Handle returns an error that tests true on failure, so
  // EXPECT_FALSE means the pattern was accepted.
  explicit Served(DraftDatabase& db) {
    const base::http::Handler h = NewHandler(db.shared_store());
    for (const auto* routes : {&kCreateRoutes, &kDetailRoutes, &kUpdateRoutes}) {
      for (std::string_view pattern : *routes) EXPECT_FALSE(mux_.Handle(pattern, h));
    }
  }
  // Runs one request to its end and returns the recorded answer. An empty optional is different
  // from an empty value: without an actor the context has no acting user and the answer is 401,
  // and without a key the header is not set at all, while a blank key is sent as it stands.
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::optional<base::uuid::Uuid> actor, std::string body = "",
                                  std::optional<std::string> key = std::nullopt) const {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    if (key) req.header.Set("Idempotency-Key", *key);
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return rec;
  }

 private:
  base::http::ServeMux mux_;
};

// Both arguments go in as raw JSON text. The extra part has to bring its own leading comma: a
// document of {} with ,"revision":1 gives {"document":{},"revision":1}.
std::string CreateBody(const std::string& document, std::string extra = "") {
  return R"({"document":)" + document + extra + "}";
}

// As CreateBody, with the revision first. The number is not checked here, so a test can send 0,
// which the handler refuses because it is below 1.
std::string UpdateBody(std::int64_t revision, const std::string& document, std::string extra = "") {
  return R"({"expectedRevision":)" + std::to_string(revision) + R"(,"document":)" + document +
         extra + "}";
}

// Every answer before the store, and the store's refusals as the routes map them.
TEST(DraftHandler, Refusals) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  Served served(db);
  // Made through the store and not through a route, so the cases below start from one draft at
  // revision 1. None of them may change it, which also keeps them independent of their order.
  base::Result<Response> draft = db.Create(Doc());
  ASSERT_TRUE(draft);
  const std::string path = "/api/v1/quote-drafts/" + draft->DraftID.ToString();
  // A second user who is not the draft's owner. For this user the read answers 404 and the update
  // 423, so the two routes report the same draft differently.
  const base::uuid::Uuid admin = db.AddAdmin();
  const std::string doc = Doc();

  struct Case {
    std::string name, method, target;
    std::optional<base::uuid::Uuid> actor;
    std::string body;
    std::optional<std::string> key;
    int status;
    std::string code, message;
  };
  const std::string kBodyInvalid = "The request body is invalid.";
  // The first create case sends a body of "[" and no key, and expects the message about the key,
  // which pins that the header is checked before the body is read. The update without a revision
  // borrows CreateBody, whose object has no expectedRevision. The stale update expects revision 2
  // while the draft is at 1.
  const std::vector<Case> kCases = {
      {"no actor",
       "GET",
       path,
       std::nullopt,
       "",
       {},
       401,
       "UNAUTHENTICATED",
       "Authentication is required."},
      {"create without key, invalid body too", "POST", "/api/v1/quote-drafts", db.owner(), "[",
       std::nullopt, 400, "INVALID_REQUEST", "Idempotency-Key is required."},
      {"create with a blank key", "POST", "/api/v1/quote-drafts", db.owner(), CreateBody(doc),
       " \t ", 400, "INVALID_REQUEST", "Idempotency-Key is required."},
      {"create with an unknown member", "POST", "/api/v1/quote-drafts", db.owner(),
       CreateBody(doc, R"(,"revision":1)"), "k", 400, "INVALID_REQUEST", kBodyInvalid},
      {"create with two objects", "POST", "/api/v1/quote-drafts", db.owner(),
       CreateBody(doc) + "{}", "k", 400, "INVALID_REQUEST", kBodyInvalid},
      {"create without document", "POST", "/api/v1/quote-drafts", db.owner(),
       R"({"sourceInquiryTodoId":null})", "k", 400, "INVALID_REQUEST", kBodyInvalid},
      {"create with a braced uuid", "POST", "/api/v1/quote-drafts", db.owner(),
       CreateBody(doc,
                  R"(,"historicalPriceSourceVersionId":"{6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f}")"),
       "k", 400, "INVALID_REQUEST", kBodyInvalid},
      {"create with a number for an id", "POST", "/api/v1/quote-drafts", db.owner(),
       CreateBody(doc, R"(,"sourceInquiryTodoId":7)"), "k", 400, "INVALID_REQUEST", kBodyInvalid},
      {"read with a bad id",
       "GET",
       "/api/v1/quote-drafts/not-a-uuid",
       db.owner(),
       "",
       {},
       400,
       "INVALID_REQUEST",
       "The draft ID is invalid."},
      {"read of no draft",
       "GET",
       "/api/v1/quote-drafts/" + base::uuid::NewV4().ToString(),
       db.owner(),
       "",
       {},
       404,
       "DRAFT_NOT_FOUND",
       "The varnestra draft was not found."},
      {"read by an administrator",
       "GET",
       path,
       admin,
       "",
       {},
       404,
       "DRAFT_NOT_FOUND",
       "The varnestra draft was not found."},
      {"update with revision 0",
       "PUT",
       path,
       db.owner(),
       UpdateBody(0, doc),
       {},
       400,
       "INVALID_REQUEST",
       kBodyInvalid},
      {"update with a revision member",
       "PUT",
       path,
       db.owner(),
       UpdateBody(1, doc, R"(,"revision":1)"),
       {},
       400,
       "INVALID_REQUEST",
       kBodyInvalid},
      {"update without revision",
       "PUT",
       path,
       db.owner(),
       CreateBody(doc),
       {},
       400,
       "INVALID_REQUEST",
       kBodyInvalid},
      {"update with refresh ids of numbers",
       "PUT",
       path,
       db.owner(),
       UpdateBody(1, doc, R"(,"refreshCatalogRowIds":[1])"),
       {},
       400,
       "INVALID_REQUEST",
       kBodyInvalid},
      {"update of a stale revision",
       "PUT",
       path,
       db.owner(),
       UpdateBody(2, doc),
       {},
       409,
       "REVISION_CONFLICT",
       "The varnestra draft has changed."},
      {"update by an administrator",
       "PUT",
       path,
       admin,
       UpdateBody(1, doc),
       {},
       423,
       "DRAFT_LOCKED",
       "The varnestra draft is locked by another user."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::http::ResponseRecorder rec = served.Do(c.method, c.target, c.actor, c.body, c.key);
    EXPECT_EQ(rec.code(), c.status);
    // The whole body is compared, so any detail of the cause that slipped into an answer would
    // fail the case.
    EXPECT_EQ(rec.body(), DraftError(c.status, c.code, c.message));
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
  // The one case is the draft made at the start: no refused create left a row behind.
  EXPECT_EQ(db.Count("quote_cases"), 1);
  // Still 1, so neither the stale update nor the administrator's was written.
  EXPECT_EQ(db.Text("SELECT revision::text FROM quote_drafts"), "1");
}

// Mounted without a method, the handler answers other methods itself.
TEST(DraftHandler, OtherMethods) {
  base::http::ServeMux mux;
  // A null store will do here: the handler dereferences it only after a route is found, and DELETE
  // has none.
  ASSERT_FALSE(mux.Handle("/api/v1/quote-drafts/{draftId}", NewHandler(nullptr)));
  base::http::TestRequest req =
      base::http::NewRequest("DELETE", "/api/v1/quote-drafts/" + base::uuid::NewV4().ToString());
  // The actor is still needed, because the handler asks for one before it looks at the method;
  // without it the answer would be 401 and not 405.
  req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
  base::http::ResponseRecorder rec;
  mux.ServeHTTP(rec, req);
  EXPECT_EQ(rec.code(), 405);
  EXPECT_EQ(rec.header().Get("Allow"), "GET, HEAD, POST, PUT");
  EXPECT_EQ(rec.body(), DraftError(405, "METHOD_NOT_ALLOWED", "The method is not allowed."));
}

TEST(DraftHandler, BodiesOverTheCapAreInvalid) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  Served served(db);
  // 64 << 10 is 65536, so the string alone passes the document cap by 64 KiB, before its quotes
  // and the member name are counted.
  const std::string huge =
      CreateBody("\"" + std::string(document::kMaxDocumentBytes + (64 << 10), 'x') + "\"");
  base::http::ResponseRecorder rec =
      served.Do("POST", "/api/v1/quote-drafts", db.owner(), huge, "k");
  // A body that cannot be read or decoded comes back from decodeBody as an error like any other,
  // so the answer is the usual 400 and not a 413.
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.body(), DraftError(400, "INVALID_REQUEST", "The request body is invalid."));
}

TEST(DraftHandler, ValidationAnswersListTheFieldErrors) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  Served served(db);
  // Changes one price inside the line's snapshot, so the body is well formed but disagrees with
  // the catalog. It passes the handler's decoding and is refused by the store, hence 422 and not
  // 400.
  base::http::ResponseRecorder rec =
      served.Do("POST", "/api/v1/quote-drafts", db.owner(),
                CreateBody(Doc({{kPricedSnapshot + "/originalUnitPrice", Q("100")}})), "k");
  EXPECT_EQ(rec.code(), 422);
  // The path stops at the snapshot and does not name the price member that was changed. Member
  // order and the closing newline are part of the contract checked here; retryable is true only
  // for a 503.
  EXPECT_EQ(
      rec.body(),
      R"({"error":{"status":422,"code":"VALIDATION_ERROR","message":"The varnestra document is invalid.","fieldErrors":[{"path":"/nodes/)" +
          kPricedLine +
          R"(/basePriceSnapshot","code":"CATALOG_PRICE_SNAPSHOT_MISMATCH","message":"The item price snapshot does not match the catalog."}],"retryable":false,"traceId":""}})"
          "\n");
}

// The document's own text is the calculation's to judge: a key it holds twice, at any depth and
// however it is escaped, is the one INVALID_JSON field error, not a refused body. The record's
// own members are read as a record is, the last of a repeated one counting.
TEST(DraftHandler, RepeatedKeysInTheDocumentAreInvalidJSON) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  Served served(db);
  const std::string doc = Doc();
  // Works on text because the repeat must survive into the request. It inserts the member before
  // the first match, so the member must end in a comma, and the search text must match the spacing
  // of Doc() exactly. A missing match fails the test but still returns the unchanged document, as
  // ASSERT cannot be used in a lambda that returns a value.
  const auto repeated = [&doc](std::string_view before, std::string_view member) {
    std::string text = doc;
    const std::size_t at = text.find(before);
    EXPECT_NE(at, std::string::npos) << before;
    if (at != std::string::npos) text.insert(at, member);
    return text;
  };
  const std::string header_twice = repeated(R"("quoteDate")", R"("quoteDate":"2026-08-04",)");
  // The priced line is the group's child; its snapshot holds the price under an escaped name.
  const std::string escaped_in_group =
      repeated(R"("originalUnitPrice":"100.0000")", R"("origin\u0061lUnitPrice":"100.0000",)");
  const std::string node_member_twice = repeated(R"("quantity":"1")", R"("quantity":"1",)");
  // One answer for all the refused documents: the path is "/" however deep the repeated key lies.
  const std::string kInvalidJSON =
      R"({"error":{"status":422,"code":"VALIDATION_ERROR","message":"The varnestra document is invalid.","fieldErrors":[{"path":"/","code":"INVALID_JSON","message":"The document is not valid JSON."}],"retryable":false,"traceId":""}})"
      "\n";

  struct Case {
    std::string name;
    bool update;
    std::string body;  // for an update, what follows its expectedRevision 1
    int status;
  };
  // Two document members show which one counts: a clean one followed by a bad one answers 422, and
  // the reverse answers 201. In the last case revision 1 is followed by 9, so 9 is compared with
  // the stored 1 and the answer is 409.
  const std::vector<Case> kCases = {
      {"create, a header key twice", false, CreateBody(header_twice), 422},
      {"create, an escaped repeat in a grouped line", false, CreateBody(escaped_in_group), 422},
      {"create, a node member twice", false, CreateBody(node_member_twice), 422},
      {"create, a clean document", false, CreateBody(doc), 201},
      {"create, the last of two documents repeats a key", false,
       R"({"document":)" + doc + R"(,"document":)" + header_twice + "}", 422},
      {"create, the last of two documents is clean", false,
       R"({"document":)" + header_twice + R"(,"document":)" + doc + "}", 201},
      {"autosave, a header key twice", true, R"(,"document":)" + header_twice + "}", 422},
      {"autosave, an escaped repeat in a grouped line", true,
       R"(,"document":)" + escaped_in_group + "}", 422},
      {"autosave, a node member twice", true, R"(,"document":)" + node_member_twice + "}", 422},
      {"autosave, a clean document", true, R"(,"document":)" + doc + "}", 200},
      {"autosave, the last revision of two counts", true,
       R"(,"document":)" + doc + R"(,"expectedRevision":9})", 409},
  };
  // Gives each create a key of its own. With a shared key, a create after the first successful one
  // would be answered as a replay or as a reused key, and not on its document.
  int key = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string method = "POST";
    std::string target = "/api/v1/quote-drafts";
    std::string body = c.body;
    std::optional<std::string> idempotency_key = "k" + std::to_string(++key);
    if (c.update) {
      // Each update gets a fresh draft at revision 1, so a save in one case cannot make the next
      // one stale.
      base::Result<Response> draft = db.Create(doc);
      ASSERT_TRUE(draft);
      method = "PUT";
      target += "/" + draft->DraftID.ToString();
      body = R"({"expectedRevision":1)" + body;
      idempotency_key.reset();
    }
    // Counted after the update's own draft is made, so a difference can come only from the request
    // under test.
    const int cases_before = db.Count("quote_cases");
    base::http::ResponseRecorder rec = served.Do(method, target, db.owner(), body, idempotency_key);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.status == 422) {
      EXPECT_EQ(rec.body(), kInvalidJSON);
      EXPECT_EQ(db.Count("quote_cases"), cases_before);
    }
  }
  // Only the clean autosave moved a draft on; every refused one left its draft at revision 1.
  EXPECT_EQ(db.Text("SELECT string_agg(revision::text, ',' ORDER BY revision) FROM quote_drafts"),
            "1,1,1,1,1,1,2");
}

TEST(DraftHandler, CreateReadAndAutosave) {
  DraftDatabase db;
  ASSERT_TRUE(db.ok());
  Served served(db);
  // A null id is accepted and leaves the command's field unset, just as if the member were absent.
  const std::string body = CreateBody(Doc(), R"(,"historicalPriceSourceVersionId":null)");
  base::http::ResponseRecorder created =
      served.Do("POST", "/api/v1/quote-drafts", db.owner(), body, " key ");
  ASSERT_EQ(created.code(), 201) << created.body();
  EXPECT_EQ(created.header().Get("Content-Type"), "application/json");
  ASSERT_EQ(created.body().back(), '\n');
  // Strings of the answer carry the writer's escapes, the document's customer name among them.
  EXPECT_NE(created.body().find(R"(Acme \u003cTaipei\u003e \u0026 Co)"), std::string::npos);
  EXPECT_EQ(created.body().find('<'), std::string::npos);
  auto answer = base::json::Parse(created.body(), {.max_bytes = 64 << 20, .max_depth = 1000});
  ASSERT_TRUE(answer);
  const base::json::Value* data = answer->Find("data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(base::json::Write(*data->Find("revision")), "1");
  EXPECT_EQ(base::json::Write(*data->Find("lineResultSource")), "null");
  // The spaces are kept: the handler trims the key only to see whether it is blank, and passes it
  // on as sent.
  EXPECT_EQ(db.Text("SELECT idempotency_key FROM idempotency_records"), " key ");
  const std::string draft_id(data->Find("draftId")->string_value());

  // The replay answers the first answer again, as JSON, and creates nothing.
  base::http::ResponseRecorder replayed =
      served.Do("POST", "/api/v1/quote-drafts", db.owner(), body, " key ");
  EXPECT_EQ(replayed.code(), 201);
  EXPECT_EQ(Normal(replayed.body()), Normal(created.body()));
  EXPECT_EQ(db.Count("quote_cases"), 1);
  // The same key with another quantity is a different request, so it is refused and not replayed.
  base::http::ResponseRecorder reused =
      served.Do("POST", "/api/v1/quote-drafts", db.owner(),
                CreateBody(Doc({{"/nodes/0/quantity", Q("2")}})), " key ");
  EXPECT_EQ(reused.code(), 409);
  EXPECT_EQ(reused.body(), DraftError(409, "IDEMPOTENCY_KEY_REUSED",
                                      "The idempotency key was already used for another request."));

  const std::string path = "/api/v1/quote-drafts/" + draft_id;
  base::http::ResponseRecorder read = served.Do("GET", path, db.owner());
  ASSERT_EQ(read.code(), 200);
  EXPECT_EQ(Normal(read.body()), Normal(created.body()));

  // Expects revision 1, which the create left, and so moves the draft to 2. The refresh ids are
  // strings here; a number in that list is refused with 400.
  base::http::ResponseRecorder saved =
      served.Do("PUT", path, db.owner(),
                UpdateBody(1, Doc({{"/nodes/0/quantity", Q("4")}}),
                           R"(,"refreshCatalogRowIds":[")" + kPricedLine + R"("])"));
  ASSERT_EQ(saved.code(), 200) << saved.body();
  auto autosaved = base::json::Parse(saved.body(), {.max_bytes = 64 << 20, .max_depth = 1000});
  ASSERT_TRUE(autosaved);
  EXPECT_EQ(base::json::Write(*autosaved->Find("data")->Find("revision")), "2");
  // Reading again shows that the save's answer matches what was stored.
  EXPECT_EQ(Normal(served.Do("GET", path, db.owner()).body()), Normal(saved.body()));
}

}  // namespace
}  // namespace varnestras::draft
