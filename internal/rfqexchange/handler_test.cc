/*
 * Sends HTTP requests through a mux into the RFQ and gateway handlers, backed by a Store on a test
 * database and a fake gateway that records what it is given. An upload has to come first in a
 * test, because the inquiry id it answers with is the key for the facts, attachment and reply
 * requests. Reply tests then link a quote version to that inquiry before posting. Many assertions
 * compare whole JSON bodies as text, so a change of key order or a lost trailing newline fails
 * them.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/http/content_disposition.h"
#include "base/http/httptest.h"
#include "base/http/mux.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/varnestras/history/history_testing.h"
#include "platform/auth/acting_user.h"

namespace rfqexchange {
namespace {

// Default document id of the test RFQ. Imports are keyed by it: the same id with the same bytes is
// a duplicate, with other bytes a conflict, so a test that wants a second inquiry must pass
// another id.
constexpr char kRouteDocID[] = "5a2f0c2a-5b6e-4f70-8a9b-0c1d2e3f4a5b";
// Shared by the LINE node in RouteRFQ and the priced node in QuotedVersion, so the quote prices
// the very line that was imported.
constexpr char kRouteLine[] = "abababab-0000-4000-8000-00000000000a";
constexpr char kBoundary[] = "rfqboundary";

// Returns the same bytes for the same arguments, which the duplicate check relies on because it
// compares a hash of the file. The \r\n and \" in the attachment name sit in a raw string, so they
// are JSON escapes here and become a real CR, LF and quote only when the document is parsed.
std::string RouteRFQ(std::string quantity = "2", std::string doc_id = kRouteDocID) {
  return std::string(R"({"specVersion":"velmaris-rfq/1.0","documentId":")") + doc_id +
         R"(","documentNo":"X","issuedAt":"2026-12-01T09:00:00Z",)"
         R"("replyDueAt":"2026-12-10T17:00:00Z","requestedValidDays":30,)"
         R"("buyer":{"name":"Buyer","taxId":"12345678"},"supplier":{"name":"Us"},)"
         R"("project":{"name":"Site"},"nodes":[{"nodeType":"LINE","id":")" +
         kRouteLine + R"(","itemNo":"1","name":"Pipe","unit":"m","quantity":")" + quantity +
         R"(","itemKind":"SHIPMENT"}],"attachments":[)"
         R"({"name":"a\r\nX-Evil: 1\".pdf","mediaType":"text/html","contentBase64":"PGI+"}]})";
}

// A nullopt confirmation leaves the senderConfirmed part out of the body, while an empty string
// would send the part with no content. The CRLF after the file belongs to the next delimiter, so
// the file's own bytes reach the handler unchanged.
std::string Multipart(const std::string& file, std::optional<std::string> confirmed) {
  std::string body = std::string("--") + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r.json\"\r\n"
                     "Content-Type: application/json\r\n\r\n" +
                     file + "\r\n";
  if (confirmed) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"senderConfirmed\"\r\n\r\n" + *confirmed +
            "\r\n";
  }
  // The final delimiter carries two extra dashes, which mark the end of a multipart body.
  return body + "--" + kBoundary + "--\r\n";
}

// Records the arguments of sends and state lookups, then answers with fixed values or with the
// error a test has stored. A stored error stays in force until the test replaces it.
class FakeReplyGateway final : public Gateway {
 public:
  base::Result<std::string> DeliveryState(const base::Context&, std::string_view id) override {
    asked.push_back(std::string(id));
    if (state_err) return base::Fail(state_err);
    return std::string("DELIVERED");
  }
  base::Result<platform::b2b::gateway::Delivery> Send(const base::Context&, std::string_view type,
                                                      std::string_view id, std::string_view doc,
                                                      std::string_view recipient) override {
    // Recorded before send_err is looked at, so a failed attempt counts as well; an empty list
    // proves that Send was not called at all.
    sent.push_back(std::string(type) + " " + std::string(id) + " " + std::string(recipient));
    documents.push_back(std::string(doc));
    if (send_err) return base::Fail(send_err);
    return platform::b2b::gateway::Delivery{"dlv-9", "QUEUED", false};
  }
  base::Result<platform::b2b::gateway::Status> GetStatus(const base::Context&) override {
    // The tax id differs from the buyer's 12345678 in RouteRFQ, so a handler that mixed up the two
    // companies would show in the body.
    return platform::b2b::gateway::Status{"ACTIVE", "87654321", "inst", ""};
  }
  base::Error send_err, state_err;
  std::vector<std::string> sent, documents, asked;
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion leaves SetUp at once, so nothing below runs on a database that could not
    // be set up.
    ASSERT_TRUE(db_.ok());
    db_.Bind("ACTIVE");
    member_ = db_.AddAdmin();
    store_ = std::make_shared<Store>(db_.pool(), db_.history(), db_.clock().AsClock());
    gateway_ = std::make_shared<FakeReplyGateway>();
    const base::http::Handler rfq = NewHandler(store_);
    for (std::string_view p : kRoutes) EXPECT_FALSE(mux_.Handle(p, rfq));
    // Store and database are shared with the handler above, so an inquiry uploaded through one set
    // of routes is visible to the reply routes of the other.
    const base::http::Handler gw =
        NewGatewayHandler(store_, std::make_shared<QuoteAccessVersions>(db_.quote_access()),
                          db_.quote_access(), gateway_);
    for (std::string_view p : kGatewayRoutes) EXPECT_FALSE(mux_.Handle(p, gw));
  }
  // Runs one request through the mux in the calling thread and returns the recorded answer. With
  // no actor the context carries no acting user, which the tests expect to end in 401.
  base::http::ResponseRecorder Do(const std::string& method, const std::string& target,
                                  std::optional<base::uuid::Uuid> actor, std::string body = "",
                                  bool multipart = false) {
    base::http::TestRequest req = base::http::NewRequest(method, target, std::move(body));
    if (multipart) {
      req.header.Set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    }
    if (actor) req.ctx = platform::auth::WithActorID(req.ctx, *actor);
    base::http::ResponseRecorder rec;
    mux_.ServeHTTP(rec, req);
    return rec;
  }
  // Uploads as member_ with the confirmation given; the defaults are the accepted case, and a test
  // overrides just the part it wants refused.
  base::http::ResponseRecorder Upload(const std::string& file,
                                      std::optional<std::string> confirmed = "true",
                                      const std::string& query = "") {
    return Do("POST", "/api/v1/rfq-exchange/imports" + query, member_, Multipart(file, confirmed),
              true);
  }
  std::string InquiryOf(const base::http::ResponseRecorder& rec) {
    // The searched text is 13 characters long, so at + 13 is the first character of the id, and 36
    // is the length of a UUID in text form. A body without an inquiry id, such as an error, yields
    // an empty string.
    const auto at = rec.body().find("\"inquiryId\":\"");
    return at == std::string::npos ? "" : rec.body().substr(at + 13, 36);
  }
  // A version of a case drafted from the imported inquiry, pricing its one line.
  base::uuid::Uuid QuotedVersion(const std::string& inquiry, const std::string& discounts = "[]",
                                 const std::string& number = "Q-77") {
    const base::uuid::Uuid c = db_.AddCase({.owner = member_, .quote_number = number});
    // This link is what makes the case a quote for an RFQ; a version of a case without it is
    // answered with NOT_RFQ_QUOTE.
    db_.Exec("UPDATE quote_cases SET source_inquiry_todo_id = $2 WHERE id = $1",
             base::pg::Param::Uuid(c.ToString()), base::pg::Param::Uuid(inquiry));
    varnestras::history::testing::VersionRow row;
    // The row's totals have to agree with the JSON below: 2 m at 100 gives net 200, tax is 10, and
    // the gross total is 210.
    row.net = 200;
    row.tax = 10;
    row.extra =
        R"("header":{"validUntil":"2027-01-31"},"calculationVersion":"varnestra-v1","nodes":[)"
        R"({"nodeType":"LINE","id":")" +
        std::string(kRouteLine) +
        R"(","unit":"m","quantity":"2","basePriceSnapshot":{"originalTaxBasis":"TAX_EXCLUSIVE",)"
        R"("originalUnitPrice":"100","normalizedNetUnitPrice":"100"},"finalLineTotal":200}],)"
        R"("discounts":)" +
        discounts + R"(,"tax":{"netTotal":200,"taxTotal":10,"grossTotal":210})";
    return db_.AddVersion(c, row);
  }

  varnestras::history::testing::HistoryDatabase db_;
  base::uuid::Uuid member_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<FakeReplyGateway> gateway_;
  base::http::ServeMux mux_;
};

// The cases share one database and run in order, so their sequence matters. Refused uploads come
// first and must leave no import behind, or the first accepted one would be reported as a
// duplicate.
TEST_F(RoutesTest, UploadAnswers) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> confirmed;
    std::string query;
    int status;
    std::string code;
  };
  // The confirmation must be exactly "true", in the form or in the query. In the last case the
  // added space is still valid JSON around the same document, but it changes the file's hash and
  // so conflicts with the import made two cases earlier.
  const Case kCases[] = {
      {"no confirmation", RouteRFQ(), std::nullopt, "", 422, "RFQ_SENDER_NOT_CONFIRMED"},
      {"TRUE", RouteRFQ(), "TRUE", "", 422, "RFQ_SENDER_NOT_CONFIRMED"},
      {"1", RouteRFQ(), "1", "", 422, "RFQ_SENDER_NOT_CONFIRMED"},
      {"invalid", "{}", "true", "", 422, "RFQ_INVALID"},
      {"five decimals", RouteRFQ("2.12345"), "true", "", 422, "RFQ_QUANTITY_PRECISION"},
      {"confirmed in the query", RouteRFQ(), std::nullopt, "?senderConfirmed=true", 201, ""},
      {"again", RouteRFQ(), "true", "", 201, ""},
      {"one byte changed", RouteRFQ() + " ", "true", "", 409, "RFQ_CONFLICT"},
  };
  // Empty until the first 201. That tells the check below whether to expect "duplicate":false or
  // true, and afterwards it holds the id that the repeated upload must return.
  std::string first_inquiry;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto rec = Upload(c.file, c.confirmed, c.query);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    EXPECT_EQ(rec.header().Get("Cache-Control"), "no-store");
    if (c.status == 201) {
      EXPECT_NE(rec.body().find(R"("rfqDocumentNo":"X","lineCount":1,"duplicate":)" +
                                std::string(first_inquiry.empty() ? "false" : "true")),
                std::string::npos)
          << rec.body();
      // Set only after the body check above, which still needs to see it empty on the first
      // success.
      if (first_inquiry.empty()) first_inquiry = InquiryOf(rec);
      EXPECT_EQ(InquiryOf(rec), first_inquiry);
    } else {
      EXPECT_EQ(rec.body(), R"({"error":{"code":")" + c.code + R"(","status":)" +
                                std::to_string(c.status) + "}}\n");
    }
  }
  // Three requests that fail before the RFQ is judged: a bare JSON body without the multipart
  // content type, a request with no acting user, and a well-formed form that has no file part.
  EXPECT_EQ(Do("POST", "/api/v1/rfq-exchange/imports", member_, RouteRFQ()).code(), 400);
  EXPECT_EQ(Do("POST", "/api/v1/rfq-exchange/imports", std::nullopt).code(), 401);
  std::string no_file = std::string("--") + kBoundary +
                        "\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--" +
                        kBoundary + "--\r\n";
  EXPECT_EQ(Do("POST", "/api/v1/rfq-exchange/imports", member_, no_file, true).code(), 400);
}

TEST_F(RoutesTest, UploadBodyCap) {
  // A body of exactly the cap is read (and found to be no RFQ); one byte more is refused unread.
  const std::string frame = Multipart("", "true");
  // The frame is measured with an empty file, so adding cap minus frame spaces brings the whole
  // body, not just the file, to exactly maxRFQFileBytes.
  const std::string fill(maxRFQFileBytes - frame.size(), ' ');
  const std::string exact = Multipart(fill, "true");
  ASSERT_EQ(exact.size(), maxRFQFileBytes);
  auto read = Do("POST", "/api/v1/rfq-exchange/imports", member_, exact, true);
  // 422 shows that the body was read and judged as an RFQ; the 400 below comes from the size, as
  // the content is again just spaces.
  EXPECT_EQ(read.code(), 422) << read.body();
  auto over =
      Do("POST", "/api/v1/rfq-exchange/imports", member_, Multipart(fill + " ", "true"), true);
  EXPECT_EQ(over.code(), 400);
}

TEST_F(RoutesTest, FactsAndAttachments) {
  const std::string inquiry = InquiryOf(Upload(RouteRFQ()));
  ASSERT_FALSE(inquiry.empty());
  auto facts = Do("GET", "/api/v1/rfq-exchange/inquiries/" + inquiry, member_);
  EXPECT_EQ(facts.code(), 200);
  // The channel is FILE and the buyer unverified because this RFQ came by upload. The attachment
  // name is escaped again in the JSON.
  EXPECT_EQ(facts.body(),
            R"({"data":{"rfqDocumentNo":"X","buyerName":"Buyer","projectName":"Site",)"
            R"("channel":"FILE","buyerVerified":false,"attachments":["a\r\nX-Evil: 1\".pdf"]}})"
            "\n");
  EXPECT_EQ(Do("GET", "/api/v1/rfq-exchange/inquiries/not-a-uuid", member_).code(), 400);
  EXPECT_EQ(
      Do("GET", "/api/v1/rfq-exchange/inquiries/" + base::uuid::NewV4().ToString(), member_).code(),
      404);
  // HEAD is refused here instead of being served as a GET.
  EXPECT_EQ(Do("HEAD", "/api/v1/rfq-exchange/inquiries/" + inquiry, member_).code(), 405);

  const std::string base = "/api/v1/rfq-exchange/inquiries/" + inquiry + "/attachments/";
  // An index that is negative or not a number is a bad request, while 1 is well formed but one
  // past the single attachment, hence 404.
  EXPECT_EQ(Do("GET", base + "-1", member_).code(), 400);
  EXPECT_EQ(Do("GET", base + "x", member_).code(), 400);
  EXPECT_EQ(Do("GET", base + "1", member_).code(), 404);
  EXPECT_EQ(Do("HEAD", base + "0", member_).code(), 405);
  auto file = Do("GET", base + "0", member_);
  EXPECT_EQ(file.code(), 200);
  EXPECT_EQ(file.body(), "<b>");
  // The RFQ declares text/html, yet the file goes out as a plain download with nosniff, so a
  // browser does not render markup supplied by the buyer.
  EXPECT_EQ(file.header().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(file.header().Get("X-Content-Type-Options"), "nosniff");
  const std::string disposition(file.header().Get("Content-Disposition"));
  EXPECT_EQ(disposition, base::http::AttachmentDisposition("a\r\nX-Evil: 1\".pdf"));
  // A raw CR or LF from the attachment name would end the header line and let the rest of the name
  // pass as a header of its own.
  EXPECT_EQ(disposition.find_first_of("\r\n"), std::string::npos);
  EXPECT_TRUE(disposition.starts_with("attachment; filename"));
}

TEST_F(RoutesTest, ReplyRoutes) {
  const std::string inquiry = InquiryOf(Upload(RouteRFQ()));
  const base::uuid::Uuid version = QuotedVersion(inquiry);
  const std::string target = "/api/v1/quote-versions/" + version.ToString() + "/rfq-reply";
  auto json = Do("POST", target, member_);
  EXPECT_EQ(json.code(), 200) << json.body();
  // The file name is built from the quote number and the version, here Q-77 and v1.
  EXPECT_NE(json.body().find(R"({"data":{"fileName":"Q-77-v1-reply.json","contentBase64":")"),
            std::string::npos);
  EXPECT_NE(json.body().find(R"("declinedItemNos":[]}})"), std::string::npos);
  auto csv = Do("POST", target + ".csv", member_);
  EXPECT_EQ(csv.code(), 200);
  EXPECT_EQ(csv.header().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header().Get("Content-Disposition"), "attachment; filename=Q-77-v1-reply.csv");
  // The CSV opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding.
  EXPECT_TRUE(csv.body().starts_with("\xEF\xBB\xBF"));
  EXPECT_EQ(Do("POST", target, std::nullopt).code(), 401);
  EXPECT_EQ(Do("POST", "/api/v1/quote-versions/nope/rfq-reply", member_).code(), 400);
  // Another member without rights to the case sees no such version.
  const base::uuid::Uuid outsider = db_.AddUser({.role = "MEMBER"});
  // Stays on for the rest of the test; member_ is an admin and owns the cases, so the later
  // requests still get through. The outsider gets 404 and not 403, which does not reveal that the
  // version exists.
  db_.SetRestriction(true);
  EXPECT_EQ(Do("POST", target, outsider).code(), 404);

  // The id differs in its last digit. With the default id this upload would be a duplicate and
  // return the first inquiry again.
  const std::string other =
      InquiryOf(Upload(RouteRFQ("2", "5a2f0c2a-5b6e-4f70-8a9b-0c1d2e3f4a5c")));
  const base::uuid::Uuid discounted = QuotedVersion(other, R"([{"percentage":"5"}])", "Q-78");
  auto refused =
      Do("POST", "/api/v1/quote-versions/" + discounted.ToString() + "/rfq-reply", member_);
  EXPECT_EQ(refused.code(), 422);
  EXPECT_EQ(refused.body(), R"({"error":{"code":"RFQ_REPLY_NOT_EXPORTABLE","details":[{"code":)"
                            R"("DISCOUNT_NOT_SUPPORTED"}],"status":422}})"
                            "\n");
  // A case with no source inquiry. Its refusal is JSON even on the .csv route.
  const base::uuid::Uuid plain_case = db_.AddCase({.owner = member_});
  const base::uuid::Uuid plain = db_.AddVersion(plain_case);
  auto not_rfq =
      Do("POST", "/api/v1/quote-versions/" + plain.ToString() + "/rfq-reply.csv", member_);
  EXPECT_EQ(not_rfq.code(), 422);
  EXPECT_EQ(not_rfq.header().Get("Content-Type"), "application/json");
  EXPECT_EQ(not_rfq.body(), R"({"error":{"code":"NOT_RFQ_QUOTE","status":422}})"
                            "\n");
}

TEST_F(RoutesTest, GatewayRoutes) {
  const std::string inquiry = InquiryOf(Upload(RouteRFQ()));
  const base::uuid::Uuid version = QuotedVersion(inquiry);
  const std::string target = "/api/v1/quote-versions/" + version.ToString() + "/rfq-reply/gateway";

  const base::uuid::Uuid sysadmin = db_.AddSystemAdministrator();
  // A system administrator is refused on the status route and on both methods of the reply route.
  // The status route is tried with GET alone.
  for (const std::string& t : {std::string("/api/v1/b2b-gateway"), target}) {
    for (const char* m : {"GET", "POST"}) {
      if (t == "/api/v1/b2b-gateway" && std::string(m) == "POST") continue;
      SCOPED_TRACE(std::string(m) + " " + t);
      auto rec = Do(m, t, sysadmin);
      EXPECT_EQ(rec.code(), 403);
      EXPECT_NE(rec.body().find("B2B_GATEWAY_COMPANY_MODE_REQUIRED"), std::string::npos);
    }
  }
  EXPECT_EQ(Do("GET", "/api/v1/b2b-gateway", member_).body(),
            R"({"data":{"stage":"ACTIVE","taxId":"87654321","stopReason":""}})"
            "\n");

  // Uploaded as a file: nothing goes out.
  auto file = Do("POST", target, member_);
  EXPECT_EQ(file.code(), 409);
  EXPECT_NE(file.body().find("RFQ_NOT_FROM_GATEWAY"), std::string::npos);
  EXPECT_TRUE(gateway_->sent.empty());

  // The same RFQ delivered through the gateway later: the reply goes back to its sender.
  ASSERT_TRUE(store_->importDocument(db_.ctx(), gatewayActorID, RouteRFQ(),
                                     importSource{.channel = "GATEWAY",
                                                  .senderOrganizationID = "org-1",
                                                  .senderInstallationID = "inst-1"}));
  // The state is empty because no reply has been sent yet, and buyerVerified stays false because
  // the change of channel does not touch it.
  auto before = Do("GET", target, member_);
  EXPECT_EQ(before.body(), R"({"data":{"state":"","buyerName":"Buyer","buyerTaxId":"12345678",)"
                           R"("buyerVerified":false}})"
                           "\n");
  // Unlike the inquiry routes this one answers HEAD, and neither HEAD nor GET may send anything.
  auto head = Do("HEAD", target, member_);
  EXPECT_EQ(head.code(), 200);
  EXPECT_TRUE(gateway_->sent.empty());
  auto sent = Do("POST", target, member_);
  EXPECT_EQ(sent.body(), R"({"data":{"deliveryId":"dlv-9","state":"QUEUED",)"
                         R"("recipientRekeyed":false}})"
                         "\n");
  ASSERT_EQ(gateway_->sent.size(), 1u);
  // The recipient is inst-1, the installation stored by the gateway import, so the reply goes to
  // whoever delivered the RFQ.
  EXPECT_TRUE(gateway_->sent[0].starts_with("varnestra ") &&
              gateway_->sent[0].ends_with(" inst-1"));
  // What went out has to be byte for byte the reply kept in the database.
  EXPECT_EQ(gateway_->documents[0],
            db_.Text("SELECT convert_from(content, 'UTF8') FROM rfq_exchange_replies"));
  // The send answered QUEUED, so DELIVERED can only come from asking the gateway again. When that
  // lookup fails, the body reports UNAVAILABLE as the state.
  EXPECT_NE(Do("GET", target, member_).body().find(R"("state":"DELIVERED")"), std::string::npos);
  gateway_->state_err = base::Error("gateway down");
  EXPECT_NE(Do("GET", target, member_).body().find(R"("state":"UNAVAILABLE")"), std::string::npos);

  struct Case {
    base::Error err;
    int status;
    std::string code;
  };
  // A 4xx from the gateway keeps its status, and its code gains the B2B_ prefix unless it has one:
  // X becomes B2B_X, B2B_TAKEN is unchanged. A 502 and a plain connection error both turn into the
  // general 503.
  const Case kCases[] = {
      {platform::b2b::gateway::NewAPIError(404, "X"), 404, "B2B_X"},
      {platform::b2b::gateway::NewAPIError(409, "B2B_TAKEN"), 409, "B2B_TAKEN"},
      {platform::b2b::gateway::NewAPIError(502, "BAD"), 503, "B2B_GATEWAY_UNAVAILABLE"},
      {platform::b2b::gateway::ErrPeerKeyChanged, 409, "B2B_PEER_KEY_CHANGED"},
      {platform::b2b::gateway::ErrNotEnabled, 409, "B2B_GATEWAY_NOT_ENABLED"},
      {base::Error("connection refused"), 503, "B2B_GATEWAY_UNAVAILABLE"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    gateway_->send_err = c.err;
    auto rec = Do("POST", target, member_);
    EXPECT_EQ(rec.code(), c.status);
    EXPECT_EQ(rec.body(), R"({"error":{"code":")" + c.code + R"(","status":)" +
                              std::to_string(c.status) + "}}\n");
  }
}

}  // namespace
}  // namespace rfqexchange
