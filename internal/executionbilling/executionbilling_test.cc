/*
 * Checks the package's HTTP handler, the JSON view of a case and the settings of the field link,
 * all without a database. The handler tests put the route tables on a mux and compare status and
 * body byte for byte. The view test builds its expected text with a slower step-by-step reference
 * and compares it with ViewBody for four viewers and several encodings of one fixture. The last
 * test feeds StartLAN settings that it must refuse before it opens anything.
 */
#include "internal/executionbilling/executionbilling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/exchange/listener.h"
#include "internal/executionbilling/exchange/pairing.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "platform/auth/acting_user.h"
#include "platform/standin/standin.h"

namespace executionbilling {
namespace {

// The first argument of both the handler and the listener is null, so a test may ask just for
// answers that are given before storage is needed. The handler and the listener share one pairing
// object.
Handler NewTestHandler() {
  auto pairing = std::make_shared<exchange::productPairing>();
  return Handler(nullptr, pairing, std::make_shared<exchange::productListener>(nullptr, pairing));
}

TEST(Handler, AnswersBehindTheLoopbackSubtrees) {
  const Handler handler = NewTestHandler();
  base::http::ServeMux mux;
  // Handle returns an error that converts to false when the pattern was accepted, so a pattern the
  // mux refuses ends the test here.
  for (std::string_view p : kRoutes) {
    ASSERT_FALSE(mux.Handle(p, handler.AsHandler()));
  }
  struct Case {
    std::string method, target;
    bool actor;
    int status;
    std::string body;
  };
  const std::string not_implemented = "{\"error\":{\"code\":\"NOT_IMPLEMENTED\"}}\n";
  // Each row ends at a different point: no actor gives 401, a preview without a body 422, a GET on
  // the delivery list 501, a method the path lacks 405 with an empty body, and an unknown exchange
  // path the mux-style plain text 404. The JSON bodies end in a newline, which the comparison
  // includes.
  const Case kCases[] = {
      {"GET", "/api/v1/execution-cases", false, 401,
       "{\"error\":{\"code\":\"UNAUTHENTICATED\"}}\n"},
      {"POST", "/api/v1/execution-cases/" + base::uuid::NewV4().ToString() + "/pricing-preview",
       true, 422, "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"GET",
       "/api/v1/execution-cases/" + base::uuid::NewV4().ToString() + "/work-catalog/deliveries",
       true, 501, not_implemented},
      {"PUT", "/api/v1/execution-cases", true, 405, ""},
      {"POST", "/api/v1/execution-cases/anything/else", true, 422,
       "{\"error\":{\"code\":\"EXECUTION_INVALID_INPUT\"}}\n"},
      {"GET", "/api/v1/product-exchange/unknown", true, 404, "404 page not found\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.target);
    base::http::TestRequest req = base::http::NewRequest(c.method, c.target);
    // The actor goes into the request context directly, as no sign-in layer runs in this test.
    // Without it the request counts as anonymous.
    if (c.actor) req.ctx = platform::auth::WithActorID(req.ctx, base::uuid::NewV4());
    base::http::ResponseRecorder rec;
    mux.ServeHTTP(rec, req);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), c.body);
  }
}

// Every route either side mounts on its own lies below a loopback mount, so that a route added
// to a table is served on the loopback side too.
TEST(Handler, TheLoopbackMountsHoldEveryRoute) {
  base::http::ServeMux mux;
  for (std::string_view p : kRoutes) {
    ASSERT_FALSE(mux.Handle(p, [](base::http::ResponseWriter&, base::http::Request&) {}));
  }
  // Patterns have the form "METHOD /path". The loop turns each into a concrete request and asks
  // the loopback mux whether it would serve it.
  for (std::span<const std::string_view> routes : {kProductExchangeRoutes, kDispatchedRoutes}) {
    for (std::string_view pattern : routes) {
      SCOPED_TRACE(pattern);
      const std::size_t space = pattern.find(' ');
      ASSERT_NE(space, std::string_view::npos);
      std::string path;
      // Replaces each {wildcard} with "x": "/a/{id}/b" adds "/a/", then "x", and goes on with
      // "/b", giving "/a/x/b". A pattern that ends in a wildcard leaves nothing over, which ends
      // the loop.
      for (std::string_view rest = pattern.substr(space + 1); !rest.empty();) {
        const std::size_t open = rest.find('{');
        path += rest.substr(0, open);
        // With no brace left, the substr above has already taken the whole remainder.
        if (open == std::string_view::npos) break;
        path += "x";
        rest.remove_prefix(rest.find('}', open) + 1);
      }
      EXPECT_TRUE(mux.Matches(pattern.substr(0, space), path)) << path;
    }
  }
}

// The view as its steps read: encode the case with the viewer's capabilities, read it back as
// generic JSON, take out what the viewer may not see, carry numbers as doubles, write it sorted.
void ViewRefNumbersAsDoubles(base::json::Value& v) {
  if (v.is_number()) {
    base::Result<int64_t> n = v.Int64();
    constexpr int64_t kExact = int64_t{1} << 53;
    // Integers strictly between -2^53 and 2^53 are exact as doubles and stay as they are. The
    // fixture's 9007199254740993 is 2^53 + 1, so it goes through a double and comes out as
    // 9007199254740992. A number that cannot be converted is left unchanged.
    if (n && *n<kExact&& * n> - kExact) return;
    base::Result<double> d = v.ToDouble();
    if (!d) return;
    if (base::Result<base::json::Value> out = base::json::Value::Double(*d)) v = std::move(*out);
  } else if (v.is_array()) {
    for (base::json::Value& e : v.elements()) ViewRefNumbersAsDoubles(e);
  } else if (v.is_object()) {
    for (base::json::Member& m : v.members()) ViewRefNumbersAsDoubles(m.value);
  }
}

// Takes out all members with the key, duplicates included. A value that is not an object, such as
// a null record in a list, is passed over.
void ViewRefRemove(base::json::Value& o, std::string_view key) {
  if (o.is_object()) {
    std::erase_if(o.members(), [&](const base::json::Member& m) { return m.key == key; });
  }
}

void ViewRefRemoveFromEach(base::json::Value& o, std::string_view array, std::string_view key) {
  base::json::Value* list = o.Find(array);
  if (list == nullptr || !list->is_array()) return;
  for (base::json::Value& e : list->elements()) ViewRefRemove(e, key);
}

std::string ViewRefBody(base::json::Value c, const base::uuid::Uuid& viewer) {
  using base::json::Value;
  const Value* own = ledger::GrantsOf(c, viewer);
  // Copies the grants before Set changes c, because own points into c. A viewer without a grant
  // list gets an empty array, and a capabilities member already in the case is not consulted.
  Value capabilities = own != nullptr && own->is_array() ? *own : Value::Array();
  const bool manage = ledger::Has(c, ledger::kManage, viewer);
  const bool finance = ledger::Has(c, ledger::kFinance, viewer);
  const bool review = ledger::Has(c, ledger::kReview, viewer);
  c.Set("capabilities", std::move(capabilities));
  base::Result<Value> read = base::json::Parse(ledger::EncodeCase(c), {.max_bytes = 1 << 24});
  EXPECT_TRUE(read) << read.error().Message();
  // EXPECT is used above because gtest's ASSERT macros need a function that returns void. After a
  // failed read the work goes on with an empty object, so the later comparison fails too instead
  // of crashing here.
  Value view = read ? std::move(*read) : Value::Object();
  ViewRefRemove(view, "sourceDocument");
  ViewRefRemoveFromEach(view, "contractSegments", "sourceDocument");
  if (Value* invoices = view.Find("invoices"); invoices != nullptr && invoices->is_array()) {
    for (Value& inv : invoices->elements()) {
      // What is left is the gross amount less all allocations: the fixture's i1 gives 100 - 30 -
      // 25 = 45. Its i3 gives 9007199254740000 + 9000 = 9007199254749000, which is past 2^53 and
      // so also takes the path through a double. The encoder must have written grossAmount, as the
      // result of Find is used directly.
      int64_t left = inv.Find("grossAmount")->Int64().value_or(0);
      if (const Value* a = inv.Find("allocations"); a != nullptr && a->is_array()) {
        for (const Value& e : a->elements()) left -= e.Find("amount")->Int64().value_or(0);
      }
      inv.Set("unallocatedAmount", Value::Number(left));
    }
  }
  if (!manage) {
    ViewRefRemove(view, "grants");
    ViewRefRemove(view, "dailyJournals");
  }
  if (!finance) {
    for (std::string_view key : {"costs", "payments", "invoices"}) ViewRefRemove(view, key);
  }
  // Either right is enough to keep these members, while the block above asks for FINANCE itself. A
  // reviewer therefore sees contract amounts but no costs, payments or invoices.
  if (!finance && !review) {
    for (std::string_view key : {"contractSegments", "estimates", "corrections"}) {
      ViewRefRemove(view, key);
    }
    ViewRefRemoveFromEach(view, "lines", "contractAmount");
    ViewRefRemoveFromEach(view, "stages", "grossAmount");
  }
  // Has to come after the invoice sums, which are worked out in exact 64-bit integers.
  ViewRefNumbersAsDoubles(view);
  return base::json::Canonical(Value::Object().Set("data", std::move(view))) + "\n";
}

// Members in the order PostgreSQL keeps jsonb keys: shorter first, then byte order.
void ViewRefJsonbOrder(base::json::Value& v) {
  if (v.is_array()) {
    for (base::json::Value& e : v.elements()) ViewRefJsonbOrder(e);
  } else if (v.is_object()) {
    // "id" comes before "name", and "costs" before "lines" because their lengths are equal. The
    // sort is stable, so members with equal keys would keep their order.
    std::ranges::stable_sort(v.members(),
                             [](const base::json::Member& a, const base::json::Member& b) {
                               return a.key.size() != b.key.size() ? a.key.size() < b.key.size()
                                                                   : a.key.view() < b.key.view();
                             });
    for (base::json::Member& m : v.members()) ViewRefJsonbOrder(m.value);
  }
}

// A case with a bit of everything the view treats apart: members out of order and unknown ones,
// missing and null members, null records in lists, raw values with unsorted keys and numbers in
// every form, amounts past 2^53, invoices with and without allocations, quote documents, text
// that needs escapes, and grant keys in other spellings.
std::string ViewFixture(const base::uuid::Uuid& manager, const base::uuid::Uuid& finance,
                        const base::uuid::Uuid& reviewer) {
  const std::string m = manager.ToString(), f = finance.ToString(), r = reviewer.ToString();
  std::string upper = m;
  // The upper-case spelling names the manager a second time in the grants, with other rights. The
  // cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return R"({"zeta":1,"revision":7,"id":"c1","name":"Tower <A> & \u2028 B","ownerId":")" + m +
         R"(","sourceDocument":{"nodes":[{"b":1,"a":2}]},"sourceVersionId":"v1",)"
         R"("grants":{")" +
         r + R"(":["REVIEW",null],")" + m + R"(":["MANAGE"],")" + f + R"(":["FINANCE"],")" + upper +
         R"(":["FINANCE","REVIEW"],"x":null},)"
         R"("capabilities":["STALE"],)"
         R"("lines":[{"id":"l1","name":"wall","unit":"m2","contractQuantity":"1.5",)"
         R"("contractAmount":9007199254740993,"revision":2,"category":"WORK","extra":true,)"
         R"("history":[{"revision":1,"name":"w","unit":"m","quantity":"1"}]},null,)"
         R"({"id":"l3","contractAmount":-5,"sourceLineId":""}],)"
         R"("stages":[{"id":"s1","name":"S","grossAmount":12,"revision":1,"conditions":[)"
         R"({"id":"k1","kind":"DATE","label":"d","dueOn":"2027-01-01","confirmed":true,)"
         R"("reportIds":["r1"]},null]},{"id":"s2","conditions":null}],)"
         R"("reports":[{"id":"r1","source":{"z":[1.50,1e3,-0,0.1],"a":{"y":null,"b":false}},)"
         R"("quantity":"2","sourceItemRevision":3}],)"
         R"("costs":[{"id":"c1","amountMinor":100000000000000},{"id":"c2","amount":12}],)"
         R"("dailyJournals":[{"id":"j1","document":{"labor":[{"vendorText":"v","workUnits":4.5},)"
         R"({"vendorText":"w","workUnits":3,"unitText":"d"},{"vendorText":"x","workUnits":1e2}],)"
         R"("photos":[{"name":"p","mimeType":"image/png","dataBase64":"AA=="}]},)"
         R"("source":{"revision":2}},{"id":"j2"}],)"
         R"("estimates":[{"id":"e1","stageSnapshot":{"id":"s1","grossAmount":12},)"
         R"("pricing":{"b":[2.25],"a":"x"},"allocations":[{"reportId":"r1","quantity":"1"}]}],)"
         R"("corrections":[{"id":"x1","amount":3}],"payments":[{"id":"p1","amount":5}],)"
         R"("invoices":[{"id":"i1","grossAmount":100,"allocations":[{"amount":30},)"
         R"({"estimateId":"e1","amount":25},null],"voided":true},{"id":"i2"},null,)"
         R"({"id":"i3","grossAmount":9007199254740000,"allocations":[{"amount":-9000}]}],)"
         R"("contractSegments":[{"id":"g1","sourceDocument":{"a":1},"basis":{"y":1,"x":[{"q":1}]}}],)"
         R"("events":[{"id":"ev","type":"CREATE","actorId":"a","at":"t"}],"imports":[],)"
         R"("feedback":[{"id":"fb","recordId":null}]})";
}

TEST(View, WritesTheEncodedCaseReadBackForEachViewer) {
  const base::uuid::Uuid manager = base::uuid::NewV4(), finance = base::uuid::NewV4(),
                         reviewer = base::uuid::NewV4();
  const std::string text = ViewFixture(manager, finance, reviewer);
  struct Case {
    std::string name;
    base::uuid::Uuid viewer;
  };
  // The last viewer is a fresh id that no grant names, so it gets the view with the most taken
  // out.
  const Case kCases[] = {{"manage only", manager},
                         {"finance only", finance},
                         {"review and odd entries", reviewer},
                         {"no grant", base::uuid::NewV4()}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<base::json::Value> parsed = ledger::DecodeCase(text);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    const std::string want = ViewRefBody(*parsed, c.viewer);
    EXPECT_EQ(ViewBody(*parsed, c.viewer), want);
    // A built case (as a command leaves it) gives the same bytes.
    const base::json::Value built = *parsed;
    EXPECT_EQ(ViewBody(built, c.viewer), want);
    // So does the case as written, whose members all stand in their written order, and as read
    // back from its jsonb column, which orders them by length first.
    base::Result<base::json::Value> written = ledger::DecodeCase(ledger::EncodeCase(*parsed));
    ASSERT_TRUE(written);
    // The expected text is worked out again from the same decoded value instead of reusing want,
    // so both sides start from the same input.
    EXPECT_EQ(ViewBody(*written, c.viewer), ViewRefBody(*written, c.viewer));
    base::json::Value read_back = *written;
    ViewRefJsonbOrder(read_back);
    // Write keeps the member order just made. Canonical would sort the keys and undo it.
    base::Result<base::json::Value> stored = ledger::DecodeCase(base::json::Write(read_back));
    ASSERT_TRUE(stored);
    EXPECT_EQ(ViewBody(*stored, c.viewer), ViewRefBody(*stored, c.viewer));
    base::Result<base::json::Value> body = base::json::Parse(want, {.max_bytes = 1 << 24});
    ASSERT_TRUE(body);
    // View returns the value without the "data" wrapper that ViewBody writes around it. Canonical
    // on both sides takes member order out of the comparison.
    EXPECT_EQ(base::json::Canonical(View(*parsed, c.viewer)),
              base::json::Canonical(*std::as_const(*body).Find("data")));
  }
}

// Addresses that pass the rule start a real link: fieldlink_test.cc runs those in a network
// namespace of its own.
TEST(StartLAN, EmptyAddressDoesNothingAndBadSettingsAreRefused) {
  // The handler has no store. LANLink::Start tests address and directories before it touches the
  // store, so these cases end at that test.
  Handler handler = NewTestHandler();
  const base::Context ctx = base::Context::Background();
  struct Case {
    std::string address, state_dir, attachment_dir;
  };
  const Case kCases[] = {
      {"192.168.1.20:9443", "", "att"},       {"192.168.1.20:9443", "state", ""},
      {"172.32.0.1:9443", "state", "att"},    {"8.8.8.8:9443", "state", "att"},
      {"127.0.0.1:9443", "state", "att"},     {"192.168.1.20", "state", "att"},
      {"192.168.1.20:0", "state", "att"},     {"192.168.1.20:65536", "state", "att"},
      {"192.168.01.20:9443", "state", "att"}, {"lan.local:9443", "state", "att"},
      {"[fd00::1]:9443", "state", "att"},     {"192.168.1.20:", "state", "att"},
      {"192.168.1.20:+443", "state", "att"},  {" 192.168.1.20:9443", "state", "att"},
  };
  // An empty address means the link is off and is no error, even with both directories empty.
  EXPECT_FALSE(handler.StartLAN(ctx, "", "", "", ""));
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address + " " + c.state_dir + " " + c.attachment_dir);
    const base::Error err = handler.StartLAN(ctx, c.address, c.state_dir, c.attachment_dir, "");
    EXPECT_TRUE(base::Is(err, kFieldLinkAddress)) << err.Message();
    EXPECT_EQ(err.Message(),
              "field link requires a private IPv4 address, port, and state directory");
  }
}

}  // namespace
}  // namespace executionbilling
