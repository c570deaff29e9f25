/*
 * Creates and keeps the target's two private keys, proves possession of them for one transfer, and
 * records which transfer the target belongs to. GenerateKeys leaves a key file beside the
 * attachment directory, and SignReady reads it back, checks the challenge against it, signs, and
 * calls BindTarget before handing out the signature. Both files are written so that an existing
 * one is never replaced, which makes repeated runs settle on the first result. Private key text is
 * wiped from the buffers here after use.
 */
#include "platform/machinetransfer/steps/target.h"

#include <string.h>

#include <cctype>

#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "base/uuid/uuid.h"
#include "platform/machinetransfer/crypto/machinetransfer.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "platform/machinetransfer/markers/writer.h"

namespace platform::machinetransfer::steps {
namespace {

constexpr std::size_t kMaxTargetFileBytes = 4096;

// clear() alone would leave the characters in memory, and a plain memset before it could be
// dropped by the optimizer; explicit_bzero may not be. It must run before clear(), while the size
// is still known.
void WipeText(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// The two keys are stored in different forms, the proof key as SEC1 and the encryption key as its
// raw scalar, and ReadPrivateKeys decodes each accordingly. On failure err is set and the text is
// empty, so callers must look at err first.
std::string EncodeKeys(const PrivateKeys& keys, base::Error& err) {
  auto sec1 = base::crypto::P256PrivateToSEC1(keys.proof);
  if (!sec1) {
    err = sec1.error();
    return "";
  }
  base::json::Writer w;
  w.BeginObject();
  w.Key("proof").String(base::encoding::Base64Encode(*sec1));
  w.Key("encryption").String(base::encoding::Base64Encode(keys.encryption));
  w.EndObject();
  WipeText(*sec1);
  return w.str();
}

// BindTarget compares this text byte for byte with the file on disk. Changing the order or names
// of the members would make a target that is already bound look bound to another transfer.
std::string EncodeBinding(const TargetBinding& b) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("transferId").String(b.transferId);
  w.Key("backupDigest").String(b.backupDigest);
  w.Key("manifestDigest").String(b.manifestDigest);
  w.Key("targetProofPublicKey").String(b.targetProofPublicKey);
  w.Key("targetEncryptionPublicKey").String(b.targetEncryptionPublicKey);
  w.EndObject();
  return w.str();
}

base::Result<std::string> KeysPath(std::string_view attachment_dir) {
  return markers::MarkerPath(attachment_dir, markers::kTargetKeysSuffix);
}

}  // namespace

// Runs for each copy of the struct, so early returns wipe the keys as well.
PrivateKeys::~PrivateKeys() {
  explicit_bzero(proof.data(), proof.size());
  explicit_bzero(encryption.data(), encryption.size());
}

base::Result<PublicKeys> PublicKeysOf(const PrivateKeys& keys) {
  auto proof = machinetransfer::crypto::ProofPublicKey(&keys.proof);
  if (!proof) return base::Fail(proof.error());
  auto encryption = machinetransfer::crypto::EncryptionPublicKey(&keys.encryption);
  if (!encryption) return base::Fail(encryption.error());
  return PublicKeys{std::move(*proof), std::move(*encryption)};
}

base::Result<PrivateKeys> ReadPrivateKeys(const std::string& path) {
  auto kind = base::fsutil::LstatKind(path);
  if (!kind) return base::Fail(kind.error());
  if (*kind != base::fsutil::FileKind::kRegular) return base::Fail(kInvalidTargetKeyFile);
  auto text = base::fsutil::ReadFileCapped(path, kMaxTargetFileBytes);
  if (!text) return base::Fail(text.error());
  auto doc = base::json::Parse(*text);
  // Wiped before the parse result is checked, so malformed files are covered too.
  WipeText(*text);
  if (!doc) return base::Fail(doc.error());
  if (!doc->is_object()) return base::Fail("target key file is not a JSON object");
  const base::json::Value* proof = doc->Find("proof");
  const base::json::Value* encryption = doc->Find("encryption");
  PrivateKeys keys;
  {
    // A missing or non-string member counts as empty text, and the decoding steps are left to
    // refuse it.
    auto der =
        base::encoding::Base64Decode(proof && proof->is_string() ? proof->string_value() : "");
    if (!der) return base::Fail(der.error());
    auto key = base::crypto::P256PrivateFromSEC1(*der);
    explicit_bzero(der->data(), der->size());
    if (!key) return base::Fail(kInvalidTargetProofKey);
    keys.proof = *key;
  }
  auto raw = base::encoding::Base64Decode(
      encryption && encryption->is_string() ? encryption->string_value() : "");
  if (!raw) return base::Fail(raw.error());
  auto scalar = base::crypto::P256PrivateFromScalar(*raw);
  // The wipe comes before the result is checked so that a rejected scalar is erased as well. An
  // empty buffer may have a null data pointer, hence the guard.
  if (!raw->empty()) explicit_bzero(raw->data(), raw->size());
  if (!scalar) return base::Fail(scalar.error());
  keys.encryption = *scalar;
  return keys;
}

// Can be called again: once a key file exists, its public keys are returned and nothing new is
// made. A damaged key file is an error and is not replaced, since the target may already be known
// by the old keys.
base::Result<PublicKeys> GenerateKeys(std::string_view attachment_dir) {
  auto path = KeysPath(attachment_dir);
  if (!path) return base::Fail(path.error());
  auto kind = base::fsutil::LstatKind(*path);
  // Three cases: a path that exists is read, a lookup that fails for another reason is reported,
  // and only kNotExist goes on to make keys.
  if (kind || !base::Is(kind.error(), base::fsutil::kNotExist)) {
    if (!kind) return base::Fail(kind.error());
    auto keys = ReadPrivateKeys(*path);
    if (!keys) return base::Fail(keys.error());
    return PublicKeysOf(*keys);
  }
  PrivateKeys fresh;
  fresh.proof = base::crypto::P256Generate();
  fresh.encryption = base::crypto::P256Generate();
  base::Error err;
  std::string json = EncodeKeys(fresh, err);
  if (err) return base::Fail(err);
  err = markers::WriteAtomicSourceMarker(*path, json);
  WipeText(json);
  if (base::Is(err, markers::kMarkerExists)) {
    // Another run won the race: its keys are the ones in use.
    auto keys = ReadPrivateKeys(*path);
    if (!keys) return base::Fail(keys.error());
    return PublicKeysOf(*keys);
  }
  if (err) return base::Fail(err);
  // Reached only after the write succeeded, so the public keys given out have their private halves
  // on disk.
  return PublicKeysOf(fresh);
}

// Checks the challenge, signs it, binds the target, and only then returns the signature. Calling
// it again for the same transfer and digests is allowed; another restore digest meets the existing
// binding and gets an error and no signature.
base::Result<std::string> SignReady(std::string_view attachment_dir, const Challenge& c,
                                    std::string_view restore_digest, std::string_view backup_digest,
                                    std::string_view installation_id) {
  auto id = base::uuid::ParseAnyForm(c.ID);
  auto installation = base::uuid::ParseAnyForm(c.InstallationID);
  if (c.State != "PREPARING" || c.Product != "VARNESTRA" || c.BackupDigest != backup_digest ||
      !base::strings::EqualFoldAscii(c.InstallationID, installation_id) || !id || !installation ||
      !base::encoding::IsLowerHex(restore_digest, 64) ||
      !base::encoding::IsLowerHex(backup_digest, 64)) {
    return base::Fail(kChallengeMismatch);
  }
  auto nonce = base::encoding::Base64Decode(c.ProofNonce);
  // The decoded nonce must be 32 bytes long, though the message below carries its base64 text
  // unchanged.
  if (!nonce || nonce->size() != 32) return base::Fail(kInvalidProofNonce);
  auto path = KeysPath(attachment_dir);
  if (!path) return base::Fail(path.error());
  auto keys = ReadPrivateKeys(*path);
  if (!keys) return base::Fail(keys.error());
  auto own = PublicKeysOf(*keys);
  if (!own) return base::Fail(own.error());
  // The challenge must name the keys held here; otherwise the signature would not verify against
  // the proof key it lists.
  if (own->targetProofPublicKey != c.TargetProofPublicKey ||
      own->targetEncryptionPublicKey != c.TargetEncryptionPublicKey) {
    return base::Fail(kTargetKeysMismatch);
  }
  machinetransfer::crypto::Transfer t;
  // Writing the parsed IDs out again gives one spelling, so the signed message and the binding do
  // not depend on how the challenge wrote them.
  t.ID = id->ToString();
  t.InstallationID = installation->ToString();
  t.Product = c.Product;
  t.BackupDigest = std::string(backup_digest);
  t.ManifestDigest = std::string(restore_digest);
  t.TargetEncryptionPublicKey = own->targetEncryptionPublicKey;
  t.ProofNonce = c.ProofNonce;
  auto sig = base::crypto::P256SignSha256(keys->proof, machinetransfer::crypto::ProofMessage(t));
  if (!sig) return base::Fail(sig.error());
  // Signing comes first so that a failure there leaves the target unbound. Binding comes before
  // the return so that no signature leaves without a record of what it was for.
  if (base::Error err =
          BindTarget(attachment_dir,
                     TargetBinding{t.ID, t.BackupDigest, t.ManifestDigest,
                                   own->targetProofPublicKey, own->targetEncryptionPublicKey})) {
    return base::Fail(err);
  }
  return base::encoding::Base64Encode(*sig);
}

// The first caller wins: the file is created only if absent, and a later call succeeds only when
// it brings the same values.
base::Error BindTarget(std::string_view attachment_dir, const TargetBinding& binding) {
  auto path = markers::MarkerPath(attachment_dir, markers::kTargetBindingSuffix);
  if (!path) return path.error();
  const std::string json = EncodeBinding(binding);
  base::Error err = markers::WriteAtomicSourceMarker(*path, json);
  // Returns for success and for failures other than an existing file; only that last case goes on
  // to compare.
  if (!base::Is(err, markers::kMarkerExists)) return err;
  auto kind = base::fsutil::LstatKind(*path);
  if (!kind) return kind.error();
  if (*kind != base::fsutil::FileKind::kRegular) return markers::kInvalidTargetBinding;
  auto held = base::fsutil::ReadFileCapped(*path, kMaxTargetFileBytes);
  if (!held) return held.error();
  // The whole text is compared, so a file with the same values but other spacing also counts as
  // another transfer.
  return *held == json ? base::Error() : kBoundToAnotherTransfer;
}

}  // namespace platform::machinetransfer::steps
