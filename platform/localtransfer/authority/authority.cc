/*
 * Asks a remote authority about keys and permissions over HTTPS. New checks the settings and fixes
 * the transport limits; after that the const methods here leave the client unchanged. Lookup,
 * Resolve, Check and CheckOutbound test their arguments locally, then go through request, which
 * fetches the installation credential, and requestWithToken to exchange, which sends the request
 * and returns the "data" object of a well-formed answer. A refusal and an outage both come back as
 * ErrUnavailable, so a caller can only treat either as a no.
 */
#include "platform/localtransfer/authority/authority.h"

#include <array>
#include <utility>

#include "base/crypto/aead.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "platform/localtransfer/authority/rules.h"

namespace platform::localtransfer::authority {
namespace {

// The authority is addressed by origin only: any path, query or credentials in the setting would
// be silently dropped or, worse, sent along, so such a setting is refused.
bool AcceptableBaseURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !base::strings::EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view rest = url.substr(kScheme.size());
  // Without any of these characters end is npos, and substr(0, npos) then takes the whole rest as
  // the authority.
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  // The last colon starts a port unless it lies inside an IPv6 literal. In "[::1]:8443" it follows
  // ']' and is cut off there; in "[::1]" it follows another colon, so the whole text is the host.
  // A bracketed authority has '[' at index 0, so colon - 1 cannot go below zero.
  const size_t colon = authority.rfind(':');
  const bool bracketed = authority.front() == '[';
  const std::string_view host =
      (colon != std::string_view::npos && (!bracketed || authority[colon - 1] == ']'))
          ? authority.substr(0, colon)
          : authority;
  // Catches a port without a host, such as ":8443", and empty brackets, with or without a port.
  if (host.empty() || host == "[]") return false;
  return tail.empty() || tail == "/";
}

// Every key any answer of this client may hold; an answer with another key anywhere is not one
// of ours, even where the record decoder would overlook it.
constexpr std::array<std::string_view, 36> kAnswerKeys = {"data",
                                                          "keyId",
                                                          "state",
                                                          "status",
                                                          "grantId",
                                                          "revoked",
                                                          "product",
                                                          "profile",
                                                          "endpoint",
                                                          "approved",
                                                          "userCode",
                                                          "deviceId",
                                                          "sessionId",
                                                          "updatedAt",
                                                          "pairingId",
                                                          "refreshed",
                                                          "responder",
                                                          "expiresAt",
                                                          "initiator",
                                                          "challenge",
                                                          "companyId",
                                                          "authorized",
                                                          "credential",
                                                          "registered",
                                                          "admissionId",
                                                          "payloadType",
                                                          "targetScope",
                                                          "actorSubject",
                                                          "keyGeneration",
                                                          "initiatorRoute",
                                                          "installationId",
                                                          "responderRoute",
                                                          "signingPublicKey",
                                                          "admissionExpiresAt",
                                                          "ephemeralPublicKey",
                                                          "encryptionPublicKey"};

// Duplicate keys were already refused by the reader, at any depth.
bool exactMetadata(const base::json::Value& v, int depth) {
  // The document is at depth 0, "data" at 1, its members at 2 and theirs at 3; anything deeper is
  // refused, even a plain value. This also bounds the recursion.
  if (depth > 3) return false;
  // Arrays are refused at every level, the document itself included.
  if (v.is_array()) return false;
  if (!v.is_object()) return true;
  for (const base::json::Member& m : v.members()) {
    // Checks only that the name is known, not that it belongs at this place; which fields a record
    // needs is left to RecordReader.
    if (std::find(kAnswerKeys.begin(), kAnswerKeys.end(), m.key.view()) == kAnswerKeys.end() ||
        !exactMetadata(m.value, depth + 1)) {
      return false;
    }
  }
  return true;
}

// Such a character in a header value could end the header early and start another one. The
// explicit length 3 is needed because a view made from the bare literal would stop at the NUL and
// not search for it.
bool HasLineBreakOrNul(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Returns no error only for an explicit "authorized": true. A missing field leaves the initial
// false in place, so it reads as a refusal, just like false itself.
base::Error DecodeAuthorized(const base::json::Value& data) {
  bool authorized = false;
  if (RecordReader(data).Bool("authorized", authorized).Finish() || !authorized) {
    return ErrUnavailable;
  }
  return {};
}

}  // namespace

// Expects the raw key bytes, not their base64 text. The SHA-256 digest has 32 bytes, so the
// unpadded id has 43 characters. Resolve compares this value with the id in a key record.
std::string SigningKeyID(base::encoding::ByteView public_key) {
  return base::encoding::Base64RawUrlEncode(base::crypto::Sha256(public_key));
}

// Writes the field names that KeyFromJson reads, so the two must change together. "revoked" is
// written even when false, because the reader refuses a record without it.
base::json::Value KeyToJson(const Key& key) {
  base::json::Value v = base::json::Value::Object();
  v.Set("companyId", base::json::Value::String(key.identity.CompanyID));
  v.Set("product", base::json::Value::String(key.identity.Product));
  v.Set("installationId", base::json::Value::String(key.identity.InstallationID));
  v.Set("keyId", base::json::Value::String(key.identity.KeyID));
  v.Set("keyGeneration", base::json::Value::Number(key.identity.KeyGeneration));
  // A key without an actor leaves the field out instead of sending an empty string.
  if (!key.ActorSubject.empty()) {
    v.Set("actorSubject", base::json::Value::String(key.ActorSubject));
  }
  v.Set("signingPublicKey", base::json::Value::String(key.SigningPublicKey));
  v.Set("encryptionPublicKey", base::json::Value::String(key.EncryptionPublicKey));
  v.Set("expiresAt", base::json::Value::String(base::timeutil::FormatRfc3339Nano(key.ExpiresAt)));
  v.Set("revoked", base::json::Value::Bool(key.Revoked));
  return v;
}

// Checks the record's shape only. Whether the keys decode, the identifiers are well formed and the
// generation is in range is tested by Lookup, so a caller using this directly has to test them
// itself.
base::Result<Key> KeyFromJson(const base::json::Value& v) {
  Key k;
  // Tells a "revoked": false that was sent from a field that was missing; k.Revoked alone could
  // not show the difference.
  bool revoked_present = false;
  base::Error err = RecordReader(v)
                        .Text("companyId", k.identity.CompanyID)
                        .Text("product", k.identity.Product)
                        .Text("installationId", k.identity.InstallationID)
                        .Text("keyId", k.identity.KeyID)
                        .Int("keyGeneration", k.identity.KeyGeneration)
                        .Text("actorSubject", k.ActorSubject)
                        .Text("signingPublicKey", k.SigningPublicKey)
                        .Text("encryptionPublicKey", k.EncryptionPublicKey)
                        .Time("expiresAt", k.ExpiresAt)
                        .Bool("revoked", k.Revoked, &revoked_present)
                        .Finish();
  // A missing "revoked" must not read as a key in good standing.
  if (err || !revoked_present) return base::Fail(ErrUnavailable);
  return k;
}

// Takes a clock and transport options that may both be left empty. Options from the caller are
// used only within this client's own limits, set below.
base::Result<std::shared_ptr<Client>> New(std::string_view base_url, CredentialFunc credential,
                                          std::optional<base::http::ClientOptions> http,
                                          base::Clock now) {
  if (!AcceptableBaseURL(base_url) || !credential) return base::Fail(ErrUnavailable);
  std::shared_ptr<Client> client(new Client());
  client->base_ = std::string(base_url);
  if (client->base_.ends_with('/')) client->base_.pop_back();
  client->credential_ = std::move(credential);
  base::http::ClientOptions options = http.value_or(base::http::ClientOptions{});
  // Zero, negative and overlong timeouts all become kMaxTimeout, so no setting can make a request
  // wait without limit; a shorter positive one is kept.
  if (options.timeout <= std::chrono::milliseconds(0) || options.timeout > kMaxTimeout) {
    options.timeout = kMaxTimeout;
  }
  // A redirect answer is then refused by the status check, never followed elsewhere.
  options.follow_redirects = false;
  // A redirect hook in the caller's options is dropped too, so it cannot have a say in where the
  // bearer token goes.
  options.check_redirect = nullptr;
  // One byte more than an answer may hold is already too much.
  options.max_response_bytes = kMaxAnswerBytes;
  // Has to be read before the next line moves options into the HTTP client.
  client->timeout_ = options.timeout;
  client->http_ = std::make_shared<base::http::Client>(std::move(options));
  client->now_ = now ? std::move(now) : base::timeutil::SystemClock();
  return client;
}

// Asks the credential function again for every request, so a renewed credential takes effect with
// the next call. The function's own error is replaced by ErrUnavailable, and an empty credential
// counts as a failure.
base::Result<std::string> Client::installationCredential(const base::Context& ctx) const {
  base::Result<std::string> credential = credential_(ctx);
  if (!credential || credential->empty() || HasLineBreakOrNul(*credential)) {
    return base::Fail(ErrUnavailable);
  }
  return credential;
}

// Sends a request in the installation's name. The last argument is empty, so no
// X-Product-Exchange-Credential header goes out.
base::Result<base::json::Value> Client::request(const base::Context& ctx, std::string_view method,
                                                std::string_view path,
                                                std::optional<std::string> body) const {
  base::Result<std::string> credential = installationCredential(ctx);
  if (!credential) return base::Fail(ErrUnavailable);
  return requestWithToken(ctx, method, path, std::move(body), *credential, "");
}

// Sends a request with a token the caller supplies. The two secrets are treated differently when
// empty: an empty token is refused, while an empty credential means that its header is left out.
base::Result<base::json::Value> Client::requestWithToken(
    const base::Context& ctx, std::string_view method, std::string_view path,
    std::optional<std::string> body, std::string_view token, std::string_view credential) const {
  // Both limits are in bytes and are tested before anything is sent: 16384 for the token, 512 for
  // the credential.
  if (token.empty() || token.size() > 16384 || HasLineBreakOrNul(token)) {
    return base::Fail(ErrUnavailable);
  }
  if (credential.size() > 512 || HasLineBreakOrNul(credential)) return base::Fail(ErrUnavailable);
  return exchange(ctx, method, path, std::move(body), token, credential);
}

// Passes no token at all, so no Authorization header is set. That differs from an empty token,
// which requestWithToken refuses.
base::Result<base::json::Value> Client::requestAnonymous(const base::Context& ctx,
                                                         std::string_view path,
                                                         std::string body) const {
  return exchange(ctx, "POST", path, std::move(body), std::nullopt, "");
}

// The common end of every request. The path is appended to the base as it stands, so callers must
// begin it with a slash and escape any variable part, as Lookup does.
base::Result<base::json::Value> Client::exchange(const base::Context& ctx, std::string_view method,
                                                 std::string_view path,
                                                 std::optional<std::string> body,
                                                 std::optional<std::string_view> token,
                                                 std::string_view credential) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  if (token) req.header.Set("Authorization", "Bearer " + std::string(*token));
  if (!credential.empty()) req.header.Set("X-Product-Exchange-Credential", credential);
  // No body and an empty body are different: only the former goes out without a Content-Type.
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::move(*body);
  }
  // The body may hold a proof; the request's copy goes with this call.
  struct WipeBody {
    // The guard is declared after req and so is destroyed before it, while the string it refers to
    // still exists. Being a destructor, it covers the early error returns as well as the normal
    // one.
    std::string& body;
    ~WipeBody() { base::crypto::Wipe(body); }
  } wipe{req.body};
  // readResponse: any failure of transport, status, size, encoding or shape is the same answer.
  base::Result<base::http::ClientResponse> resp = http_->Do(ctx, req);
  // Only status 200 counts, so other success codes and redirects fail here too. The text must be
  // valid UTF-8 before the parser sees it.
  if (!resp || resp->status != 200 || resp->body.size() > kMaxAnswerBytes ||
      !base::unicode::ValidUtf8(resp->body)) {
    return base::Fail(ErrUnavailable);
  }
  base::json::ReadOptions options;
  options.max_bytes = kMaxAnswerBytes;
  base::Result<base::json::Value> doc = base::json::Parse(resp->body, options);
  // The key check accepts a bare string or number, since those hold no keys, so the test for an
  // object is still needed.
  if (!doc || !exactMetadata(*doc, 0) || !doc->is_object()) return base::Fail(ErrUnavailable);
  base::json::Value data;
  // Unwraps the envelope: callers get the inner object and decode only that.
  if (RecordReader(*doc)
          .Object("data",
                  [&](const base::json::Value& d) {
                    data = d;
                    return base::Error();
                  })
          .Finish() ||
      !data.is_object()) {
    return base::Fail(ErrUnavailable);
  }
  return data;
}

// Here an empty error means yes. A failed request, a malformed answer and a plain "authorized":
// false all give ErrUnavailable.
base::Error Client::askAuthorized(const base::Context& ctx, std::string_view path,
                                  std::string body) const {
  base::Result<base::json::Value> data = request(ctx, "POST", path, std::move(body));
  if (!data) return ErrUnavailable;
  return DecodeAuthorized(*data);
}

// Fetches one key record and checks every part of it before use. A revoked or expired key is still
// returned, with both facts in the record, so the caller must look at Revoked and ExpiresAt.
base::Result<Key> Client::Lookup(const base::Context& ctx, std::string_view key_id) const {
  // Tested before the id becomes part of the path; it is percent-encoded there as well.
  if (!identifier(key_id)) return base::Fail(ErrUnavailable);
  base::Result<base::json::Value> data =
      request(ctx, "GET", "/api/product-exchange/keys/" + base::encoding::PercentEncode(key_id),
              std::nullopt);
  if (!data) return base::Fail(ErrUnavailable);
  base::Result<Key> key = KeyFromJson(*data);
  // The answer must be about the key that was asked for, not merely a valid record. The actor is
  // the one optional part: empty is accepted, but anything else must be an identifier. A zero
  // expiry time is refused, as it would not be a real date.
  if (!key || !Decode32(key->SigningPublicKey) || !Decode32(key->EncryptionPublicKey) ||
      key->identity.KeyID != key_id || key->identity.KeyGeneration < 1 ||
      !identifier(key->identity.CompanyID) || !identifier(key->identity.InstallationID) ||
      (!key->ActorSubject.empty() && !identifier(key->ActorSubject)) ||
      !deviceProduct(key->identity.Product) || key->ExpiresAt.instant() == base::Time()) {
    return base::Fail(ErrUnavailable);
  }
  return key;
}

// Turns a record into the form the verifier uses, with the signing key as raw bytes. On top of
// Lookup's checks it ties the key to its id. Revocation and expiry are passed along, not judged
// here.
base::Result<verification::TrustedKey> Client::Resolve(const base::Context& ctx,
                                                       std::string_view key_id) const {
  base::Result<Key> key = Lookup(ctx, key_id);
  if (!key) return base::Fail(ErrUnavailable);
  std::optional<std::string> public_key = Decode32(key->SigningPublicKey);
  // The id is what the header names and the verifier trusts; a record that pairs it with some
  // other key would let that key sign under this id.
  if (!public_key || SigningKeyID(*public_key) != key->identity.KeyID) {
    return base::Fail(ErrUnavailable);
  }
  return verification::TrustedKey{key->identity, std::move(*public_key), key->ExpiresAt.instant(),
                                  key->Revoked};
}

// Asks whether a signer may act for this actor, scope and payload type. The signer's identity goes
// into the nested "source" object and the rest beside it.
base::Error Client::Check(const base::Context& ctx, const Identity& signer, std::string_view actor,
                          std::string_view scope, std::string_view payload_type) const {
  // Arguments that could not be authorised anyway are turned down without a request. Besides being
  // well formed, payload type and scope must fit each other.
  if (!validPayloadScope(payload_type, scope) || !identifier(signer.CompanyID) ||
      !identifier(signer.InstallationID) || !identifier(signer.KeyID) || signer.KeyGeneration < 1 ||
      !deviceProduct(signer.Product) || !identifier(actor) || !identifier(scope) ||
      !identifier(payload_type)) {
    return ErrUnavailable;
  }
  base::json::Writer body;
  body.BeginObject().Key("source").BeginObject();
  body.Key("companyId").String(signer.CompanyID).Key("product").String(signer.Product);
  body.Key("installationId").String(signer.InstallationID).Key("keyId").String(signer.KeyID);
  body.Key("keyGeneration").Int(signer.KeyGeneration).EndObject();
  body.Key("actorSubject").String(actor).Key("targetScope").String(scope);
  body.Key("payloadType").String(payload_type).EndObject();
  base::Result<std::string> text = std::move(body).Finish();
  // The writer's own error is passed on here, so this is one failure that is not reported as
  // ErrUnavailable.
  if (!text) return text.error();
  return askAuthorized(ctx, "/api/product-exchange/check", std::move(*text));
}

// The question from the sending side. The body names the recipient but no sender; the installation
// credential that request adds goes along in the header.
base::Error Client::CheckOutbound(const base::Context& ctx, std::string_view recipient,
                                  std::string_view actor, std::string_view scope,
                                  std::string_view payload_type) const {
  // The recipient has to pass deviceID, whereas Check tests its signer's installation with
  // identifier.
  if (!validPayloadScope(payload_type, scope) || !deviceID(recipient) || !identifier(actor) ||
      !identifier(scope) || !identifier(payload_type)) {
    return ErrUnavailable;
  }
  return askAuthorized(ctx, "/api/product-exchange/outbound-check",
                       JsonObject({{"recipientInstallationId", recipient},
                                   {"actorSubject", actor},
                                   {"targetScope", scope},
                                   {"payloadType", payload_type}}));
}

}  // namespace platform::localtransfer::authority
