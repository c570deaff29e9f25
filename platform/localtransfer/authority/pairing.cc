// Installation and phone pairing with the authority.
#include "base/crypto/aead.h"
#include "base/encoding/base64.h"
#include "base/unicode/unicode.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/authority/rules.h"

namespace platform::localtransfer::authority {
namespace {

constexpr std::string_view kAwaitingProof = "AWAITING_PROOF";

std::string PairingB64(base::encoding::ByteView b) { return base::encoding::Base64Encode(b); }

// The body of a proof request, wiped by the caller once sent.
std::string ProofBody(DeviceProof& proof) {
  std::string proof_b64 = PairingB64(proof.Proof);
  std::string body = JsonObject({{"proof", proof_b64}, {"signature", PairingB64(proof.Signature)}});
  base::crypto::Wipe(proof_b64);
  base::crypto::Wipe(proof.Proof);
  return body;
}

}  // namespace

bool ValidPhoneLabel(std::string_view label) {
  if (label.empty() || label.size() > 128 || !base::unicode::ValidUtf8(label) ||
      base::unicode::TrimSpace(label).size() != label.size()) {
    return false;
  }
  size_t units = 0;
  for (size_t at = 0; at < label.size();) {
    const base::unicode::Rune r = base::unicode::DecodeRune(label.substr(at));
    if (r.code_point <= 0x1f || (r.code_point >= 0x7f && r.code_point <= 0x9f)) return false;
    // The phone counts its name in UTF-16, where a character outside the BMP takes two units.
    units += r.code_point >= 0x10000 ? 2 : 1;
    at += r.length;
  }
  return units <= 64;
}

base::Result<InstallationPairingStart> Client::CreateInstallationPairing(
    const base::Context& ctx, base::encoding::ByteView signing_public_key,
    base::encoding::ByteView encryption_public_key) const {
  if (signing_public_key.size() != 32 || encryption_public_key.size() != 32) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<base::json::Value> data =
      request(ctx, "POST", "/api/product-exchange/installation-pairings",
              JsonObject({{"signingPublicKey", PairingB64(signing_public_key)},
                          {"encryptionPublicKey", PairingB64(encryption_public_key)}}));
  if (!data) return base::Fail(ErrUnavailable);
  InstallationPairingStart s;
  // A user code would mean a pairing that a person confirms; this client's pairing is proved
  // with the installation credential alone.
  if (RecordReader(*data)
          .Text("pairingId", s.PairingID)
          .Text("userCode", s.UserCode)
          .Time("expiresAt", s.ExpiresAt)
          .Text("status", s.Status)
          .Finish() ||
      !deviceID(s.PairingID) || !s.UserCode.empty() || !(s.ExpiresAt > Now()) ||
      s.Status != kAwaitingProof) {
    return base::Fail(ErrUnavailable);
  }
  return s;
}

base::Result<InstallationPairingStatus> Client::InstallationPairing(
    const base::Context& ctx, std::string_view pairing_id) const {
  if (!deviceID(pairing_id)) return base::Fail(ErrUnavailable);
  base::Result<base::json::Value> data =
      request(ctx, "GET", "/api/product-exchange/installation-pairings/" + std::string(pairing_id),
              std::nullopt);
  if (!data) return base::Fail(ErrUnavailable);
  InstallationPairingStatus s;
  if (RecordReader(*data)
          .Text("pairingId", s.PairingID)
          .Text("installationId", s.InstallationID)
          .Text("status", s.Status)
          .Time("expiresAt", s.ExpiresAt)
          .Object("challenge",
                  [&s](const base::json::Value& v) -> base::Error {
                    base::Result<DeviceChallenge> c = DecodeDeviceChallenge(v);
                    if (!c) return c.error();
                    s.Challenge = std::move(*c);
                    return {};
                  })
          .Finish() ||
      s.PairingID != pairing_id || !deviceID(s.InstallationID) || s.ExpiresAt == base::Time()) {
    return base::Fail(ErrUnavailable);
  }
  const base::Time now = Now();
  if (s.Status == kAwaitingProof) {
    const DeviceChallenge* c = s.Challenge ? &*s.Challenge : nullptr;
    if (c == nullptr || c->InstallationID != s.InstallationID || c->Challenge.empty() ||
        c->Challenge.size() > kMaxChallengeBytes || c->EphemeralPublicKey.size() != 32 ||
        !(s.ExpiresAt > now) || !(c->ExpiresAt > now)) {
      return base::Fail(ErrUnavailable);
    }
    return s;
  }
  if ((s.Status == "ACTIVE" || s.Status == "EXPIRED") && !s.Challenge) return s;
  return base::Fail(ErrUnavailable);
}

base::Result<InstallationActivation> Client::CompleteInstallationPairing(
    const base::Context& ctx, std::string_view pairing_id, std::string_view company,
    std::string_view installation, const DeviceChallenge& challenge,
    base::encoding::ByteView signing_private_key,
    base::encoding::ByteView encryption_private_key) const {
  if (!deviceID(pairing_id)) return base::Fail(ErrUnavailable);
  base::Result<DeviceProof> proof =
      ComputeDeviceProof(company, installation, "varnestra", signing_private_key, challenge,
                         encryption_private_key, Now());
  if (!proof) return base::Fail(ErrUnavailable);
  base::Result<base::json::Value> data =
      request(ctx, "POST",
              "/api/product-exchange/installation-pairings/" + std::string(pairing_id) + "/proof",
              ProofBody(*proof));
  if (!data) return base::Fail(ErrUnavailable);
  InstallationActivation a;
  const std::string own_key_id =
      SigningKeyID(base::encoding::ByteView(signing_private_key.data() + 32, 32));
  // An activation under another key id (from before a key change, say) is not ours.
  if (RecordReader(*data)
          .Text("installationId", a.InstallationID)
          .Text("keyId", a.KeyID)
          .Text("state", a.State)
          .Finish() ||
      a.InstallationID != installation || a.KeyID != own_key_id || a.State != "ACTIVE") {
    return base::Fail(ErrUnavailable);
  }
  return a;
}

base::Result<PhonePairingChallenge> Client::BeginPhonePairing(
    const base::Context& ctx, base::encoding::ByteView signing_public_key,
    base::encoding::ByteView encryption_public_key, std::string_view label) const {
  if (signing_public_key.size() != 32 || encryption_public_key.size() != 32 ||
      !ValidPhoneLabel(label)) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<base::json::Value> data =
      request(ctx, "POST", "/api/product-exchange/phone-pairings",
              JsonObject({{"signingPublicKey", PairingB64(signing_public_key)},
                          {"encryptionPublicKey", PairingB64(encryption_public_key)},
                          {"label", label}}));
  if (!data) return base::Fail(ErrUnavailable);
  PhonePairingChallenge p;
  std::string challenge_b64, ephemeral_b64;
  if (RecordReader(*data)
          .Text("deviceId", p.DeviceID)
          .Text("challenge", challenge_b64)
          .Text("ephemeralPublicKey", ephemeral_b64)
          .Time("expiresAt", p.ExpiresAt)
          .Text("actorSubject", p.ActorSubject)
          .Finish()) {
    return base::Fail(ErrUnavailable);
  }
  base::Result<std::vector<std::uint8_t>> challenge = base::encoding::Base64Decode(challenge_b64);
  base::Result<std::vector<std::uint8_t>> ephemeral = base::encoding::Base64Decode(ephemeral_b64);
  if (!challenge || !ephemeral) return base::Fail(ErrUnavailable);
  p.Challenge.assign(challenge->begin(), challenge->end());
  p.EphemeralPublicKey.assign(ephemeral->begin(), ephemeral->end());
  base::Result<deviceClaims> claims = decodeDeviceClaims(p.Challenge);
  if (!claims) return base::Fail(ErrUnavailable);
  const deviceClaims& c = *claims;
  if (!deviceID(p.DeviceID) || !deviceID(c.CompanyID) || p.ActorSubject != "phone:" + p.DeviceID ||
      c.InstallationID != p.DeviceID || c.ActorSubject != p.ActorSubject ||
      c.Protocol != kDeviceProofProtocol || c.Product != "tuvo" ||
      c.SigningPublicKey != signing_public_key.chars() ||
      c.EncryptionPublicKey != encryption_public_key.chars() || c.Nonce.size() != 32 ||
      p.EphemeralPublicKey.size() != 32 || !(p.ExpiresAt > Now()) || c.ExpiresAt != p.ExpiresAt) {
    return base::Fail(ErrUnavailable);
  }
  return p;
}

base::Result<DeviceCredential> Client::CompletePhonePairing(
    const base::Context& ctx, const PhonePairingChallenge& challenge, std::string_view company,
    base::encoding::ByteView signing_private_key,
    base::encoding::ByteView encryption_private_key) const {
  if (challenge.Challenge.size() > kMaxChallengeBytes) return base::Fail(ErrUnavailable);
  base::Result<deviceClaims> claims = decodeDeviceClaims(challenge.Challenge);
  if (!claims || !deviceID(challenge.DeviceID) ||
      challenge.ActorSubject != "phone:" + challenge.DeviceID ||
      claims->ActorSubject != challenge.ActorSubject) {
    return base::Fail(ErrUnavailable);
  }
  DeviceChallenge c;
  c.InstallationID = challenge.DeviceID;
  c.Challenge = challenge.Challenge;
  c.EphemeralPublicKey = challenge.EphemeralPublicKey;
  c.ExpiresAt = challenge.ExpiresAt;
  base::Result<DeviceProof> proof = ComputeDeviceProof(
      company, challenge.DeviceID, "tuvo", signing_private_key, c, encryption_private_key, Now());
  if (!proof) return base::Fail(ErrUnavailable);
  // The phone has no credential yet: its proof is all it presents.
  base::Result<base::json::Value> data =
      requestAnonymous(ctx, "/api/product-exchange/phone-pairings/" + challenge.DeviceID + "/proof",
                       ProofBody(*proof));
  if (!data) return base::Fail(ErrUnavailable);
  return DecodeDeviceCredential(*data, challenge.DeviceID);
}

}  // namespace platform::localtransfer::authority
