/*
 * Sends requests through a mux to the real handler over a test database and compares status, body
 * and headers. Each test makes its own KnowledgeDatabase and then an Api on it; the Api keeps a
 * reference, so the database must be made first and outlive it. Requests go out as the database's
 * admin until As names another actor or none. Some rows are written by SQL or through the store,
 * so that a test can begin from a state it does not have to reach over HTTP.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/smartvarnestra/knowledge_testing.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "platform/auth/acting_user.h"
#include "platform/members/store.h"

namespace smartvarnestra {
namespace {

using base::uuid::Uuid;
using testing::KnowledgeDatabase;

constexpr std::string_view kBase = "/api/v1/smart-varnestra/";

// The exact bytes of an error answer, newline included: NOT_FOUND gives
// {"error":{"code":"NOT_FOUND"}} and a line end. The code is pasted in unescaped, so it must be a
// plain word.
std::string Error(const std::string& code) { return R"({"error":{"code":")" + code + "\"}}\n"; }

// The count is of repeats, not of bytes: a three-byte character repeated 201 times makes 603 bytes
// but 201 code points.
std::string RepeatText(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The handler behind its patterns as the route tables mount it, with the quote-access store as
// its reader of the current user.
class Api {
 public:
  explicit Api(KnowledgeDatabase& db) : db_(db) {
    auto members = std::make_shared<platform::members::Store>(db.pool(), db.clock().AsClock());
    auto users = std::make_shared<quoteaccess::Store>(db.pool(), db.clock().AsClock(), members);
    handler_ = NewHandler(db.shared_store(), users);
    // Handle returns an error, so false means the pattern was mounted. A pattern that clashes with
    // another or is malformed shows up here, by name, and not as a puzzling 404 later.
    for (std::string_view p : kRoutes) EXPECT_FALSE(mux_.Handle(p, handler_)) << p;
    actor_ = db.admin();
  }

  // Copies of what the recorder held, so an Answer outlives the request. A header that was not set
  // reads as an empty string.
  struct Answer {
    int status;
    std::string body;
    std::string content_type;
    std::string cache_control;
  };
  // The path is relative to kBase and may carry a query. An empty content_type sends no such
  // header at all.
  Answer Send(const std::string& method, const std::string& path, std::string body = "",
              std::string content_type = "application/json") {
    base::http::TestRequest req =
        base::http::NewRequest(method, std::string(kBase) + path, std::move(body));
    if (!content_type.empty()) req.header.Set("Content-Type", content_type);
    // Without an actor the context carries no id, which is the case authorizeUser answers with
    // 401.
    if (actor_) req.ctx = platform::auth::WithActorID(req.ctx, *actor_);
    base::http::ResponseRecorder w;
    mux_.ServeHTTP(w, req);
    return {w.code(), w.body(), std::string(w.header().Get("Content-Type")),
            std::string(w.header().Get("Cache-Control"))};
  }
  // Sends a request and returns the data member of its answer. Failures are only recorded, since a
  // fatal assertion needs a function returning void; the caller then gets an empty value and goes
  // on to its own checks.
  base::json::Value Data(const std::string& method, const std::string& path, std::string body = "",
                         int want = 200) {
    const Answer a = Send(method, path, std::move(body));
    EXPECT_EQ(a.status, want) << method << " " << path << ": " << a.body;
    auto v = base::json::Parse(a.body);
    if (!v || !v->Find("data")) return {};
    return *v->Find("data");
  }
  void As(std::optional<Uuid> actor) { actor_ = actor; }
  // For calling the handler without the mux, which would not pass on a path outside its patterns.
  const base::http::Handler& handler() const { return handler_; }

 private:
  KnowledgeDatabase& db_;
  base::http::Handler handler_;
  base::http::ServeMux mux_;
  // Empty for a request without a signed-in user.
  std::optional<Uuid> actor_;
};

// A missing member and one that is not a string both give an empty string, so comparing with ""
// does not tell them apart. Tests that care about null or absence use Find.
std::string Str(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? std::string(m->string_value()) : "";
}

// The path is relative to kBase, as Send expects. The write flag picks which expected status
// applies, since some actors may read as managers and yet not write.
struct Route {
  std::string method, path, body;
  bool write;
};

// One request on every route, with real ids so that a manager gets past the checks.
std::vector<Route> EveryRoute(const std::string& item, const std::string& article) {
  const std::string a = "knowledge-articles/" + article;
  const std::string r = "item-references/" + item;
  // The order matters, as the requests act on the same two records: the reference is put before it
  // is published, and each DELETE comes after the other requests on its record.
  return {
      {"GET", "ai-context", "", false},
      {"GET", r, "", false},
      {"PUT", r, R"({"referenceText":"t"})", true},
      {"POST", r + "/publish", "", true},
      {"POST", r + "/unpublish", "", true},
      {"DELETE", r, "", true},
      {"GET", "knowledge-articles", "", false},
      {"POST", "knowledge-articles", R"({"title":"t"})", true},
      {"GET", a, "", false},
      {"PATCH", a, R"({"title":"t","paragraphs":[{"body":"b"}]})", true},
      {"POST", a + "/publish", "", true},
      {"POST", a + "/unpublish", "", true},
      {"DELETE", a, "", true},
  };
}

// Compares the whole text, which also fixes the order of the members, the null for empty lists and
// the newline at the end. A parsed comparison would let those change unnoticed.
TEST(Handler, AnswersAnEmptyContextExactly) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Api api(db);
  const Api::Answer a = api.Send("GET", "ai-context");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"data":{"companyOrganizationId":null,"companyName":"","itemReferences":null,)"
            R"("articleParagraphs":null}})"
            "\n");
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.cache_control, "no-store");
}

// A context larger than the pieces it is sent in arrives whole, each text as stored and in order.
TEST(Handler, AnswersALargeContextWhole) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Api api(db);
  // The repeated text is 18 bytes in UTF-8, so a reference holds 60 times 18 plus a code of 6, or
  // 1,086 bytes. 150 of them make 162,900 bytes before the other members are counted, more than
  // two pieces of 61,440.
  constexpr std::size_t kItems = 150;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < kItems; ++i) {
    // The codes run from L-1000 to L-1149. With a fixed width they sort the same as text and as
    // numbers, so the order of the loop is the order to expect.
    const std::string code = "L-" + std::to_string(1000 + i);
    const Uuid item = db.AddItem({.code = code});
    // Beginning with its own code makes each text different, so a lost, doubled or swapped record
    // shows. The characters beyond ASCII and the angle brackets and ampersand check that the text
    // survives writing and parsing.
    texts.push_back(code + RepeatText(" 施工 <說明> &", 60));
    ASSERT_TRUE(db.store().UpsertItemReference(db.ctx(), db.admin(), item, {texts.back()}));
    ASSERT_TRUE(db.store().PublishItemReference(db.ctx(), db.admin(), item));
  }
  const Api::Answer a = api.Send("GET", "ai-context");
  ASSERT_EQ(a.status, 200);
  // 256 KiB is 262,144 bytes, more than four pieces of 61,440, so the answer has passed through
  // the draining callback several times.
  EXPECT_GT(a.body.size(), 256u << 10);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.cache_control, "no-store");
  // The end of the document is sent separately, after the last drained piece; this shows that it
  // arrived, and arrived last.
  ASSERT_TRUE(a.body.ends_with("}}\n"));
  base::Result<base::json::Value> doc = base::json::Parse(a.body);
  ASSERT_TRUE(doc) << doc.error().Message();
  const base::json::Value* refs = doc->Find("data")->Find("itemReferences");
  ASSERT_NE(refs, nullptr);
  ASSERT_EQ(refs->elements().size(), kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    EXPECT_EQ(Str(refs->elements()[i], "referenceText"), texts[i]) << i;
  }
  // No article was published, so this list stays null beside a full one: each list decides for
  // itself.
  EXPECT_TRUE(doc->Find("data")->Find("articleParagraphs")->is_null());
}

// A request that is wrong in two ways shows by its answer which check runs first. A malformed id
// without an actor answers 400 and not 401, so the path is read before the actor.
TEST(Handler, ChecksPathThenActorThenBody) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Api api(db);
  const std::string item = db.AddItem({.code = "A-1"}).ToString();
  const std::string nil = "00000000-0000-0000-0000-000000000000";
  // The content type comes last and has a default, so only the rows about that header need to name
  // it.
  struct Case {
    std::string name;
    bool actor;
    std::string method, path, body;
    int status;
    std::string answer;
    std::string content_type = "application/json";
  };
  // The nil id is well formed, so it passes the handler's parsing and is refused with 422 by the
  // store. The title row sends 201 characters of three bytes each; its partner, a title of 200, is
  // accepted in the next test. An unknown article answers 422 when published but 404 when read.
  const Case kCases[] = {
      {"context with a query", true, "GET", "ai-context?x=1", "", 404, Error("NOT_FOUND")},
      {"context with an empty query", true, "GET", "ai-context?", "", 404, Error("NOT_FOUND")},
      {"context without actor", false, "GET", "ai-context", "", 401, Error("UNAUTHENTICATED")},
      {"malformed item id before auth", false, "GET", "item-references/12", "", 400,
       Error("INVALID_REQUEST")},
      {"malformed article id before auth", false, "PATCH", "knowledge-articles/x", "{}", 400,
       Error("INVALID_REQUEST")},
      {"no actor, valid id", false, "GET", "item-references/" + item, "", 401,
       Error("UNAUTHENTICATED")},
      {"nil item on GET", true, "GET", "item-references/" + nil, "", 422,
       Error("VALIDATION_ERROR")},
      {"nil item on PUT", true, "PUT", "item-references/" + nil, "{}", 422,
       Error("VALIDATION_ERROR")},
      {"nil item on publish", true, "POST", "item-references/" + nil + "/publish", "", 422,
       Error("VALIDATION_ERROR")},
      {"nil item on unpublish", true, "POST", "item-references/" + nil + "/unpublish", "", 422,
       Error("VALIDATION_ERROR")},
      {"nil item on DELETE", true, "DELETE", "item-references/" + nil, "", 422,
       Error("VALIDATION_ERROR")},
      {"body not read before the id", false, "PUT", "item-references/bad", "not json", 400,
       Error("INVALID_REQUEST")},
      {"charset parameter", true, "PUT", "item-references/" + item, R"({"referenceText":"x"})", 400,
       Error("INVALID_REQUEST"), "application/json; charset=utf-8"},
      {"other letter case", true, "PUT", "item-references/" + item, R"({"referenceText":"x"})", 400,
       Error("INVALID_REQUEST"), "Application/JSON"},
      {"extra member", true, "PUT", "item-references/" + item, R"({"referenceText":"x","y":1})",
       400, Error("INVALID_REQUEST")},
      {"second value", true, "PUT", "item-references/" + item, R"({"referenceText":"x"} {})", 400,
       Error("INVALID_REQUEST")},
      {"wrong type", true, "PUT", "item-references/" + item, R"({"referenceText":5})", 400,
       Error("INVALID_REQUEST")},
      {"not an object", true, "POST", "knowledge-articles", R"([])", 400, Error("INVALID_REQUEST")},
      {"paragraph with an extra member", true, "POST", "knowledge-articles",
       R"({"title":"t","paragraphs":[{"body":"b","x":""}]})", 400, Error("INVALID_REQUEST")},
      {"title of 201 code points", true, "POST", "knowledge-articles",
       R"({"title":")" + RepeatText("\xe6\x96\x87", 201) + "\"}", 422, Error("VALIDATION_ERROR")},
      {"publish an unknown article", true, "POST",
       "knowledge-articles/" + base::uuid::NewV4().ToString() + "/publish", "", 422,
       Error("VALIDATION_ERROR")},
      {"get an unknown article", true, "GET",
       "knowledge-articles/" + base::uuid::NewV4().ToString(), "", 404, Error("NOT_FOUND")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set on each turn, with or without an actor, so that no row inherits the choice of the row
    // before.
    api.As(c.actor ? std::optional<Uuid>(db.admin()) : std::nullopt);
    const Api::Answer a = api.Send(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.body, c.answer);
    // Holds for the refusals too, because ServeHTTP sets the header before its first check.
    EXPECT_EQ(a.cache_control, "no-store");
    EXPECT_EQ(a.content_type, "application/json");
  }

  // Outside the family's paths the handler itself answers 404 in its own shape.
  base::http::TestRequest req = base::http::NewRequest("GET", "/api/v1/smart-varnestra/other");
  // The handler is called directly, as the mux has no pattern for this path. The request names no
  // actor either, so the 404 also shows that routing comes before authorization.
  base::http::ResponseRecorder w;
  api.handler()(w, req);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), Error("NOT_FOUND"));
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
}

TEST(Handler, ReadsBodiesUpToTheLimitAndMatchesNamesCaseInsensitively) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Api api(db);
  const std::string item = db.AddItem({.code = "A-1"}).ToString();
  const std::string json = R"({"referenceText":"x"})";
  // Spaces after a JSON value are allowed, so they can bring the body to the limit without
  // changing its meaning: 21 bytes of JSON and 131,051 spaces make 131,072.
  const std::string exact = json + std::string(requestLimitBytes - json.size(), ' ');
  ASSERT_EQ(exact.size(), 131072u);
  EXPECT_EQ(api.Send("PUT", "item-references/" + item, exact).status, 200);
  // One byte more, 131,073, is refused. The answer is the same 400 as for a malformed body, since
  // the decoders do not pass on why a body was refused.
  EXPECT_EQ(api.Send("PUT", "item-references/" + item, exact + " ").status, 400);

  // The member names differ from the documented ones only in letter case, at both levels of the
  // body. The title is 600 bytes long yet accepted at 200 characters, so the limit counts code
  // points.
  const base::json::Value a = api.Data(
      "POST", "knowledge-articles",
      R"({"TITLE":")" + RepeatText("\xe6\x96\x87", 200) + R"(","Paragraphs":[{"BODY":"b"}]})", 201);
  EXPECT_EQ(Str(a, "title"), RepeatText("\xe6\x96\x87", 200));
  ASSERT_NE(a.Find("paragraphs"), nullptr);
  ASSERT_EQ(a.Find("paragraphs")->elements().size(), 1u);
  EXPECT_EQ(Str(a.Find("paragraphs")->elements()[0], "body"), "b");
}

TEST(Handler, AnswersEachRouteWithItsStatus) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Api api(db);
  const Uuid item = db.AddItem({.code = "A-1"});
  std::string upper = item.ToString();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // Goes in with an upper-case id and with spaces around the text; the checks below expect the id
  // in lower case and the text trimmed.
  const base::json::Value ref =
      api.Data("PUT", "item-references/" + upper, R"({"referenceText":" text "})", 200);
  EXPECT_EQ(Str(ref, "itemId"), item.ToString()) << "answered in lower case";
  EXPECT_EQ(Str(ref, "referenceText"), "text");
  // An unpublished reference has the member with a null value, so it must be found first and then
  // be null. An article's deletedAt follows the other rule and is absent.
  ASSERT_NE(ref.Find("publishedAt"), nullptr);
  EXPECT_TRUE(ref.Find("publishedAt")->is_null());
  // Braces around the id are one more form that ParseAnyForm takes. The body is not JSON and would
  // be a 400 if this route read it.
  const base::json::Value published =
      api.Data("POST", "item-references/{" + upper + "}/publish", "ignored", 200);
  EXPECT_EQ(Str(published, "publishedBy"), db.admin().ToString());

  const base::json::Value article =
      api.Data("POST", "knowledge-articles", R"({"title":"T","paragraphs":[{"body":"b"}]})", 201);
  const std::string id = Str(article, "id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(article.Find("deletedAt"), nullptr) << "left out while not deleted";
  api.Data("POST", "knowledge-articles/" + id + "/publish", "", 200);
  const base::json::Value context = api.Data("GET", "ai-context");
  ASSERT_NE(context.Find("itemReferences"), nullptr);
  // The reference was published above, and the article has a single paragraph, so each list must
  // hold exactly one record.
  ASSERT_EQ(context.Find("itemReferences")->elements().size(), 1u);
  ASSERT_EQ(context.Find("articleParagraphs")->elements().size(), 1u);

  for (const std::string& path : {"knowledge-articles/" + id, "item-references/" + upper}) {
    SCOPED_TRACE(path);
    const Api::Answer deleted = api.Send("DELETE", path);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_EQ(deleted.body, "");
    // Empty because a 204 is sent as a bare header, without going through the JSON writers.
    EXPECT_EQ(deleted.content_type, "");
    EXPECT_EQ(deleted.cache_control, "no-store");
  }
  // A second DELETE tells the two kinds apart: an article already deleted is not found, while a
  // reference that is not there counts as deleted.
  EXPECT_EQ(api.Send("DELETE", "knowledge-articles/" + id).status, 404);
  EXPECT_EQ(api.Send("DELETE", "item-references/" + upper).status, 204) << "nothing to delete";

  // From here the database holds one live article and one deleted one, so a list has one entry or,
  // with the deleted included, two.
  api.Data("POST", "knowledge-articles", R"({"title":"Live"})", 201);
  struct Case {
    std::string query;
    std::size_t listed;
  };
  // Only the exact lower-case word includes the deleted article. The last two rows repeat the name
  // with different values and show that the first one decides.
  const Case kCases[] = {{"", 1},
                         {"?includeDeleted=TRUE", 1},
                         {"?includeDeleted=1", 1},
                         {"?includeDeleted=true", 2},
                         {"?includeDeleted=true&includeDeleted=0", 2},
                         {"?includeDeleted=false&includeDeleted=true", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const base::json::Value list = api.Data("GET", "knowledge-articles" + c.query);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.elements().size(), c.listed);
    if (c.listed == 2) {
      // The deleted article comes after the live one, and carries the member that live articles
      // leave out.
      EXPECT_NE(list.elements()[1].Find("deletedAt"), nullptr);
    }
  }
}

TEST(Handler, OpensRoutesByStageAndRight) {
  KnowledgeDatabase db;
  ASSERT_TRUE(db.ok());
  Api api(db);
  const std::string item = db.AddItem({.code = "A-1"}).ToString();
  // Inserted by SQL and not through the API, whose access rules are the subject of this test.
  db.Exec(
      "INSERT INTO item_ai_references (item_id, reference_text, updated_at, updated_by) "
      "VALUES ($1, 'text', now(), $2)",
      base::uuid::Parse(item).value(), db.admin());

  // A fresh article before every route, so that each write finds something to act on.
  const auto fresh_article = [&]() {
    const Uuid id = base::uuid::NewV4();
    db.Exec(
        "INSERT INTO company_knowledge_articles (id, title, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, 'A', now(), $2, now(), $2)",
        id, db.admin());
    db.Exec(
        "INSERT INTO company_knowledge_article_paragraphs (id, article_id, display_order, "
        "body, created_at, created_by, updated_at, updated_by) "
        "VALUES (gen_random_uuid(), $1, 1, 'b', now(), $2, now(), $2)",
        id, db.admin());
    return id.ToString();
  };

  // In the three expected statuses 0 stands for success of whatever kind, below 300, because the
  // routes answer 200, 201 or 204. Other values must match exactly.
  struct Case {
    std::string name;
    std::string stage;  // "LOCAL": no binding row
    bool system_administrator;
    std::string role;
    bool same_organisation;
    int reads;   // status of the manager reads
    int writes;  // status of the writes
    int context;
  };
  // The admin of another organisation gets through the manager reads, which share the handler's
  // check with the writes, so the 403 on the writes comes from the store. The last row shows that
  // a role does not help while the binding is pending, though the context stays readable.
  const Case kCases[] = {
      {"system administrator, LOCAL", "LOCAL", true, "ADMIN", false, 0, 0, 200},
      {"system administrator, COMPANY_PENDING", "COMPANY_PENDING", true, "ADMIN", false, 0, 0, 200},
      {"system administrator, ACTIVE", "ACTIVE", true, "ADMIN", false, 403, 403, 403},
      {"member without the right, ACTIVE", "ACTIVE", false, "MEMBER", true, 403, 403, 200},
      {"ADMIN of the bound organisation", "ACTIVE", false, "ADMIN", true, 0, 0, 200},
      {"ADMIN of another organisation", "ACTIVE", false, "ADMIN", false, 0, 403, 200},
      {"ADMIN while pending", "COMPANY_PENDING", false, "ADMIN", true, 403, 403, 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a binding, which is what LOCAL means here, and the other stages
    // then add their own row.
    db.Exec("DELETE FROM company_binding");
    std::optional<Uuid> org;
    if (c.stage != "LOCAL") org = db.Bind(c.stage);
    Uuid actor = db.admin();
    // A new user for each case. One from another organisation gets a random id for it, which
    // cannot match the bound one.
    if (!c.system_administrator) {
      actor = db.AddUser(
          {.role = c.role, .organization = c.same_organisation ? org : base::uuid::NewV4()});
    }
    api.As(actor);
    for (const Route& r : EveryRoute(item, fresh_article())) {
      SCOPED_TRACE(r.method + " " + r.path);
      const Api::Answer a = api.Send(r.method, r.path, r.body);
      // The context is tested first because it is also a read, and would otherwise be held to the
      // status for manager reads.
      const int want = r.path == "ai-context" ? c.context : r.write ? c.writes : c.reads;
      if (want == 403) {
        EXPECT_EQ(a.status, 403) << a.body;
        EXPECT_EQ(a.body, Error("FORBIDDEN"));
      } else {
        EXPECT_LT(a.status, 300) << a.body;
        if (want != 0) {
          EXPECT_EQ(a.status, want);
        }
      }
    }
  }

  // No active local user behind the id.
  api.As(base::uuid::NewV4());
  // The id is well formed and not nil, so it passes the handler's first check; the 401 comes from
  // the lookup of the user.
  EXPECT_EQ(api.Send("GET", "ai-context").status, 401);
}

}  // namespace
}  // namespace smartvarnestra
