/*
 * Runs a loopback HTTPS server that records each request and answers it from a programmed answer,
 * the RFQ listing or an echo of the report, in that order of preference. The handler installed by
 * Start copies the request into a Call, and Serve picks the answer while holding mu_. The setters
 * and calls() take the same mutex, so a test may change the behaviour or read the record while
 * requests are running. Transport() gives a client the certificate file and the address mapping it
 * needs to get here.
 */
#include "tests/fakes/line_sync_gateway.h"

#include <algorithm>
#include <utility>

#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace vtest {
namespace {

constexpr std::string_view kRFQsPath = "/api/line-sync/v1/rfqs";
// A fixed time keeps the echoed records identical from run to run.
constexpr std::string_view kReportedAt = "2027-01-02T03:04:05Z";

// record is pasted in as it is, so it must already be valid JSON.
FakeLineSyncGateway::Answer Data(const std::string& record) {
  return {.status = 200, .body = "{\"data\":" + record + "}"};
}

// code is not escaped, so it must not contain quotes or backslashes.
FakeLineSyncGateway::Answer Refusal(int status, std::string_view code) {
  return {.status = status, .body = "{\"error\":{\"code\":\"" + std::string(code) + "\"}}"};
}

// The request's members, copied into the answer in the gateway's order.
std::string Echo(const base::json::Value& req, std::string_view rfq_id, std::string_view kind,
                 bool delivery) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("rfqId").String(rfq_id);
  // The order of this list, not that of the request, decides the order of the output. Members the
  // request lacks are left out, not written as null.
  for (std::string_view member :
       {"sourceHash", "localInquiryId", "resultRevision", "answerRevision", "state", "quoteNumber",
        "notificationIntent", "decision"}) {
    if (const base::json::Value* v = req.Find(member)) w.Key(member).Raw(*v);
  }
  // The three kinds differ in their tail: a result has deliveryIntent, possibly null, and
  // reportedAt; an answer always has a pending deliveryIntent and reportedAt; an ack has only
  // syncedAt.
  if (kind == "result") {
    w.Key("deliveryIntent");
    if (delivery) {
      w.BeginObject().Key("messageKind").String("QUOTE_READY_PUSH");
      w.Key("state").String("PENDING").Key("resultRevision").Raw(*req.Find("resultRevision"));
      w.EndObject();
    } else {
      w.Null();
    }
    w.Key("reportedAt").String(kReportedAt);
  } else if (kind == "answer") {
    w.Key("deliveryIntent").BeginObject().Key("messageKind").String("INQUIRY_ANSWER_PUSH");
    w.Key("state").String("PENDING").Key("answerRevision").Raw(*req.Find("answerRevision"));
    w.EndObject();
    w.Key("reportedAt").String(kReportedAt);
  } else {
    w.Key("syncedAt").String(kReportedAt);
  }
  w.EndObject();
  return w.Drain();
}

}  // namespace

base::Result<std::unique_ptr<FakeLineSyncGateway>> FakeLineSyncGateway::Start(TestCA& ca,
                                                                              std::string host) {
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<FakeLineSyncGateway> gateway(new FakeLineSyncGateway());
  gateway->host_ = std::move(host);
  gateway->ca_file_ = ca.ca_file();
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // because the object itself does not move.
  FakeLineSyncGateway* self = gateway.get();
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& req) {
        // If the body cannot be read within the 65536-byte limit, the call is still recorded and
        // served, with an empty body.
        base::Result<std::string> body = req.ReadBody(1 << 16);
        const Call call{req.method,
                        req.path,
                        req.raw_query,
                        std::string(req.header.Get("Authorization")),
                        std::string(req.header.Get("Content-Type")),
                        std::string(req.header.Get("Idempotency-Key")),
                        body ? *body : ""};
        // Serve returns a copy, so the response is written after mu_ is released and a slow client
        // does not block the test's own calls.
        const Answer answer = self->Serve(call);
        if (!answer.content_type.empty()) w.header().Set("Content-Type", answer.content_type);
        w.WriteHeader(answer.status);
        (void)w.Write(answer.body);
      },
      ca, {gateway->host_});
  if (!server) return base::Fail(server.error());
  gateway->port_ = (*server)->port();
  gateway->server_ = std::move(*server);
  return gateway;
}

// Members are destroyed in reverse order of declaration, so without this reset mu_, answers_ and
// calls_ would go before the server whose handler uses them.
FakeLineSyncGateway::~FakeLineSyncGateway() { server_.reset(); }

FakeLineSyncGateway::Answer FakeLineSyncGateway::Serve(const Call& call) {
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  // The call is recorded first, so programmed routes show up in calls() too. The key has no query,
  // so one programmed answer covers every page of the listing.
  if (auto it = answers_.find(call.method + " " + call.path); it != answers_.end()) {
    return it->second;
  }
  if (call.method == "GET" && call.path == kRFQsPath) {
    const size_t limit = std::stoul(base::http::QueryValue(call.raw_query, "limit").value_or("20"));
    const size_t from = std::stoul(base::http::QueryValue(call.raw_query, "cursor").value_or("0"));
    // With 45 RFQs and limit 20, the cursors handed out are "20" and "40", and the third page ends
    // with null. A cursor past the end gives an empty page and null.
    const size_t to = std::min(rfqs_.size(), from + limit);
    std::string page = "{\"rfqs\":[";
    for (size_t i = from; i < to; ++i) page += (i > from ? "," : "") + rfqs_[i];
    page += "],\"nextCursor\":";
    page += to < rfqs_.size() ? "\"" + std::to_string(to) + "\"" : "null";
    return Data(page + "}");
  }
  const std::string prefix = std::string(kRFQsPath) + "/";
  if (call.method != "POST" || !call.path.starts_with(prefix)) return {.status = 404, .body = ""};
  const std::string rest = call.path.substr(prefix.size());
  // For ".../rfqs/r1/result" rest is "r1/result", giving id "r1" and kind "result". A further
  // segment would become part of kind and answer 404.
  const size_t slash = rest.find('/');
  if (slash == std::string::npos) return {.status = 404, .body = ""};
  const std::string rfq_id = rest.substr(0, slash);
  const std::string kind = rest.substr(slash + 1);
  if (kind != "ack" && kind != "result" && kind != "answer") return {.status = 404, .body = ""};
  // Only the presence of the header is checked. It comes after the route checks and before
  // parsing, so an unknown path answers 404 and a bad body without credentials answers 401.
  if (call.authorization.empty()) return Refusal(401, "SYNC_CREDENTIAL_INVALID");
  auto req = base::json::Parse(call.body);
  if (!req || !req->is_object()) return Refusal(400, "VALIDATION_ERROR");
  return Data(Echo(*req, rfq_id, kind, result_delivery_));
}

void FakeLineSyncGateway::SetRFQs(std::vector<std::string> rfqs) {
  std::lock_guard lock(mu_);
  rfqs_ = std::move(rfqs);
}

void FakeLineSyncGateway::SetResultDelivery(bool pending) {
  std::lock_guard lock(mu_);
  result_delivery_ = pending;
}

void FakeLineSyncGateway::Program(const std::string& route, Answer answer) {
  std::lock_guard lock(mu_);
  answers_[route] = std::move(answer);
}

void FakeLineSyncGateway::Refuse(const std::string& route, int status, const std::string& code) {
  // Takes no lock here: Program locks mu_, and a std::mutex must not be locked twice by one
  // thread.
  Program(route, Refusal(status, code));
}

void FakeLineSyncGateway::Clear(const std::string& route) {
  std::lock_guard lock(mu_);
  answers_.erase(route);
}

std::vector<FakeLineSyncGateway::Call> FakeLineSyncGateway::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void FakeLineSyncGateway::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

base::http::ClientOptions FakeLineSyncGateway::Transport() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_;
  options.connect_to = {{host_ + ":443", "127.0.0.1:" + std::to_string(port_)}};
  return options;
}

}  // namespace vtest
