/*
 * Moves credentials and a single secret to a target machine under P-256 keys, and signs the
 * target's progress. A transfer record names the target's proof and encryption keys, and Validate
 * guards the functions that sign, seal or open with it. ProofMessage turns the record into one
 * byte string that serves as the signed text and, with a purpose added, as both HKDF info and
 * AES-GCM additional data, which binds each ciphertext to its transfer. ParsePackageResponse
 * checks the outer JSON and yields a package and hash in the form Open takes, while SealSecret and
 * OpenSecret are a matching pair. Intermediate keys and plaintext buffers are wiped along the way.
 */
#include "platform/machinetransfer/crypto/machinetransfer.h"

#include <string.h>

#include <array>
#include <cctype>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"

namespace platform::machinetransfer::crypto {
namespace {

// First frame of the proof message. Changing it changes the signed text and the derived keys, so
// older signatures and sealed data would no longer match.
constexpr std::string_view kProofLabel = "velmaris-machine-transfer-v1";
// Leaves room for the largest ciphertext: 65,536 bytes become 87,384 base64 characters, with
// 10,920 left for the other members.
constexpr std::size_t kMaxPackageResponse = 98'304;
constexpr std::size_t kMaxPackageCiphertext = 65'536;
constexpr std::size_t kMaxSecretPlaintext = 1'024;
constexpr std::size_t kMaxPublicKeyDer = 256;

// Uses explicit_bzero because a plain memset on memory that is not read again may be optimised
// away.
template <std::size_t N>
void ClearArray(std::array<std::uint8_t, N>& bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size());
}
void ClearVector(std::vector<std::uint8_t>& bytes) noexcept {
  // An empty vector may have a null data pointer, hence the test.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

bool IsLowerHex64(std::string_view text) { return base::encoding::IsLowerHex(text, 64); }

// Accepts the 8-4-4-4-12 layout in lower case alone, so an id has a single spelling. This matters
// because ids are compared and signed as text. Version and variant digits are not examined.
bool IsCanonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// Standard padded base64 whose re-encoding gives back exactly the text.
std::optional<std::string> Decode64(std::string_view text) {
  auto raw = base::encoding::Base64Decode(text);
  if (!raw) return std::nullopt;
  std::string bytes(raw->begin(), raw->end());
  // The decoded bytes may be secret, so the intermediate buffer is wiped. The returned string is
  // the caller's to clear.
  ClearVector(*raw);
  // Refuses alternative spellings of the same bytes. "QQ==" and "QR==" both carry the byte 0x41 if
  // spare bits are ignored, but only "QQ==" is what encoding gives back.
  if (base::encoding::Base64Encode(bytes) != text) {
    Clear(bytes);
    return std::nullopt;
  }
  return bytes;
}

// The limit applies to the decoded DER, not to the base64 text. Bad base64, excess length and an
// unusable key all give nullopt.
std::optional<base::crypto::P256PublicKey> DecodePublicKey(std::string_view text,
                                                           std::size_t max_der) {
  auto der = Decode64(text);
  if (!der || der->size() > max_der) return std::nullopt;
  auto key = base::crypto::P256PublicFromSPKI(*der);
  if (!key) return std::nullopt;
  return *key;
}

// Puts a four-byte big-endian length before the field, so "READY" becomes 00 00 00 05 and its five
// letters. Without lengths, "ab" then "c" would give the same bytes as "a" then "bc".
void AppendFrame(std::string& out, std::string_view field) {
  const auto n = static_cast<std::uint32_t>(field.size());
  out += static_cast<char>((n >> 24) & 0xff);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += field;
}

// The caller supplies the error for a null or unusable key, which lets the two public wrappers
// report different errors. A failure to encode the key keeps its own error.
base::Result<std::string> PublicKeyText(const base::crypto::P256PrivateKey* key,
                                        const base::Error& missing) {
  if (key == nullptr) return base::Fail(missing);
  auto pub = base::crypto::P256PublicFromPrivate(*key);
  if (!pub) return base::Fail(missing);
  auto der = base::crypto::P256PublicToSPKI(*pub);
  if (!der) return base::Fail(der.error());
  return base::encoding::Base64Encode(*der);
}

base::Result<std::string> Sign(const Transfer& t, const base::crypto::P256PrivateKey* proof_key,
                               std::string_view purpose, std::string_view hash) {
  if (base::Error err = Validate(t)) return base::Fail(err);
  // The purpose keeps signatures apart: one made for FETCH can't pass as IMPORTED. With an empty
  // hash the text ends in "|FETCH|".
  const std::string message =
      ProofMessage(t) + "|" + std::string(purpose) + "|" + std::string(hash);
  auto own = ProofPublicKey(proof_key);
  // The signing key must be the one the transfer names. This also covers a null key, for which
  // ProofPublicKey returns an error, so the dereference below is not reached.
  if (!own || *own != t.TargetProofPublicKey) return base::Fail(ErrInvalidPackage);
  auto sig = base::crypto::P256SignSha256(*proof_key, message);
  if (!sig) return base::Fail(sig.error());
  return base::encoding::Base64Encode(*sig);
}

// HKDF-SHA256 of the ECDH secret into a 32-byte key; the secret is cleared here.
base::Result<std::vector<std::uint8_t>> DeriveKey(std::array<std::uint8_t, 32>& shared,
                                                  std::string_view salt, std::string_view info) {
  auto key = base::crypto::HkdfSha256(shared, salt, info, 32);
  // Runs before the result is looked at, so the shared secret is wiped even if the derivation
  // failed.
  ClearArray(shared);
  return key;
}

// A JSON object whose members must all be strings (null reads as empty) and come from allowed.
bool ReadStrings(const base::json::Value& v,
                 std::initializer_list<std::pair<std::string_view, std::string*>> allowed,
                 std::string_view optional_name = "",
                 std::optional<std::string>* optional = nullptr) {
  // Missing members are not reported: their outputs simply stay unchanged. Callers start with
  // empty strings and must check for themselves the ones they need.
  if (!v.is_object()) return false;
  for (const base::json::Member& m : v.members()) {
    bool known = false;
    for (const auto& [name, out] : allowed) {
      if (m.key != name) continue;
      known = true;
      if (m.value.is_null()) break;
      if (!m.value.is_string()) return false;
      *out = std::string(m.value.string_value());
    }
    if (!known && optional != nullptr && m.key == optional_name) {
      known = true;
      // A null leaves the optional unset, whereas an empty string sets it to "". Open relies on
      // this difference.
      if (!m.value.is_null()) {
        if (!m.value.is_string()) return false;
        *optional = std::string(m.value.string_value());
      }
    }
    // One unknown member refuses the whole object.
    if (!known) return false;
  }
  return true;
}

// Returns what was read even when ok is false, so the caller has to wipe the result in that case
// too.
Credentials DecodeCredentials(const base::json::Value& v, bool& ok) {
  Credentials c;
  ok = ReadStrings(v,
                   {{"installationId", &c.installationId},
                    {"product", &c.product},
                    {"transferId", &c.transferId},
                    {"backupDigest", &c.backupDigest},
                    {"tunnelToken", &c.tunnelToken},
                    {"installationCredential", &c.installationCredential},
                    {"gatewayCredential", &c.gatewayCredential}},
                   "lineCredential", &c.lineCredential);
  return c;
}

// Wipes the tokens and credentials. The ids, product and digest are left, as they repeat values
// from the transfer.
void ClearCredentials(Credentials& c) noexcept {
  Clear(c.tunnelToken);
  Clear(c.installationCredential);
  Clear(c.gatewayCredential);
  if (c.lineCredential) Clear(*c.lineCredential);
}

}  // namespace

void Clear(std::string& bytes) noexcept {
  // Must come before clear(), which sets the size to zero and would leave nothing to overwrite.
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
  bytes.clear();
}

base::Result<std::string> EncryptionPublicKey(const base::crypto::P256PrivateKey* key) {
  return PublicKeyText(key, kInvalidEncryptionKey);
}

base::Result<std::string> ProofPublicKey(const base::crypto::P256PrivateKey* key) {
  return PublicKeyText(key, kInvalidProofKey);
}

// An empty error means valid. The checks run left to right and stop at the first failure, and all
// failures give the same error.
base::Error Validate(const Transfer& t) {
  const bool ok = IsCanonicalUUID(t.ID) && IsCanonicalUUID(t.InstallationID) &&
                  (t.Product == "RFQ" || t.Product == "VARNESTRA") &&
                  IsLowerHex64(t.BackupDigest) && IsLowerHex64(t.ManifestDigest) &&
                  DecodePublicKey(t.TargetProofPublicKey, kMaxPublicKeyDer) &&
                  DecodePublicKey(t.TargetEncryptionPublicKey, kMaxPublicKeyDer) &&
                  t.TargetProofPublicKey != t.TargetEncryptionPublicKey;
  if (!ok) return ErrInvalidPackage;
  // Decoded just to prove that it holds 32 bytes; the proof message uses the base64 text itself.
  auto nonce = Decode64(t.ProofNonce);
  const bool nonce_ok = nonce && nonce->size() == 32;
  if (nonce) Clear(*nonce);
  return nonce_ok ? base::Error() : ErrInvalidPackage;
}

// Frames nine fields in a fixed order. Signing, sealing and opening all start from these bytes, so
// a reordered or added field would break them together. The target's encryption key is included;
// its proof key is not.
std::string ProofMessage(const Transfer& t) {
  std::string out;
  for (std::string_view field :
       {kProofLabel, std::string_view(t.ID), std::string_view(t.InstallationID),
        std::string_view(t.Product), std::string_view(t.BackupDigest),
        std::string_view(t.ManifestDigest), std::string_view(t.TargetEncryptionPublicKey),
        std::string_view(t.ProofNonce), std::string_view("READY")}) {
    AppendFrame(out, field);
  }
  return out;
}

base::Result<std::string> SignFetch(const Transfer& t,
                                    const base::crypto::P256PrivateKey* proof_key) {
  // Nothing has been received at this stage, so the hash part stays empty.
  return Sign(t, proof_key, "FETCH", "");
}

base::Result<std::string> SignImported(const Transfer& t, std::string_view package_hash,
                                       const base::crypto::P256PrivateKey* proof_key) {
  // Accepts the hash in lower case but signs it in upper case, so "ab12…" goes into the message as
  // "AB12…". A checker has to build the same form.
  if (!IsLowerHex64(package_hash)) return base::Fail(ErrInvalidPackage);
  std::string upper(package_hash);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Sign(t, proof_key, "IMPORTED", upper);
}

// Accepts a body shaped as {"data":{"sha256":…,"package":{…}}} and refuses other members at each
// level. The size is tested before parsing to avoid work on oversized input.
base::Result<std::pair<Package, std::string>> ParsePackageResponse(std::string_view body) {
  if (body.size() > kMaxPackageResponse) return base::Fail(ErrInvalidPackage);
  auto doc = base::json::Parse(body, base::json::ReadOptions{.max_bytes = kMaxPackageResponse});
  if (!doc || !doc->is_object()) return base::Fail(ErrInvalidPackage);
  Package pkg;
  std::string sha;
  for (const base::json::Member& top : doc->members()) {
    if (top.key != "data" || !top.value.is_object()) return base::Fail(ErrInvalidPackage);
    for (const base::json::Member& m : top.value.members()) {
      if (m.key == "sha256") {
        // A null passes here but leaves sha empty, which the final check refuses.
        if (!m.value.is_string() && !m.value.is_null()) return base::Fail(ErrInvalidPackage);
        if (m.value.is_string()) sha = std::string(m.value.string_value());
      } else if (m.key == "package") {
        if (!ReadStrings(m.value, {{"version", &pkg.version},
                                   {"ephemeralPublicKey", &pkg.ephemeralPublicKey},
                                   {"salt", &pkg.salt},
                                   {"nonce", &pkg.nonce},
                                   {"ciphertext", &pkg.ciphertext},
                                   {"tag", &pkg.tag}})) {
          return base::Fail(ErrInvalidPackage);
        }
      } else {
        return base::Fail(ErrInvalidPackage);
      }
    }
  }
  // Also catches what the loops can't see: a body of "{}" or an absent hash or version leaves
  // these strings empty. The remaining package fields are checked when Open decodes them.
  if (!IsLowerHex64(sha) || pkg.version != kSchemeID) return base::Fail(ErrInvalidPackage);
  return std::pair<Package, std::string>(std::move(pkg), std::move(sha));
}

base::Result<Credentials> Open(const Transfer& t, const Package& pkg,
                               std::string_view expected_hash,
                               const base::crypto::P256PrivateKey* encryption_key) {
  // Validate returns an error, so a true value here means the transfer is invalid.
  if (Validate(t) || encryption_key == nullptr || pkg.version != kSchemeID ||
      !IsLowerHex64(expected_hash)) {
    return base::Fail(ErrInvalidPackage);
  }
  auto own = EncryptionPublicKey(encryption_key);
  // Fails early if this private key is not the one the transfer was set up for.
  if (!own || *own != t.TargetEncryptionPublicKey) return base::Fail(ErrInvalidPackage);
  auto ephemeral = DecodePublicKey(pkg.ephemeralPublicKey, SIZE_MAX);
  auto salt = Decode64(pkg.salt);
  auto nonce = Decode64(pkg.nonce);
  auto ciphertext = Decode64(pkg.ciphertext);
  auto tag = Decode64(pkg.tag);
  // AES-GCM gets a 12-byte nonce and a 16-byte tag, and the salt must be 32 bytes. The sizes are
  // fixed before any key is derived.
  if (!ephemeral || !salt || salt->size() != 32 || !nonce || nonce->size() != 12 || !ciphertext ||
      ciphertext->empty() || ciphertext->size() > kMaxPackageCiphertext || !tag ||
      tag->size() != 16) {
    return base::Fail(ErrInvalidPackage);
  }
  // The hash covers the ciphertext without its tag. The tag is checked later, by the decryption.
  if (base::crypto::Sha256Hex(*ciphertext) != expected_hash) return base::Fail(ErrInvalidPackage);
  // Serves as HKDF info and as additional data. A package made for another transfer or purpose
  // therefore gives a different key and fails to open.
  const std::string context = ProofMessage(t) + "|ONLINE_CREDENTIALS|";
  auto shared = base::crypto::P256ECDH(*encryption_key, *ephemeral);
  if (!shared) return base::Fail(ErrInvalidPackage);
  auto key = DeriveKey(*shared, *salt, context);
  if (!key) return base::Fail(ErrInvalidPackage);
  // The package carries the tag separately, while this call takes it at the end of the ciphertext:
  // 100 bytes of ciphertext are passed as 116.
  auto plain = base::crypto::Aes256GcmOpen(*key, *nonce, *ciphertext + *tag, context);
  // Wiped before the result is tested, so the failure path is covered too.
  ClearVector(*key);
  if (!plain) return base::Fail(ErrInvalidPackage);
  auto doc = base::json::Parse(*plain);
  // The parsed document is all that is needed from here, so the plaintext goes even if parsing
  // failed.
  Clear(*plain);
  if (!doc) return base::Fail(ErrInvalidPackage);
  bool shape_ok = false;
  Credentials c = DecodeCredentials(*doc, shape_ok);
  // The decrypted content must name the same installation, transfer, product and backup as the
  // record. The three main credentials must be present. The line credential may be absent, but if
  // given it must be non-empty and the product must be VARNESTRA.
  const bool ok = shape_ok && c.installationId == t.InstallationID && c.transferId == t.ID &&
                  c.product == t.Product && c.backupDigest == t.BackupDigest &&
                  !c.tunnelToken.empty() && !c.installationCredential.empty() &&
                  !c.gatewayCredential.empty() &&
                  (!c.lineCredential || (!c.lineCredential->empty() && t.Product == "VARNESTRA"));
  if (!ok) {
    ClearCredentials(c);
    return base::Fail(ErrInvalidPackage);
  }
  return c;
}

// Encrypts one short secret, of 1 to 1,024 bytes, to the transfer's encryption key. The receiver
// needs just its private key and the envelope, since the public half of the one-time key travels
// along.
base::Result<SecretEnvelope> SealSecret(const Transfer& t, std::string_view purpose,
                                        std::string_view plaintext) {
  if (Validate(t) || purpose != kAIProviderKeyPurpose || plaintext.empty() ||
      plaintext.size() > kMaxSecretPlaintext) {
    return base::Fail(ErrInvalidPackage);
  }
  auto recipient = DecodePublicKey(t.TargetEncryptionPublicKey, kMaxPublicKeyDer);
  if (!recipient) return base::Fail(ErrInvalidPackage);
  // A new key pair per call, together with a random salt and nonce, makes two envelopes for the
  // same secret differ.
  base::crypto::P256PrivateKey ephemeral = base::crypto::P256Generate();
  auto ephemeral_pub = base::crypto::P256PublicFromPrivate(ephemeral);
  auto shared = base::crypto::P256ECDH(ephemeral, *recipient);
  // The private half has served its purpose after the key agreement. It is wiped before the error
  // checks so that an early return can't skip this.
  ClearArray(ephemeral);
  if (!ephemeral_pub) return base::Fail(ephemeral_pub.error());
  if (!shared) return base::Fail(shared.error());
  const std::vector<std::uint8_t> salt = base::crypto::RandomBytes(32);
  const std::vector<std::uint8_t> nonce = base::crypto::RandomBytes(12);
  // OpenSecret has to build exactly the same string, or the derived key and the tag won't match.
  const std::string aad = ProofMessage(t) + "|" + std::string(purpose) + "|";
  auto key =
      DeriveKey(*shared, std::string_view(reinterpret_cast<const char*>(salt.data()), 32), aad);
  if (!key) return base::Fail(key.error());
  auto sealed = base::crypto::Aes256GcmSeal(*key, nonce, plaintext, aad);
  ClearVector(*key);
  if (!sealed) return base::Fail(sealed.error());
  auto spki = base::crypto::P256PublicToSPKI(*ephemeral_pub);
  if (!spki) return base::Fail(spki.error());
  // Filled by position, so this order must follow the member order of SecretEnvelope. The
  // ciphertext already ends with its tag, so there is no separate tag member.
  return SecretEnvelope{std::string(kSchemeID),
                        std::string(purpose),
                        base::encoding::Base64Encode(*spki),
                        base::encoding::Base64Encode(salt),
                        base::encoding::Base64Encode(nonce),
                        base::encoding::Base64Encode(*sealed)};
}

// Reverses SealSecret. The purpose is compared with the envelope and also enters the additional
// data, so rewriting it in the envelope doesn't help to open it.
base::Result<std::string> OpenSecret(const Transfer& t, std::string_view purpose,
                                     const SecretEnvelope& envelope,
                                     const base::crypto::P256PrivateKey* encryption_key) {
  if (Validate(t) || encryption_key == nullptr || purpose != kAIProviderKeyPurpose ||
      envelope.version != kSchemeID || envelope.purpose != purpose) {
    return base::Fail(ErrInvalidPackage);
  }
  auto own = EncryptionPublicKey(encryption_key);
  if (!own || *own != t.TargetEncryptionPublicKey) return base::Fail(ErrInvalidPackage);
  auto ephemeral = DecodePublicKey(envelope.ephemeralPublicKey, kMaxPublicKeyDer);
  auto salt = Decode64(envelope.salt);
  auto nonce = Decode64(envelope.nonce);
  auto ciphertext = Decode64(envelope.ciphertext);
  // The 16-byte tag is part of the ciphertext here, so a secret of 1 to 1,024 bytes gives 17 to
  // 1,040 bytes.
  if (!ephemeral || !salt || salt->size() != 32 || !nonce || nonce->size() != 12 || !ciphertext ||
      ciphertext->size() < 17 || ciphertext->size() > kMaxSecretPlaintext + 16) {
    return base::Fail(ErrInvalidPackage);
  }
  const std::string aad = ProofMessage(t) + "|" + std::string(purpose) + "|";
  auto shared = base::crypto::P256ECDH(*encryption_key, *ephemeral);
  if (!shared) return base::Fail(ErrInvalidPackage);
  auto key = DeriveKey(*shared, *salt, aad);
  if (!key) return base::Fail(ErrInvalidPackage);
  auto plain = base::crypto::Aes256GcmOpen(*key, *nonce, *ciphertext, aad);
  ClearVector(*key);
  // Joins the decryption error to the general one, so the cause stays available. The other
  // refusals here return the general error alone.
  if (!plain) return base::Fail(base::Join({ErrInvalidPackage, plain.error()}));
  if (plain->empty() || plain->size() > kMaxSecretPlaintext) {
    Clear(*plain);
    return base::Fail(ErrInvalidPackage);
  }
  // Moved out of the result so that no second copy is made. The caller now owns the secret and
  // should wipe it with Clear.
  return std::move(*plain);
}

}  // namespace platform::machinetransfer::crypto
