/*
 * Runs a real Client over TLS against a fake gateway and checks both what the caller gets and what
 * the fake recorded in calls(). A case that needs a particular answer sets it with Program for one
 * method and path; elsewhere the fake answers from the RFQs given to SetRFQs or from the request
 * itself. Several tables start from a valid input and break one rule in each refused row. A
 * refused request must fail with ErrInvalidRequest and leave calls() empty, while a refused answer
 * must fail with ErrMalformedResponse.
 */
#include "internal/lineinquirysync/gateway_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/lineinquirysync/line_testing.h"
#include "tests/fakes/line_sync_gateway.h"
#include "tests/tls/test_ca.h"

namespace lineinquirysync {
namespace {

using testing::NewRFQ;
using testing::RFQJson;
using testing::SourceHash;
using Gateway = vtest::FakeLineSyncGateway;

// Canonical lower-case UUIDs. The refusal cases below use upper-case spellings of the same values,
// so these must contain letters for the difference to exist.
const std::string kInstallation = "3f1c2b7a-8d4e-4f6a-9b0c-1d2e3f4a5b6c";
const std::string kCredentialText = "vmqmXXZATyFKDssVDOhAZG0VWuIFVgEWKSFNWGyzOhdaEc7";
const std::string kRFQ = "5b9d6a1e-2f3c-4e8b-a7d6-0c1b2a3f4e5d";
const std::string kInquiry = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Swaps the first occurrence only and returns the text unchanged when from is not found. A pattern
// that no longer matches the JSON thus leaves a good answer: a case expecting a refusal then
// fails, but a case expecting success would pass without testing its change.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// GoogleTest builds a new fixture for each test, so programmed answers and recorded calls do not
// carry over. Members are destroyed in reverse order: the client goes first, then the gateway,
// then the CA it was started with.
class GatewayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = vtest::TestCA::Create();
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::make_unique<vtest::TestCA>(std::move(*ca));
    auto gateway = Gateway::Start(*ca_);
    ASSERT_TRUE(gateway) << gateway.error().Message();
    gateway_ = std::move(*gateway);
    // The added slash makes New strip it. If it stayed in the base, the exact request paths
    // compared below would no longer match.
    auto client = Client::New(gateway_->base_url() + "/", kInstallation, kCredentialText,
                              gateway_->Transport());
    ASSERT_TRUE(client);
    client_ = *client;
  }

  // Takes the text of a whole JSON array, brackets included, and makes it the data of a last page,
  // one without a next cursor.
  std::string Page(const std::string& rfqs) {
    return "{\"data\":{\"rfqs\":" + rfqs + ",\"nextCursor\":null}}";
  }

  const base::Context ctx_ = base::Context::Background();
  std::unique_ptr<vtest::TestCA> ca_;
  std::unique_ptr<Gateway> gateway_;
  std::shared_ptr<Client> client_;
};

// Needs no fixture, because New is judged here by its arguments alone and no exchange is made.
TEST(NewClient, TakesOnlyAnHttpsBaseWithAValidIdentityAndCredential) {
  struct Case {
    std::string name, url, installation, credential;
    bool ok;
  };
  // The first row shows that the scheme may be in upper case and that a path with a trailing slash
  // is allowed. The installation must be lower case and must not be the nil UUID, although both
  // refused values have the shape of one.
  const Case kCases[] = {
      {"https with a path", "HTTPS://api.velmaris.com/base/", kInstallation, kCredentialText, true},
      {"http", "http://api.velmaris.com", kInstallation, kCredentialText, false},
      {"user information", "https://u@api.velmaris.com", kInstallation, kCredentialText, false},
      {"query", "https://api.velmaris.com/?a=1", kInstallation, kCredentialText, false},
      {"fragment", "https://api.velmaris.com/#x", kInstallation, kCredentialText, false},
      {"no host", "https:///path", kInstallation, kCredentialText, false},
      {"upper-case installation", "https://api.velmaris.com",
       "3F1C2B7A-8D4E-4F6A-9B0C-1D2E3F4A5B6C", kCredentialText, false},
      {"nil installation", "https://api.velmaris.com", "00000000-0000-0000-0000-000000000000",
       kCredentialText, false},
      {"short credential", "https://api.velmaris.com", kInstallation, kCredentialText.substr(1),
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(c.url, c.installation, c.credential);
    EXPECT_EQ(client.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(client.error(), ErrInvalidRequest));
    }
  }
}

TEST_F(GatewayClientTest, ListAsksForTwentyByDefaultAndChecksItsArguments) {
  // The line break must survive the round trip: it is allowed in a message text, whereas the tab
  // tried in the next test is not.
  const RFQ rfq = NewRFQ({testing::Text("line one\nline two", 1), testing::File(2)});
  gateway_->SetRFQs({RFQJson(rfq), RFQJson(NewRFQ({testing::Text("x", 1)}))});
  // A limit of 0 goes out as limit=20, which the exact query comparison below proves along with
  // the order of the parameters.
  auto page = client_->List(ctx_, std::nullopt, 0);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->RFQs.size(), 2u);
  EXPECT_EQ(page->RFQs[0].ID, rfq.ID);
  EXPECT_EQ(page->RFQs[0].Messages[0].Text, "line one\nline two");
  EXPECT_FALSE(page->NextCursor);
  auto calls = gateway_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/api/line-sync/v1/rfqs");
  EXPECT_EQ(calls[0].raw_query, "installationId=" + kInstallation + "&limit=20");
  EXPECT_EQ(calls[0].authorization, "Bearer " + kCredentialText);
  // A GET has no body, so no content type may be announced; the POST in the report test expects
  // application/json.
  EXPECT_EQ(calls[0].content_type, "");

  // Two RFQs at one per page: the first answer carries a cursor, which the second call must put
  // after the limit in the query.
  auto first = client_->List(ctx_, std::nullopt, 1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->NextCursor, "1");
  auto second = client_->List(ctx_, first->NextCursor, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(gateway_->calls().back().raw_query,
            "installationId=" + kInstallation + "&limit=1&cursor=1");

  // Drops the three earlier calls, so the emptiness check after the loop speaks only for the
  // refused ones.
  gateway_->ClearCalls();
  // One above the upper limit of 50, one below 0, an empty cursor and a cursor with a control
  // character. Only a missing cursor means the first page; an empty one is an error.
  for (const auto& [cursor, limit] : {std::pair<std::optional<std::string>, int>{std::nullopt, 51},
                                      {std::nullopt, -1},
                                      {std::string(""), 10},
                                      {std::string("a\tb"), 10}}) {
    EXPECT_TRUE(base::Is(client_->List(ctx_, cursor, limit).error(), ErrInvalidRequest));
  }
  EXPECT_TRUE(gateway_->calls().empty());
}

TEST_F(GatewayClientTest, ListRefusesTheWholePageForOneBrokenRule) {
  // The RFQ gets the fixed id kRFQ because the attachment's download URL contains it, and one case
  // below replaces just that part of the URL.
  RFQ base_rfq = NewRFQ({testing::Text("hello", 1), testing::File(2)}, 'B', kRFQ);
  base_rfq.Attachments.push_back(testing::AttachmentOf(kRFQ));
  const std::string good = RFQJson(base_rfq);
  // Twenty-one RFQs, each valid, for a request that asks for 20: the count alone must cause the
  // refusal.
  std::string twenty_one = "[";
  for (int i = 0; i < 21; ++i)
    twenty_one += (i ? "," : "") + RFQJson(NewRFQ({testing::Text("x", 1)}));
  twenty_one += "]";
  struct Case {
    std::string name;
    Gateway::Answer answer;
    bool ok;
  };
  const auto page = [this](const std::string& rfq) { return Page("[" + rfq + "]"); };
  // Each refused row should fail for one reason only. The oversized body is a good page followed
  // by 4,194,305 spaces, which JSON permits after a value, so only the size limit can refuse it.
  // The attachment row keeps a well-formed URL and changes just the RFQ id inside it. The
  // lower-case hash has the right length and prefix. The redirect must come back as a malformed
  // answer, not be followed.
  const Case kCases[] = {
      {"well formed", {200, page(good)}, true},
      {"charset", {200, page(good), "application/json; charset=utf-8"}, true},
      {"upper-case type", {200, page(good), "APPLICATION/JSON"}, true},
      {"aiProposal object",
       {200, page(Replace(good, "\"aiProposal\":null", "\"aiProposal\":{}"))},
       true},
      {"text type", {200, page(good), "text/plain"}, false},
      {"rfqs null", {200, "{\"data\":{\"rfqs\":null,\"nextCursor\":null}}"}, false},
      {"rfqs missing", {200, "{\"data\":{\"nextCursor\":null}}"}, false},
      {"21 for 20", {200, Page(twenty_one)}, false},
      {"state", {200, page(Replace(good, "\"READY\"", "\"NEW\""))}, false},
      {"extra message member",
       {200, page(Replace(good, "\"kind\":\"TEXT\"", "\"kind\":\"TEXT\",\"seen\":true"))},
       false},
      {"file with text",
       {200,
        page(Replace(good, "\"kind\":\"FILE\",\"text\":null", "\"kind\":\"FILE\",\"text\":\"x\""))},
       false},
      {"text without text",
       {200, page(Replace(good, "\"text\":\"hello\"", "\"text\":null"))},
       false},
      {"tab in text",
       {200, page(Replace(good, "\"text\":\"hello\"", "\"text\":\"a\\tb\""))},
       false},
      {"attachment of another RFQ",
       {200, page(Replace(good, "/rfqs/" + kRFQ + "/attachments/",
                          "/rfqs/" + base::uuid::NewV4().ToString() + "/attachments/"))},
       false},
      {"aiProposal absent", {200, page(Replace(good, ",\"aiProposal\":null", ""))}, false},
      {"aiProposal array",
       {200, page(Replace(good, "\"aiProposal\":null", "\"aiProposal\":[]"))},
       false},
      {"snapshot object",
       {200, page(Replace(good, "\"referenceItemsSnapshot\":[]", "\"referenceItemsSnapshot\":{}"))},
       false},
      {"snapshot null",
       {200,
        page(Replace(good, "\"referenceItemsSnapshot\":[]", "\"referenceItemsSnapshot\":null"))},
       false},
      {"lower-case hash",
       {200, page(Replace(good, SourceHash('B'), "sha256:" + std::string(64, 'b')))},
       false},
      {"answerSupported null",
       {200, page(Replace(good, "\"answerSupported\":true", "\"answerSupported\":null"))},
       false},
      {"zero time",
       {200, page(Replace(good, "\"createdAt\":\"2027-01-15T08:00:00Z\"",
                          "\"createdAt\":\"0001-01-01T00:00:00Z\""))},
       false},
      {"trailing JSON", {200, page(good) + "{}"}, false},
      {"over 4 MiB", {200, page(good) + std::string((4 << 20) + 1, ' ')}, false},
      {"302 without envelope", {302, ""}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Replaces the answer programmed by the previous row, so the rows can share one gateway.
    gateway_->Program("GET /api/line-sync/v1/rfqs", c.answer);
    auto got = client_->List(ctx_, std::nullopt, 20);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      // The kind of error matters as much as the refusal: a broken answer must not look like an
      // unreachable service or a bad request.
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedResponse)) << got.error().Message();
    }
  }
}

TEST_F(GatewayClientTest, RefusalsBecomeGatewayErrorsOnlyInTheirEnvelope) {
  struct Case {
    std::string name;
    Gateway::Answer answer;
    std::string code;  // empty: malformed
  };
  // Only the first row has the exact envelope, an error object with nothing but a code. The others
  // carry error statuses as well, yet a proxy's HTML page, a code with a space, an additional
  // member or a 129-character code leaves no refusal that could be relied on, so they count as
  // malformed.
  const Case kCases[] = {
      {"idempotency conflict",
       {409, R"({"error":{"code":"IDEMPOTENCY_CONFLICT"}})"},
       "IDEMPOTENCY_CONFLICT"},
      {"html page", {502, "<html></html>", "text/html"}, ""},
      {"code with a space", {400, R"({"error":{"code":"BAD CODE"}})"}, ""},
      {"extra member", {400, R"({"error":{"code":"X","detail":"y"}})"}, ""},
      {"129 characters", {400, R"({"error":{"code":")" + std::string(129, 'X') + "\"}}"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The route must name the same RFQ as the Ack call below, as the fake matches the method and
    // the full path.
    gateway_->Program("POST /api/line-sync/v1/rfqs/" + kRFQ + "/ack", c.answer);
    auto got = client_->Ack(ctx_, kRFQ, {.LocalInquiryID = kInquiry, .SourceHash = SourceHash('A')},
                            "key-1");
    ASSERT_FALSE(got);
    if (c.code.empty()) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedResponse));
      continue;
    }
    // AsGatewayError returns null for errors of another kind, so the pointer is checked before its
    // status and code are read.
    const GatewayError* g = AsGatewayError(got.error());
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->Status, c.answer.status);
    EXPECT_EQ(g->Code, c.code);
    EXPECT_EQ(got.error().Message(), "line sync gateway error: " + c.code);
  }
}

TEST_F(GatewayClientTest, ReportsSendTheirBodyInOrderAndCheckTheEcho) {
  auto ack = client_->Ack(ctx_, kRFQ, {.LocalInquiryID = kInquiry, .SourceHash = SourceHash('A')},
                          "ack-key");
  ASSERT_TRUE(ack) << ack.error().Message();
  // Revision 2 rather than 1, so that the delivery check below cannot pass on a constant or a
  // default.
  const ResultRequest result{.SourceHash = SourceHash('A'),
                             .LocalInquiryID = kInquiry,
                             .ResultRevision = 2,
                             .State = "QUOTE_READY",
                             .QuoteNumber = "Q-20270101-001",
                             .NotificationIntent = "LINE_PUSH"};
  auto reported = client_->ReportResult(ctx_, kRFQ, "result-key", result);
  ASSERT_TRUE(reported) << reported.error().Message();
  ASSERT_TRUE(reported->Delivery);
  EXPECT_EQ(reported->Delivery->ResultRevision, 2);
  const AnswerRequest answer{.SourceHash = SourceHash('A'),
                             .LocalInquiryID = kInquiry,
                             .AnswerRevision = 1,
                             .Decision = "FOLLOW_UP",
                             .Message = "請提供現場照片"};
  // Non-ASCII text goes through the client's encoder and must still be accepted; only the path and
  // key of this call are compared below.
  ASSERT_TRUE(client_->ReportAnswer(ctx_, kRFQ, "answer-key", answer));

  const auto calls = gateway_->calls();
  ASSERT_EQ(calls.size(), 3u);
  // Bodies are compared byte for byte, so the order of the members is part of the test. The
  // request structs have no installationId; the client adds the one it was built with, as the
  // first member.
  EXPECT_EQ(calls[0].body, "{\"installationId\":\"" + kInstallation + "\",\"sourceHash\":\"" +
                               SourceHash('A') + "\",\"localInquiryId\":\"" + kInquiry + "\"}");
  EXPECT_EQ(calls[0].idempotency_key, "ack-key");
  EXPECT_EQ(calls[0].content_type, "application/json");
  EXPECT_EQ(calls[1].body, "{\"installationId\":\"" + kInstallation + "\",\"sourceHash\":\"" +
                               SourceHash('A') + "\",\"localInquiryId\":\"" + kInquiry +
                               "\",\"resultRevision\":2,\"state\":\"QUOTE_READY\",\"quoteNumber\":"
                               "\"Q-20270101-001\",\"notificationIntent\":\"LINE_PUSH\"}");
  EXPECT_EQ(calls[2].path, "/api/line-sync/v1/rfqs/" + kRFQ + "/answer");
  EXPECT_EQ(calls[2].idempotency_key, "answer-key");

  // Makes the fake report no delivery. The answer is still accepted, which means the member is
  // there as null, because the echo test refuses an answer that leaves it out.
  gateway_->SetResultDelivery(false);
  auto undelivered = client_->ReportResult(ctx_, kRFQ, "result-key", result);
  ASSERT_TRUE(undelivered) << undelivered.error().Message();
  EXPECT_FALSE(undelivered->Delivery);
}

TEST_F(GatewayClientTest, RequestsThatBreakARuleNeverLeave) {
  const AckRequest ack{.LocalInquiryID = kInquiry, .SourceHash = SourceHash('A')};
  const ResultRequest result{.SourceHash = SourceHash('A'),
                             .LocalInquiryID = kInquiry,
                             .ResultRevision = 1,
                             .State = "QUOTE_READY",
                             .QuoteNumber = "Q-1",
                             .NotificationIntent = "NONE"};
  const AnswerRequest answer{.SourceHash = SourceHash('A'),
                             .LocalInquiryID = kInquiry,
                             .AnswerRevision = 1,
                             .Decision = "CONFIRM",
                             .Message = "好的"};
  struct Case {
    std::string name;
    // Calls are stored and run in the loop, so that a failure is reported under the name of its
    // row.
    std::function<base::Error()> call;
  };
  // The inner lambda copies the arguments, since it runs long after this helper has returned. An
  // accepted request yields an empty error, which is not ErrInvalidRequest and so fails the row.
  const auto ack_err = [&](std::string rfq, AckRequest r, std::string key) {
    return [=, this] {
      auto got = client_->Ack(ctx_, rfq, r, key);
      return got ? base::Error() : got.error();
    };
  };
  // Each row changes its own copy of the valid request, so one row's damage cannot reach the next.
  const auto result_err = [&](std::function<void(ResultRequest&)> change) {
    return [=, this] {
      ResultRequest r = result;
      change(r);
      auto got = client_->ReportResult(ctx_, kRFQ, "key", r);
      return got ? base::Error() : got.error();
    };
  };
  const auto answer_err = [&](std::function<void(AnswerRequest&)> change) {
    return [=, this] {
      AnswerRequest r = answer;
      change(r);
      auto got = client_->ReportAnswer(ctx_, kRFQ, "key", r);
      return got ? base::Error() : got.error();
    };
  };
  AckRequest lower = ack;
  lower.SourceHash = "sha256:" + std::string(64, 'a');
  AckRequest padded = ack;
  padded.LocalInquiryID = " " + kInquiry;
  // The values sit just outside the accepted set: 129 characters for a key, 65 for a quote number,
  // revision 0, or a valid value padded with spaces, which must be refused and not trimmed. READY
  // is a state of a listed RFQ but not one a result may report. The forbidden message is well
  // formed and is refused for naming a price.
  const Case kCases[] = {
      {"key with a space", ack_err(kRFQ, ack, "a key")},
      {"key of 129", ack_err(kRFQ, ack, std::string(129, 'k'))},
      {"empty key", ack_err(kRFQ, ack, "")},
      {"upper-case RFQ id", ack_err("5B9D6A1E-2F3C-4E8B-A7D6-0C1B2A3F4E5D", ack, "k")},
      {"lower-case hash", ack_err(kRFQ, lower, "k")},
      {"padded inquiry id", ack_err(kRFQ, padded, "k")},
      {"revision 0", result_err([](ResultRequest& r) { r.ResultRevision = 0; })},
      {"state", result_err([](ResultRequest& r) { r.State = "READY"; })},
      {"quote number of 65",
       result_err([](ResultRequest& r) { r.QuoteNumber = std::string(65, 'Q'); })},
      {"quote number with spaces", result_err([](ResultRequest& r) { r.QuoteNumber = " Q-1 "; })},
      {"intent", result_err([](ResultRequest& r) { r.NotificationIntent = "SMS"; })},
      {"decision", answer_err([](AnswerRequest& r) { r.Decision = "SEND"; })},
      {"forbidden content", answer_err([](AnswerRequest& r) { r.Message = "報價是 3,500 元"; })},
      {"501 characters", answer_err([](AnswerRequest& r) {
         // Each of these characters takes three bytes in UTF-8, so the message has 501 characters
         // but 1,503 bytes.
         r.Message.clear();
         for (int i = 0; i < 501; ++i) r.Message += "好";
       })},
      {"control character", answer_err([](AnswerRequest& r) { r.Message = "a\tb"; })},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(c.call(), ErrInvalidRequest));
  }
  // Getting the error is not enough; this shows that the checks ran before anything was sent.
  EXPECT_TRUE(gateway_->calls().empty());
}

TEST_F(GatewayClientTest, AnswersThatDoNotEchoTheRequestAreRefused) {
  const ResultRequest result{.SourceHash = SourceHash('A'),
                             .LocalInquiryID = kInquiry,
                             .ResultRevision = 3,
                             .State = "QUOTE_READY",
                             .QuoteNumber = "Q-7",
                             .NotificationIntent = "EMAIL"};
  // The first seven members of the answer, ending in a comma. The delivery part ends in one too
  // and the time does not, so the pieces join into valid JSON with or without the delivery. With
  // it there are nine members, hence the extra one below is the tenth.
  const std::string echo = R"("rfqId":")" + kRFQ + R"(","sourceHash":")" + SourceHash('A') +
                           R"(","localInquiryId":")" + kInquiry +
                           R"(","resultRevision":3,"state":"QUOTE_READY","quoteNumber":"Q-7",)"
                           R"("notificationIntent":"EMAIL",)";
  const std::string delivery = R"("deliveryIntent":{"messageKind":"QUOTE_READY_PUSH",)"
                               R"("state":"PENDING","resultRevision":3},)";
  const std::string at = R"("reportedAt":"2027-01-02T03:04:05Z")";
  struct Case {
    std::string name, data;
    bool ok;
  };
  // The refused rows are mostly well-formed JSON of plausible values: the other hash and quote
  // number are valid in themselves and fail only because the request said something else. The
  // delivery must repeat the revision as well, so 4 inside it contradicts the 3 outside.
  const Case kCases[] = {
      {"echo", echo + delivery + at, true},
      {"delivery null", echo + R"("deliveryIntent":null,)" + at, true},
      {"delivery missing", echo + at, false},
      {"tenth member", echo + delivery + at + R"(,"extra":1)", false},
      {"other revision in delivery",
       echo + Replace(delivery, "\"resultRevision\":3", "\"resultRevision\":4") + at, false},
      {"other hash", Replace(echo, SourceHash('A'), SourceHash('B')) + delivery + at, false},
      {"other quote number", Replace(echo, "Q-7", "Q-8") + delivery + at, false},
      {"zero time", echo + delivery + R"("reportedAt":"0001-01-01T00:00:00Z")", false},
  };
  const std::string route = "POST /api/line-sync/v1/rfqs/" + kRFQ + "/result";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    gateway_->Program(route, {200, "{\"data\":{" + c.data + "}}"});
    auto got = client_->ReportResult(ctx_, kRFQ, "key", result);
    EXPECT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(base::Is(got.error(), ErrMalformedResponse));
    }
  }

  // An answer report is stricter than a result report: everything here echoes the request, but a
  // null deliveryIntent, accepted above, is refused because AnswerResponse always holds a
  // delivery.
  const std::string answer_echo = R"({"data":{"rfqId":")" + kRFQ + R"(","sourceHash":")" +
                                  SourceHash('A') + R"(","localInquiryId":")" + kInquiry +
                                  R"(","answerRevision":1,"decision":"CONFIRM",)"
                                  R"("deliveryIntent":null,"reportedAt":"2027-01-02T03:04:05Z"}})";
  gateway_->Program("POST /api/line-sync/v1/rfqs/" + kRFQ + "/answer", {200, answer_echo});
  auto answered = client_->ReportAnswer(ctx_, kRFQ, "key",
                                        {.SourceHash = SourceHash('A'),
                                         .LocalInquiryID = kInquiry,
                                         .AnswerRevision = 1,
                                         .Decision = "CONFIRM",
                                         .Message = "好的"});
  ASSERT_FALSE(answered);
  EXPECT_TRUE(base::Is(answered.error(), ErrMalformedResponse));
}

TEST_F(GatewayClientTest, NoAnswerIsUnavailable) {
  base::http::ClientOptions nowhere = gateway_->Transport();
  // Sends the connection to a loopback port where nothing is expected to listen, so the exchange
  // fails before any HTTP answer exists.
  nowhere.connect_to = {{"api.velmaris.com:443", "127.0.0.1:1"}};
  auto client = Client::New(gateway_->base_url(), kInstallation, kCredentialText, nowhere);
  ASSERT_TRUE(client);
  auto got = (*client)->List(ctx_, std::nullopt, 0);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrUnavailable));
  // The message may end up in a log, so the credential must not appear in it.
  EXPECT_EQ(got.error().Message().find(kCredentialText), std::string::npos);
}

}  // namespace
}  // namespace lineinquirysync
