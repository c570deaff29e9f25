/*
 * Drives the customers handler through its route patterns with in-process requests and checks the
 * status, the JSON answered and, where a database is used, the rows left behind. Api mounts the
 * handler and places the acting user in the request context; Data and IdOf unpack the answers so
 * that a test can use ids from earlier steps in later requests. One test runs without a store, to
 * pin the answers given before it is needed, while the others build their own CustomersDatabase.
 * Within a test the requests build on each other, so their order matters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "internal/customers/customers.h"
#include "internal/customers/customers_testing.h"
#include "platform/auth/acting_user.h"

namespace customers {
namespace {

using base::uuid::Uuid;
using testing::CustomersDatabase;

// Bodies are compared byte for byte, so member order and the closing newline count. For example,
// 404 with NOT_FOUND gives {"error":{"status":404,"code":"NOT_FOUND"}} and a newline. The code
// goes in unescaped and must need no JSON escaping.
std::string ErrorBody(int status, std::string_view code) {
  return "{\"error\":{\"status\":" + std::to_string(status) + ",\"code\":\"" + std::string(code) +
         "\"}}\n";
}

// The handler behind its route patterns, as the route table mounts it.
class Api {
 public:
  // One handler takes over the store and is mounted under every pattern in kRoutes. A null store
  // is accepted here, which the test of the early answers relies on.
  explicit Api(std::shared_ptr<Store> store) {
    const base::http::Handler handler = NewHandler(std::move(store));
    // Handle's result has to be false-like for the pattern to count as mounted; a pattern that is
    // refused fails the test without stopping the loop.
    for (std::string_view pattern : kRoutes) EXPECT_FALSE(mux_.Handle(pattern, handler));
  }

  // Each call gets its own recorder, so answers can be kept and compared later. The actor is
  // written straight into the request context, with no login step; leaving it out sends a request
  // with no acting user, which is how the 401 cases are made.
  base::http::ResponseRecorder Send(std::string_view method, std::string_view target,
                                    std::string body = "",
                                    std::optional<Uuid> actor = std::nullopt) const {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return rec;
  }

 private:
  base::http::ServeMux mux_;
};

// The member of data named by key (the whole data when key is empty).
base::json::Value Data(const base::http::ResponseRecorder& rec) {
  base::Result<base::json::Value> doc = base::json::Parse(rec.body());
  EXPECT_TRUE(doc) << rec.body();
  // Only a body that does not parse fails the test here. A body without data, such as an error
  // answer, gives a default Value, so a caller should check the type before reaching into it. The
  // member is returned by value because doc ends with this function.
  if (!doc || doc->Find("data") == nullptr) return base::json::Value();
  return *doc->Find("data");
}

// Fetches an id that a create request answered with, for use in later paths. A missing member
// fails the test but does not stop it, and the result is then an empty string; a member that is
// not a string gives an empty string as well.
std::string IdOf(const base::http::ResponseRecorder& rec, std::string_view member) {
  // Kept in a local because Find returns a pointer into it.
  const base::json::Value data = Data(rec);
  const base::json::Value* id = data.is_object() ? data.Find(member) : nullptr;
  EXPECT_NE(id, nullptr) << rec.body();
  return id && id->is_string() ? std::string(id->string_value()) : "";
}

// Fixes the order of the early checks. The same malformed customer id answers 401 without an actor
// and 400 with one, so authentication is decided before the path is parsed.
TEST(Handler, FrameEdgesComeBeforeTheStore) {
  // Nothing below reaches the store.
  const Api api(nullptr);
  const Uuid actor = base::uuid::NewV4();
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  // The pageSize rows sit just outside the accepted range: 0 and 101 are refused, while 100 is
  // accepted in RecentListAndDetailFollowQuoteAccess. A pageSize that is not a number is refused
  // even without sortBy.
  const Case kCases[] = {
      {"GET", "/api/v1/customer-levels", false, 401, "UNAUTHENTICATED"},
      {"PATCH", "/api/v1/enterprise-customers/not-a-uuid", false, 401, "UNAUTHENTICATED"},
      {"PATCH", "/api/v1/enterprise-customers/not-a-uuid", true, 400, "INVALID_REQUEST"},
      {"PATCH", "/api/v1/enterprise-customers/" + zero + "/contacts/x", true, 400,
       "INVALID_REQUEST"},
      {"GET", "/api/v1/enterprise-customers/" + zero, true, 405, "METHOD_NOT_ALLOWED"},
      {"DELETE", "/api/v1/customer-levels/" + zero, true, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/api/v1/enterprise-customers?sortBy=recentQuote&pageSize=0", true, 400,
       "INVALID_REQUEST"},
      {"GET", "/api/v1/enterprise-customers?sortBy=recentQuote&pageSize=101", true, 400,
       "INVALID_REQUEST"},
      {"GET", "/api/v1/enterprise-customers?pageSize=ten", true, 400, "INVALID_REQUEST"},
  };
  // The checks are EXPECTs, so one failing row does not hide the rest, and the trace names the
  // request that failed.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto rec =
        api.Send(c.method, c.target, "", c.actor ? std::optional<Uuid>(actor) : std::nullopt);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), ErrorBody(c.status, c.code));
  }
}

// The status for a body that cannot be decoded depends on the route: 400 for creating or updating
// a customer, assigning a level or updating a project, and 422 for contacts, aliases and levels. A
// body that decodes but holds an unacceptable value answers 422 on the customer routes too, so an
// unknown member and a null legalName differ there.
TEST(Handler, BodiesThatDoNotDecodeAnswerTheirRoutesStatus) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // The customer and the level really exist, so a refusal cannot come from a missing parent row.
  const std::string customer = db.AddCustomer("12345678", "Acme").ToString();
  const std::string level = db.AddLevel("GOLD").ToString();
  const std::string base = "/api/v1/enterprise-customers/" + customer;
  // The value alone is 1,048,576 letters and the JSON around it adds 16 bytes, which puts the body
  // just over 1 MiB.
  const std::string over_cap = "{\"legalName\":\"" + std::string(1 << 20, 'a') + "\"}";
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string code;
  };
  // A project's varnestraFormat is required on creation but refused as a member on update, hence
  // 422 for leaving it out of the POST and 400 for naming it in the PATCH. The full-width tax id
  // has eight digits, yet not ASCII ones, and the blank alias is written in non-ASCII bytes, so
  // neither rule can be met by looking at ASCII alone.
  const Case kCases[] = {
      {"unknown customer member", "POST", "/api/v1/enterprise-customers",
       R"({"taxId":"23456789","legalName":"B","extra":1})", 400, "INVALID_REQUEST"},
      {"empty customer body", "POST", "/api/v1/enterprise-customers", "", 400, "INVALID_REQUEST"},
      {"two values", "POST", "/api/v1/enterprise-customers",
       R"({"taxId":"23456789","legalName":"B"} {})", 400, "INVALID_REQUEST"},
      {"customer over the cap", "PATCH", base, over_cap, 400, "INVALID_REQUEST"},
      {"unknown contact member", "POST", base + "/contacts", R"({"name":"Ann","extra":1})", 422,
       "VALIDATION_ERROR"},
      {"malformed contact id", "POST", base + "/contacts", R"({"id":"x","name":"Ann"})", 422,
       "VALIDATION_ERROR"},
      {"alias over the cap", "POST", base + "/aliases",
       "{\"alias\":\"" + std::string(1 << 20, 'a') + "\"}", 422, "VALIDATION_ERROR"},
      {"fractional display order", "POST", "/api/v1/customer-levels",
       R"({"code":"S","name":"S","displayOrder":1.5})", 422, "VALIDATION_ERROR"},
      {"level body not an object", "PATCH", "/api/v1/customer-levels/" + level, "[]", 422,
       "VALIDATION_ERROR"},
      {"assignment with a number", "PUT", base + "/level", R"({"customerLevelId":7})", 400,
       "INVALID_REQUEST"},
      {"project update naming the format", "PATCH",
       base + "/projects/" + base::uuid::NewV4().ToString(),
       R"({"name":"A","responsibleContactId":")" + base::uuid::NewV4().ToString() +
           R"(","varnestraFormat":"STANDARD"})",
       400, "INVALID_REQUEST"},
      // null for a member the body needs is the member missing
      {"null legal name", "POST", "/api/v1/enterprise-customers",
       R"({"taxId":"23456789","legalName":null})", 422, "VALIDATION_ERROR"},
      {"null format", "POST", base + "/projects",
       R"({"name":"A","responsibleContactId":")" + base::uuid::NewV4().ToString() +
           R"(","varnestraFormat":null})",
       422, "VALIDATION_ERROR"},
      {"no format", "POST", base + "/projects",
       R"({"name":"A","responsibleContactId":")" + base::uuid::NewV4().ToString() + R"("})", 422,
       "VALIDATION_ERROR"},
      {"format of another type", "POST", base + "/projects",
       R"({"name":"A","responsibleContactId":")" + base::uuid::NewV4().ToString() +
           R"(","varnestraFormat":1})",
       422, "VALIDATION_ERROR"},
      {"nil responsible contact", "POST", base + "/projects",
       R"({"name":"A","responsibleContactId":"00000000-0000-0000-0000-000000000000",)"
       R"("varnestraFormat":"STANDARD"})",
       422, "VALIDATION_ERROR"},
      {"full-width tax id", "POST", "/api/v1/enterprise-customers",
       R"({"taxId":"１２３４５６７８","legalName":"B"})", 422, "VALIDATION_ERROR"},
      {"seven-digit tax id", "POST", "/api/v1/enterprise-customers",
       R"({"taxId":"1234567","legalName":"B"})", 422, "VALIDATION_ERROR"},
      {"blank alias", "POST", base + "/aliases", "{\"alias\":\"\xe3\x80\x80\"}", 422,
       "VALIDATION_ERROR"},
      {"negative display order", "POST", "/api/v1/customer-levels",
       R"({"code":"S","name":"S","displayOrder":-1})", 422, "VALIDATION_ERROR"},
      {"blank rule text", "POST", "/api/v1/customer-levels/" + level + "/rule-versions",
       R"({"ruleText":"  "})", 422, "VALIDATION_ERROR"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every row is sent as the admin, so that the body is what gets refused and not the actor.
    const auto rec = api.Send(c.method, c.target, c.body, db.admin());
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), ErrorBody(c.status, c.code));
  }
  // Still one customer with its first name: no refused POST inserted a row, and the PATCH over the
  // cap did not rename Acme.
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM enterprise_customers"), "1");
  EXPECT_EQ(db.Text("SELECT legal_name FROM enterprise_customers"), "Acme");
}

// Follows one customer through create, update, delete, restore and detail. Each step needs the
// state left by the one before; the restore in particular has to come before contacts, addresses
// and aliases are added.
TEST(Handler, CustomerLifecycle) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // The blanks around all three values are dropped before storing, including the full-width space
  // in front of Acme, as the next query shows.
  auto created =
      api.Send("POST", "/api/v1/enterprise-customers",
               R"({"taxId":" 12345678 ","legalName":"　Acme ","note":" n "})", db.admin());
  ASSERT_EQ(created.code(), 201) << created.body();
  const std::string id = IdOf(created, "customerId");
  EXPECT_EQ(db.Text("SELECT tax_id || '|' || legal_name || '|' || note FROM enterprise_customers"),
            "12345678|Acme|n");
  // The tax id is already taken, and a different legal name does not help.
  EXPECT_EQ(api.Send("POST", "/api/v1/enterprise-customers",
                     R"({"taxId":"12345678","legalName":"Again"})", db.admin())
                .body(),
            ErrorBody(409, "CONFLICT"));

  const std::string path = "/api/v1/enterprise-customers/" + id;
  // A taxId in an update is accepted but has no effect: the answer is 200, the name may change,
  // and the stored tax id stays 12345678.
  auto updated =
      api.Send("PATCH", path, R"({"taxId":"99999999","legalName":"Acme Co"})", db.admin());
  EXPECT_EQ(updated.code(), 200);
  EXPECT_EQ(updated.body(), "{\"data\":{\"customerId\":\"" + id + "\"}}\n");
  EXPECT_EQ(db.Text("SELECT tax_id FROM enterprise_customers"), "12345678");

  auto deleted = api.Send("DELETE", path, "", db.admin());
  EXPECT_EQ(deleted.code(), 204);
  EXPECT_EQ(deleted.body(), "");
  EXPECT_FALSE(deleted.header().Has("Content-Type"));
  // The second delete finds no live customer, so deleting is not repeatable with the same answer.
  EXPECT_EQ(api.Send("DELETE", path, "", db.admin()).body(), ErrorBody(404, "NOT_FOUND"));
  // The flag is case-sensitive: TRUE leaves the deleted customer out, and only the lowercase form
  // in the next request brings it back into the list.
  EXPECT_EQ(
      api.Send("GET", "/api/v1/enterprise-customers?includeDeleted=TRUE", "", db.admin()).body(),
      "{\"data\":[]}\n");
  auto with_deleted =
      Data(api.Send("GET", "/api/v1/enterprise-customers?includeDeleted=true", "", db.admin()));
  ASSERT_TRUE(with_deleted.is_array());
  EXPECT_EQ(with_deleted.elements().size(), 1u);
  EXPECT_EQ(api.Send("POST", path + "/restore", "", db.admin()).code(), 204);

  auto contact = api.Send("POST", path + "/contacts",
                          R"({"name":" Ann ","title":" Boss ","isActive":true})", db.admin());
  ASSERT_EQ(contact.code(), 201) << contact.body();
  const std::string contact_id = IdOf(contact, "contactId");
  auto address =
      api.Send("POST", path + "/addresses",
               R"({"addressType":" Site ","address":" Road 1 ","isActive":true})", db.admin());
  ASSERT_EQ(address.code(), 201) << address.body();
  ASSERT_EQ(api.Send("POST", path + "/aliases", R"({"alias":" ACME "})", db.admin()).code(), 201);

  auto detail = api.Send("GET", path, "", db.admin());
  ASSERT_EQ(detail.code(), 200);
  const base::json::Value d = Data(detail);
  ASSERT_TRUE(d.is_object());
  std::vector<std::string> keys;
  for (const auto& m : d.members()) keys.emplace_back(m.key);
  // Comparing vectors checks the order of the members as well as their names, so adding or moving
  // a member in the detail answer means changing this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "taxId", "legalName", "note", "levelId",
                                            "levelName", "ruleText", "updatedAt", "deletedAt",
                                            "aliases", "contacts", "addresses", "cases"}));
  // An unset level or deletion time is present as null, not left out; Find would return no value
  // to dereference otherwise.
  EXPECT_TRUE(d.Find("levelId")->is_null());
  EXPECT_TRUE(d.Find("deletedAt")->is_null());
  EXPECT_EQ(d.Find("aliases")->elements()[0].string_value(), "ACME");
  const base::json::Value& c = d.Find("contacts")->elements()[0];
  EXPECT_EQ(c.Find("name")->string_value(), "Ann");
  EXPECT_EQ(c.Find("title")->string_value(), " Boss ");  // only the name is trimmed
  // The contact was created without a phone, which reads back as an empty string and not as null.
  EXPECT_EQ(c.Find("phone")->string_value(), "");
  EXPECT_EQ(d.Find("addresses")->elements()[0].Find("addressType")->string_value(), "Site");
  EXPECT_TRUE(d.Find("cases")->elements().empty());
}

// Covers the tie between a project and its responsible contact: the contact cannot be deactivated
// until the project is inactive.
TEST(Handler, ProjectsThroughTheirRoutes) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  const std::string contact = db.AddContact(customer, "Ann").ToString();
  const std::string path = "/api/v1/enterprise-customers/" + customer.ToString();
  // Tail is pasted in after the contact id, so it must be empty or start with a comma. An empty
  // tail gives a body with just name and responsibleContactId, as the update below needs.
  const auto body = [&](std::string_view name, std::string_view tail) {
    return "{\"name\":\"" + std::string(name) + "\",\"responsibleContactId\":\"" + contact + "\"" +
           std::string(tail) + "}";
  };

  EXPECT_EQ(
      api.Send("POST", path + "/projects", body("A", R"(,"varnestraFormat":"PCCES")"), db.admin())
          .body(),
      ErrorBody(422, "VALIDATION_ERROR"));
  auto created =
      api.Send("POST", path + "/projects",
               body(" Tower ", R"(,"isActive":true,"varnestraFormat":"STANDARD")"), db.admin());
  ASSERT_EQ(created.code(), 201) << created.body();
  const base::json::Value p = Data(created);
  EXPECT_EQ(p.Find("name")->string_value(), "Tower");
  EXPECT_EQ(p.Find("varnestraFormat")->string_value(), "STANDARD");
  EXPECT_EQ(p.Find("responsibleContact")->Find("name")->string_value(), "Ann");
  // TOWER collides with the active project Tower, so names are compared without regard to case.
  EXPECT_EQ(api.Send("POST", path + "/projects",
                     body("TOWER", R"(,"isActive":true,"varnestraFormat":"STANDARD")"), db.admin())
                .body(),
            ErrorBody(409, "CONFLICT"));

  // The responsible contact of an active project stays active.
  EXPECT_EQ(
      api.Send("PATCH", path + "/contacts/" + contact, R"({"name":"Ann"})", db.admin()).body(),
      ErrorBody(422, "VALIDATION_ERROR"));
  // An update without isActive deactivates the project, after which the contact may go.
  const std::string project(p.Find("id")->string_value());
  auto updated = api.Send("PATCH", path + "/projects/" + project, body("Tower", ""), db.admin());
  ASSERT_EQ(updated.code(), 200) << updated.body();
  EXPECT_FALSE(Data(updated).Find("isActive")->bool_value());
  // The very request that answered 422 above; only the project's state has changed in between.
  EXPECT_EQ(
      api.Send("PATCH", path + "/contacts/" + contact, R"({"name":"Ann"})", db.admin()).code(),
      200);

  // The project is inactive by now and is still listed.
  auto list = Data(api.Send("GET", path + "/projects", "", db.admin()));
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.elements().size(), 1u);
}

// Takes a level from creation through a rule text and an assignment to its removal from the
// customer, then shows that it still cannot be deleted.
TEST(Handler, LevelsThroughTheirRoutes) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const Uuid customer = db.AddCustomer("12345678", "Acme");
  auto created =
      api.Send("POST", "/api/v1/customer-levels",
               R"({"code":" GOLD ","name":"Gold","displayOrder":3,"isActive":false})", db.admin());
  ASSERT_EQ(created.code(), 201) << created.body();
  const std::string level = IdOf(created, "levelId");
  ASSERT_EQ(api.Send("POST", "/api/v1/customer-levels/" + level + "/rule-versions",
                     R"({"ruleText":" 5% off "})", db.admin())
                .code(),
            201);
  const base::json::Value levels = Data(api.Send("GET", "/api/v1/customer-levels", "", db.admin()));
  ASSERT_EQ(levels.elements().size(), 1u);
  const base::json::Value& l = levels.elements()[0];
  EXPECT_EQ(l.Find("code")->string_value(), "GOLD");
  EXPECT_TRUE(l.Find("isActive")->bool_value());  // a new level is active whatever was sent
  EXPECT_EQ(l.Find("ruleText")->string_value(), "5% off");
  // The first rule version is numbered 1; the comparison is on the number's text, so 1.0 would not
  // match.
  EXPECT_EQ(l.Find("ruleVersionNo")->number_text(), "1");

  const std::string level_path = "/api/v1/enterprise-customers/" + customer.ToString() + "/level";
  ASSERT_EQ(
      api.Send("PUT", level_path, R"({"customerLevelId":")" + level + "\"}", db.admin()).code(),
      200);
  // Copied out of the list, which is a temporary that ends with this statement.
  const base::json::Value summary =
      Data(api.Send("GET", "/api/v1/enterprise-customers", "", db.admin())).elements()[0];
  EXPECT_EQ(summary.Find("levelId")->string_value(), level);
  EXPECT_EQ(summary.Find("ruleText")->string_value(), "5% off");

  // A null level id is a valid request that removes the level. Compare the number 7 in the body
  // test, which is refused with 400.
  auto removed = api.Send("PUT", level_path, R"({"customerLevelId":null})", db.admin());
  EXPECT_EQ(removed.code(), 200);
  EXPECT_EQ(db.Text("SELECT count(*)::text FROM enterprise_customer_level_assignments "
                    "WHERE ended_at IS NULL"),
            "0");
  // The assignment has ended but its row remains, and Store::DeleteUnusedLevel counts ended
  // assignments as use.
  EXPECT_EQ(api.Send("DELETE", "/api/v1/customer-levels/" + level, "", db.admin()).body(),
            ErrorBody(409, "CUSTOMER_LEVEL_IN_USE"));
}

TEST(Handler, RecentListAndDetailFollowQuoteAccess) {
  CustomersDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const base::Time t0 = base::Time::FromUnixSeconds(1'700'000'000);
  Uuid first;
  // Makes 21 customers, one more than the default page of 20, each with one quote case by the
  // admin and each case a minute later than the last.
  for (int i = 0; i < 21; ++i) {
    const Uuid id = db.AddCustomer(std::to_string(10000000 + i), "Customer " + std::to_string(i));
    db.AddQuoteCase(id, db.admin(), t0 + std::chrono::minutes(i), {{1, 100}});
    if (i == 0) first = id;
  }
  const auto count = [&](std::string_view query, const Uuid& actor) -> size_t {
    const base::json::Value list =
        Data(api.Send("GET", "/api/v1/enterprise-customers" + std::string(query), "", actor));
    // An answer whose data is not an array counts as 0.
    return list.is_array() ? list.elements().size() : 0;
  };
  EXPECT_EQ(count("?sortBy=recentQuote", db.admin()), 20u);
  EXPECT_EQ(count("?sortBy=recentQuote&pageSize=100", db.admin()), 21u);
  // Without sortBy the page limit of 20 does not apply, so all 21 come back.
  EXPECT_EQ(count("", db.admin()), 21u);
  // The recent list covers customers through quote cases the actor may see, and this member sees
  // none of the admin's.
  EXPECT_EQ(count("?sortBy=recentQuote", db.member()), 0u);
  EXPECT_EQ(count("?search=Customer+1", db.admin()), 11u);  // 1 and 10 to 19

  const std::string path = "/api/v1/enterprise-customers/" + first.ToString();
  EXPECT_EQ(Data(api.Send("GET", path, "", db.admin())).Find("cases")->elements().size(), 1u);
  // The member can still open the customer itself; only the cases are held back.
  EXPECT_TRUE(Data(api.Send("GET", path, "", db.member())).Find("cases")->elements().empty());
  // An actor id in the context is not enough: a random id that belongs to no user answers 401.
  EXPECT_EQ(api.Send("GET", path, "", base::uuid::NewV4()).body(),
            ErrorBody(401, "UNAUTHENTICATED"));
}

}  // namespace
}  // namespace customers
