/*
 * Decides whether a signed envelope may be acted on, and writes and reads its header. The Verify
 * and RevalidateStored overloads all end in Run, which takes over the envelope and has Check
 * examine that kept copy; the numbered steps are spread over both. Check goes from cheap local
 * tests to the resolver, the signature and last the authorizer, and turns every failure into
 * ErrRejected. The signature covers the header alone, and the payload is tied to it by the digest
 * the header carries. A Verified keeps envelope and verifier so that Revalidate can repeat Check
 * later.
 */
#include "platform/localtransfer/verification/verification.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha2.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/unicode/unicode.h"

namespace platform::localtransfer::verification {
namespace {

// Looks at sizes only, so it costs nothing to run before a copy. The header and payload limits are
// inclusive; the signature must have exactly its one length.
bool WithinBounds(const Envelope& e) {
  return e.Header.size() <= kMaxHeaderBytes && e.Payload.size() <= kMaxPayloadBytes &&
         e.Signature.size() == kSignatureBytes;
}

bool KnownProduct(std::string_view p) { return p == "varnestra" || p == "tuvo" || p == "ovk"; }

// Trimming serves the blank test only: the value is kept as sent, and its 512-byte limit counts
// the surrounding spaces. The set of forbidden characters is given with its length 3, because it
// begins with a NUL and would otherwise be read as empty.
bool ValidText(std::string_view s) {
  return !base::unicode::TrimSpace(s).empty() && s.size() <= kMaxTextBytes &&
         s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

// Fills the text or number the key names; false for a value of the wrong JSON type.
bool DecodeMember(Header& h, std::string_view key, const base::json::Value& v) {
  // At most one of the two pointers is set, and it decides which JSON type is accepted. A key
  // added to kHeaderKeys needs a branch here too, or each header that carries it is refused.
  std::string* text = nullptr;
  int64_t* number = nullptr;
  if (key == "protocol")
    text = &h.Protocol;
  else if (key == "messageId")
    text = &h.MessageID;
  else if (key == "transferId")
    text = &h.TransferID;
  else if (key == "companyId")
    text = &h.CompanyID;
  else if (key == "product")
    text = &h.Product;
  else if (key == "installationId")
    text = &h.InstallationID;
  else if (key == "keyId")
    text = &h.KeyID;
  else if (key == "keyGeneration")
    number = &h.KeyGeneration;
  else if (key == "actorSubject")
    text = &h.ActorSubject;
  else if (key == "recipientCompanyId")
    text = &h.RecipientCompanyID;
  else if (key == "recipientProduct")
    text = &h.RecipientProduct;
  else if (key == "recipientInstallationId")
    text = &h.RecipientInstallationID;
  else if (key == "targetScope")
    text = &h.TargetScope;
  else if (key == "payloadType")
    text = &h.PayloadType;
  else if (key == "payloadSha256")
    text = &h.PayloadSHA256;
  else if (key == "createdAt")
    number = &h.CreatedAt;
  else if (key == "expiresAt")
    number = &h.ExpiresAt;
  else
    return false;
  if (text != nullptr) {
    if (!v.is_string()) return false;
    *text = std::string(v.string_value());
    return true;
  }
  if (!v.is_number()) return false;
  base::Result<int64_t> n = v.Int64();
  if (!n) return false;
  *number = *n;
  return true;
}

}  // namespace

base::Result<Verified> Verifier::Run(const base::Context& ctx, Envelope envelope, bool stored,
                                     base::Time accepted_at) const {
  // 2. envelope is our own copy (or the caller's, handed over), so a caller changing its buffers
  // meanwhile cannot make the bytes checked differ from the bytes kept.
  Verified out;
  // Moved before the check, so the bytes that Check reads are the very bytes that are kept.
  out.envelope_ = std::move(envelope);
  base::Result<Header> checked = Check(ctx, out.envelope_, stored, accepted_at);
  if (!checked) return base::Fail(checked.error());
  // 13.
  out.header_ = std::move(*checked);
  // A copy, so later changes to the caller's Verifier do not reach this result; the shared
  // pointers keep the resolver and authorizer alive for Revalidate.
  out.verifier_ = *this;
  out.present_ = true;
  return out;
}

base::Result<Header> Verifier::Check(const base::Context& ctx, const Envelope& env, bool stored,
                                     base::Time accepted_at) const {
  const Verifier& verifier = *this;
  // 1. Both questions can be asked, and the sizes bound what is kept.
  if (!verifier.Resolver || !verifier.Authorizer) return base::Fail(ErrRejected);
  if (!WithinBounds(env)) return base::Fail(ErrRejected);
  // 3.
  base::Result<Header> decoded = DecodeHeader(env.Header);
  if (!decoded) return base::Fail(ErrRejected);
  const Header& h = *decoded;
  // 4.
  const base::Time now = verifier.Now ? verifier.Now() : base::timeutil::SystemClock()();
  // Only the header's window uses check_time. Key expiry below is compared with now in both modes.
  base::Time check_time = now;
  if (stored) {
    // A default Time counts as not set. An acceptance at exactly the current time is still
    // allowed.
    if (accepted_at == base::Time() || accepted_at > now) return base::Fail(ErrRejected);
    check_time = accepted_at;
  }
  // 5. The window.
  const int64_t check_seconds = check_time.UnixSeconds();
  // The window includes its start and excludes its end: created at 1000 and expiring at 1300, a
  // header passes from 1000 to 1299, and an expiry of 1301 is refused as longer than 300 seconds.
  // There is no allowance for clocks that differ. The order and sign tests come before the
  // subtraction, which therefore cannot overflow.
  if (h.Protocol != kProtocol || h.KeyGeneration < 1 || check_seconds < h.CreatedAt ||
      check_seconds >= h.ExpiresAt || h.CreatedAt >= h.ExpiresAt || h.CreatedAt < 0 ||
      h.ExpiresAt - h.CreatedAt > kMaxLifetimeSeconds) {
    return base::Fail(ErrRejected);
  }
  // 6. Exchange runs between two different products of one company.
  if (!KnownProduct(h.Product) || !KnownProduct(h.RecipientProduct) ||
      h.Product == h.RecipientProduct || h.RecipientCompanyID != h.CompanyID) {
    return base::Fail(ErrRejected);
  }
  // 7.
  const Identity& me = verifier.Recipient;
  if (h.RecipientCompanyID != me.CompanyID || h.RecipientProduct != me.Product ||
      h.RecipientInstallationID != me.InstallationID) {
    return base::Fail(ErrRejected);
  }
  // 8.
  const auto& allowed = verifier.AllowedPayloadTypes;
  // Exact match; with an empty list no payload type passes.
  if (std::find(allowed.begin(), allowed.end(), h.PayloadType) == allowed.end()) {
    return base::Fail(ErrRejected);
  }
  // 9. Exact text: an upper-case digest is a different writer, not the same digest.
  if (base::crypto::Sha256Hex(env.Payload) != h.PayloadSHA256) return base::Fail(ErrRejected);
  // 10. Key validity is judged now, also for a stored document.
  base::Result<TrustedKey> key = verifier.Resolver->Resolve(ctx, h.KeyID);
  // A key expiring exactly now is already expired. A resolver that fails looks the same as one
  // that finds a revoked key.
  if (!key || key->Revoked || key->ExpiresAt <= now) return base::Fail(ErrRejected);
  // The header's own claims, compared with what the resolver knows of the key. A header naming
  // generation 1 is refused when the key is known as generation 2, even if its signature would
  // verify.
  const Identity signer{h.CompanyID, h.Product, h.InstallationID, h.KeyID, h.KeyGeneration};
  if (!(key->Identity == signer)) return base::Fail(ErrRejected);
  // 11.
  if (key->PublicKey.size() != 32 ||
      !base::crypto::Ed25519Verify(key->PublicKey, env.Header, env.Signature)) {
    // The signature is checked over the header bytes as received, not over a new encoding, so a
    // writer's member order or spacing does not matter.
    return base::Fail(ErrRejected);
  }
  // 12. The authorizer's own error would tell a caller why; it is not passed on.
  if (verifier.Authorizer->Check(ctx, key->Identity, h.ActorSubject, h.TargetScope,
                                 h.PayloadType)) {
    // An Error converts to true when it is set, so this is the refusal. Asking last means that the
    // authorizer sees only claims the signature already covers.
    return base::Fail(ErrRejected);
  }
  return decoded;
}

// Checks nothing: a header that DecodeHeader would refuse, such as one with an empty messageId, is
// encoded all the same.
std::string EncodeHeader(const Header& h) {
  std::string out;
  out.reserve(512);
  bool first = true;
  // Also writes the opening brace, in place of the comma, before the first member.
  auto key = [&](std::string_view k) {
    out += first ? "{" : ",";
    first = false;
    base::json::AppendQuoted(out, k);
    out += ':';
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    base::json::AppendQuoted(out, v);
  };
  auto number = [&](std::string_view k, int64_t v) {
    key(k);
    out += std::to_string(v);
  };
  text("protocol", h.Protocol);
  text("messageId", h.MessageID);
  text("transferId", h.TransferID);
  text("companyId", h.CompanyID);
  text("product", h.Product);
  text("installationId", h.InstallationID);
  text("keyId", h.KeyID);
  number("keyGeneration", h.KeyGeneration);
  text("actorSubject", h.ActorSubject);
  text("recipientCompanyId", h.RecipientCompanyID);
  text("recipientProduct", h.RecipientProduct);
  text("recipientInstallationId", h.RecipientInstallationID);
  text("targetScope", h.TargetScope);
  text("payloadType", h.PayloadType);
  text("payloadSha256", h.PayloadSHA256);
  number("createdAt", h.CreatedAt);
  number("expiresAt", h.ExpiresAt);
  out += '}';
  return out;
}

base::Result<Header> DecodeHeader(std::string_view bytes) {
  if (bytes.size() > kMaxHeaderBytes || !base::unicode::ValidUtf8(bytes)) {
    return base::Fail(ErrRejected);
  }
  // The reader refuses duplicate keys, invalid UTF-8 and anything after the one value.
  base::json::ReadOptions options;
  options.max_bytes = kMaxHeaderBytes;
  base::Result<base::json::Value> doc = base::json::Parse(bytes, options);
  if (!doc || !doc->is_object()) return base::Fail(ErrRejected);
  // A text member that is missing stays empty and fails the text rule below. A missing
  // keyGeneration stays 0 and passes here; Check refuses it as less than 1.
  Header h;
  bool created = false, expires = false;
  for (const base::json::Member& m : std::as_const(*doc).members()) {
    const std::string_view k = m.key.view();
    if (std::find(kHeaderKeys.begin(), kHeaderKeys.end(), k) == kHeaderKeys.end() ||
        m.value.is_null() || !DecodeMember(h, k, m.value)) {
      return base::Fail(ErrRejected);
    }
    created = created || k == "createdAt";
    expires = expires || k == "expiresAt";
  }
  // Run after the loop so that it covers absent members as well as bad ones. A text member left
  // out of this list could be missing unnoticed.
  for (const std::string* t :
       {&h.Protocol, &h.MessageID, &h.TransferID, &h.CompanyID, &h.Product, &h.InstallationID,
        &h.KeyID, &h.ActorSubject, &h.RecipientCompanyID, &h.RecipientProduct,
        &h.RecipientInstallationID, &h.TargetScope, &h.PayloadType, &h.PayloadSHA256}) {
    if (!ValidText(*t)) return base::Fail(ErrRejected);
  }
  // A missing time would read as zero, which is a valid creation time.
  if (!created || !expires) return base::Fail(ErrRejected);
  return h;
}

base::Result<Verified> Verifier::Verify(const base::Context& ctx, const Envelope& envelope) const {
  // Sizes first, so that an oversized envelope is refused before it is copied.
  if (!WithinBounds(envelope)) return base::Fail(ErrRejected);
  // The empty time is not read when stored is false.
  return Run(ctx, envelope, false, base::Time());
}

// No size test is needed before the move, since nothing is copied and Check makes it anyway. The
// caller's envelope is given up even when the result is a refusal.
base::Result<Verified> Verifier::Verify(const base::Context& ctx, Envelope&& envelope) const {
  return Run(ctx, std::move(envelope), false, base::Time());
}

base::Result<Verified> Verifier::RevalidateStored(const base::Context& ctx,
                                                  const Envelope& envelope,
                                                  base::Time accepted_at) const {
  if (!WithinBounds(envelope)) return base::Fail(ErrRejected);
  // A document accepted at 1100 under a window of 1000 to 1300 still passes long afterwards, as
  // long as its key and permission hold today.
  return Run(ctx, envelope, true, accepted_at);
}

base::Result<Verified> Verifier::RevalidateStored(const base::Context& ctx, Envelope&& envelope,
                                                  base::Time accepted_at) const {
  return Run(ctx, std::move(envelope), true, accepted_at);
}

// Uses the live window even for a result that came from RevalidateStored, so it refuses once the
// header has expired, at most 300 seconds after its creation.
base::Error Verified::Revalidate(const base::Context& ctx) const {
  if (!present_) return ErrRejected;
  // The kept envelope is already our own and never changes: checked in place, not copied again.
  base::Result<verification::Header> again = verifier_.Check(ctx, envelope_, false, base::Time());
  return again ? base::Error() : again.error();
}

}  // namespace platform::localtransfer::verification
