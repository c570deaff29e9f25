/*
 * Drives the inquiries handler over recorded HTTP requests and checks status codes, exact bodies
 * and what the database holds afterwards. Api mounts the handler on a mux, puts the acting user
 * into the request context and records the answer; Data and Member take a success body apart,
 * while refusals are compared whole with ErrorBody. The first two tests need no database. Each of
 * the others opens its own InquiriesDatabase, arranges rows through it and gives its store to the
 * Api, so tests share no rows. Within a test the requests build on each other, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/inquiries/inquiries.h"
#include "internal/inquiries/inquiries_testing.h"
#include "internal/inquiries/store_rows.h"
#include "platform/auth/acting_user.h"

namespace inquiries {
namespace {

using base::json::Value;
using base::uuid::Uuid;
using testing::InquiriesDatabase;

// Refusals are compared as whole strings, so member order, spacing and the closing newline all
// count. ErrorBody(404, "NOT_FOUND") gives {"error":{"status":404,"code":"NOT_FOUND"}} and a
// newline.
std::string ErrorBody(int status, std::string_view code) {
  return "{\"error\":{\"status\":" + std::to_string(status) + ",\"code\":\"" + std::string(code) +
         "\"}}\n";
}

// The handler behind its route patterns, as the route table mounts it.
class Api {
 public:
  // Every pattern gets the same handler. A pattern the mux refuses is reported with EXPECT,
  // because gtest's fatal ASSERT macros cannot be used in a constructor.
  explicit Api(std::shared_ptr<Store> store) {
    const base::http::Handler handler = NewHandler(std::move(store));
    for (std::string_view pattern : kRoutes) EXPECT_FALSE(mux_.Handle(pattern, handler));
  }

  // An actor of nullopt sends the request with no acting user, which is how the 401 cases are
  // made.
  base::http::ResponseRecorder Send(std::string_view method, std::string_view target,
                                    std::string body, const std::optional<Uuid>& actor) const {
    base::http::ResponseRecorder rec;
    Serve(rec, method, target, std::move(body), actor);
    return rec;
  }
  // As Send, into a recorder that the test has set up.
  void Serve(base::http::ResponseRecorder& rec, std::string_view method, std::string_view target,
             std::string body, const std::optional<Uuid>& actor) const {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    // The context is replaced before the mux sees the request; the handler learns of the user from
    // nowhere else in the request.
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    mux_.ServeHTTP(rec, req);
  }

 private:
  base::http::ServeMux mux_;
};

// The data member of a success body.
Value Data(const base::http::ResponseRecorder& rec) {
  // A body that does not parse fails the test here, but a parsed body without "data", such as an
  // error body, quietly gives a default Value. The result is a copy, so it outlives the local
  // document.
  base::Result<Value> doc = base::json::Parse(rec.body());
  EXPECT_TRUE(doc) << rec.body();
  if (!doc || doc->Find("data") == nullptr) return Value();
  return *doc->Find("data");
}

// An absent member and one that is not a string, null included, both give a marker such as "<title
// missing>". A failed comparison then names the key instead of dereferencing a null pointer.
std::string Member(const Value& v, std::string_view key) {
  const Value* m = v.Find(key);
  return m && m->is_string() ? std::string(m->string_value())
                             : "<" + std::string(key) + " missing>";
}

constexpr std::string_view kList = "/api/v1/inquiry-todos";

// The extra text goes straight after the last member, so it must bring its own leading comma, as
// in ,"extra":1, and must leave the object open for the closing brace added here.
std::string PersonalBody(std::string_view extra = "") {
  return R"({"personalName":"Ann","title":"Shelves","status":"NEEDS_FOLLOW_UP",)"
         R"("originalInquiry":"20 shelves")" +
         std::string(extra) + "}";
}

// The list writes its elements by hand; each must be the object the JSON writer makes of the same
// summary, member for member and escape for escape.
TEST(Handler, AListElementIsTheWritersSummaryObject) {
  // The values are picked for where two writers could differ: non-ASCII text, HTML characters,
  // quotes, backslashes, control characters and U+2028. The revision is 2^53 + 1, which a double
  // cannot hold, so a detour through floating point would print ...992. One time has microseconds
  // and the other is a whole second.
  const Summary full{
      .id = base::uuid::NewV4(),
      .enterprise_customer_id = base::uuid::NewV4(),
      .customer_name = "大安營造 <Co> & \"Sons\"\n\u2028",
      .title = "Shelves\\racks\t\x01",
      .status = "READY <TO> \"QUOTE\"",
      .next_follow_up_on = base::timeutil::CivilDate{2027, 1, 3},
      .entries_revision = 9007199254740993,
      .updated_at = base::Time::FromUnixMicros(1797364099123456),
      .deleted_at = base::Time::FromUnixMicros(1797364099000000),
      .is_line_inquiry = true,
      .rfq_channel = "GATE\\WAY\u2028",
  };
  // The optional id, date and deletion time stay unset here, so the hand-written form of an absent
  // member is compared too, along with an empty title.
  const Summary bare{.id = base::uuid::NewV4(),
                     .customer_name = "Ann",
                     .title = "",
                     .status = "NEEDS_FOLLOW_UP",
                     .rfq_channel = "FILE"};
  // The variants change the line flag and drop the channel, so that each of these members is also
  // seen in its other form next to otherwise equal data.
  Summary full_otherwise = full;
  full_otherwise.is_line_inquiry = false;
  full_otherwise.rfq_channel.reset();
  Summary bare_otherwise = bare;
  bare_otherwise.is_line_inquiry = true;
  for (const Summary& s : {full, full_otherwise, bare, bare_otherwise}) {
    SCOPED_TRACE(s.customer_name);
    // The text starts as a list does before its first element. The expected string has the object
    // directly after the bracket, so the append must keep what is there and put no comma in
    // between.
    std::string out = "[";
    internal::AppendSummaryElement(out, s);
    EXPECT_EQ(out, "[" + internal::SummaryObjectJson(s));
  }
}

TEST(Handler, FrameEdgesComeBeforeTheStore) {
  // Nothing below reaches the store.
  const Api api(nullptr);
  const Uuid actor = base::uuid::NewV4();
  const std::string id = base::uuid::NewV4().ToString();
  const std::string one = std::string(kList) + "/" + id;
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string code;
  };
  // The HEAD cases carry an actor, so a missing user cannot be what refuses them. The last target
  // has an opening brace without its closing one; the fully braced form of an id is accepted, as
  // the detail test shows.
  const Case kCases[] = {
      {"GET", std::string(kList), false, 401, "UNAUTHENTICATED"},
      {"POST", one + "/entries", false, 401, "UNAUTHENTICATED"},
      {"HEAD", std::string(kList), true, 405, "METHOD_NOT_ALLOWED"},
      {"HEAD", one, true, 405, "METHOD_NOT_ALLOWED"},
      // A malformed id is refused before the body is read.
      {"PATCH", std::string(kList) + "/not-a-uuid", true, 400, "INVALID_REQUEST"},
      {"DELETE", one + "/entries/not-a-uuid", true, 400, "INVALID_REQUEST"},
      {"POST", one + "/status-changes/nope/reversal", true, 400, "INVALID_REQUEST"},
      {"POST", std::string(kList) + "/{" + id + "/restore", true, 400, "INVALID_REQUEST"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto rec =
        api.Send(c.method, c.target, "{}", c.actor ? std::optional<Uuid>(actor) : std::nullopt);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), ErrorBody(c.status, c.code));
    EXPECT_EQ(rec.header().Get("Content-Type"), "application/json");
  }
}

TEST(Handler, ADetailAnswersEveryMemberInItsForm) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // The address and the questions are sent with spaces around them and are expected back trimmed.
  // The missing information is not sent at all.
  const auto rec =
      api.Send("POST", kList,
               PersonalBody(R"(,"personalAddress":" 1 Main St ",)"
                            R"("nextFollowUpOn":"2027-03-01","questions":" Colour? ")"),
               db.user());
  ASSERT_EQ(rec.code(), 201) << rec.body();
  const Value d = Data(rec);
  const std::vector<std::string> kMembers = {
      "id",
      "customerType",
      "enterpriseCustomerId",
      "customerName",
      "title",
      "status",
      "nextFollowUpOn",
      "entriesRevision",
      "updatedAt",
      "deletedAt",
      "isLineInquiry",
      "rfqChannel",
      "personalCustomerSnapshot",
      "missingInformation",
      "questions",
      "entries",
      "statusEvents",
      "acceptedResultSnapshot",
  };
  // Comparing the keys as a vector checks their order as well as their presence, and a member
  // added to the answer fails the test until it is listed above.
  std::vector<std::string> members;
  for (const auto& m : d.members()) members.emplace_back(m.key);
  EXPECT_EQ(members, kMembers);
  EXPECT_EQ(Member(d, "customerType"), "PERSONAL");
  EXPECT_TRUE(d.Find("enterpriseCustomerId")->is_null());
  EXPECT_EQ(Member(d, "customerName"), "Ann");
  // The date goes in as 2027-03-01 and comes back as midnight UTC of that day.
  EXPECT_EQ(Member(d, "nextFollowUpOn"), "2027-03-01T00:00:00Z");
  // The number's text is compared, so a revision written as 1.0 would fail although its value is
  // equal.
  EXPECT_EQ(d.Find("entriesRevision")->number_text(), "1");
  EXPECT_EQ(Member(d, "updatedAt"), "2027-01-15T08:00:00Z");
  EXPECT_EQ(Member(d, "questions"), "Colour?");
  // A text that was never sent reads as an empty string, unlike the unset snapshot below, which is
  // null.
  EXPECT_EQ(Member(d, "missingInformation"), "");
  EXPECT_FALSE(d.Find("isLineInquiry")->bool_value());
  EXPECT_EQ(base::json::Write(*d.Find("personalCustomerSnapshot")),
            R"({"name":"Ann","address":"1 Main St"})");
  EXPECT_TRUE(d.Find("acceptedResultSnapshot")->is_null());
  // The id is generated, so it is read back from the entry itself; everything else is fixed,
  // including member order and the first entry's number, 1.
  const Value& entry = d.Find("entries")->elements()[0];
  EXPECT_EQ(base::json::Write(entry),
            R"({"id":")" + Member(entry, "id") +
                R"(","entryNo":1,"entryType":"ORIGINAL_INQUIRY","content":"20 shelves",)"
                R"("createdAt":"2027-01-15T08:00:00Z"})");
  // Creating an inquiry records a status event of its own. It has no previous status, so that
  // member is null rather than empty.
  const Value& event = d.Find("statusEvents")->elements()[0];
  EXPECT_EQ(base::json::Write(event),
            R"({"id":")" + Member(event, "id") +
                R"(","previousStatus":null,"newStatus":"NEEDS_FOLLOW_UP","note":"",)"
                R"("createdAt":"2027-01-15T08:00:00Z","reversesEventId":null,"reversedAt":null})");
  EXPECT_EQ(rec.body().back(), '\n');

  // The same detail under the id's other written forms.
  std::string digits = Member(d, "id");
  std::erase(digits, '-');
  for (const std::string& form :
       {"{" + Member(d, "id") + "}", "URN:uuid:" + Member(d, "id"), digits}) {
    SCOPED_TRACE(form);
    const auto got = api.Send("GET", std::string(kList) + "/" + form, "", db.user());
    EXPECT_EQ(got.code(), 200) << got.body();
    EXPECT_EQ(Member(Data(got), "id"), Member(d, "id"));
  }
}

TEST(Handler, BodiesAreCheckedRouteByRoute) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // One inquiry serves every case below. That works only because each case is refused; a case that
  // succeeded would change what the later ones meet and break the final checks.
  const Detail created = db.CreatePersonal();
  const std::string one = std::string(kList) + "/" + created.summary.id.ToString();
  // This customer exists, so a refusal of a request that names it must come from something else in
  // the request.
  const std::string customer = db.AddCustomer("12345678", "Acme").ToString();
  // 64 << 10 is 65536 letters; the 12 characters around them bring the body to 65548, just over 64
  // KiB.
  const std::string over_64k = R"({"title":")" + std::string(64 << 10, 'a') + R"("})";
  // Large for an ordinary body, well within the accepted result's cap.
  const std::string big_accept = R"({"sourceAnalysisJobId":")" + base::uuid::NewV4().ToString() +
                                 R"(","sourceEntriesRevision":1,"lines":[{"name":")" +
                                 std::string(100 << 10, 'a') + R"("}]})";
  // The name alone is 1048576 bytes, so the text around it takes the body over 1 MiB.
  const std::string over_1m = R"({"lines":[{"name":")" + std::string(1 << 20, 'a') + R"("}]})";
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string code;
  };
  // Bodies that fail to decode give 400 INVALID_REQUEST, except on customer-assignment, where they
  // give 422 VALIDATION_ERROR. Bodies that decode but hold a bad value give 422: revision 1.5 is a
  // 400, revision 0 a 422. Malformed ids differ by member: a customer id on create is a 400, a job
  // id a 422. In the oversized assignment, substr(1) drops the opening brace of over_64k so that
  // its title joins the same object. 2027 is no leap year, hence no 29 February.
  const Case kCases[] = {
      // decoding
      {"an extra member", "POST", std::string(kList), PersonalBody(R"(,"extra":1)"), 400,
       "INVALID_REQUEST"},
      {"two objects", "PATCH", one, R"({"title":"A"} {"title":"B"})", 400, "INVALID_REQUEST"},
      {"a wrong type", "POST", one + "/entries", R"({"entryType":"USER_NOTE","content":7})", 400,
       "INVALID_REQUEST"},
      {"an empty body", "POST", one + "/status-changes", "", 400, "INVALID_REQUEST"},
      {"a customer id that is no uuid", "POST", std::string(kList),
       R"({"enterpriseCustomerId":"x","title":"T","status":"NEEDS_FOLLOW_UP",)"
       R"("originalInquiry":"x"})",
       400, "INVALID_REQUEST"},
      {"over 64 KiB", "PATCH", one, over_64k, 400, "INVALID_REQUEST"},
      {"an accepted line with an extra member", "PUT", one + "/accepted-result",
       R"({"sourceAnalysisJobId":"x","sourceEntriesRevision":1,"lines":[{"extra":1}]})", 400,
       "INVALID_REQUEST"},
      {"a fractional revision", "PUT", one + "/accepted-result",
       R"({"sourceAnalysisJobId":"x","sourceEntriesRevision":1.5})", 400, "INVALID_REQUEST"},
      {"an accepted result over 1 MiB", "PUT", one + "/accepted-result", over_1m, 400,
       "INVALID_REQUEST"},
      {"an accepted result over 64 KiB", "PUT", one + "/accepted-result", big_accept, 409,
       "STALE_AI_ANALYSIS"},
      {"an assignment with an extra member", "POST", one + "/customer-assignment",
       R"({"enterpriseCustomerId":")" + customer + R"(","extra":1})", 422, "VALIDATION_ERROR"},
      {"an assignment of two objects", "POST", one + "/customer-assignment",
       R"({"enterpriseCustomerId":")" + customer + R"("} {})", 422, "VALIDATION_ERROR"},
      {"an assignment over 64 KiB", "POST", one + "/customer-assignment",
       R"({"enterpriseCustomerId":")" + customer + R"(",)" + over_64k.substr(1), 422,
       "VALIDATION_ERROR"},
      // validation
      {"both customers", "POST", std::string(kList),
       PersonalBody(R"(,"enterpriseCustomerId":")" + customer + R"(")"), 422, "VALIDATION_ERROR"},
      {"no customer", "POST", std::string(kList),
       R"({"title":"T","status":"NEEDS_FOLLOW_UP","originalInquiry":"x"})", 422,
       "VALIDATION_ERROR"},
      {"a blank personal name", "POST", std::string(kList),
       R"({"personalName":"  ","title":"T","status":"NEEDS_FOLLOW_UP","originalInquiry":"x"})", 422,
       "VALIDATION_ERROR"},
      {"an unknown enterprise customer", "POST", std::string(kList),
       R"({"enterpriseCustomerId":")" + base::uuid::NewV4().ToString() +
           R"(","title":"T","status":"NEEDS_FOLLOW_UP","originalInquiry":"x"})",
       422, "VALIDATION_ERROR"},
      {"a blank title", "POST", std::string(kList),
       R"({"personalName":"A","title":" ","status":"NEEDS_FOLLOW_UP","originalInquiry":"x"})", 422,
       "VALIDATION_ERROR"},
      {"no inquiry text", "POST", std::string(kList),
       R"({"personalName":"A","title":"T","status":"NEEDS_FOLLOW_UP"})", 422, "VALIDATION_ERROR"},
      {"an unknown status", "POST", std::string(kList),
       R"({"personalName":"A","title":"T","status":"OPEN","originalInquiry":"x"})", 422,
       "VALIDATION_ERROR"},
      {"a one-digit month", "POST", std::string(kList),
       PersonalBody(R"(,"nextFollowUpOn":"2027-3-01")"), 422, "VALIDATION_ERROR"},
      {"a date with spaces", "PATCH", one, R"({"title":"T","nextFollowUpOn":" 2027-03-01"})", 422,
       "VALIDATION_ERROR"},
      {"a date with a time", "PATCH", one,
       R"({"title":"T","nextFollowUpOn":"2027-03-01T00:00:00Z"})", 422, "VALIDATION_ERROR"},
      {"no such day", "PATCH", one, R"({"title":"T","nextFollowUpOn":"2027-02-29"})", 422,
       "VALIDATION_ERROR"},
      {"an update without a title", "PATCH", one, R"({"questions":"q"})", 422, "VALIDATION_ERROR"},
      {"an original inquiry appended", "POST", one + "/entries",
       R"({"entryType":"ORIGINAL_INQUIRY","content":"x"})", 422, "VALIDATION_ERROR"},
      {"an entry type in lower case", "POST", one + "/entries",
       R"({"entryType":"user_note","content":"x"})", 422, "VALIDATION_ERROR"},
      {"a blank entry", "POST", one + "/entries", R"({"entryType":"USER_NOTE","content":" "})", 422,
       "VALIDATION_ERROR"},
      {"a status with a leading space", "POST", one + "/status-changes",
       R"({"newStatus":" READY_TO_QUOTE"})", 422, "VALIDATION_ERROR"},
      {"the nil customer", "POST", one + "/customer-assignment",
       R"({"enterpriseCustomerId":"00000000-0000-0000-0000-000000000000"})", 422,
       "VALIDATION_ERROR"},
      {"no customer to assign", "POST", one + "/customer-assignment", "{}", 422,
       "VALIDATION_ERROR"},
      {"a user's inquiry given a customer", "POST", one + "/customer-assignment",
       R"({"enterpriseCustomerId":")" + customer + R"("})", 422, "CUSTOMER_ASSIGNMENT_REJECTED"},
      {"revision 0", "PUT", one + "/accepted-result",
       R"({"sourceAnalysisJobId":")" + base::uuid::NewV4().ToString() +
           R"(","sourceEntriesRevision":0})",
       422, "VALIDATION_ERROR"},
      {"a job id that is no uuid", "PUT", one + "/accepted-result",
       R"({"sourceAnalysisJobId":"job-1","sourceEntriesRevision":1})", 422, "VALIDATION_ERROR"},
      // store refusals
      {"an inquiry of no one", "GET", std::string(kList) + "/" + base::uuid::NewV4().ToString(), "",
       404, "NOT_FOUND"},
      {"the original entry cancelled", "DELETE",
       one + "/entries/" + created.entries[0].id.ToString(), "", 409, "ENTRY_NOT_DELETABLE"},
      {"the creating event reversed", "POST",
       one + "/status-changes/" + created.status_events[0].id.ToString() + "/reversal", "", 409,
       "STATUS_NOT_REVERSIBLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The request is sent as the fixture's user, so that no case is refused for want of an actor.
    const auto rec = api.Send(c.method, c.target, c.body, db.user());
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(rec.body(), ErrorBody(c.status, c.code));
  }
  // Nothing above changed the inquiry, and no create wrote one.
  EXPECT_EQ(db.Text("SELECT (SELECT count(*) FROM inquiry_todos) || ' ' || "
                    "(SELECT count(*) FROM inquiry_entries) || ' ' || "
                    "(SELECT count(*) FROM inquiry_status_events) || ' ' || "
                    "(SELECT entries_revision || ' ' || updated_at FROM inquiry_todos)"),
            "1 1 1 1 " + db.Text("SELECT created_at::text FROM inquiry_todos"));
  // Several refused bodies carry the titles "A" or "T"; either would show up here if part of an
  // update had been stored.
  EXPECT_EQ(db.Text("SELECT title FROM inquiry_todos"), "Steel shelves");
}

TEST(Handler, AnEmptyOrNullDateStoresNone) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // Each value is JSON text, quotes included, and is pasted in as it stands. A date of blanks
  // alone counts as no date, whereas " 2027-03-01", with a space before a real date, is refused
  // with 422 in the test above.
  for (const std::string date : {R"("")", R"("  ")", "null"}) {
    SCOPED_TRACE(date);
    const auto rec =
        api.Send("POST", kList, PersonalBody(R"(,"nextFollowUpOn":)" + date), db.user());
    ASSERT_EQ(rec.code(), 201) << rec.body();
    EXPECT_TRUE(Data(rec).Find("nextFollowUpOn")->is_null());
  }
}

TEST(Handler, DeletedInquiriesAreListedOnlyForTheExactTrue) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const std::string gone = db.CreatePersonal("Gone").summary.id.ToString();
  db.CreatePersonal("Live");
  const auto deleted = api.Send("DELETE", std::string(kList) + "/" + gone, "", db.user());
  EXPECT_EQ(deleted.code(), 204);
  EXPECT_EQ(deleted.body(), "");
  // A deleted inquiry counts as not found, so deleting twice gives 404 and not a second 204.
  const auto again = api.Send("DELETE", std::string(kList) + "/" + gone, "", db.user());
  EXPECT_EQ(again.body(), ErrorBody(404, "NOT_FOUND"));
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  // Only the lower-case word "true" brings the deleted inquiry in. When the parameter is repeated
  // its first value decides, so true followed by false still lists both. The titles are compared
  // in list order.
  const Case kCases[] = {
      {"", {"Live"}},
      {"?includeDeleted=TRUE", {"Live"}},
      {"?includeDeleted=1", {"Live"}},
      {"?includeDeleted=true", {"Gone", "Live"}},
      {"?includeDeleted=true&includeDeleted=false", {"Gone", "Live"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    const auto rec = api.Send("GET", std::string(kList) + c.query, "", db.user());
    ASSERT_EQ(rec.code(), 200) << rec.body();
    std::vector<std::string> titles;
    const Value list = Data(rec);
    for (const Value& s : list.elements()) {
      titles.push_back(Member(s, "title"));
      // The deletion time must be set on the deleted inquiry and null on the live one, so a client
      // can tell them apart in the combined list.
      EXPECT_EQ(s.Find("deletedAt")->is_null(), Member(s, "title") == "Live");
      // List elements are summaries; the entries come only with the detail.
      EXPECT_EQ(s.Find("entries"), nullptr);
    }
    EXPECT_EQ(titles, c.titles);
  }
  // The body is not JSON, so a restore that tried to decode it would fail.
  const auto restored =
      api.Send("POST", std::string(kList) + "/" + gone + "/restore", "not read", db.user());
  EXPECT_EQ(restored.code(), 204);
  EXPECT_EQ(api.Send("GET", std::string(kList) + "/" + gone, "", db.user()).code(), 200);
}

TEST(Handler, AListOfManyBatchesAndChunksComesWholeAndInOrder) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // More rows than one batch of the cursor and more bytes than one chunk of the answer.
  db.AddInquiries(2345);
  const auto rec = api.Send("GET", kList, "", db.user());
  ASSERT_EQ(rec.code(), 200);
  // Guards the test's own premise: an answer of 65536 bytes or less might fit into one chunk and
  // prove nothing about joining chunks.
  ASSERT_GT(rec.body().size(), std::size_t{64 << 10});
  const Value list = Data(rec);
  ASSERT_EQ(list.elements().size(), 2345u);
  // The newest inquiry comes first: index 0 holds "Inquiry 2345" and index 2344 holds "Inquiry 1".
  // A row lost, repeated or swapped where two batches meet shifts the numbers, and ASSERT stops at
  // the first mismatch instead of reporting thousands.
  for (std::size_t i = 0; i < list.elements().size(); ++i) {
    ASSERT_EQ(Member(list.elements()[i], "title"), "Inquiry " + std::to_string(2345 - i));
  }
  EXPECT_EQ(rec.body().back(), '\n');
}

// The list's database session ends once the first part of the answer is out: the answer is
// given up, so that the client never takes the inquiries it got for all of them.
TEST(Handler, AListWhoseSessionEndsMidwayIsGivenUp) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  // Each title fills a chunk of the answer on its own, and together they are more than the
  // connection to the database holds on their way: the server is still sending rows when the
  // session ends.
  db.AddInquiries(64, 1 << 20);
  base::http::ResponseRecorder rec;
  int ended = 0;
  // The hook has to be in place before the request is served, which is why this test brings its
  // own recorder to Serve. It picks the session by a piece of the list's SQL, so changing that
  // ORDER BY text means changing it here too.
  rec.AfterFirstWrite(
      [&] { ended = vtest::EndSessionsRunning(db.pool(), "ORDER BY t.updated_at DESC"); });
  api.Serve(rec, "GET", kList, "", db.user());
  // Exactly one session must have been ended; with 0 the query was already over, or its text no
  // longer matches, and the checks below would mean nothing.
  EXPECT_EQ(ended, 1);
  // The status went out with the first write and can no longer become an error, so the abandoned
  // answer is the only sign of failure left to the client.
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(rec.abandoned());
  // rfind with position 0 tests for a prefix: at least the first element had begun. The message is
  // cut to 100 characters because the body can run to megabytes.
  EXPECT_EQ(rec.body().rfind("{\"data\":[{", 0), 0u) << rec.body().substr(0, 100);
}

TEST(Handler, StatusChangesAndTheirReversalOverHttp) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const std::string one = std::string(kList) + "/" + db.CreatePersonal().summary.id.ToString();
  // Sends the change as the other user, so working on an inquiry is not tied to one user. It
  // returns the newest event, which is last in the list.
  auto change = [&](std::string_view status) {
    const auto rec = api.Send("POST", one + "/status-changes",
                              R"({"newStatus":")" + std::string(status) + R"(","note":" why "})",
                              db.other_user());
    EXPECT_EQ(rec.code(), 200) << rec.body();
    // Copied out of the temporary that Data returns, which is gone at the end of this statement.
    const Value events = *Data(rec).Find("statusEvents");
    return events.elements().back();
  };
  auto reverse = [&](const Value& event) {
    return api.Send("POST", one + "/status-changes/" + Member(event, "id") + "/reversal", "",
                    db.user());
  };
  const Value first = change("WAITING_CUSTOMER");
  EXPECT_EQ(Member(first, "note"), "why");
  const Value second = change("READY_TO_QUOTE");
  // READY_TO_QUOTE has followed it, so the first change is no longer the latest and cannot be
  // reversed.
  EXPECT_EQ(reverse(first).body(), ErrorBody(409, "STATUS_NOT_REVERSIBLE"));
  const auto undone = reverse(second);
  ASSERT_EQ(undone.code(), 200) << undone.body();
  const Value d = Data(undone);
  // Undoing READY_TO_QUOTE brings back the status before it, WAITING_CUSTOMER, and not the one the
  // inquiry was created with.
  EXPECT_EQ(Member(d, "status"), "WAITING_CUSTOMER");
  // A reversal removes nothing: it adds an event of its own at the end, which points at the event
  // it undoes.
  const Value reversal = d.Find("statusEvents")->elements().back();
  EXPECT_EQ(Member(reversal, "reversesEventId"), Member(second, "id"));
  // The reversal is now the latest event, yet it cannot itself be reversed.
  EXPECT_EQ(reverse(reversal).body(), ErrorBody(409, "STATUS_NOT_REVERSIBLE"));
  // Being the latest event is not enough either: a change to QUOTE_CREATED cannot be undone.
  EXPECT_EQ(reverse(change("QUOTE_CREATED")).body(), ErrorBody(409, "STATUS_NOT_REVERSIBLE"));
}

TEST(Handler, AcceptedQuantities) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  struct Case {
    std::string quantity;
    int status;
  };
  // A quantity is a plain decimal above zero with at most four decimal places: 12.3456 passes and
  // 1.23456 does not. A single zero may stand before the point, as in 0.5, but 01 is refused, as
  // are signs, exponents, spaces and a point with no digits after it.
  const Case kCases[] = {
      {"1", 200},   {"0.5", 200}, {"12.3456", 200}, {"0", 422},  {"01", 422}, {"1.23456", 422},
      {"1e3", 422}, {"+1", 422},  {"-1", 422},      {" 1", 422}, {"1.", 422},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("\"" + c.quantity + "\"");
    // Every case gets a fresh inquiry and job, because a job that has been accepted once is stale
    // for the next request.
    const Detail d = db.CreatePersonal();
    const std::string entry = d.entries[0].id.ToString();
    // The job's result proposes line "p" from the original entry, and the request below accepts a
    // line with the same proposal and entry ids.
    const Uuid job = db.AddJob(
        d.summary.id, {.result_document = R"({"lines":[{"proposalId":"p","sourceEntryIds":[")" +
                                          entry + R"("],"match":{"type":"NO_MATCH"}}]})"});
    const auto rec = api.Send(
        "PUT", std::string(kList) + "/" + d.summary.id.ToString() + "/accepted-result",
        R"({"sourceAnalysisJobId":")" + job.ToString() +
            R"(","sourceEntriesRevision":1,"lines":[{"proposalId":"p","sourceEntryIds":[")" +
            entry + R"("],"name":"Shelf","spec":"","quantity":")" + c.quantity +
            R"(","unit":"pcs","itemId":null}]})",
        db.user());
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.status != 200) {
      EXPECT_EQ(rec.body(), ErrorBody(422, "VALIDATION_ERROR"));
      continue;
    }
    const Value snapshot = *Data(rec).Find("acceptedResultSnapshot");
    // The quantity comes back as the same text, so 12.3456 is neither rounded nor reformatted.
    EXPECT_EQ(Member(snapshot.Find("lines")->elements()[0], "quantity"), c.quantity);
  }
}

TEST(Handler, AnAcceptanceHoldsUntilTheEntriesChange) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const Detail d = db.CreatePersonal();
  const std::string one = std::string(kList) + "/" + d.summary.id.ToString();
  const std::string entry = d.entries[0].id.ToString();
  const std::string result = R"({"lines":[{"proposalId":"p","sourceEntryIds":[")" + entry +
                             R"("],"match":{"type":"NO_MATCH"}}]})";
  // Job and revision vary independently, so that each can be out of date while the other is
  // current.
  auto accept = [&](const Uuid& job, int revision) {
    return api.Send("PUT", one + "/accepted-result",
                    R"({"sourceAnalysisJobId":")" + job.ToString() +
                        R"(","sourceEntriesRevision":)" + std::to_string(revision) +
                        R"(,"lines":[{"proposalId":"p","sourceEntryIds":[")" + entry +
                        R"("],"name":"Shelf","quantity":"1","unit":"pcs"}]})",
                    db.user());
  };
  const Uuid first = db.AddJob(d.summary.id, {.result_document = result});
  EXPECT_EQ(accept(first, 1).code(), 200);
  // Repeating the very same request is refused, although the entries have not changed in between.
  EXPECT_EQ(accept(first, 1).body(), ErrorBody(409, "STALE_AI_ANALYSIS"));

  const auto appended =
      api.Send("POST", one + "/entries",
               R"({"entryType":"CUSTOMER_SUPPLEMENT","content":" more "})", db.user());
  ASSERT_EQ(appended.code(), 201) << appended.body();
  // Appending an entry takes the revision from 1 to 2 and clears the accepted result, since that
  // result was drawn from the older entries.
  EXPECT_TRUE(Data(appended).Find("acceptedResultSnapshot")->is_null());
  EXPECT_EQ(Member(Data(appended).Find("entries")->elements().back(), "content"), "more");
  // The job of the older revision is stale now, under either revision.
  EXPECT_EQ(accept(first, 1).body(), ErrorBody(409, "STALE_AI_ANALYSIS"));
  EXPECT_EQ(accept(first, 2).body(), ErrorBody(409, "STALE_AI_ANALYSIS"));
  const Uuid second = db.AddJob(d.summary.id, {.revision = 2, .result_document = result});
  // The job is current here but the request names revision 1, so it is refused; both must match
  // revision 2 before the next line succeeds.
  EXPECT_EQ(accept(second, 1).body(), ErrorBody(409, "STALE_AI_ANALYSIS"));
  EXPECT_EQ(accept(second, 2).code(), 200);
}

TEST(Handler, ALineInquiryTakesAnEnterpriseCustomer) {
  InquiriesDatabase db;
  ASSERT_TRUE(db.ok());
  const Api api(db.shared_store());
  const Uuid id = db.CreatePersonal().summary.id;
  // This makes it a LINE inquiry. Without it the same assignment is refused with
  // CUSTOMER_ASSIGNMENT_REJECTED, as the route-by-route test shows.
  db.AddLineImport(id);
  const std::string customer = db.AddCustomer("12345678", "Acme Ltd").ToString();
  const auto rec =
      api.Send("POST", std::string(kList) + "/" + id.ToString() + "/customer-assignment",
               R"({"enterpriseCustomerId":")" + customer + R"("})", db.user());
  ASSERT_EQ(rec.code(), 200) << rec.body();
  const Value d = Data(rec);
  EXPECT_EQ(Member(d, "customerType"), "ENTERPRISE");
  EXPECT_EQ(Member(d, "enterpriseCustomerId"), customer);
  EXPECT_EQ(Member(d, "customerName"), "Acme Ltd");
  EXPECT_TRUE(d.Find("isLineInquiry")->bool_value());
  // The enterprise customer replaces the personal one: the name above is now the company's, and
  // the personal snapshot is cleared instead of being kept beside it.
  EXPECT_TRUE(d.Find("personalCustomerSnapshot")->is_null());
}

}  // namespace
}  // namespace inquiries
