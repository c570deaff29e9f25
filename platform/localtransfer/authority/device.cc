// Device registration and proof of possession.
#include <algorithm>
#include <array>

#include "base/crypto/aead.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/authority/rules.h"
#include "platform/runtimeconfig/issued_prefix.h"

namespace platform::localtransfer::authority {
namespace {

// Carries out the device's side of registration with the authority: ask for a challenge, prove
// possession of both private keys, and take the credential that comes back. BeginDevice sends the
// public keys and returns a challenge that remembers them; CompleteDevice checks the private keys
// against that record, has ComputeDeviceProof validate the signed-over claims and derive the
// proof, then decodes the credential. Approving a device and granting a transfer are separate
// requests in the same style. Failures are reduced to one error, ErrUnavailable, so callers cannot
// tell which check refused. Buffers that held secrets are wiped along the way.
std::optional<std::string> Base64Bytes(const base::json::Value& v) {
  if (!v.is_string()) return std::nullopt;
  base::Result<std::vector<std::uint8_t>> b = base::encoding::Base64Decode(v.string_value());
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

}  // namespace

// Strict decoding: the claims must be an object with exactly the nine known members, each of the
// right type and none null. Lengths and meaning are not judged here; ComputeDeviceProof compares
// the values afterwards.
base::Result<deviceClaims> decodeDeviceClaims(std::string_view bytes) {
  if (!base::unicode::ValidUtf8(bytes)) return base::Fail(ErrUnavailable);
  base::json::ReadOptions options;
  // Caps the input at the same limit the callers apply to the challenge, so this function holds it
  // even when called directly.
  options.max_bytes = kMaxChallengeBytes;
  base::Result<base::json::Value> doc = base::json::Parse(bytes, options);
  if (!doc || !doc->is_object()) return base::Fail(ErrUnavailable);
  deviceClaims c;
  // Each target array runs parallel to its key array below: index 1 is the installation id in
  // both. Adding a claim means extending both arrays in the same position and raising the count
  // checked at the end.
  std::string* texts[] = {&c.Protocol, &c.InstallationID, &c.CompanyID, &c.ActorSubject,
                          &c.Product};
  constexpr std::string_view kTextKeys[] = {"protocol", "installationId", "companyId",
                                            "actorSubject", "product"};
  std::string* blobs[] = {&c.SigningPublicKey, &c.EncryptionPublicKey, &c.Nonce};
  constexpr std::string_view kBlobKeys[] = {"signingPublicKey", "encryptionPublicKey", "nonce"};
  int seen = 0;
  for (const base::json::Member& m : std::as_const(*doc).members()) {
    const std::string_view k = m.key.view();
    if (m.value.is_null()) return base::Fail(ErrUnavailable);
    bool known = false;
    for (size_t i = 0; i < std::size(kTextKeys); ++i) {
      if (k != kTextKeys[i]) continue;
      if (!m.value.is_string()) return base::Fail(ErrUnavailable);
      *texts[i] = std::string(m.value.string_value());
      known = true;
    }
    for (size_t i = 0; i < std::size(kBlobKeys); ++i) {
      if (k != kBlobKeys[i]) continue;
      std::optional<std::string> b = Base64Bytes(m.value);
      if (!b) return base::Fail(ErrUnavailable);
      *blobs[i] = std::move(*b);
      known = true;
    }
    if (k == "expiresAt") {
      base::Result<base::Time> t = m.value.is_string()
                                       ? base::timeutil::ParseRfc3339(m.value.string_value())
                                       : base::Fail("not a time");
      if (!t) return base::Fail(ErrUnavailable);
      c.ExpiresAt = *t;
      known = true;
    }
    // An unknown member is refused, not skipped, so the device never signs claims it does not
    // understand.
    if (!known) return base::Fail(ErrUnavailable);
    // Reached just by recognised members, so a document lacking its nonce ends at eight and fails
    // the check below.
    ++seen;
  }
  // The reader refused duplicates, so nine distinct known keys are all nine.
  if (seen != 9) return base::Fail(ErrUnavailable);
  return c;
}

namespace {

std::string B64(base::encoding::ByteView b) { return base::encoding::Base64Encode(b); }

// A function-local static is built on first use and shared, so configuring the prefix and reading
// it act on the same object.
platform::runtimeconfig::IssuedPrefix& DeviceCredentialSetting() {
  static platform::runtimeconfig::IssuedPrefix prefix(kDeviceCredentialPrefixVariable,
                                                      kBuiltInDeviceCredentialPrefix);
  return prefix;
}

}  // namespace

base::Error ConfigureDeviceCredentialPrefix(
    const std::function<std::string(std::string_view)>& env) {
  return DeviceCredentialSetting().Configure(env);
}

// The view points into the shared setting and does not own its text.
std::string_view DeviceCredentialPrefix() { return DeviceCredentialSetting().value(); }

// Accepts a credential just when it is for the expected installation, is active, and consists of
// the configured prefix followed by 32 bytes in canonical unpadded base64url.
base::Result<DeviceCredential> DecodeDeviceCredential(const base::json::Value& v,
                                                      std::string_view installation) {
  DeviceCredential out;
  // Finish yields something truthy on a read error, so the comparisons after it run just on a
  // record that was read in full.
  if (RecordReader(v)
          .Text("installationId", out.InstallationID)
          .Text("credential", out.Credential)
          .Text("state", out.State)
          .Finish() ||
      out.InstallationID != installation || out.State != "ACTIVE" ||
      !out.Credential.starts_with(DeviceCredentialPrefix())) {
    // The field may already have been filled when a later check fails, so it is wiped on this path
    // too.
    base::crypto::Wipe(out.Credential);
    return base::Fail(ErrUnavailable);
  }
  const std::string_view rest =
      std::string_view(out.Credential).substr(DeviceCredentialPrefix().size());
  base::Result<std::vector<std::uint8_t>> raw = base::encoding::Base64RawUrlDecode(rest);
  // Encoding again and comparing leaves one accepted spelling. Thirty-two bytes are 256 bits, but
  // 43 characters carry 258, so the last character has two spare bits that a lenient decoder could
  // ignore.
  const bool ok = raw && raw->size() == 32 && base::encoding::Base64RawUrlEncode(*raw) == rest;
  // The decoded bytes served just for the check, so they are wiped whether or not it passed.
  if (raw) base::crypto::Wipe(*raw);
  if (!ok) {
    base::crypto::Wipe(out.Credential);
    return base::Fail(ErrUnavailable);
  }
  return out;
}

// Turns the record into raw bytes without judging lengths or expiry, which BeginDevice does next.
// The expected product and the two public keys are not in the reply and stay unset here.
base::Result<DeviceChallenge> DecodeDeviceChallenge(const base::json::Value& v) {
  DeviceChallenge c;
  std::string challenge_b64, ephemeral_b64;
  if (RecordReader(v)
          .Text("installationId", c.InstallationID)
          .Text("challenge", challenge_b64)
          .Text("ephemeralPublicKey", ephemeral_b64)
          .Time("expiresAt", c.ExpiresAt)
          .Finish()) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<std::vector<std::uint8_t>> challenge = base::encoding::Base64Decode(challenge_b64);
  base::Result<std::vector<std::uint8_t>> ephemeral = base::encoding::Base64Decode(ephemeral_b64);
  if (!challenge || !ephemeral) return base::Fail(ErrUnavailable);
  c.Challenge.assign(challenge->begin(), challenge->end());
  c.EphemeralPublicKey.assign(ephemeral->begin(), ephemeral->end());
  return c;
}

// Checks that the challenge describes this very device, then returns an HKDF value that needs the
// encryption key and a signature that needs the signing key. It sends nothing and takes the time
// as a parameter, so tests can run it with a fixed clock.
base::Result<DeviceProof> ComputeDeviceProof(
    std::string_view company, std::string_view installation, std::string_view product,
    base::encoding::ByteView signing_private_key, const DeviceChallenge& challenge,
    base::encoding::ByteView encryption_private_key, base::Time now) {
  // The lengths must be settled first, because the code below takes views at fixed offsets into
  // the signing key.
  if (signing_private_key.size() != 64 || encryption_private_key.size() != 32 ||
      !deviceProduct(product) || !deviceID(installation) ||
      challenge.Challenge.size() > kMaxChallengeBytes) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<deviceClaims> claims = decodeDeviceClaims(challenge.Challenge);
  if (!claims) return base::Fail(ErrUnavailable);
  base::Result<base::crypto::X25519PublicKey> encryption_public =
      base::crypto::X25519PublicFromPrivate(encryption_private_key);
  if (!encryption_public) return base::Fail(ErrUnavailable);
  // The second half of the 64-byte key is the public key; this view borrows the caller's memory.
  const base::encoding::ByteView signing_public(signing_private_key.data() + 32, 32);
  const deviceClaims& c = *claims;
  // The claims are matched against three sources: the caller's arguments, the envelope of the
  // challenge, and public keys taken from the private ones. Signing before this passed could prove
  // possession for another company, product or installation. Expiry must be equal in claims and
  // envelope and strictly after now, so a challenge ending at 1'800'000'300 is refused at that
  // second.
  if (c.Protocol != kDeviceProofProtocol || c.InstallationID != installation ||
      c.InstallationID != challenge.InstallationID || c.CompanyID != company ||
      !identifier(company) || !identifier(c.ActorSubject) || c.Product != product ||
      c.Nonce.size() != 32 || c.ExpiresAt != challenge.ExpiresAt || !(c.ExpiresAt > now) ||
      !base::crypto::ConstantTimeEqual(c.SigningPublicKey, signing_public) ||
      !base::crypto::ConstantTimeEqual(c.EncryptionPublicKey, *encryption_public)) {
    return base::Fail(ErrUnavailable);
  }
  // The server's own installation acts under a subject bound to its id.
  if (product == "varnestra" && c.ActorSubject != "installation:" + std::string(installation)) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<base::crypto::X25519SharedSecret> shared =
      base::crypto::X25519(encryption_private_key, challenge.EphemeralPublicKey);
  if (!shared) return base::Fail(ErrUnavailable);
  // Salting with the hash of the exact challenge bytes ties the proof to this challenge, so the
  // same keys give another value for another one. The authority must hash the bytes as sent, not a
  // rewritten form of the JSON.
  const base::crypto::Sha256Digest salt = base::crypto::Sha256(challenge.Challenge);
  base::Result<std::vector<std::uint8_t>> proof =
      base::crypto::HkdfSha256(*shared, salt, kDeviceProofProtocol, 32);
  // The shared secret is no longer needed once the proof is derived, and it is wiped before the
  // result is examined so that both outcomes are covered.
  base::crypto::Wipe(*shared);
  if (!proof) return base::Fail(ErrUnavailable);
  // The signed message is the challenge followed directly by the 32 proof bytes; a verifier has to
  // join them in the same order.
  std::string message = challenge.Challenge;
  message.append(proof->begin(), proof->end());
  // Signing takes the seed, which is the first 32 bytes of the key.
  base::Result<base::crypto::Ed25519Signature> signature =
      base::crypto::Ed25519Sign(base::encoding::ByteView(signing_private_key.data(), 32), message);
  // The message ends with a copy of the proof, so it is wiped as well.
  base::crypto::Wipe(message);
  DeviceProof out;
  out.Proof.assign(proof->begin(), proof->end());
  base::crypto::Wipe(*proof);
  // Checked after the copy into the result, which is why the copy has to be wiped here too.
  if (!signature) {
    base::crypto::Wipe(out.Proof);
    return base::Fail(ErrUnavailable);
  }
  out.Signature.assign(signature->begin(), signature->end());
  return out;
}

// Starts registration: sends both public keys under the user's token and returns the challenge to
// answer. The installation's own credential goes along just when asked for; otherwise an empty
// string is passed in its place.
base::Result<DeviceChallenge> Client::BeginDevice(const base::Context& ctx,
                                                  std::string_view user_token,
                                                  std::string_view product,
                                                  base::encoding::ByteView signing_public_key,
                                                  base::encoding::ByteView encryption_public_key,
                                                  bool with_installation_credential) const {
  if (!deviceProduct(product) || signing_public_key.size() != 32 ||
      encryption_public_key.size() != 32) {
    return base::Fail(ErrUnavailable);
  }
  std::string credential;
  if (with_installation_credential) {
    base::Result<std::string> c = installationCredential(ctx);
    // A credential that was asked for but cannot be had ends the call, so the request is not sent
    // without it.
    if (!c) return base::Fail(ErrUnavailable);
    credential = std::move(*c);
  }
  const std::string signing_b64 = B64(signing_public_key);
  const std::string encryption_b64 = B64(encryption_public_key);
  base::Result<base::json::Value> data =
      requestWithToken(ctx, "POST", "/api/product-exchange/devices",
                       JsonObject({{"product", product},
                                   {"signingPublicKey", signing_b64},
                                   {"encryptionPublicKey", encryption_b64}}),
                       user_token, credential);
  // Wiped before the reply is tested, so a failed request does not leave the credential behind.
  base::crypto::Wipe(credential);
  if (!data) return base::Fail(ErrUnavailable);
  base::Result<DeviceChallenge> c = DecodeDeviceChallenge(*data);
  // The reply is checked before it is handed out: a well-formed id, a challenge that is neither
  // empty nor over the limit, a 32-byte ephemeral key, and an expiry still ahead of the client's
  // clock.
  if (!c || !deviceID(c->InstallationID) || c->Challenge.empty() ||
      c->Challenge.size() > kMaxChallengeBytes || c->EphemeralPublicKey.size() != 32 ||
      !(c->ExpiresAt > Now())) {
    return base::Fail(ErrUnavailable);
  }
  // Records what was asked for, not what the authority claims, so CompleteDevice can detect a
  // different product or different keys.
  c->expectedProduct = std::string(product);
  c->signingPublicKey = std::string(signing_public_key.chars());
  c->encryptionPublicKey = std::string(encryption_public_key.chars());
  return c;
}

// Finishes what BeginDevice started and needs the challenge with its recorded product and public
// keys. The private keys must belong to those recorded keys.
base::Result<DeviceCredential> Client::CompleteDevice(
    const base::Context& ctx, std::string_view user_token, const DeviceChallenge& challenge,
    std::string_view company, base::encoding::ByteView signing_private_key,
    base::encoding::ByteView encryption_private_key) const {
  if (signing_private_key.size() != 64 || encryption_private_key.size() != 32 ||
      !deviceProduct(challenge.expectedProduct)) {
    return base::Fail(ErrUnavailable);
  }
  // Derives the public encryption key and compares both keys with the recorded ones, so a mix-up
  // of key pairs stops before anything is signed or sent.
  base::Result<base::crypto::X25519PublicKey> encryption_public =
      base::crypto::X25519PublicFromPrivate(encryption_private_key);
  if (!encryption_public ||
      !base::crypto::ConstantTimeEqual(
          base::encoding::ByteView(signing_private_key.data() + 32, 32),
          challenge.signingPublicKey) ||
      !base::crypto::ConstantTimeEqual(*encryption_public, challenge.encryptionPublicKey)) {
    return base::Fail(ErrUnavailable);
  }
  // The recorded product is passed in, so claims naming another product are refused inside. This
  // call also checks the form of the installation id before it goes into the path below.
  base::Result<DeviceProof> proof =
      ComputeDeviceProof(company, challenge.InstallationID, challenge.expectedProduct,
                         signing_private_key, challenge, encryption_private_key, Now());
  if (!proof) return base::Fail(ErrUnavailable);
  std::string proof_b64 = B64(proof->Proof);
  base::Result<base::json::Value> data = requestWithToken(
      ctx, "POST",
      "/api/product-exchange/devices/" + base::encoding::PercentEncode(challenge.InstallationID) +
          "/proof",
      JsonObject({{"proof", proof_b64}, {"signature", B64(proof->Signature)}}), user_token, "");
  // The raw proof and its base64 form are both wiped before the reply is looked at; the signature
  // is left as it is.
  base::crypto::Wipe(proof->Proof);
  base::crypto::Wipe(proof_b64);
  if (!data) return base::Fail(ErrUnavailable);
  // Passing the id on means a credential issued for another installation is refused.
  return DecodeDeviceCredential(*data, challenge.InstallationID);
}

// Asks the authority to approve a device for one key until a given time, and reports success just
// on an explicit yes. An empty error means approved.
base::Error Client::ApproveDevice(const base::Context& ctx, std::string_view user_token,
                                  std::string_view installation_id,
                                  const DeviceApproval& approval) const {
  // The id goes into the path without percent-encoding, so its form has to be checked before the
  // request is built.
  if (!deviceID(installation_id) || !deviceProduct(approval.Product) ||
      !identifier(approval.KeyID) || !(approval.ExpiresAt > Now())) {
    return ErrUnavailable;
  }
  base::Result<base::json::Value> data = requestWithToken(
      ctx, "POST", "/api/product-exchange/devices/" + std::string(installation_id) + "/approve",
      JsonObject({{"product", approval.Product},
                  {"keyId", approval.KeyID},
                  {"expiresAt", base::timeutil::FormatRfc3339Nano(approval.ExpiresAt)}}),
      user_token, "");
  // Starts as false, and an answer of false counts as a failure just like a missing reply or a
  // malformed record.
  bool approved = false;
  if (!data || RecordReader(*data).Bool("approved", approved).Finish() || !approved) {
    return ErrUnavailable;
  }
  return {};
}

// Registers a grant and returns its id. This request carries both the user's token and the
// installation credential, unlike approval, which passes an empty credential.
base::Result<std::string> Client::Grant(const base::Context& ctx, std::string_view user_token,
                                        const DeviceGrant& g) const {
  // Scope and payload type must fit together as well as be valid one by one. These checks come
  // before the credential is fetched, so a bad grant does not cause a secret to be loaded.
  if (!validPayloadScope(g.PayloadType, g.TargetScope) || !deviceID(g.SourceInstallationID) ||
      !identifier(g.ActorSubject) || !identifier(g.TargetScope) || !identifier(g.PayloadType) ||
      !(g.ExpiresAt > Now())) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<std::string> credential = installationCredential(ctx);
  if (!credential) return base::Fail(ErrUnavailable);
  base::Result<base::json::Value> data =
      requestWithToken(ctx, "POST", "/api/product-exchange/grants",
                       JsonObject({{"sourceInstallationId", g.SourceInstallationID},
                                   {"actorSubject", g.ActorSubject},
                                   {"targetScope", g.TargetScope},
                                   {"payloadType", g.PayloadType},
                                   {"expiresAt", base::timeutil::FormatRfc3339Nano(g.ExpiresAt)}}),
                       user_token, *credential);
  base::crypto::Wipe(*credential);
  std::string grant_id;
  // The reply is tested before it is dereferenced, and the id must have the same form as an
  // installation id to be returned.
  if (!data || RecordReader(*data).Text("grantId", grant_id).Finish() || !deviceID(grant_id)) {
    return base::Fail(ErrUnavailable);
  }
  return grant_id;
}

}  // namespace platform::localtransfer::authority
