// Direct sessions and endpoints: the authority's part in a transfer over the local network.
#include <array>
#include <charconv>
#include <set>

#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/authority/rules.h"

namespace platform::localtransfer::authority {
namespace {

// Compared exactly with the session's profile, so a session of another version of the profile is
// refused rather than read as this one.
constexpr std::string_view kDirectProfile = "tarnvik-direct/v1";
// Furthest a session may expire beyond our clock, inclusive: 122 s ahead passes and 123 s does
// not. It is measured anew at each validation and does not extend the session's own ExpiresAt.
constexpr auto kSessionLifetime = std::chrono::seconds(122);
// The same kind of limit for the admission, also inclusive.
constexpr auto kAdmissionLifetime = std::chrono::seconds(32);
// How far ahead of our clock the authority's registration time may be.
constexpr auto kEndpointClockSkew = std::chrono::seconds(2);

// The views point at string literals, which live as long as the program, so the table owns
// nothing.
struct DirectPair {
  std::string_view initiator, responder, payload_type;
};
// Each row allows one payload type in one direction. Keep the count equal to the rows: a spare
// element would hold empty views and so match empty strings.
constexpr std::array<DirectPair, 7> kDirectPairs = {{
    {"ovk", "varnestra", "OVK_LABOR_COSTS"},
    {"varnestra", "ovk", "COST_ADOPTION_RECEIPT"},
    {"varnestra", "ovk", "CASE_REFERENCE"},
    {"varnestra", "tuvo", "REPORT_RESULTS"},
    {"varnestra", "tuvo", "WORK_PACKAGE"},
    {"tuvo", "varnestra", "FIELD_REPORTS"},
    {"tuvo", "varnestra", "DAILY_JOURNAL"},
}};

// Direction matters: FIELD_REPORTS is found from tuvo to varnestra, while the same type from
// varnestra to tuvo is not.
bool directPair(std::string_view initiator, std::string_view responder, std::string_view type) {
  for (const DirectPair& p : kDirectPairs) {
    if (p.initiator == initiator && p.responder == responder && p.payload_type == type) {
      return true;
    }
  }
  return false;
}

// Accepts 32 bytes, not all zero, in unpadded URL-safe base64.
bool directRandom(std::string_view s) {
  base::Result<std::vector<std::uint8_t>> bytes = base::encoding::Base64RawUrlDecode(s);
  if (!bytes || bytes->size() != 32) return false;
  // 43 characters carry 258 bits for 256 bits of data, so the last character has two spare bits
  // and a lenient decoder could take several spellings of the same bytes. Encoding again admits
  // one spelling, which lets ids be compared as strings.
  if (base::encoding::Base64RawUrlEncode(*bytes) != s) return false;
  return std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

// Judges one party's key at a given moment: a key that passes now can fail later through its
// expiry.
bool validDirectKey(base::Time now, const Key& k) {
  std::optional<std::string> signing = Decode32(k.SigningPublicKey);
  std::optional<std::string> encryption = Decode32(k.EncryptionPublicKey);
  // The two decoding tests must come first, because the last condition dereferences the signing
  // key. A key expiring exactly now is over. The key id is recomputed from the signing key, so an
  // id taken from another key does not pass.
  if (!signing || !encryption || k.Revoked || !(k.ExpiresAt > now) ||
      k.identity.KeyGeneration < 1 || !deviceID(k.identity.CompanyID) ||
      !deviceID(k.identity.InstallationID) || !directText(k.ActorSubject) ||
      k.identity.KeyID != SigningKeyID(*signing)) {
    return false;
  }
  // A low-order point gives the all-zero secret with any scalar. The channel checks the session
  // before every record, so the agreement's answer comes from the list of those points rather
  // than from a scalar multiplication each time.
  return base::crypto::X25519Usable(*encryption);
}

bool sameDirectIdentity(const Identity& a, const Identity& b) { return a == b; }

// The rules common to creating, resolving and checking a session. They look at the session alone;
// whether it answers the caller's question is left to the callers.
bool validDirectSession(base::Time now, const DirectSession& s) {
  if (!validPayloadScope(s.PayloadType, s.TargetScope) || s.Profile != kDirectProfile ||
      !validDirectKey(now, s.Initiator) || !validDirectKey(now, s.Responder)) {
    return false;
  }
  const Identity& i = s.Initiator.identity;
  const Identity& r = s.Responder.identity;
  // Both ends belong to one company but are different installations, and the acting user is the
  // initiator's, not the responder's.
  if (i.CompanyID != r.CompanyID || i.InstallationID == r.InstallationID ||
      !directPair(i.Product, r.Product, s.PayloadType) ||
      s.ActorSubject != s.Initiator.ActorSubject || !directText(s.TargetScope)) {
    return false;
  }
  // A session may not outlive either key: with 120 s to run and a responder key good for 60 s, it
  // is refused.
  if (!(s.ExpiresAt > now) || s.ExpiresAt > now + kSessionLifetime ||
      s.ExpiresAt > s.Initiator.ExpiresAt || s.ExpiresAt > s.Responder.ExpiresAt) {
    return false;
  }
  // An admission time already past is not refused here, because a running session is checked again
  // after its admission has closed. Creation adds that test itself.
  if (s.AdmissionExpiresAt == base::Time() || s.AdmissionExpiresAt > s.ExpiresAt ||
      s.AdmissionExpiresAt > now + kAdmissionLifetime) {
    return false;
  }
  const std::array<const std::string*, 4> randoms = {&s.AdmissionID, &s.SessionID,
                                                     &s.InitiatorRoute, &s.ResponderRoute};
  // Holds views into the strings of s, which outlive the set.
  std::set<std::string_view> distinct;
  // A value used twice, such as a session id equal to a route, fails on the second insert. Since
  // directRandom admits one spelling per value, different strings are also different bytes.
  for (const std::string* r : randoms) {
    if (!directRandom(*r) || !distinct.insert(*r).second) return false;
  }
  return true;
}

}  // namespace

// Checks the shape only; a session read here still has to pass validDirectSession before use.
base::Result<DirectSession> DirectSessionFromJson(const base::json::Value& v) {
  DirectSession s;
  // Makes a callback that fills one Key. It keeps a reference to its target, which stays valid
  // because s outlives the whole chain, and it assigns only after the key was read successfully.
  auto key = [](Key& out) {
    return [&out](const base::json::Value& m) -> base::Error {
      base::Result<Key> k = KeyFromJson(m);
      if (!k) return k.error();
      out = std::move(*k);
      return {};
    };
  };
  // Finish() returns an error, so a true condition means that the record was not readable. The
  // cause is folded into ErrUnavailable.
  if (RecordReader(v)
          .Text("profile", s.Profile)
          .Text("admissionId", s.AdmissionID)
          .Text("sessionId", s.SessionID)
          .Text("initiatorRoute", s.InitiatorRoute)
          .Text("responderRoute", s.ResponderRoute)
          .Object("initiator", key(s.Initiator))
          .Object("responder", key(s.Responder))
          .Text("actorSubject", s.ActorSubject)
          .Text("targetScope", s.TargetScope)
          .Text("payloadType", s.PayloadType)
          .Time("admissionExpiresAt", s.AdmissionExpiresAt)
          .Time("expiresAt", s.ExpiresAt)
          .Finish()) {
    return base::Fail(ErrUnavailable);
  }
  return s;
}

namespace {

// Run before anything is sent, so a malformed request costs no call to the authority.
bool ValidDirectRequest(const DirectRequest& r) {
  return validPayloadScope(r.PayloadType, r.TargetScope) && deviceID(r.RecipientInstallationID) &&
         directText(r.ActorSubject) && directText(r.TargetScope);
}

// Creation and endpoint lookup send the same body, so a change here alters both requests.
std::string DirectRequestBody(const DirectRequest& r) {
  return JsonObject({{"recipientInstallationId", r.RecipientInstallationID},
                     {"actorSubject", r.ActorSubject},
                     {"targetScope", r.TargetScope},
                     {"payloadType", r.PayloadType}});
}

// A decimal in canonical form (no sign, no leading zero) within [0, max].
std::optional<unsigned> CanonicalNumber(std::string_view s, unsigned max) {
  unsigned n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Converting back catches what parsing lets through: 08080 is read as 8080 and no longer equals
  // the input. Overflow shows in ec, and trailing characters show in end.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || n > max ||
      std::to_string(n) != s) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

bool ValidDirectEndpoint(std::string_view endpoint) {
  // Splits at the last colon, so the colons of an IPv6 address stay in the host, where they fail
  // as octets.
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = endpoint.substr(0, colon);
  std::optional<unsigned> port = CanonicalNumber(endpoint.substr(colon + 1), 65535);
  if (!port || *port == 0) return false;
  std::array<unsigned, 4> octets{};
  size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // The fourth piece takes all that is left. In 192.168.1.5.6 it is 5.6, which is not a number,
    // and 192.168.1 fails earlier because no third dot is found.
    const size_t dot = i < 3 ? host.find('.', start) : host.size();
    if (dot == std::string_view::npos) return false;
    std::optional<unsigned> o = CanonicalNumber(host.substr(start, dot - start), 255);
    if (!o) return false;
    octets[i] = *o;
    start = dot + 1;
  }
  if (start != host.size() + 1) return false;
  // The private ranges 10.x, 172.16 to 172.31 and 192.168.x. The mask keeps the high four bits: 31
  // gives 16 and passes, 32 stays 32 and does not. Loopback and public addresses fall through to
  // false.
  return octets[0] == 10 || (octets[0] == 172 && (octets[1] & 0xf0) == 16) ||
         (octets[0] == 192 && octets[1] == 168);
}

// Counterpart of DirectSessionFromJson; the member names in the two must be changed together.
base::json::Value DirectSessionToJson(const DirectSession& s) {
  auto text = [](std::string_view t) { return base::json::Value::String(t); };
  auto time = [](base::Time t) {
    return base::json::Value::String(base::timeutil::FormatRfc3339Nano(t));
  };
  base::json::Value v = base::json::Value::Object();
  v.Set("profile", text(s.Profile));
  v.Set("admissionId", text(s.AdmissionID));
  v.Set("sessionId", text(s.SessionID));
  v.Set("initiatorRoute", text(s.InitiatorRoute));
  v.Set("responderRoute", text(s.ResponderRoute));
  v.Set("initiator", KeyToJson(s.Initiator));
  v.Set("responder", KeyToJson(s.Responder));
  v.Set("actorSubject", text(s.ActorSubject));
  v.Set("targetScope", text(s.TargetScope));
  v.Set("payloadType", text(s.PayloadType));
  v.Set("admissionExpiresAt", time(s.AdmissionExpiresAt));
  v.Set("expiresAt", time(s.ExpiresAt));
  return v;
}

base::Result<DirectSession> Client::CreateDirectSession(const base::Context& ctx,
                                                        const Identity& self,
                                                        const DirectRequest& request) const {
  if (!ValidDirectRequest(request)) return base::Fail(ErrUnavailable);
  // The parameter named request hides the method, hence this->.
  base::Result<base::json::Value> data = this->request(
      ctx, "POST", "/api/product-exchange/direct-sessions", DirectRequestBody(request));
  if (!data) return base::Fail(ErrUnavailable);
  base::Result<DirectSession> s = DirectSessionFromJson(*data);
  // The clock is read after the answer arrived, so time spent waiting counts against the session.
  // Beyond the common rules the admission must still be open, the caller must be the initiator,
  // and recipient, actor, scope and type must be those asked for.
  if (!s || !validDirectSession(Now(), *s) || !(s->AdmissionExpiresAt > Now()) ||
      !sameDirectIdentity(s->Initiator.identity, self) ||
      s->Responder.identity.InstallationID != request.RecipientInstallationID ||
      s->ActorSubject != request.ActorSubject || s->TargetScope != request.TargetScope ||
      s->PayloadType != request.PayloadType) {
    return base::Fail(ErrUnavailable);
  }
  return s;
}

base::Result<DirectSession> Client::ResolveDirectSession(const base::Context& ctx,
                                                         std::string_view admission_id,
                                                         const Identity& self) const {
  if (!directRandom(admission_id)) return base::Fail(ErrUnavailable);
  base::Result<base::json::Value> data =
      request(ctx, "POST", "/api/product-exchange/direct-sessions/resolve",
              JsonObject({{"admissionId", admission_id}}));
  if (!data) return base::Fail(ErrUnavailable);
  base::Result<DirectSession> s = DirectSessionFromJson(*data);
  // The mirror of creation: here the caller must be the responder, and the answer must be for the
  // admission that was asked about.
  if (!s || !validDirectSession(Now(), *s) || s->AdmissionID != admission_id ||
      !sameDirectIdentity(s->Responder.identity, self)) {
    return base::Fail(ErrUnavailable);
  }
  return s;
}

base::Error Client::CheckDirectSession(const base::Context& ctx,
                                       const DirectSession& session) const {
  // A session that has expired by our own clock is refused without asking the authority.
  if (!validDirectSession(Now(), session)) return ErrUnavailable;
  return askAuthorized(
      ctx, "/api/product-exchange/direct-sessions/check",
      JsonObject({{"admissionId", session.AdmissionID}, {"sessionId", session.SessionID}}));
}

base::Error Client::RegisterDirectEndpoint(const base::Context& ctx,
                                           std::string_view endpoint) const {
  if (!ValidDirectEndpoint(endpoint)) return ErrUnavailable;
  base::Result<base::json::Value> data =
      request(ctx, "PUT", "/api/product-exchange/endpoint", JsonObject({{"endpoint", endpoint}}));
  // Starts false, and success needs both a readable record and a true value, so an answer of false
  // is reported as an error too.
  bool registered = false;
  if (!data || RecordReader(*data).Bool("registered", registered).Finish() || !registered) {
    return ErrUnavailable;
  }
  return {};
}

base::Result<DirectEndpoint> Client::LookupDirectEndpoint(const base::Context& ctx,
                                                          const DirectRequest& request) const {
  if (!ValidDirectRequest(request)) return base::Fail(ErrUnavailable);
  base::Result<base::json::Value> data = this->request(
      ctx, "POST", "/api/product-exchange/endpoint/lookup", DirectRequestBody(request));
  if (!data) return base::Fail(ErrUnavailable);
  DirectEndpoint e;
  // The endpoint is validated again although it comes from the authority. UpdatedAt must be set
  // and may lie at most 2 s ahead of our clock; there is no limit on how old it may be.
  if (RecordReader(*data)
          .Text("installationId", e.InstallationID)
          .Text("endpoint", e.Endpoint)
          .Time("updatedAt", e.UpdatedAt)
          .Finish() ||
      e.InstallationID != request.RecipientInstallationID || !ValidDirectEndpoint(e.Endpoint) ||
      e.UpdatedAt == base::Time() || e.UpdatedAt > Now() + kEndpointClockSkew) {
    return base::Fail(ErrUnavailable);
  }
  return e;
}

}  // namespace platform::localtransfer::authority
