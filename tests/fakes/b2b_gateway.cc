/*
 * Answers HTTPS requests from an in-memory model of installations, enrolments and deliveries that
 * the test can steer and inspect. A request is recorded, matched against the programmed answers,
 * then against the installation credentials, and only then reaches the routes, where everything
 * but enrolment also needs the gateway credential. An installation has to be added first; its
 * enrolment request is kept until AcceptEnrollment turns it into directory keys and a gateway
 * credential. Uploads become deliveries that their recipient lists, downloads and acknowledges.
 * One mutex guards this state, since the test and the server's handler both use it.
 */
#include "tests/fakes/b2b_gateway.h"

#include <utility>

#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/http/url.h"
#include "base/json/reader.h"
#include "base/json/writer.h"

namespace vtest {
namespace {

constexpr std::string_view kPrefix = "/api/b2b/v1/";

// The code goes in unescaped, so it must hold no quotes, backslashes or control characters.
std::string ErrorBody(std::string_view code) {
  return "{\"error\":{\"code\":\"" + std::string(code) + "\"}}";
}

// Both directory routes answer with this. It leaves out tax_id and gateway_credential, so neither
// shows up in a lookup.
std::string EntryJSON(const FakeB2BGateway::Installation& i) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("organizationId").String(i.organization_id);
  w.Key("organizationName").String(i.organization_name);
  w.Key("installationId").String(i.installation_id);
  w.Key("product").String(i.product);
  w.Key("state").String(i.state);
  w.Key("encryptionPublicKey").String(i.encryption_public_key);
  w.Key("signingPublicKey").String(i.signing_public_key);
  w.Key("enabledAt").String(i.enabled_at);
  w.EndObject();
  return w.Drain();
}

// A missing member and one that is not a string both read as "". Callers check that v is an object
// first.
std::string Text(const base::json::Value& v, std::string_view name) {
  const base::json::Value* m = v.Find(name);
  return m && m->is_string() ? std::string(m->string_value()) : "";
}

}  // namespace

// The handler keeps a raw pointer to the fake. That pointer stays good when the unique_ptr is
// moved to the caller, because the object itself does not move.
base::Result<std::unique_ptr<FakeB2BGateway>> FakeB2BGateway::Start(TestCA& ca, std::string host) {
  std::unique_ptr<FakeB2BGateway> gateway(new FakeB2BGateway());
  gateway->host_ = std::move(host);
  gateway->ca_file_ = ca.ca_file();
  FakeB2BGateway* self = gateway.get();
  base::http::ServerOptions options;
  options.max_body_bytes = 64 << 20;
  auto server = HttpsServer::Start(
      [self](base::http::ResponseWriter& w, base::http::Request& req) { self->Serve(w, req); }, ca,
      {gateway->host_}, options);
  if (!server) return base::Fail(server.error());
  gateway->port_ = (*server)->port();
  gateway->server_ = std::move(*server);
  return gateway;
}

// Members are destroyed in reverse order of declaration, which would end mu_ and the maps before
// server_. Resetting the server first keeps them alive for as long as its handler may use them.
FakeB2BGateway::~FakeB2BGateway() { server_.reset(); }

void FakeB2BGateway::Serve(base::http::ResponseWriter& w, base::http::Request& req) {
  // The body is read before the lock is taken, so a slow upload does not block the test's own
  // calls. A failed read carries on with an empty body.
  base::Result<std::string> read = req.ReadBody(64 << 20);
  std::string body = read ? std::move(*read) : "";
  Answer answer{.status = 404, .body = ErrorBody("NOT_FOUND")};
  const auto reply = [&](const Answer& a) {
    if (!a.content_type.empty()) w.header().Set("Content-Type", a.content_type);
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  };
  // Held until the reply is written, so the references and iterators into the maps below stay
  // valid throughout.
  std::lock_guard lock(mu_);
  Call call{req.method,
            req.path,
            req.raw_query,
            std::string(req.header.Get("X-Installation-Credential")),
            std::string(req.header.Get("Authorization")),
            std::string(req.header.Get("Content-Type")),
            std::string(req.header.Get("X-B2B-Envelope-Header")),
            std::string(req.header.Get("X-B2B-Envelope-Signature")),
            body};
  // Recorded ahead of every check, so calls() also shows requests that are refused or get a
  // programmed answer.
  calls_.push_back(call);
  // The key has no query string. The answer is copied out because the erase may destroy the entry:
  // with times = 2 the first call leaves 1 and the second reaches 0 and removes it. A times of 0
  // still answers once.
  if (auto it = answers_.find(req.method + " " + req.path); it != answers_.end()) {
    Answer programmed = it->second.answer;
    if (--it->second.remaining <= 0) answers_.erase(it);
    return reply(programmed);
  }
  auto who = credentials_.find(call.installation_credential);
  if (who == credentials_.end()) return reply({.status = 401, .body = ErrorBody("UNAUTHORIZED")});
  // AddInstallation fills both maps under one lock, so a known credential has its entry here.
  Installation& caller = installations_[who->second];
  const std::string path = req.path;
  if (!path.starts_with(kPrefix)) return reply(answer);
  const std::string rest = path.substr(kPrefix.size());

  // Comes before the bearer check because an installation has no gateway credential until its
  // first enrolment is accepted.
  if (req.method == "POST" && rest == "enrollments") {
    auto v = base::json::Parse(body);
    if (!v || !v->is_object()) return reply({.status = 400, .body = ErrorBody("INVALID")});
    Enrollment e{Text(*v, "installationId"), Text(*v, "taxId"), Text(*v, "nonce"),
                 Text(*v, "encryptionPublicKey"), Text(*v, "signingPublicKey")};
    if (e.installation_id != caller.installation_id) {
      return reply({.status = 403, .body = ErrorBody("INSTALLATION_MISMATCH")});
    }
    // A repeated enrolment replaces the earlier request. The directory entry keeps its old keys
    // until AcceptEnrollment.
    enrollments_[e.installation_id] = e;
    return reply({.status = 202, .body = "{\"data\":{\"state\":\"PENDING\"}}"});
  }

  // Without the test for empty, a bare "Bearer " would match an installation that has not enrolled
  // yet.
  if (caller.gateway_credential.empty() ||
      call.authorization != "Bearer " + caller.gateway_credential) {
    return reply({.status = 401, .body = ErrorBody("UNAUTHORIZED")});
  }

  if (req.method == "GET" && rest == "directory") {
    const std::string product = base::http::QueryValue(req.raw_query, "product").value_or("");
    const std::string tax = base::http::QueryValue(req.raw_query, "taxId").value_or("");
    // Goes through the map in order of installation id, so the lowest id wins when several entries
    // match. Entries without an encryption key count as not found.
    for (const auto& [id, i] : installations_) {
      if (i.tax_id == tax && i.product == product && !i.encryption_public_key.empty()) {
        return reply({.status = 200, .body = "{\"data\":" + EntryJSON(i) + "}"});
      }
    }
    return reply({.status = 404, .body = ErrorBody("INSTALLATION_NOT_FOUND")});
  }
  if (req.method == "GET" && rest.starts_with("directory/installations/")) {
    const std::string id = rest.substr(std::string_view("directory/installations/").size());
    auto it = installations_.find(id);
    if (it == installations_.end() || it->second.encryption_public_key.empty()) {
      return reply({.status = 404, .body = ErrorBody("INSTALLATION_NOT_FOUND")});
    }
    return reply({.status = 200, .body = "{\"data\":" + EntryJSON(it->second) + "}"});
  }
  if (req.method == "POST" && rest == "documents") {
    // Decoded only to find the recipient and the document id; the delivery keeps the header text
    // as it was received.
    auto header = base::encoding::Base64RawUrlDecode(call.envelope_header);
    if (!header || call.content_type != "application/octet-stream") {
      return reply({.status = 400, .body = ErrorBody("INVALID_ENVELOPE")});
    }
    auto v = base::json::Parse(
        std::string_view(reinterpret_cast<const char*>(header->data()), header->size()));
    // Null covers a header that is not JSON, one that is not an object, and one without a
    // recipient. Past the next check *v is therefore known to be an object.
    const base::json::Value* recipient = v && v->is_object() ? v->Find("recipient") : nullptr;
    if (!recipient || !recipient->is_object()) {
      return reply({.status = 400, .body = ErrorBody("INVALID_ENVELOPE")});
    }
    // Only accepted uploads use up a number, giving dlv-1, dlv-2 and so on. The recipient is not
    // looked up, so an upload for an unknown id also gets 201 and stays queued.
    Delivery d{.delivery_id = "dlv-" + std::to_string(next_id_++),
               .document_id = Text(*v, "documentId"),
               .recipient_installation_id = Text(*recipient, "installationId"),
               .header64 = call.envelope_header,
               .signature64 = call.envelope_signature,
               .ciphertext = body};
    deliveries_.push_back(d);
    return reply(
        {.status = 201,
         .body = "{\"data\":{\"deliveryId\":\"" + d.delivery_id + "\",\"state\":\"QUEUED\"}}"});
  }
  if (req.method == "GET" && rest == "outbox") {
    const std::string id = base::http::QueryValue(req.raw_query, "documentId").value_or("");
    std::string state;
    // Runs to the end on purpose of the last match: if a document was uploaded twice and only the
    // first delivery is acknowledged, the state is QUEUED.
    for (const Delivery& d : deliveries_) {
      if (d.document_id == id) state = d.acknowledged ? "DELIVERED" : "QUEUED";
    }
    if (state.empty()) return reply({.status = 404, .body = ErrorBody("DOCUMENT_NOT_FOUND")});
    return reply({.status = 200, .body = "{\"data\":{\"state\":\"" + state + "\"}}"});
  }
  if (req.method == "GET" && rest == "inbox") {
    const int limit = std::stoi(base::http::QueryValue(req.raw_query, "limit").value_or("20"));
    base::json::Writer out;
    out.BeginObject().Key("data").BeginArray();
    int n = 0;
    for (const Delivery& d : deliveries_) {
      if (d.acknowledged || d.recipient_installation_id != caller.installation_id) continue;
      // Only deliveries that pass the filter count. With limit 2, n is 0 and 1 for the two that
      // are listed, and the third match stops the loop.
      if (n++ == limit) break;
      out.BeginObject();
      out.Key("deliveryId").String(d.delivery_id);
      out.Key("envelopeHeader").String(d.header64);
      out.Key("envelopeSignature").String(d.signature64);
      out.EndObject();
    }
    out.EndArray().EndObject();
    return reply({.status = 200, .body = out.Drain()});
  }
  if (rest.starts_with("inbox/")) {
    // For "inbox/dlv-3/ack" the tail is "dlv-3/ack", which gives id "dlv-3" and what "ack".
    // Without a second slash the id is the whole tail and what is empty.
    const std::string tail = rest.substr(6);
    const auto slash = tail.find('/');
    const std::string id = tail.substr(0, slash);
    const std::string what = slash == std::string::npos ? "" : tail.substr(slash + 1);
    for (Delivery& d : deliveries_) {
      // Another installation's delivery is passed over, so it gets the same 404 as one that does
      // not exist. An unknown action ends there too.
      if (d.delivery_id != id || d.recipient_installation_id != caller.installation_id) continue;
      if (req.method == "GET" && what == "ciphertext") {
        return reply(
            {.status = 200, .body = d.ciphertext, .content_type = "application/octet-stream"});
      }
      if (req.method == "POST" && what == "ack") {
        // The delivery leaves the inbox list but stays stored, so its ciphertext can still be
        // fetched and a second ack also gets 204.
        d.acknowledged = true;
        return reply({.status = 204, .body = "", .content_type = ""});
      }
    }
    return reply({.status = 404, .body = ErrorBody("DELIVERY_NOT_FOUND")});
  }
  reply(answer);
}

void FakeB2BGateway::AddInstallation(const std::string& installation_credential,
                                     Installation entry) {
  std::lock_guard lock(mu_);
  // The id is read here before the next line moves the entry away. Adding an id again replaces its
  // whole entry, gateway credential included.
  credentials_[installation_credential] = entry.installation_id;
  installations_[entry.installation_id] = std::move(entry);
}

void FakeB2BGateway::UpdateInstallation(const std::string& installation_id,
                                        const std::function<void(Installation&)>& change) {
  std::lock_guard lock(mu_);
  // The callback runs under mu_, which is not recursive, so it must not call this object's
  // methods. An unknown id creates a fresh entry first.
  change(installations_[installation_id]);
}

std::optional<FakeB2BGateway::Installation> FakeB2BGateway::installation(
    const std::string& installation_id) const {
  std::lock_guard lock(mu_);
  auto it = installations_.find(installation_id);
  if (it == installations_.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeB2BGateway::Enrollment> FakeB2BGateway::enrollment(
    const std::string& installation_id) const {
  std::lock_guard lock(mu_);
  auto it = enrollments_.find(installation_id);
  if (it == enrollments_.end()) return std::nullopt;
  return it->second;
}

// Needs an earlier enrolment request: at() throws std::out_of_range without one. Organization,
// product and state stay as they were.
std::string FakeB2BGateway::AcceptEnrollment(const std::string& installation_id,
                                             const std::string& enabled_at) {
  std::lock_guard lock(mu_);
  const Enrollment& e = enrollments_.at(installation_id);
  Installation& i = installations_[installation_id];
  i.installation_id = installation_id;
  i.tax_id = e.tax_id;
  i.encryption_public_key = e.encryption_public_key;
  i.signing_public_key = e.signing_public_key;
  i.enabled_at = enabled_at;
  // Overwrites the previous credential, so a client still sending the old one gets 401 from here
  // on.
  i.gateway_credential = "vmbg" + base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32));
  base::json::Writer w;
  w.BeginObject();
  w.Key("installationId").String(installation_id);
  w.Key("nonce").String(e.nonce);
  w.Key("encryptionPublicKey").String(e.encryption_public_key);
  w.Key("signingPublicKey").String(e.signing_public_key);
  w.Key("credential").String(i.gateway_credential);
  w.EndObject();
  return w.Drain();
}

// The route is the method and full path, such as "GET /api/b2b/v1/inbox". Programming it again
// replaces both the answer and its remaining count.
void FakeB2BGateway::Program(const std::string& route, Answer answer, int times) {
  std::lock_guard lock(mu_);
  answers_[route] = Programmed{std::move(answer), times};
}

// An empty code gives the body "{}", an error status without an error object. Program takes the
// lock, so it must not be held here.
void FakeB2BGateway::AnswerError(const std::string& route, int status, const std::string& code,
                                 int times) {
  Program(route, {.status = status, .body = code.empty() ? "{}" : ErrorBody(code)}, times);
}

void FakeB2BGateway::Clear(const std::string& route) {
  std::lock_guard lock(mu_);
  answers_.erase(route);
}

std::vector<FakeB2BGateway::Call> FakeB2BGateway::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The prefix is compared with the full path, so it has to start with /api/b2b/v1/ to match the
// gateway's routes.
std::vector<FakeB2BGateway::Call> FakeB2BGateway::calls(const std::string& method,
                                                        const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  std::vector<Call> out;
  for (const Call& c : calls_) {
    if (c.method == method && c.path.starts_with(path_prefix)) out.push_back(c);
  }
  return out;
}

std::vector<FakeB2BGateway::Delivery> FakeB2BGateway::deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

base::http::ClientOptions FakeB2BGateway::Transport() const {
  base::http::ClientOptions options;
  options.ca_file = ca_file_;
  options.connect_to = {{host_ + ":443", "127.0.0.1:" + std::to_string(port_)}};
  options.timeout = std::chrono::seconds(60);
  // 25 MiB plus 64 bytes, less than the 64 MiB the server accepts in a request.
  options.max_response_bytes = 26'214'464;
  return options;
}

}  // namespace vtest
