/*
 * Restores connector credentials by pairing with a remote service while proving possession of a
 * fresh key. start registers a random key in Store, sends it with the pairing request and binds
 * the pairing id; the proof route then answers challenges with an HMAC under that key; collect
 * polls for approval, stores the secret and ends the attempt. The local routes share current_
 * under mu_, which stays held across network calls. The proof route takes only rate_mu_ and
 * Store's lock, so it can answer while a local request waits.
 */
#include "internal/credentialrestoreproof/credentialrestoreproof.h"

#include <chrono>
#include <cstring>
#include <utility>

#include "base/crypto/aead.h"
#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/http/json_response.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "base/uuid/uuid.h"
#include "platform/companyconnection/secret.h"

namespace credentialrestoreproof {
namespace {

namespace cc = platform::companyconnection;
namespace repair = platform::companyconnection::repair;
using namespace std::chrono_literals;

constexpr std::chrono::minutes kProofLifetime{10};
constexpr auto kLocalRequestLimit = 10s;
constexpr size_t kAttemptBodyLimit = 128;
constexpr size_t kProofBodyLimit = 1024;
constexpr auto kRateWindow = 60s;
constexpr int kRateLimit = 120;
constexpr size_t kMaxSecretBytes = 1024;

// Only a browser on this machine may drive a restore; the peer text is "ip:port". cloudflared
// also forwards from 127.0.0.1, which is why the pipeline's Host check stays in front.
bool FromLoopback(std::string_view remote_addr) {
  // The last colon is the one before the port, as an IPv6 host has its own: "[::1]:5000" gives
  // "[::1]". Text without a colon is compared whole.
  const size_t colon = remote_addr.rfind(':');
  const std::string_view host = remote_addr.substr(0, colon);
  return host == "127.0.0.1" || host == "[::1]";
}

// Accepts an id only in the spelling ToString gives, so one pairing has one text. The id goes into
// the proof's message as text, where another spelling would give another MAC.
bool CanonicalPairingID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  return id && !id->IsNil() && id->ToString() == text;
}

bool JsonContentType(const base::http::Request& req) {
  std::string_view ct = req.header.Get("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  ct = base::strings::Trim(ct, base::strings::kAsciiSpace);
  // 16 is the length of "application/json". Testing it first keeps the index below inside the
  // literal and refuses a longer or shorter type; "Application/JSON; charset=utf-8" passes once
  // the parameter is cut off.
  if (ct.size() != 16) return false;
  for (size_t i = 0; i < ct.size(); ++i) {
    char c = ct[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "application/json"[i]) return false;
  }
  return true;
}

// Exactly one JSON object with exactly the members names; a body over max is refused.
std::optional<base::json::Value> ReadObject(base::http::Request& req, size_t max,
                                            std::initializer_list<std::string_view> names) {
  base::Result<std::string> body = req.ReadBody(max);
  if (!body || body->size() > max) return std::nullopt;
  base::Result<base::json::Value> doc = base::json::Parse(*body);
  // As many members as names, with each name found below, leaves no place for an extra one.
  // Callers rely on the string check too: they use Find's pointer and string_value without testing
  // them.
  if (!doc || !doc->is_object() || doc->members().size() != names.size()) return std::nullopt;
  for (std::string_view n : names) {
    const base::json::Value* v = doc->Find(n);
    if (!v || !v->is_string()) return std::nullopt;
  }
  return std::move(*doc);
}

// Allows 16 to 128 characters of the base64url alphabet. With no line break possible, the message
// Proof builds splits into its lines in just one way.
bool ChallengeForm(std::string_view c) {
  if (c.size() < 16 || c.size() > 128) return false;
  for (char ch : c) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool Equal(std::string_view a, std::string_view b) {
  return base::crypto::ConstantTimeEqual(base::encoding::ByteView(a), base::encoding::ByteView(b));
}

void WriteLocal(base::http::ResponseWriter& w, int status, std::string_view code,
                const base::json::Value& data = base::json::Value()) {
  if (!code.empty()) return base::http::WriteJsonError(w, status, code);
  base::http::WriteJsonData(w, status, [&data](base::json::Writer& out) { out.Raw(data); });
}

base::json::Value StateData(std::string_view state) {
  return base::json::Value::Object().Set("state", base::json::Value::String(state));
}

class restoreClientAdapter final : public pairingClient {
 public:
  explicit restoreClientAdapter(std::unique_ptr<repair::RestoreClient> c) : c_(std::move(c)) {}
  base::Result<PairingStart> StartPairingWithProof(const base::Context& ctx,
                                                   std::string_view key) override {
    return c_->StartPairingWithProof(ctx, key);
  }
  base::Result<Activation> PollPairing(const base::Context& ctx,
                                       const PairingStart& pairing) override {
    return c_->PollPairing(ctx, pairing);
  }

 private:
  std::unique_ptr<repair::RestoreClient> c_;
};

}  // namespace

ClientFactory RestoreClientFactory(std::string activation_endpoint) {
  return [endpoint = std::move(activation_endpoint)](
             const Identity& id) -> base::Result<std::shared_ptr<pairingClient>> {
    auto client = repair::NewRestoreClient(endpoint, id);
    if (!client) return base::Fail(client.error());
    return std::shared_ptr<pairingClient>(
        std::make_shared<restoreClientAdapter>(std::move(*client)));
  };
}

Store::Store(base::Clock now) : now_(now ? std::move(now) : base::timeutil::SystemClock()) {}
Store::~Store() { wipeLocked(); }

void Store::wipeLocked() {
  std::memset(key_.data(), 0, key_.size());
  handle_.clear();
  pairing_id_.clear();
  expires_ = base::Time{};
}

// Expiry is noticed here, on the next Bind or Proof, since no timer runs. The moment expires_
// itself already counts as expired.
bool Store::activeLocked() {
  if (!handle_.empty() && now_() < expires_) return true;
  wipeLocked();
  return false;
}

// Takes a key of exactly key_'s size and an expiry after now and at most ten minutes ahead: at
// 12:00, 12:10 is accepted and 12:11 refused. A new registration replaces the old one, whose
// handle then stops working.
base::Result<std::string> Store::Register(std::span<const std::uint8_t> key, base::Time expires) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  if (key.size() != key_.size() || !(expires > now) || expires > now + kProofLifetime) {
    return base::Fail(ErrRegistration);
  }
  std::vector<std::uint8_t> random = base::crypto::RandomBytes(32);
  if (random.size() != 32) return base::Fail(ErrRegistration);
  wipeLocked();
  std::memcpy(key_.data(), key.data(), key_.size());
  handle_ = base::encoding::Base64RawUrlEncode(random);
  expires_ = expires;
  return handle_;
}

// Ties the registered key to one pairing; before this, Proof answers nothing. The expiry can be
// brought forward but never extended past the registered one.
base::Error Store::Bind(std::string_view handle, std::string_view pairing_id, base::Time expires) {
  std::lock_guard lock(mu_);
  if (!activeLocked() || !Equal(handle, handle_) || !CanonicalPairingID(pairing_id) ||
      !(expires > now_()) || expires > expires_) {
    return ErrRegistration;
  }
  if (!pairing_id_.empty() && !Equal(pairing_id, pairing_id_)) return ErrRegistration;
  pairing_id_ = pairing_id;
  expires_ = expires;
  return {};
}

void Store::Clear(std::string_view handle) {
  std::lock_guard lock(mu_);
  if (!handle_.empty() && Equal(handle, handle_)) wipeLocked();
}

std::optional<std::string> Store::Proof(std::string_view pairing_id, std::string_view challenge) {
  std::lock_guard lock(mu_);
  if (!activeLocked() || pairing_id_.empty() || !CanonicalPairingID(pairing_id) ||
      !Equal(pairing_id, pairing_id_) || !ChallengeForm(challenge)) {
    return std::nullopt;
  }
  // The message is three lines: this fixed label, the pairing id and the challenge, with no line
  // break at the end. The other side must build the same bytes, so changing one of them breaks
  // every proof.
  std::string message = "restore-proof/v1\n";
  message += pairing_id;
  message += '\n';
  message += challenge;
  const auto mac =
      base::crypto::HmacSha256(base::encoding::ByteView(key_), base::encoding::ByteView(message));
  return base::encoding::Base64RawUrlEncode(mac);
}

// store_ is built from now_, so attempt and key expire by the same clock. Members are initialised
// in declaration order, so now_ must stay declared before store_.
Handler::Handler(std::shared_ptr<cc::BindingLoader> bindings,
                 std::shared_ptr<cc::ConnectorSecretStore> secrets, ClientFactory clients,
                 base::Clock now)
    : bindings_(std::move(bindings)),
      secrets_(std::move(secrets)),
      client_(std::move(clients)),
      now_(now ? std::move(now) : base::timeutil::SystemClock()),
      store_(now_) {}

// Loads the binding anew on each call, which is how collect notices a change. The organization id
// is rewritten by ToString so that two spellings of it compare equal.
base::Result<Identity> Handler::identity(const base::Context& ctx) {
  const base::Error unavailable("binding unavailable");
  if (!bindings_) return base::Fail(unavailable);
  base::Result<cc::CompanyBinding> b = bindings_->Load(ctx);
  if (!b || !CanonicalPairingID(b->installation_id) || b->hostname.empty() ||
      b->stage != "ACTIVE") {
    return base::Fail(unavailable);
  }
  base::Result<base::uuid::Uuid> org = base::uuid::Parse(b->organization_id);
  if (!org || org->IsNil()) return base::Fail(unavailable);
  return Identity{b->installation_id, org->ToString(), b->hostname};
}

// store_ must be cleared first, since the handle is lost with current_. Callers reach this with
// mu_ held by ServeHTTP.
void Handler::clear() {
  if (current_) store_.Clear(current_->handle);
  current_.reset();
}

// Returns 201 with the codes the user needs. Identity, client and key are obtained before clear,
// so failing at one of them leaves a running attempt alone; a later failure leaves none.
Handler::outcome Handler::start(const base::Context& ctx) {
  base::Result<Identity> id = identity(ctx);
  if (!id) return {503, "RESTORE_NOT_AVAILABLE"};
  if (!client_) return {503, "RESTORE_NOT_AVAILABLE"};
  base::Result<std::shared_ptr<pairingClient>> client = client_(*id);
  if (!client || !*client) return {503, "RESTORE_NOT_AVAILABLE"};
  std::vector<std::uint8_t> key = base::crypto::RandomBytes(32);
  struct Wiper {
    std::vector<std::uint8_t>& k;
    ~Wiper() { std::memset(k.data(), 0, k.size()); }
  } wiper{key};
  if (key.size() != 32) return {503, "RESTORE_NOT_AVAILABLE"};
  clear();
  const base::Time limit = now_() + kProofLifetime;
  // The key is registered before the service learns it, and until Bind runs a proof request finds
  // no pairing id and is refused.
  base::Result<std::string> handle = store_.Register(key, limit);
  if (!handle) return {503, "RESTORE_NOT_AVAILABLE"};
  std::string key_text = base::encoding::Base64RawUrlEncode(key);
  base::Result<PairingStart> pairing = (*client)->StartPairingWithProof(ctx, key_text);
  base::crypto::Wipe(key_text);
  if (!pairing) {
    store_.Clear(*handle);
    return {503, "RESTORE_NOT_AVAILABLE"};
  }
  // The earlier time wins: a pairing good for 15 minutes is cut to 10, one of 5 minutes stays at
  // 5.
  const base::Time expires = std::min(pairing->ExpiresAt, limit);
  if (base::Error err = store_.Bind(*handle, pairing->ID, expires)) {
    store_.Clear(*handle);
    return {409, "RESTORE_RESTART_REQUIRED"};
  }
  // Stored back so that collect and the browser see the same deadline as store_.
  pairing->ExpiresAt = expires;
  current_ = attempt{*handle, *id, *pairing, std::nullopt};
  base::json::Value data = base::json::Value::Object();
  data.Set("pairingId", base::json::Value::String(pairing->ID));
  data.Set("userCode", base::json::Value::String(pairing->UserCode));
  data.Set("verificationUrl", base::json::Value::String(pairing->VerificationURL));
  data.Set("expiresAt", base::json::Value::String(base::timeutil::FormatRfc3339Nano(expires)));
  data.Set("state", base::json::Value::String("PENDING"));
  return {201, "", std::move(data)};
}

Handler::outcome Handler::collect(const base::Context& ctx) {
  if (!current_ || !(now_() < current_->pairing.ExpiresAt)) {
    clear();
    return {409, "RESTORE_RESTART_REQUIRED"};
  }
  base::Result<Identity> id = identity(ctx);
  if (!id || *id != current_->identity) {
    clear();
    return {409, "RESTORE_BINDING_CHANGED"};
  }
  // An approval is kept in current_, so after a failed write of the secret the next collect goes
  // straight to storing it.
  if (!current_->approved) {
    base::Result<std::shared_ptr<pairingClient>> client =
        client_ ? client_(*id) : base::Fail(base::Error("no client"));
    if (!client || !*client) return {503, "RESTORE_NOT_AVAILABLE"};
    base::Result<Activation> polled = (*client)->PollPairing(ctx, current_->pairing);
    if (!polled) {
      const base::Error& err = polled.error();
      // Pending keeps the attempt for another poll. The four errors below are final and drop it;
      // any other failure gives 503 and keeps it, so the caller can try again.
      if (base::Is(err, repair::ErrPending)) return {202, "", StateData("PENDING")};
      if (base::Is(err, cc::ErrPairingConsumed) || base::Is(err, cc::ErrPairingExpired) ||
          base::Is(err, cc::ErrPairingInvalid) || base::Is(err, cc::ErrPairingRejected)) {
        clear();
        return {409, "RESTORE_RESTART_REQUIRED"};
      }
      return {503, "RESTORE_NOT_AVAILABLE"};
    }
    current_->approved = *polled;
  }
  // The poll may have taken seconds, so the binding is checked again before the secret is
  // replaced.
  id = identity(ctx);
  if (!id || *id != current_->identity ||
      !repair::ValidRestoreActivation(*current_->approved, *id)) {
    clear();
    return {409, "RESTORE_BINDING_CHANGED"};
  }
  base::json::Value secret = base::json::Value::Object();
  secret.Set("tunnelToken", base::json::Value::String(current_->approved->TunnelToken));
  secret.Set("installationCredential",
             base::json::Value::String(current_->approved->InstallationCredential));
  std::string text = base::json::Write(secret);
  bool written = false;
  // Replace returns an error, so ! means success. The secret counts as written only when reading
  // it back gives the same text; otherwise the attempt survives the 503 and collect can be
  // repeated.
  if (text.size() <= kMaxSecretBytes && secrets_ && !secrets_->Replace(ctx, text)) {
    base::Result<std::string> back = secrets_->Read(ctx);
    written = back && Equal(*back, text);
    if (back) base::crypto::Wipe(*back);
  }
  base::crypto::Wipe(text);
  if (!written) return {503, "RESTORE_NOT_AVAILABLE"};
  clear();
  return {200, "", StateData("COMPLETED")};
}

// Status 0 means the body names the current attempt; otherwise the outcome is ready to send, 400
// for a bad body and 409 for another pairing. This keeps an outdated page from collecting or
// cancelling a newer attempt.
Handler::outcome Handler::matchesAttempt(base::http::Request& req) {
  std::optional<base::json::Value> body;
  if (JsonContentType(req)) body = ReadObject(req, kAttemptBodyLimit, {"pairingId"});
  if (!body) return {400, "RESTORE_RESTART_REQUIRED"};
  const std::string_view id = body->Find("pairingId")->string_value();
  if (!CanonicalPairingID(id)) return {400, "RESTORE_RESTART_REQUIRED"};
  if (!current_ || !Equal(id, current_->pairing.ID)) return {409, "RESTORE_RESTART_REQUIRED"};
  return {0, ""};
}

Handler::outcome Handler::startRoute(const base::Context& ctx, base::http::Request&) {
  return start(ctx);
}

Handler::outcome Handler::collectRoute(const base::Context& ctx, base::http::Request& req) {
  outcome out = matchesAttempt(req);
  if (out.status == 0) out = collect(ctx);
  return out;
}

// Does not look at the deadline, so an expired attempt can be cancelled as well. Once cleared, its
// key answers no more proofs.
Handler::outcome Handler::cancelRoute(const base::Context&, base::http::Request& req) {
  outcome out = matchesAttempt(req);
  if (out.status == 0) {
    clear();
    out = {200, "", StateData("CANCELLED")};
  }
  return out;
}

namespace {

void WriteRestoreMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteLocal(w, 405, "RESTORE_NOT_AVAILABLE");
}

void WriteProofNotFound(base::http::ResponseWriter& w) { w.WriteHeader(404); }

}  // namespace

// The routes of ServeHTTP and ProofHandler, beside the functions that serve them. The pipeline
// hands the two local paths over for every method; any other answers 405.
struct HandlerRoutes {
  using Restore = Handler::outcome (Handler::*)(const base::Context&, base::http::Request&);
  static constexpr auto kRestore = base::http::MakeRouteTable<Restore>(
      {
          {"POST /api/v1/company-connection/credential-restore", &Handler::startRoute},
          {"POST /api/v1/company-connection/credential-restore/collect", &Handler::collectRoute},
          {"DELETE /api/v1/company-connection/credential-restore", &Handler::cancelRoute},
      },
      base::http::UnroutedAnswer<&WriteRestoreMethodNotAllowed>());
  using Proof = void (Handler::*)(base::http::ResponseWriter&, base::http::Request&);
  static constexpr auto kProof = base::http::MakeRouteTable<Proof>(
      {{"POST /api/v1/connector/restore-proof", &Handler::AnswerProof}},
      base::http::UnroutedAnswer<&WriteProofNotFound>());
};

const std::span<const std::string_view> kProofRoutes = HandlerRoutes::kProof.Patterns();

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) {
  if (!FromLoopback(req.remote_addr)) return WriteLocal(w, 403, "RESTORE_NOT_AVAILABLE");
  if (!req.raw_query.empty() || req.target.find('?') != std::string::npos) {
    return WriteLocal(w, 400, "RESTORE_NOT_AVAILABLE");
  }
  // The ten seconds start before the lock is taken, so waiting behind another local request uses
  // them up too.
  auto [ctx, cancel] = base::WithTimeout(req.ctx, kLocalRequestLimit);
  std::lock_guard lock(mu_);
  if (const HandlerRoutes::Restore* serve = HandlerRoutes::kRestore.Find(w, req)) {
    const outcome out = (this->**serve)(ctx, req);
    cancel();
    WriteLocal(w, out.status, out.code, out.body);
  }
}

bool Handler::allowProof() {
  std::lock_guard lock(rate_mu_);
  const base::Time now = now_();
  // A window starts with the first request after the last one ran out, not on the clock's minute.
  // Its 120th request passes and the 121st is refused; refused ones are counted but do not prolong
  // it.
  if (!window_ || now - *window_ >= kRateWindow) {
    window_ = now;
    requests_ = 0;
  }
  return ++requests_ <= kRateLimit;
}

void Handler::ProofHandler(base::http::ResponseWriter& w, base::http::Request& req) {
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Content-Type-Options", "nosniff");
  if (!allowProof()) return w.WriteHeader(429);
  // A browser page must never reach the proof, and the service never sends a query.
  if (!req.raw_query.empty() || req.target.find('?') != std::string::npos ||
      req.header.Has("Origin") || req.header.Has("Sec-Fetch-Site") || !JsonContentType(req)) {
    return w.WriteHeader(404);
  }
  if (const HandlerRoutes::Proof* serve = HandlerRoutes::kProof.Find(w, req)) {
    (this->**serve)(w, req);
  }
}

void Handler::AnswerProof(base::http::ResponseWriter& w, base::http::Request& req) {
  std::optional<base::json::Value> body =
      ReadObject(req, kProofBodyLimit, {"pairingId", "challenge"});
  if (!body) return w.WriteHeader(404);
  std::optional<std::string> proof = store_.Proof(body->Find("pairingId")->string_value(),
                                                  body->Find("challenge")->string_value());
  // An unbound or expired key, another pairing and a malformed challenge all get the same bare 404
  // as a bad body.
  if (!proof) return w.WriteHeader(404);
  base::json::Value answer = base::json::Value::Object();
  answer.Set("proof", base::json::Value::String(*proof));
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(base::json::Write(answer) + "\n");
}

base::http::Handler NewHandler(std::shared_ptr<Handler> handler) {
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->ServeHTTP(w, req);
  };
}

// Must be given the same Handler as NewHandler, because the key that start registers lives in that
// object's store_.
base::http::Handler NewProofHandler(std::shared_ptr<Handler> handler) {
  return [handler](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->ProofHandler(w, req);
  };
}

}  // namespace credentialrestoreproof
