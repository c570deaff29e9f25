// The two signed pre-authentication routes: the gateway's enrolment callback, which delivers the
// gateway credential, and the trigger, which wakes the inbox loop. Both answer a bare status with
// an empty body and never say more about why a call was refused.
#include <charconv>

#include "base/crypto/aead.h"
#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/http/request.h"
#include "base/http/route_table.h"
#include "base/json/reader.h"
#include "base/pg/pg.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "platform/b2b/gateway/internal.h"

namespace platform::b2b::gateway {
namespace {

// Bounds both the read and the JSON parse. The parser sees a slice of what was read, so its own
// limit cannot be the one that trips. An object that has not closed within 8192 bytes is refused
// with 400.
constexpr std::size_t kMaxEnrollmentBody = 8192;

// Returns void so that a handler can refuse and leave in one statement, as in return Answer(w,
// 400).
void Answer(base::http::ResponseWriter& w, int status) { w.WriteHeader(status); }

// Reads up to max bytes and ignores the rest, as a streaming decoder that stops after its object.
base::Result<std::string> ReadPrefix(base::http::Request& req, std::size_t max) {
  std::string out;
  // A request without a body reads as empty text, which ParseCallback then refuses, so the caller
  // needs no separate case for it.
  if (!req.body) return out;
  char buf[4096];
  while (out.size() < max) {
    // Each read asks for no more than the space left. With max 8192 and 8000 bytes held, it asks
    // for 192, so out never grows past max.
    auto n = req.body->Read(buf, std::min(sizeof buf, max - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// The text of the first JSON object at the start of text (after white space), found by
// matching braces outside strings; nullopt when text does not begin with a whole object.
std::optional<std::string_view> FirstObject(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  // Empty or blank text and any other JSON value, such as an array, stop here. From this point
  // depth becomes 1 on the first pass of the loop below.
  if (i == text.size() || text[i] != '{') return std::nullopt;
  const std::size_t start = i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so an escaped quote does not end the string. In
        // {"a":"\"}"} the brace after the escaped quote is still inside the string and is not
        // counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter and are not told apart, so {] counts as whole here
      // and its grammar is left to the JSON parser.
      ++depth;
    } else if (c == '}' || c == ']') {
      // The slice ends with the closing character and drops what follows: {"a":1} tail gives
      // {"a":1}. The result is a view into text, so it lasts only as long as the caller's buffer.
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

// Declaring the destructor leaves this type without an implicit move, so returning it from
// ParseCallback copies the strings. Each copy wipes its own credential when it goes.
struct Callback {
  std::string installationId, nonce, encryptionPublicKey, signingPublicKey, credential;
  ~Callback() { base::crypto::Wipe(credential); }
};

// All five members must be present and be strings, otherwise the whole callback is refused.
// Members with other names are ignored, and an empty string passes here, to be caught by the
// comparisons in Enroll.
std::optional<Callback> ParseCallback(std::string_view body) {
  auto object = FirstObject(body);
  if (!object) return std::nullopt;
  auto parsed = base::json::Parse(*object, {.max_bytes = kMaxEnrollmentBody});
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Callback cb;
  for (auto [name, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"installationId", &cb.installationId},
           {"nonce", &cb.nonce},
           {"encryptionPublicKey", &cb.encryptionPublicKey},
           {"signingPublicKey", &cb.signingPublicKey},
           {"credential", &cb.credential}}) {
    const base::json::Value* m = parsed->Find(name);
    if (!m || !m->is_string()) return std::nullopt;
    *out = std::string(m->string_value());
  }
  return cb;
}

}  // namespace

// Five lines joined by newlines with none at the end, for example POST, the path, inst-1, d-7 and
// 1700000000. The issue time is taken as text, not as a number, so both sides sign the same bytes.
// Any change to order or separators changes every signature.
std::string TriggerCanonicalText(std::string_view path, std::string_view installation_id,
                                 std::string_view dispatch_id, std::string_view issued_at) {
  std::string text = "POST\n";
  text += path;
  text += '\n';
  text += installation_id;
  text += '\n';
  text += dispatch_id;
  text += '\n';
  text += issued_at;
  return text;
}

// The HMAC key is the SHA-256 digest of the credential, not the credential itself, so the signing
// side must hash it first as well. The result is the "v1=" tag followed by the encoded MAC, and
// AcceptTrigger compares that whole string, tag included.
std::string TriggerSignature(std::string_view credential, std::string_view path,
                             std::string_view installation_id, std::string_view dispatch_id,
                             std::string_view issued_at) {
  const base::crypto::Sha256Digest key = base::crypto::Sha256(credential);
  const auto mac = base::crypto::HmacSha256(
      key, TriggerCanonicalText(path, installation_id, dispatch_id, issued_at));
  return "v1=" + base::encoding::Base64RawUrlEncode(mac);
}

// Works from cheap checks to costly ones: the shape of the body (400), the installation it is
// meant for (403), then the pending enrolment it must match (409). Nothing is written until all
// have passed, and the single UPDATE at the end is the only change of state.
void Client::Enroll(base::http::ResponseWriter& w, base::http::Request& req) {
  auto body = ReadPrefix(req, kMaxEnrollmentBody);
  if (!body) return Answer(w, 400);
  std::optional<Callback> cb = ParseCallback(*body);
  // The raw body holds the credential in the clear. It can go now because the callback owns copies
  // of its strings and the views into the body ended with ParseCallback.
  base::crypto::Wipe(*body);
  // The length of 47 counts the whole credential, prefix included.
  if (!cb || cb->credential.size() != 47 || !cb->credential.starts_with(kGatewayCredentialPrefix)) {
    return Answer(w, 400);
  }
  auto binding = config_.Bindings->Load(req.ctx);
  if (!binding || binding->stage != "ACTIVE" || req.host != binding->hostname) {
    return Answer(w, 403);
  }
  if (cb->installationId != binding->installation_id) return Answer(w, 403);
  auto k = loadKeys(req.ctx);
  // Only the enrolment now waiting can be completed. Once one callback has moved the stage to
  // ACTIVE, a repeat of it gets 409, and so does one carrying the nonce of another enrolment.
  if (!k || k->stage != "PENDING" || k->nonce != cb->nonce) return Answer(w, 409);
  // The callback must echo both public keys of the stored pair. They are compared in encoded form,
  // so the same key written in another base64 style does not match.
  if (cb->encryptionPublicKey != base::encoding::Base64RawUrlEncode(k->encryption_public) ||
      cb->signingPublicKey != base::encoding::Base64RawUrlEncode(k->signing_public)) {
    return Answer(w, 409);
  }
  auto key = config_.SealingKey->Key(req.ctx);
  if (!key) return Answer(w, 409);
  // The keys are sealed again on this write, so values an earlier version kept in the clear
  // do not stay so.
  auto credential = b2b::secrets::SealText(*key, b2b::secrets::kCredentialColumn, cb->credential);
  auto enc =
      b2b::secrets::Seal(*key, b2b::secrets::kEncryptionPrivateKeyColumn, k->encryption_private);
  auto seed = b2b::secrets::Seal(*key, b2b::secrets::kSigningSeedColumn, k->signing_seed);
  // The key is wiped after its last use and before the results are checked, so a failed seal
  // leaves through the same wipe.
  base::crypto::Wipe(*key);
  if (!credential || !enc || !seed) return Answer(w, 409);
  // The WHERE clause repeats the stage and nonce checks because the row may have changed since
  // loadKeys. When two callbacks race, one updates the row and the other matches none, which gives
  // 409. Credential and stage change in one statement, so this write never leaves an ACTIVE row
  // without its credential.
  auto updated = config_.Pool.Exec(
      req.ctx,
      "UPDATE b2b_gateway_state SET credential = $1, stage = 'ACTIVE', enabled_at = $2, "
      "encryption_private_key = $3, signing_seed = $4 "
      "WHERE stage = 'PENDING' AND enrollment_nonce = $5",
      *credential, base::pg::Param::Timestamptz(now().UnixMicros()), BytesParam(*enc),
      BytesParam(*seed), cb->nonce);
  if (!updated || *updated != 1) return Answer(w, 409);
  Answer(w, 204);
}

// Checks the form (400), the age (401), the installation (403) and last the signature (401), so
// the stored credential is loaded only for a call that fits this installation. The request carries
// no documents. It only signals Run, which fetches them itself.
void Client::AcceptTrigger(base::http::ResponseWriter& w, base::http::Request& req) {
  const std::string installation(req.header.Get("X-Velmaris-Installation-Id"));
  const std::string dispatch(req.header.Get("X-Velmaris-Dispatch-Id"));
  const std::string issued(req.header.Get("X-Velmaris-Issued-At"));
  const std::string signature(req.header.Get("X-Velmaris-Signature"));
  std::int64_t issued_at = 0;
  const auto [end, ec] = std::from_chars(issued.data(), issued.data() + issued.size(), issued_at);
  // from_chars refuses a leading plus sign, which Go's strconv accepts; the text signed stays
  // the one sent either way.
  bool parsed = !issued.empty() && ec == std::errc() && end == issued.data() + issued.size();
  // Retries without the plus sign, so +1700000000 reads as 1700000000. The second character is
  // checked because from_chars takes a minus sign, and +-5 would otherwise pass as -5.
  if (!parsed && issued.size() > 1 && issued[0] == '+' && issued[1] != '-' && issued[1] != '+') {
    const auto [end2, ec2] =
        std::from_chars(issued.data() + 1, issued.data() + issued.size(), issued_at);
    parsed = ec2 == std::errc() && end2 == issued.data() + issued.size();
  }
  if (!req.raw_query.empty() || installation.empty() || dispatch.empty() || signature.empty() ||
      !parsed) {
    return Answer(w, 400);
  }
  // Compared this way round so that no issued-at, however far off, overflows.
  const std::int64_t now_s = now().UnixSeconds();
  // Both ends of the window are allowed. If the skew were 300 and the clock stood at 1000, times
  // from 700 to 1300 would pass.
  if (issued_at < now_s - triggerMaxSkew.count() || issued_at > now_s + triggerMaxSkew.count()) {
    return Answer(w, 401);
  }
  auto binding = config_.Bindings->Load(req.ctx);
  if (!binding || binding->stage != "ACTIVE" || req.host != binding->hostname) {
    return Answer(w, 403);
  }
  if (installation != binding->installation_id) return Answer(w, 403);
  auto gateway = credential(req.ctx);
  if (!gateway) return Answer(w, 403);
  // Signs the fixed route path together with the header values exactly as received. The query
  // string is not part of the signed text, which is why a request that has one was refused above.
  std::string expected = TriggerSignature(*gateway, kTriggerPath, installation, dispatch, issued);
  base::crypto::Wipe(*gateway);
  // Compares in constant time, so the time taken does not tell how much of a guessed signature was
  // right.
  if (!base::crypto::ConstantTimeEqual(expected, signature)) return Answer(w, 401);
  // Answers 202 because the poll runs later, in Run, and its outcome is not reported to this
  // caller.
  wake_.Offer();
  Answer(w, 202);
}

// The two signed routes, each of its own handler; anything else either takes answers 400.
struct ClientRoutes {
  using Serve = void (Client::*)(base::http::ResponseWriter&, base::http::Request&);
  static void WriteBadRequest(base::http::ResponseWriter& w) { Answer(w, 400); }
  static constexpr base::http::RouteTableOptions kOptions =
      base::http::UnroutedAnswer<&WriteBadRequest>();
  static constexpr auto kEnrollment = base::http::MakeRouteTable<Serve>(
      {{"POST /api/v1/b2b-gateway/enrollment", &Client::Enroll}}, kOptions);
  static constexpr auto kTrigger = base::http::MakeRouteTable<Serve>(
      {{"POST /api/v1/b2b-gateway/trigger", &Client::AcceptTrigger}}, kOptions);
};

const std::span<const std::string_view> kEnrollmentRoutes = ClientRoutes::kEnrollment.Patterns();
const std::span<const std::string_view> kTriggerRoutes = ClientRoutes::kTrigger.Patterns();

// The handler keeps a bare this pointer, so the Client must outlive it. When Find returns null it
// has already written the 400 through w, and nothing more may be written.
base::http::Handler Client::EnrollmentHandler() {
  return [this](base::http::ResponseWriter& w, base::http::Request& req) {
    if (const ClientRoutes::Serve* serve = ClientRoutes::kEnrollment.Find(w, req)) {
      (this->**serve)(w, req);
    }
  };
}

// Uses its own table, so the enrolment path sent to this handler is answered 400 and not served.
base::http::Handler Client::TriggerHandler() {
  return [this](base::http::ResponseWriter& w, base::http::Request& req) {
    if (const ClientRoutes::Serve* serve = ClientRoutes::kTrigger.Find(w, req)) {
      (this->**serve)(w, req);
    }
  };
}

}  // namespace platform::b2b::gateway
